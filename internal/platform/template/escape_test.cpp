/*
 * These tests pin down the exact output of the template engine in HTML mode, where the escaping
 * applied to an action follows from the markup around it. A small helper parses and executes a
 * template in a new set, and the table, error and range tests go through it. One test drives the
 * set by hand, because it needs the preparation step between parsing and execution, and another
 * calls the JSON writer directly without a template. Expected strings are compared whole, so a
 * changed space or the letter case of a hex digit fails a test.
 */
#include <gtest/gtest.h>

#include "internal/platform/template/template.h"

namespace qv::platform::tmpl {
namespace {

// Builds a new set for each call, so no template or escaping decision carries over from one case
// to the next. It doesn't call Prepare: the callers still get escaped output, so Execute has to
// work out the contexts itself when that was not done before. Parse and execution errors come back
// through the same Result, so a caller can't tell from the type which step failed.
Result<std::string> Render(std::string_view text, const Value& v) {
  // HTML mode is what turns contextual escaping on for these tests. The Errors test expects
  // messages to begin with "html/template:t", so keep the mode and the name t in step with that
  // check.
  Set s("t", Mode::kHTML);
  QV_RETURN_IF_ERROR(s.Parse("t", text));
  std::string out;
  // The output string is local, so whatever was written before a failure is dropped and the caller
  // sees only the error.
  QV_RETURN_IF_ERROR(s.Execute(out, "t", v));
  return out;
}

// One row of the table. Rows are filled in by position, so a new or moved field means changing the
// rows as well.
struct EscapeCase {
  const char* name;
  const char* text;
  // Passed as the dot of the template. Its kind matters as much as its text: the same characters
  // as a plain string, as HTML or as a URL can give different output in the same context.
  Value value;
  // The full expected output, including padding. A number in a script is written with a space on
  // each side, so "var x = {{.}};" with 7 gives "var x =  7 ;", while a string or a list gets
  // none.
  const char* want;
};

// Value x context -> exact output.
TEST(Escaping, Table) {
  const EscapeCase cases[] = {
      // HTML text
      {"text", "<p>{{.}}</p>", Value("<script>alert('x')</script>&"),
       "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;</p>"},
      {"text safe html", "<p>{{.}}</p>", Value::HTML("<b>ok</b>"), "<p><b>ok</b></p>"},
      {"text number", "<p>{{.}}</p>", Value(42), "<p>42</p>"},
      {"text null", "<p>{{.}}</p>", Value(), "<p></p>"},
      {"text plus and quote", "{{.}}", Value("a+\"b\""), "a&#43;&#34;b&#34;"},
      {"text safe url not honoured", "<p>{{.}}</p>", Value::URL("<x>"), "<p>&lt;x&gt;</p>"},
      {"text safe js not honoured", "<p>{{.}}</p>", Value::JS("<x>"), "<p>&lt;x&gt;</p>"},
      // RCDATA
      {"title", "<title>{{.}}</title>", Value("</title><script>"),
       "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"textarea html escaped", "<textarea>{{.}}</textarea>", Value::HTML("<b>x</b> &amp; y"),
       "<textarea>&lt;b&gt;x&lt;/b&gt; &amp; y</textarea>"},
      {"title html escaped", "<title>{{.}}</title>", Value::HTML("<i>a</i>\"b\""),
       "<title>&lt;i&gt;a&lt;/i&gt;&#34;b&#34;</title>"},
      // quoted attributes
      {"attr dq break-out", "<a title=\"{{.}}\">", Value("\" onclick=\"alert(1)"),
       "<a title=\"&#34; onclick=&#34;alert(1)\">"},
      {"attr sq break-out", "<a title='{{.}}'>", Value("' onmouseover='x"),
       "<a title='&#39; onmouseover=&#39;x'>"},
      {"attr safe html stripped", "<a title=\"{{.}}\">", Value::HTML("<b>bold</b> \"q\""),
       "<a title=\"bold &#34;q&#34;\">"},
      // unquoted attributes
      {"attr unquoted", "<a title={{.}}>", Value("x onclick=alert(1)"),
       "<a title=x&#32;onclick&#61;alert(1)>"},
      {"attr unquoted empty", "<a title={{.}}>", Value(""), "<a title=ZgotmplZ>"},
      // attribute names
      {"attr name plain", "<input {{.}}>", Value("checked"), "<input checked>"},
      {"attr name event refused", "<input {{.}}=\"x\">", Value("onclick"),
       "<input ZgotmplZ=\"x\">"},
      {"attr name safe", "<input {{.}}>", Value::HTMLAttr("data-x=\"1\""), "<input data-x=\"1\">"},
      // URLs
      {"url javascript", "<a href=\"{{.}}\">", Value("javascript:alert(1)"),
       "<a href=\"#ZgotmplZ\">"},
      {"url javascript mixed case", "<a href=\"{{.}}\">", Value(" JavaScript:alert(1)"),
       "<a href=\"#ZgotmplZ\">"},
      {"url data refused", "<img src=\"{{.}}\">", Value("data:text/html,x"),
       "<img src=\"#ZgotmplZ\">"},
      {"url https kept", "<a href=\"{{.}}\">", Value("https://e.com/a b?q=1&r=<2>"),
       "<a href=\"https://e.com/a%20b?q=1&amp;r=%3c2%3e\">"},
      {"url relative", "<a href=\"{{.}}\">", Value("/docs/x y"), "<a href=\"/docs/x%20y\">"},
      {"url mailto", "<a href=\"{{.}}\">", Value("mailto:a@b.c"), "<a href=\"mailto:a@b.c\">"},
      {"url safe url", "<a href=\"{{.}}\">", Value::URL("javascript:void(0)"),
       "<a href=\"javascript:void%280%29\">"},
      {"url safe html not honoured", "<a href=\"{{.}}\">", Value::HTML("javascript:x"),
       "<a href=\"#ZgotmplZ\">"},
      {"url query part", "<a href=\"/s?q={{.}}\">", Value("a&b=c d/é"),
       "<a href=\"/s?q=a%26b%3dc%20d%2f%c3%a9\">"},
      {"url unquoted", "<a href={{.}}>", Value("/a b"), "<a href=/a%20b>"},
      {"url data attr heuristic", "<div data-src=\"{{.}}\">", Value("javascript:x"),
       "<div data-src=\"#ZgotmplZ\">"},
      // srcdoc holds an HTML document: attribute text, not a URL
      {"srcdoc is text", "<iframe srcdoc=\"{{.}}\">", Value("<p class=\"x\">a b</p>"),
       "<iframe srcdoc=\"&lt;p class=&#34;x&#34;&gt;a b&lt;/p&gt;\">"},
      {"srcdoc javascript is text", "<iframe srcdoc=\"{{.}}\">", Value("javascript:x"),
       "<iframe srcdoc=\"javascript:x\">"},
      // srcset: each candidate on its own
      {"srcset candidates", "<img srcset=\"{{.}}\">", Value("/a.png 1x, /b c.png 2x"),
       "<img srcset=\"/a.png 1x,#ZgotmplZ\">"},
      {"srcset bad candidate alone", "<img srcset=\"{{.}}\">",
       Value("/a.png 1x, javascript:alert(1) 2x, /c%20d.png 100w"),
       "<img srcset=\"/a.png 1x,#ZgotmplZ, /c%20d.png 100w\">"},
      {"srcset url normalised", "<img srcset=\"{{.}} 2x\">", Value("/a\"b.png"),
       "<img srcset=\"/a%22b.png 2x\">"},
      {"srcset trusted url", "<img srcset=\"{{.}}\">", Value::URL("/a b,c.png"),
       "<img srcset=\"/a%20b%2cc.png\">"},
      {"srcset trusted srcset", "<img srcset=\"{{.}}\">", Value::SafeString("/a.png 1x, /b.png 2x", Safe::kSrcset),
       "<img srcset=\"/a.png 1x, /b.png 2x\">"},
      {"attr name srcdoc refused", "<iframe {{.}}=\"x\">", Value("srcdoc"),
       "<iframe ZgotmplZ=\"x\">"},
      {"url plain data attr", "<div data-copy=\"{{.}}\">", Value("javascript:x"),
       "<div data-copy=\"javascript:x\">"},
      // style
      {"style attr value", "<p style=\"color: {{.}}\">", Value("red"), "<p style=\"color: red\">"},
      {"style attr break-out", "<p style=\"color: {{.}}\">", Value("red; background: url(x)"),
       "<p style=\"color: ZgotmplZ\">"},
      {"style expression", "<p style=\"width: {{.}}\">", Value("expression(alert(1))"),
       "<p style=\"width: ZgotmplZ\">"},
      {"style safe css", "<p style=\"{{.}}\">", Value::CSS("color: red; margin: 0"),
       "<p style=\"color: red; margin: 0\">"},
      {"style string", "<style>p { font-family: \"{{.}}\" }</style>", Value("a\"b</style>"),
       "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e \" }</style>"},
      // a hex escape followed by a hex digit or a space, inside the value or
      // in the text after it, is ended by a space
      {"style escape before hex text", "<style>p { content: \"{{.}}a\" }</style>", Value(">"),
       "<style>p { content: \"\\3e a\" }</style>"},
      {"style escape before space text", "<style>p { content: \"{{.}} b\" }</style>", Value("<"),
       "<style>p { content: \"\\3c  b\" }</style>"},
      {"style escape before tab", "<style>p { content: \"{{.}}\" }</style>", Value("<\tx"),
       "<style>p { content: \"\\3c \\9x\" }</style>"},
      {"style attr escape before hex", "<p style=\"content: '{{.}}a'\">", Value(">"),
       "<p style=\"content: '\\3e a'\">"},
      {"style attr escape before space", "<p style=\"content: '{{.}} b'\">", Value("<"),
       "<p style=\"content: '\\3c  b'\">"},
      {"style url", "<style>p { background: url('{{.}}') }</style>", Value("javascript:x"),
       "<style>p { background: url('#ZgotmplZ') }</style>"},
      {"style safe html not honoured", "<p style=\"color: {{.}}\">", Value::HTML("<b>"),
       "<p style=\"color: ZgotmplZ\">"},
      // script
      {"script string value", "<script>var x = {{.}};</script>", Value("</script><b>"),
       "<script>var x = \"\\u003c/script\\u003e\\u003cb\\u003e\";</script>"},
      {"script number", "<script>var x = {{.}};</script>", Value(7),
       "<script>var x =  7 ;</script>"},
      {"script null", "<script>var x = {{.}};</script>", Value(),
       "<script>var x =  null ;</script>"},
      {"script list", "<script>var x = {{.}};</script>",
       Value(List{Value("a"), Value(1), Value(true)}), "<script>var x = [\"a\",1,true];</script>"},
      {"script in string", "<script>var x = \"{{.}}\";</script>",
       Value("\"; alert(1); //</script>"),
       "<script>var x = \"\\u0022; alert(1); \\/\\/\\u003c\\/script\\u003e\";</script>"},
      {"script sq string", "<script>var x = '{{.}}';</script>", Value("it's\n"),
       "<script>var x = 'it\\u0027s\\n';</script>"},
      {"script safe js", "<script>{{.}}</script>", Value::JS("f(1)"), "<script>f(1)</script>"},
      {"script safe html not honoured", "<script>var x = {{.}};</script>", Value::HTML("<b>"),
       "<script>var x = \"\\u003cb\\u003e\";</script>"},
      {"script regexp", "<script>var r = /{{.}}/;</script>", Value("a.b"),
       "<script>var r = /a\\u002eb/;</script>"},
      {"onclick attr", "<button onclick=\"f({{.}})\">", Value("\"x\""),
       "<button onclick=\"f(&#34;\\&#34;x\\&#34;&#34;)\">"},
      {"json script", "<script type=\"application/json\">{{.}}</script>",
       Value(Map{{"a", Value("</script>")}}),
       "<script type=\"application/json\">{\"a\":\"\\u003c/script\\u003e\"}</script>"},
      {"empty script type is js", "<script type=\"\">var x = {{.}};</script>", Value("</script>"),
       "<script type=\"\">var x = \"\\u003c/script\\u003e\";</script>"},
      {"js type with parameters is js",
       "<script type=\"text/javascript; charset=utf-8\">var x = {{.}};</script>", Value("<b>"),
       "<script type=\"text/javascript; charset=utf-8\">var x = \"\\u003cb\\u003e\";</script>"},
      {"module type is js", "<script type=\"Module\">var x = {{.}};</script>", Value("<b>"),
       "<script type=\"Module\">var x = \"\\u003cb\\u003e\";</script>"},
      {"script small number", "<script>var x = {{.}};</script>", Value(1e-7),
       "<script>var x =  1e-7 ;</script>"},
      {"script large number", "<script>var x = {{.}};</script>", Value(1e21),
       "<script>var x =  1e+21 ;</script>"},
      {"script fraction", "<script>var x = {{.}};</script>", Value(List{Value(0.5), Value(100.0)}),
       "<script>var x = [0.5,100];</script>"},
      {"non-js script type is text", "<script type=\"text/template\">{{.}}</script>", Value("<b>"),
       "<script type=\"text/template\">&lt;b&gt;</script>"},
      // comments vanish, their actions print nothing
      {"html comment", "a<!-- {{.}} -->b", Value("x"), "ab"},
      {"js comment", "<script>/* {{.}} */x</script>", Value("y"), "<script>  x</script>"},
      // stray less-than in text is escaped
      {"stray lt", "1 < 2 {{.}}", Value("x"), "1 &lt; 2 x"},
  };
  for (const auto& c : cases) {
    auto r = Render(c.text, c.value);
    // A failed assertion leaves the whole test, so later rows are not run. It has to be fatal
    // because the next line dereferences the result. A mere mismatch there is not fatal and lets
    // the remaining rows run.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// One template body is called from two places that need different escaping, first inside an href
// value and then in plain text. With "javascript:<x>" the first call refuses the scheme and prints
// #ZgotmplZ, and the second keeps the word and turns only the angle brackets into entities. A
// single escaped copy of "v" could not satisfy both.
TEST(Escaping, ContextsAreDecidedAtPreparation) {
  Set s("t", Mode::kHTML);
  // Parse, Prepare and Execute return something that tests true on error, so ASSERT_FALSE here
  // means that the step succeeded.
  ASSERT_FALSE(s.Parse("t",
                       "{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\">"
                       "{{template \"v\" .}}</a>"));
  // Preparation comes after parsing, when both "v" and its two callers are known, and before any
  // data is supplied. The contexts therefore can't depend on the value passed to Execute.
  ASSERT_FALSE(s.Prepare("t"));
  std::string out;
  ASSERT_FALSE(s.Execute(out, "t", Value("javascript:<x>")));
  // The same template escaped once per context it is called in.
  EXPECT_EQ(out, "<a href=\"#ZgotmplZ\">javascript:&lt;x&gt;</a>");
}

// Each template here must be rejected whatever its data. In the first, one branch leaves the URL
// in its query and the other in its path, so no single escaper fits the action that follows. In
// the second, one branch ends inside an attribute value and the other in text.
TEST(Escaping, Errors) {
  struct E {
    const char* text;
    // Only a fragment of the message, so the wording around it can change without touching the
    // table.
    const char* want_substr;
  };
  const E cases[] = {
      {"<a href=\"{{if .}}/x?{{else}}/y{{end}}{{.}}\">", "ambiguous context within a URL"},
      {"{{if .}}<a href=\"{{else}}<b>{{end}}x", "branches end in different contexts"},
      {"<a title=\"{{.}}", "ends in a non-text context"},
      {"<script>var s = `{{.}}`</script>", "JS template literal"},
      {"<a title=x\"{{.}}\">", "in unquoted attr"},
      {"{{template \"none\"}}", "no such template \"none\""},
  };
  for (const auto& c : cases) {
    auto r = Render(c.text, Value("v"));
    // Fatal, because the checks below read the error, which exists only when rendering failed.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().Message().find(c.want_substr), std::string::npos)
        << c.text << " -> " << r.error();
    // Searching backwards from position 0 can match only at position 0, so this tests for a prefix
    // without scanning the rest of the message.
    EXPECT_EQ(r.error().Message().rfind("html/template:t", 0), 0u) << r.error();
  }
}

// Covers bodies that run a varying number of times. The list item begins and ends in HTML text, so
// the escapers chosen for one pass fit the next one too, and each element is printed once in a
// quoted attribute and once as text.
TEST(Escaping, RangeAndRecursion) {
  Value items(List{Value("a<"), Value("b")});
  auto r = Render("<ul>{{range .}}<li title=\"{{.}}\">{{.}}</li>{{end}}</ul>", items);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "<ul><li title=\"a&lt;\">a&lt;</li><li title=\"b\">b</li></ul>");
  // A recursive template that ends where it started is fine.
  Value tree(Map{{"N", Value("1")},
                 {"K", Value(List{Value(Map{{"N", Value("2")}, {"K", Value(List{})}})})}});
  // Template "n" calls itself, so its end context is needed while it is still being worked out.
  // The data is two levels deep: the root prints 1, its one child prints 2, and the child's empty
  // list makes the range run zero times, which ends the recursion.
  r = Render(
      "{{define \"n\"}}<i>{{.N}}</i>{{range .K}}{{template \"n\" .}}{{end}}{{end}}"
      "{{template \"n\" .}}",
      tree);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "<i>1</i><i>2</i>");
}

// Checks the JSON text itself, apart from any context. Record fields come out in the order they
// were given, here Name, N, L, which is not alphabetical, and a null value is written as null
// instead of being left out.
TEST(Escaping, JSONValue) {
  Value rec = Value::Record("r", {{"Name", Value("<&>")}, {"N", Value(1.5)}, {"L", Value()}});
  EXPECT_EQ(ToJSON(rec), "{\"Name\":\"\\u003c\\u0026\\u003e\",\"N\":1.5,\"L\":null}");
  // The three bytes are the UTF-8 form of U+2028, which JSON allows unescaped but older JavaScript
  // treats as a line end inside a string literal.
  EXPECT_EQ(ToJSON(Value("\xe2\x80\xa8")), "\"\\u2028\"");
  EXPECT_EQ(ToJSON(Value("a\"\\\n\x01\xff")), "\"a\\\"\\\\\\n\\u0001\\ufffd\"");
  // The zero time and the epoch are different dates.
  EXPECT_EQ(ToJSON(Value(Time{})), "\"0001-01-01T00:00:00Z\"");
  EXPECT_EQ(ToJSON(Value(Time::FromUnix(0))), "\"1970-01-01T00:00:00Z\"");
  // Goes from milliseconds to nanoseconds, which loses nothing and fits in 64 bits. The 500 ms
  // remainder prints as .5, so trailing zeros of the fraction are dropped, and the epoch case
  // above shows that a zero fraction is omitted along with its point.
  EXPECT_EQ(ToJSON(Value(Time::FromSys(std::chrono::sys_time<std::chrono::nanoseconds>(
                std::chrono::milliseconds(1796170521500))))),
            "\"2026-12-02T00:15:21.5Z\"");
}

}  // namespace
}  // namespace qv::platform::tmpl
