// Rendering a page with a 200-row table through the template engine (with
// contextual escaping and a formatting function per row), beside a plain
// string-building baseline that writes the same HTML. Reported as pages per
// second (items_per_second).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/platform/template/template.h"

namespace tmpl = ::qv::platform::tmpl;

namespace {

// SameOutput renders the page once through the template set and once through Baseline, and main
// starts the benchmarks only when the two strings are equal. Data and Rows produce the same 200
// rows in two forms, one as template values and one as plain structs. A change to the markup, the
// row values, the title or the escaping therefore has to be made on both sides. Each benchmark
// reuses one output string and counts a page as one item.
constexpr int kRows = 200;

// The "{{-" markers drop the line break before range and before end, while the break after the
// range tag stays. Each row thus starts with a newline, which Baseline writes as "\n<tr>", and
// another newline comes before </tbody>.
const char* kPage = R"({{define "page"}}<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{{.Title}} · Quorvane</title></head>
<body><main class="container"><h1>{{.Title}}</h1>
<table class="table"><thead><tr><th>Name</th><th>URL</th><th class="num">Bytes</th><th>Status</th></tr></thead><tbody>
{{- range .Rows}}
<tr><td>{{.Name}}</td><td><a href="{{.URL}}" title="{{.Name}}">{{.URL}}</a></td><td class="num">{{kib .Bytes}}</td><td>{{if .Online}}<span class="badge badge-green">online</span>{{else}}<span class="badge badge-grey">offline</span>{{end}}</td></tr>
{{- end}}
</tbody></table></main></body></html>
{{end}})";

// Integer division drops the remainder. Row 3 has 1024 * 3 * 7 = 21504 bytes and shows as "21
// KiB". Both sides format through this function.
std::string Kib(int64_t n) { return std::to_string(n / 1024) + " KiB"; }

tmpl::Value Data() {
  tmpl::List rows;
  for (int i = 0; i < kRows; ++i) {
    // The "<dev>" in the names and the "&" in the URLs and title give the escaper work in text and
    // in attributes. Rows whose index divides by 3 are offline, 67 of the 200, so both branches of
    // the if are rendered.
    rows.push_back(tmpl::Value::Record(
        "row", {{"Name", tmpl::Value("tunnel-" + std::to_string(i) + " <dev>")},
                {"URL", tmpl::Value("https://t" + std::to_string(i) + ".quorvane.test/a?b=1&c=2")},
                {"Bytes", tmpl::Value(int64_t{1024} * i * 7)},
                {"Online", tmpl::Value(i % 3 != 0)}}));
  }
  return tmpl::Value::Record("page", {{"Title", tmpl::Value("Tunnels & domains")},
                                      {"Rows", tmpl::Value(std::move(rows))}});
}

// Appends s in one pass, so the "&" of an entity just written is not escaped again: "b=1&c=2"
// becomes "b=1&amp;c=2". The numeric forms for quotes and plus must match the engine's bytes, or
// SameOutput fails.
void Esc(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '+':
        out += "&#43;";
        break;
      default:
        out += c;
    }
  }
}

struct Row {
  std::string name, url;
  int64_t bytes;
  bool online;
};

// The same HTML built by hand.
void Baseline(std::string& out, const std::string& title, const std::vector<Row>& rows) {
  out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
  Esc(out, title);
  out += " · Quorvane</title></head>\n<body><main class=\"container\"><h1>";
  Esc(out, title);
  out +=
      "</h1>\n<table class=\"table\"><thead><tr><th>Name</th><th>URL</th><th "
      "class=\"num\">Bytes</th><th>Status</th></tr></thead><tbody>";
  for (const auto& r : rows) {
    out += "\n<tr><td>";
    Esc(out, r.name);
    out += "</td><td><a href=\"";
    Esc(out, r.url);  // the URLs here need no percent-encoding
    out += "\" title=\"";
    Esc(out, r.name);
    out += "\">";
    Esc(out, r.url);
    out += "</a></td><td class=\"num\">";
    // The size goes in without Esc because Kib yields only digits, a space and "KiB".
    out += Kib(r.bytes);
    out += "</td><td>";
    out += r.online ? "<span class=\"badge badge-green\">online</span>"
                    : "<span class=\"badge badge-grey\">offline</span>";
    out += "</td></tr>";
  }
  out += "\n</tbody></table></main></body></html>\n";
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (int i = 0; i < kRows; ++i)
    rows.push_back({"tunnel-" + std::to_string(i) + " <dev>",
                    "https://t" + std::to_string(i) + ".quorvane.test/a?b=1&c=2",
                    int64_t{1024} * i * 7, i % 3 != 0});
  return rows;
}

// Builds a set that is ready to execute: kib is registered first, then the page that calls it is
// parsed, then "page" is prepared. The benchmarks call this before their loop, so none of that
// work is timed. An error at either checked step prints its message and aborts.
std::shared_ptr<tmpl::Set> PageSet() {
  auto set = std::make_shared<tmpl::Set>("bench", tmpl::Mode::kHTML);
  set->Funcs({{"kib", [](std::span<const tmpl::Value> a) -> qv::Result<tmpl::Value> {
                 // The page calls kib with exactly one argument, .Bytes, which is why a[0] is read
                 // without a size check.
                 return tmpl::Value(Kib(a[0].AsInt()));
               }}});
  if (auto e = set->Parse("bench", kPage); e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    std::abort();
  }
  if (auto e = set->Prepare("page"); e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    std::abort();
  }
  return set;
}

void BM_TemplatePage200Rows(benchmark::State& state) {
  auto set = PageSet();
  tmpl::Value data = Data();
  std::string out;
  for (auto _ : state) {
    // Clearing between pages keeps one page in the string and in practice leaves its capacity, so
    // later iterations seldom need to grow it.
    out.clear();
    if (auto e = set->Execute(out, "page", data); e) state.SkipWithError(e.Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // out still holds the last page here, because it is cleared only at the start of an iteration.
  state.counters["bytes_per_page"] = static_cast<double>(out.size());
}
BENCHMARK(BM_TemplatePage200Rows);

// Converting the rows into template values each time, as a handler would.
void BM_TemplatePage200RowsWithData(benchmark::State& state) {
  auto set = PageSet();
  std::string out;
  for (auto _ : state) {
    out.clear();
    // Building and destroying the values falls inside the timed loop, so the gap to
    // BM_TemplatePage200Rows is the cost of the conversion.
    tmpl::Value data = Data();
    if (auto e = set->Execute(out, "page", data); e) state.SkipWithError(e.Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TemplatePage200RowsWithData);

void BM_StringBaseline200Rows(benchmark::State& state) {
  auto rows = Rows();
  std::string out;
  for (auto _ : state) {
    out.clear();
    Baseline(out, "Tunnels & domains", rows);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_page"] = static_cast<double>(out.size());
}
BENCHMARK(BM_StringBaseline200Rows);

// Both sides must write the same page, or the comparison means nothing.
bool SameOutput() {
  std::string a, b;
  // A returned error converts to true, so a page that fails to render also counts as a mismatch.
  if (PageSet()->Execute(a, "page", Data())) return false;
  Baseline(b, "Tunnels & domains", Rows());
  if (a != b) {
    std::fprintf(stderr, "template and baseline differ:\n%s\n---\n%s\n", a.substr(0, 600).c_str(),
                 b.substr(0, 600).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The check runs before the library reads its arguments, and a mismatch ends the program with
  // status 1 and no timings.
  if (!SameOutput()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
