/*
 * Turns route patterns into lists of typed segments at registration and picks a handler for each
 * request by comparing those lists with the request's raw path. Handle parses a pattern, refuses
 * one of the same shape as an earlier entry, and appends it. Match scans the entries through
 * Impl::Find, which keeps the most specific match; when none fits, it makes a handler that
 * redirects or answers 405 or 404, so Serve has a handler to run in every case. Nothing here locks
 * the entry list, so registration must be over before requests are matched concurrently.
 */
#include "internal/platform/http/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <set>

#include "internal/platform/http/headers.h"
#include "internal/platform/net/host.h"

namespace qv::platform::http {

namespace {

// The numbers are ranks: MoreSpecific compares them directly, a higher one winning, so their order
// must be kept.
enum class SegKind { kLit = 3, kWild = 2, kMulti = 1 };

struct Seg {
  SegKind kind;
  std::string text;  // the literal (unescaped) or the wildcard's name ("" for a subtree)
};

// ParsePattern fills everything but handler, which Handle adds once the conflict check has passed.
// A parsed entry has at least one segment, which Match counts on when it calls segs.back().
struct Entry {
  std::string pattern;
  std::string method;  // empty: any
  std::string host;    // empty: any
  std::vector<Seg> segs;
  HandlerPtr handler;
};

// An empty name fails, which is also what rejects "{}" and "{...}". The casts are needed because
// isalpha and isalnum are undefined for negative char values.
bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  if (!(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// Reads "[METHOD ][HOST]/PATH". "GET example.com/items/{id}" gives method "GET", host
// "example.com" and the segments literal "items" and wildcard "id"; "/" alone gives one unnamed
// multi segment.
Result<Entry> ParsePattern(std::string_view pat) {
  Entry e;
  e.pattern = std::string(pat);
  std::string_view rest = pat;
  auto sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    e.method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!IsToken(e.method)) {
      return Errorf("http: pattern {:?}: bad method", pat);
    }
  }
  auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return Errorf("http: pattern {:?}: host/path missing /", pat);
  e.host = net::HostWithoutPort(rest.substr(0, slash));
  std::string_view path = rest.substr(slash);
  // Match redirects unclean request paths before it consults the entries, so a pattern such as
  // "/a/../b" could not be reached.
  if (path.find('{') == std::string_view::npos && CleanPath(path) != path) {
    return Errorf("http: pattern {:?}: path is not clean", pat);
  }
  path.remove_prefix(1);
  std::set<std::string> names;
  while (true) {
    auto s = path.find('/');
    std::string_view seg = path.substr(0, s);
    bool last = s == std::string_view::npos;
    if (last && seg.empty()) {
      // A final slash: the whole subtree.
      e.segs.push_back({SegKind::kMulti, ""});
      break;
    }
    if (seg.starts_with("{")) {
      if (!seg.ends_with("}")) return Errorf("http: pattern {:?}: bad wildcard segment", pat);
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) return Errorf("http: pattern {:?}: {{$}} not at end", pat);
        if (e.segs.empty() && path.size() != 3) return Errorf("http: pattern {:?}: bad {{$}}", pat);
        // "{$}" becomes an empty literal, which equals only the empty last segment of a path
        // ending in a slash: "/a/{$}" matches "/a/" but not "/a/b".
        e.segs.push_back({SegKind::kLit, ""});
        break;
      }
      bool multi = name.ends_with("...");
      if (multi) name.remove_suffix(3);
      if (!ValidName(name)) return Errorf("http: pattern {:?}: bad wildcard name {:?}", pat, name);
      // Match hands values to the request by name, so "/{a}/{a}" would give two values for one
      // key.
      if (!names.insert(std::string(name)).second) {
        return Errorf("http: pattern {:?}: duplicate wildcard name {:?}", pat, name);
      }
      if (multi && !last) return Errorf("http: pattern {:?}: {{...}} wildcard not at end", pat);
      e.segs.push_back({multi ? SegKind::kMulti : SegKind::kWild, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return Errorf("http: pattern {:?}: wildcards must be whole segments", pat);
      }
      // Decoding comes after the split at slashes, so "/a%2Fb" stays one segment, "a/b", and is
      // compared with a request segment decoded the same way.
      auto lit = Unescape(seg, false);
      if (!lit) return Errorf("http: pattern {:?}: bad escape", pat);
      e.segs.push_back({SegKind::kLit, std::move(*lit)});
    }
    if (last) break;
    path.remove_prefix(s + 1);
  }
  return e;
}

// The raw segments of a request path: views into the request's own text,
// held inline for the usual depths, so matching allocates nothing.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Splits "/a/b%2Fc/" into raw segments "a", "b%2Fc", "".
Segments SplitPath(std::string_view raw) {
  Segments out;
  // ParseTarget sets no raw_path for CONNECT or "*". With no segments nothing can match, since
  // every entry needs at least one, and Match ends in 404.
  if (raw.empty() || raw.front() != '/') return out;
  raw.remove_prefix(1);
  while (true) {
    auto s = raw.find('/');
    out.push_back(raw.substr(0, s));
    if (s == std::string_view::npos) break;
    raw.remove_prefix(s + 1);
  }
  return out;
}

std::string Dec(std::string_view s) {
  // A bad escape falls back to the raw text. ParseTarget already refuses such paths, so this
  // concerns requests built in other ways.
  auto d = Unescape(s, false);
  return d ? std::move(*d) : std::string(s);
}

// Dec(seg) == lit, without decoding a segment that has no escape (it is
// then its own decoding).
bool DecEquals(std::string_view seg, std::string_view lit) {
  if (seg.find('%') == std::string_view::npos) return seg == lit;
  return Dec(seg) == lit;
}

// Walks pattern and path in step. "/f/{d}/{rest...}" against "/f/a/b%2Fc/d" gives d = "a" and rest
// = "b/c/d". On a mismatch values may already hold some captures, which is why Find passes nullptr
// while it is still choosing.
bool MatchPath(const Entry& e, const Segments& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  std::size_t i = 0;
  for (const auto& s : e.segs) {
    switch (s.kind) {
      case SegKind::kLit:
        if (i >= segs.size() || !DecEquals(segs[i], s.text)) return false;
        ++i;
        break;
      case SegKind::kWild:
        if (i >= segs.size() || segs[i].empty()) return false;
        if (values) values->emplace_back(s.text, Dec(segs[i]));
        ++i;
        break;
      case SegKind::kMulti: {
        // A multi segment needs one segment to be there, though it may be empty: "/a/" matches the
        // subtree "/a/", while "/a" does not and is left to Match's slash redirect.
        if (i >= segs.size()) return false;
        if (values && !s.text.empty()) {
          std::string rest;
          for (std::size_t k = i; k < segs.size(); ++k) {
            if (k > i) rest.push_back('/');
            rest += Dec(segs[k]);
          }
          values->emplace_back(s.text, std::move(rest));
        }
        return true;
      }
    }
  }
  // Request segments left over mean no match, so pattern "/a" takes neither "/a/b" nor "/a/".
  return i == segs.size();
}

bool MethodMatches(const Entry& e, std::string_view m) {
  return e.method.empty() || e.method == m || (e.method == "GET" && m == "HEAD");
}

// True when a is more specific than b (both match the same request).
bool MoreSpecific(const Entry& a, const Entry& b, std::string_view method) {
  // Comparing emptiness is enough: Find has dropped entries whose host is set and differs from the
  // request's.
  if (a.host.empty() != b.host.empty()) return !a.host.empty();
  std::size_t n = std::max(a.segs.size(), b.segs.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (k >= a.segs.size()) return true;  // a ends exactly where b has a subtree
    if (k >= b.segs.size()) return false;
    // The leftmost difference in kind decides: for "/a/b", pattern "/a/{x}" beats "/{y}/b".
    // Literal texts need no comparison, as both matched the same request segment.
    int ra = static_cast<int>(a.segs[k].kind), rb = static_cast<int>(b.segs[k].kind);
    if (ra != rb) return ra > rb;
  }
  // The method counts only after the path. For HEAD, a "HEAD" entry ranks 2, a "GET" entry 1 and
  // one without a method 0.
  auto rank = [&](const Entry& e) { return e.method.empty() ? 0 : (e.method == method ? 2 : 1); };
  return rank(a) > rank(b);
}

// Wildcard names are ignored, so "/items/{id}" and "/items/{name}" conflict. Patterns that merely
// overlap are accepted and left to MoreSpecific.
bool SameShape(const Entry& a, const Entry& b) {
  if (a.method != b.method || a.host != b.host || a.segs.size() != b.segs.size()) return false;
  for (std::size_t k = 0; k < a.segs.size(); ++k) {
    if (a.segs[k].kind != b.segs[k].kind) return false;
    if (a.segs[k].kind == SegKind::kLit && a.segs[k].text != b.segs[k].text) return false;
    // "/a/" and "/a/{rest...}" may therefore both be registered; they tie in MoreSpecific, and
    // Find keeps the one registered first.
    if (a.segs[k].kind == SegKind::kMulti && a.segs[k].text.empty() != b.segs[k].text.empty())
      return false;
  }
  return true;
}

class RedirectHandler final : public Handler {
 public:
  RedirectHandler(std::string url, int code) : url_(std::move(url)), code_(code) {}
  boost::asio::awaitable<void> Serve(Context, Request& req, ResponseWriter& w) override {
    Redirect(w, req, url_, code_);
    co_return;
  }

 private:
  std::string url_;
  int code_;
};

class StatusHandler final : public Handler {
 public:
  StatusHandler(int code, std::string text, std::string allow)
      : code_(code), text_(std::move(text)), allow_(std::move(allow)) {}
  boost::asio::awaitable<void> Serve(Context, Request&, ResponseWriter& w) override {
    // Has to come before WriteError, which calls WriteHeader. Match passes an empty allow for 404,
    // so no Allow field is set then.
    if (!allow_.empty()) w.Header().Set("Allow", allow_);
    WriteError(w, text_, code_);
    co_return;
  }

 private:
  int code_;
  std::string text_;
  std::string allow_;
};

}  // namespace

struct Router::Impl {
  std::vector<Entry> entries;

  // The result points into entries, so it holds only until the next Handle call, which may move
  // the vector's storage.
  const Entry* Find(std::string_view host, std::string_view method, const Segments& segs,
                    bool any_method,
                    std::vector<std::pair<std::string, std::string>>* values) const {
    const Entry* best = nullptr;
    for (const auto& e : entries) {
      if (!e.host.empty() && e.host != host) continue;
      if (!any_method && !MethodMatches(e, method)) continue;
      if (!MatchPath(e, segs, nullptr)) continue;
      if (!best || MoreSpecific(e, *best, method)) best = &e;
    }
    if (best && values) MatchPath(*best, segs, values);
    return best;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here because Impl is incomplete outside this file, and destroying it needs the full
// type.
Router::~Router() = default;

Error Router::Handle(std::string_view pattern, HandlerPtr h) {
  if (!h) return Errorf("http: pattern {:?}: nil handler", pattern);
  auto e = ParsePattern(pattern);
  if (!e.ok()) return e.error();
  for (const auto& x : impl_->entries) {
    if (SameShape(x, *e))
      return Errorf("http: pattern {:?} conflicts with pattern {:?}", pattern, x.pattern);
  }
  e->handler = std::move(h);
  impl_->entries.push_back(std::move(*e));
  return Error();
}

// This and the two forms below wrap their argument in an adapter and go through Handle, so parsing
// and conflict rules are the same for all.
Error Router::HandleFunc(std::string_view pattern, HandlerFunc fn) {
  return Handle(pattern, Func(std::move(fn)));
}
Error Router::HandleSync(std::string_view pattern, std::shared_ptr<SyncHandler> h) {
  return Handle(pattern, Sync(std::move(h)));
}
Error Router::HandleSyncFunc(std::string_view pattern, SyncHandlerFunc fn) {
  return Handle(pattern, SyncFunc(std::move(fn)));
}

HandlerPtr Router::Match(Request& req, std::string* pattern) const {
  // Cleared first, so redirects, 405 and 404 leave the caller with an empty pattern.
  if (pattern) pattern->clear();
  // The test uses the decoded path, so dots written as "%2e%2e" are cleaned too. EscapePath then
  // encodes the result again for the Location, and the query is kept.
  if (req.method != "CONNECT" && !req.raw_path.empty() && !IsCleanPath(req.path)) {
    std::string clean = CleanPath(req.path);
    if (clean != req.path) {
      std::string url = EscapePath(clean);
      if (!req.raw_query.empty()) url += "?" + req.raw_query;
      return std::make_shared<RedirectHandler>(std::move(url), 301);
    }
  }
  std::string host = net::HostWithoutPort(req.host);
  auto segs = SplitPath(req.raw_path);
  std::vector<std::pair<std::string, std::string>> values;
  const Entry* found = impl_->Find(host, req.method, segs, false, &values);
  // An exact match: no multi segment at the end, or one that matched nothing.
  bool exact = found && (found->segs.back().kind != SegKind::kMulti ||
                         (req.raw_path.ends_with("/") && found->segs.size() == segs.size()));
  // A subtree match for a path without a final slash is held back, as a closer subtree may want
  // the slash added. With "/" and "/docs/" registered, "/docs" first finds "/", yet should go to
  // "/docs/".
  if (found && (exact || req.raw_path.ends_with("/"))) {
    for (auto& [k, v] : values) req.SetPathValue(std::move(k), std::move(v));
    if (pattern) *pattern = found->pattern;
    return found->handler;
  }
  // A subtree's root asked for without its slash, when that root is
  // matched exactly by a subtree pattern.
  if (!req.raw_path.empty() && !req.raw_path.ends_with("/")) {
    // Must outlive segs2, whose segments are views into this string.
    std::string slashed = req.raw_path + "/";
    auto segs2 = SplitPath(slashed);
    const Entry* e = impl_->Find(host, req.method, segs2, false, nullptr);
    // Equal sizes mean the multi segment stands for just the added empty segment. For "/docs/x"
    // the retry also finds "/docs/", but with 2 segments against 3, so there is no redirect and
    // the first match serves.
    if (e && (e->segs.back().kind != SegKind::kMulti || e->segs.size() == segs2.size())) {
      std::string url = EscapePath(CleanPath(req.path) + "/");
      if (!req.raw_query.empty()) url += "?" + req.raw_query;
      return std::make_shared<RedirectHandler>(std::move(url), 301);
    }
  }
  if (found) {
    for (auto& [k, v] : values) req.SetPathValue(std::move(k), std::move(v));
    if (pattern) *pattern = found->pattern;
    return found->handler;
  }
  // Only the method is wrong: 405 with the methods that would do.
  std::set<std::string> allow;
  // Repeats Find's host and path tests without the method. With "GET /a" and "POST /a", a DELETE
  // gets "GET, HEAD, POST", sorted and free of duplicates because allow is a set.
  for (const auto& e : impl_->entries) {
    if (!e.host.empty() && e.host != host) continue;
    if (!MatchPath(e, segs, nullptr)) continue;
    if (e.method.empty()) {
      allow.clear();
      break;  // unreachable in practice: a method-less match would have served
    }
    allow.insert(e.method);
    if (e.method == "GET") allow.insert("HEAD");
  }
  if (!allow.empty()) {
    std::string list;
    for (const auto& m : allow) {
      if (!list.empty()) list += ", ";
      list += m;
    }
    return std::make_shared<StatusHandler>(405, "Method Not Allowed", std::move(list));
  }
  return std::make_shared<StatusHandler>(404, "404 page not found", "");
}

boost::asio::awaitable<void> Router::Serve(Context ctx, Request& req, ResponseWriter& w) {
  // The local pointer keeps the handler alive across the co_await; a redirect or status handler
  // made by Match has no other owner.
  HandlerPtr h = Match(req);
  co_await h->Serve(std::move(ctx), req, w);
}

}  // namespace qv::platform::http
