// The template engine: sets of named templates in the Go template notation,
// executed over dynamic values. An HTML set escapes every inserted value for
// its context (text, RCDATA, attributes, URLs, CSS, script), decided once per
// template when the set is prepared; a text set inserts values verbatim.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/template/value.h"

namespace qv::platform::tmpl {

namespace internal {
struct Tree;
struct FuncEntry;
class Escaper;
}  // namespace internal

enum class Mode { kHTML, kText };

using FuncMap = std::map<std::string, Func>;

// A set of associated templates, like one parsed family of files. Build it
// (Funcs, Parse), optionally Clone it per page, then Execute. Execution never
// changes the set; an HTML set escapes each entry template once, the first
// time it is prepared or executed, and refuses further parsing afterwards.
class Set {
 public:
  explicit Set(std::string name, Mode mode = Mode::kHTML);
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  const std::string& name() const { return name_; }
  Mode mode() const { return mode_; }

  // Adds functions; they must be added before the texts that call them are
  // parsed. Names must be identifiers.
  Set& Funcs(const FuncMap& funcs);
  // "missingkey=error": a missing map key fails execution (default for text
  // sets); "missingkey=zero"/"missingkey=default" give no value.
  Error Option(std::string_view opt);

  // Parses `text` as the template `name`; its define and block sections
  // become templates of the set. A redefinition replaces the earlier one
  // unless its body is empty.
  Error Parse(std::string_view name, std::string_view text);

  // A copy sharing the functions, with its own templates.
  Result<std::shared_ptr<Set>> Clone() const;

  bool Has(std::string_view name) const;
  // Number of nodes at the top of the template's body; -1 when absent.
  int BodySize(std::string_view name) const;
  std::vector<std::string> Names() const;

  // Escapes the template `name` and everything it calls (HTML sets); errors
  // of the escaper are reported here instead of at the first request.
  Error Prepare(std::string_view name) const;

  // Executes the template `name` with `data` as dot, appending to `out`.
  // On error `out` may hold a partial result; callers buffer.
  Error Execute(std::string& out, std::string_view name, const Value& data) const;

 private:
  friend class internal::Escaper;
  friend class Executor;
  Error EscapeLocked(const std::string& name) const;
  std::string name_;
  Mode mode_;
  bool missing_key_error_;
  std::shared_ptr<std::map<std::string, std::shared_ptr<const internal::FuncEntry>, std::less<>>>
      funcs_;
  std::map<std::string, std::shared_ptr<internal::Tree>, std::less<>> trees_;

  // Escaped trees (HTML sets), built on first use per entry template.
  mutable std::shared_mutex mu_;
  mutable std::map<std::string, std::shared_ptr<internal::Tree>, std::less<>> escaped_;
  mutable std::set<std::string, std::less<>> prepared_;
  mutable bool frozen_ = false;
  mutable std::shared_ptr<internal::Escaper> escaper_;
};

// Escaping functions as the escaper uses them, for callers that build markup
// by hand and for tests.
std::string HTMLEscapeString(std::string_view s);
std::string JSEscapeString(std::string_view s);
std::string URLQueryEscape(std::string_view s);

// The standard JSON text of a value (records as objects, maps in key order,
// "<", ">", "&", U+2028 and U+2029 escaped), as the json function and the
// script escaper write it.
std::string ToJSON(const Value& v);

}  // namespace qv::platform::tmpl
