// Request bodies as forms: "application/x-www-form-urlencoded" and
// "multipart/form-data". Multipart file parts are held in memory up to a
// budget (1 MiB by default); larger ones go to temporary files that live as
// long as the parsed form. Requests keep their parsed form (Request::BodyForm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/headers.h"
#include "internal/platform/http/request.h"

namespace qv::platform::http {

// The memory budget of multipart file parts.
inline constexpr std::size_t kDefaultMaxFormMemory = 1u << 20;

// "http: request Content-Type isn't multipart/form-data"
extern const Error ErrNotMultipart;
// "http: not a form body" (neither media type)
extern const Error ErrNotForm;

// "text/html; charset=UTF-8" -> type "text/html", params {"charset": "UTF-8"}
// (type and parameter names lower-cased, quoted values unquoted).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> ParseMediaType(std::string_view value);

struct FormFile {
  std::string field;
  std::string filename;
  Headers header;
  int64_t size = 0;
  std::string data;  // the content when held in memory
  std::string path;  // the temporary file otherwise
  bool OnDisk() const { return !path.empty(); }
  // The whole content, from memory or from the file.
  Result<std::string> ReadAll() const;
};

struct Form {
  Form() = default;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
  ~Form();  // removes the temporary files

  QueryValues values;  // the body's fields, never the URL's query
  std::vector<FormFile> files;
};

// The pairs of a query or URL-encoded body; strict: a broken escape or a ";"
// is an error (form bodies), else such pairs are skipped or kept as they are
// (ParseQuery of URL queries keeps ";" inside a value).
Result<QueryValues> parseQueryPairs(std::string_view q, bool strict);
// Parses an URL-encoded body strictly: a broken escape is an error.
Result<QueryValues> ParseURLEncoded(std::string_view body);
// Parses a multipart body with the boundary; file parts beyond max_memory
// go to temporary files; a malformed body is an error.
Result<std::shared_ptr<const Form>> ParseMultipart(std::string_view body, std::string_view boundary,
                                                   std::size_t max_memory);
// By the request's media type: URL-encoded or multipart over the buffered
// body; ErrNotForm for any other type or none.
Result<std::shared_ptr<const Form>> ParseBodyForm(const Request& r,
                                                  std::size_t max_memory = kDefaultMaxFormMemory);

}  // namespace qv::platform::http
