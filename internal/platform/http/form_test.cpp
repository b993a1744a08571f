/*
 * Tests form parsing from the media type up to Request::BodyForm, and the reading and formatting
 * of cookies. The multipart cases build their requests in memory with formRequest and mostly
 * assemble bodies from part(), which fixes the boundary to XyZ, so the Content-Type given to
 * formRequest has to name the same one. The disk test also follows a temporary file until its form
 * is gone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/platform/http/cookie.h"
#include "internal/platform/http/form.h"

namespace qv::platform::http {
namespace {

Request formRequest(std::string content_type, std::string body) {
  Request r;
  r.method = "POST";
  r.header.Set("Content-Type", content_type);
  r.buffered_body = std::move(body);
  // Measured on the request's own copy, because body has been moved from by now.
  r.content_length = static_cast<int64_t>(r.buffered_body.size());
  return r;
}

// Each result starts with its delimiter and ends in CRLF, so parts can be joined directly; the
// caller appends the closing "--XyZ--". Without a filename the part is parsed as a plain value.
std::string part(std::string_view name, std::string_view value, std::string_view filename = {}) {
  std::string disp = "form-data; name=\"" + std::string(name) + "\"";
  if (!filename.empty()) disp += "; filename=\"" + std::string(filename) + "\"";
  return "--XyZ\r\nContent-Disposition: " + disp + "\r\n\r\n" + std::string(value) + "\r\n";
}

TEST(FormTest, MediaTypes) {
  auto mt = ParseMediaType("Multipart/Form-Data; Boundary=\"a b\"; charset=utf-8");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->params["boundary"], "a b");
  EXPECT_EQ(mt->params["charset"], "utf-8");
  // The refusals below are, in order: no slash, no slash, a parameter without "=", and a repeated
  // parameter.
  EXPECT_FALSE(ParseMediaType(""));
  EXPECT_FALSE(ParseMediaType("text"));
  EXPECT_FALSE(ParseMediaType("text/plain; charset"));
  EXPECT_FALSE(ParseMediaType("text/plain; a=1; a=2"));
}

TEST(FormTest, URLEncodedBodiesAreStrict) {
  auto ok = ParseURLEncoded("csrf_token=abc&x=a+b%21&x=2&empty=");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Get("csrf_token"), "abc");
  EXPECT_EQ(ok->Values("x").size(), 2u);
  // Get returns the first of the two x values, decoded: "+" becomes a blank and %21 becomes "!".
  EXPECT_EQ(ok->Get("x"), "a b!");
  EXPECT_FALSE(ParseURLEncoded("a=%zz").ok());
  EXPECT_FALSE(ParseURLEncoded("a=1;b=2").ok());
}

TEST(FormTest, MultipartKeepsSmallPartsInMemoryAndLargeOnDisk) {
  // Ten bytes over the whole budget, so this part goes to disk whatever the smaller file before it
  // has used.
  std::string big(kDefaultMaxFormMemory + 10, 'b');
  // The CRLF after the preamble belongs to the first delimiter, which is only found at the start
  // of a line.
  std::string body = "preamble\r\n" + part("csrf_token", "tok") + part("small", "abc", "s.txt") +
                     part("big", big, "b.bin") + "--XyZ--\r\n";
  Request r = formRequest("multipart/form-data; boundary=XyZ", body);
  std::string path;
  {
    // The inner scope ends this reference to the form, leaving the one in r.parsed_form as the
    // last.
    auto form = r.BodyForm();
    ASSERT_TRUE(form.ok()) << form.error().Message();
    EXPECT_EQ((*form)->values.Get("csrf_token"), "tok");
    ASSERT_EQ((*form)->files.size(), 2u);
    EXPECT_FALSE((*form)->files[0].OnDisk());
    EXPECT_EQ((*form)->files[0].data, "abc");
    ASSERT_TRUE((*form)->files[1].OnDisk());
    path = (*form)->files[1].path;
    auto content = (*form)->files[1].ReadAll();
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(*content, big);
    // Parsed once and kept with the request.
    EXPECT_EQ(r.BodyForm()->get(), form->get());
  }
  struct stat st;
  // The request still holds the form, so the file must exist; the reset below destroys the form
  // and with it the file.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  r.parsed_form.reset();
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "the temporary file outlived its form";
}

TEST(FormTest, MalformedMultipartBodies) {
  // In order: no boundary at all, no closing delimiter, a header without a colon, an unclosed
  // quote, and text directly after the boundary.
  const std::string bodies[] = {
      "",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
      "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--",
      "--XyZjunk\r\n",
  };
  for (const auto& b : bodies) {
    Request r = formRequest("multipart/form-data; boundary=XyZ", b);
    EXPECT_FALSE(r.BodyForm().ok()) << b;
  }
  // The body itself is well formed, so only the missing boundary parameter can cause the failure.
  Request no_boundary = formRequest("multipart/form-data", part("a", "b") + "--XyZ--");
  EXPECT_FALSE(no_boundary.BodyForm().ok());
  Request json = formRequest("application/json", "{}");
  EXPECT_TRUE(Is(json.BodyForm().error(), ErrNotForm));
}

TEST(CookieTest, ReadsFirstValueAndFormatsAttributes) {
  Headers h;
  h.Add("Cookie", "a=1; qv_session=first; b=\"quoted\"");
  // Add keeps this as a second Cookie field, so the lookup has to prefer the first across fields,
  // while ReadCookies returns both values.
  h.Add("Cookie", "qv_session=second; bad name=x");
  EXPECT_EQ(CookieValue(h, "qv_session"), "first");
  EXPECT_EQ(CookieValue(h, "b"), "quoted");
  EXPECT_FALSE(CookieValue(h, "missing"));
  EXPECT_EQ(ReadCookies(h, "qv_session").size(), 2u);

  Cookie c;
  c.name = "__Host-qv_session";
  c.value = "v";
  c.path = "/";
  // Zero and the epoch are real values here: both attributes must appear in the output rather than
  // count as unset.
  c.max_age = 0;
  c.expires = std::chrono::system_clock::time_point{};
  c.http_only = true;
  c.secure = true;
  c.same_site = SameSite::kLax;
  EXPECT_EQ(c.String(),
            "__Host-qv_session=v; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; "
            "HttpOnly; Secure; SameSite=Lax");
}

}  // namespace
}  // namespace qv::platform::http
