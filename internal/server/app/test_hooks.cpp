/*
 * Turns the QV_TEST_ variables into one testHooks record, in builds compiled with QV_TEST_HOOKS;
 * other builds return an empty record before calling getenv. The first bad timing item ends the
 * reading with an error. Each variable that is present and not empty is noted in set, which
 * warnTestHooks later turns into warnings.
 */
#include "internal/server/app/test_hooks.h"

#include <algorithm>
#include <functional>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"

namespace qv::app {

// Leaves *out untouched when the name was not set, so a caller can preload its default.
bool testHooks::get(std::string_view name, std::chrono::nanoseconds* out) const {
  auto it = timing.find(std::string(name));
  if (it == timing.end()) return false;
  *out = it->second;
  return true;
}

bool testHooksEnabled() {
#ifdef QV_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

namespace {

// Splits at commas, trims the items and drops empty ones: "a, ,b," gives "a" and "b".
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  // pos may equal the size after a trailing comma; the last step moves it to size + 1, which ends
  // the loop.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string_view::npos) comma = s.size();
    std::string item(TrimSpace(s.substr(pos, comma - pos)));
    if (!item.empty()) out.push_back(std::move(item));
    pos = comma + 1;
  }
  return out;
}

}  // namespace

Result<testHooks> readTestHooks(const std::vector<std::string>& timing_names,
                                const std::function<const char*(const char*)>& getenv,
                                const std::vector<std::string>& text_names,
                                const std::vector<std::string>& signed_names) {
  auto named = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  testHooks h;
  if (!testHooksEnabled()) return h;
  if (const char* v = getenv("QV_TEST_TIMING"); v != nullptr && *v != '\0') {
    h.set.push_back("QV_TEST_TIMING");
    for (const std::string& item : splitList(v)) {
      // Without '=' eq is npos and substr takes the whole item; the check below then rejects it.
      size_t eq = item.find('=');
      std::string name(TrimSpace(std::string_view(item).substr(0, eq)));
      if (eq == std::string::npos) {
        return Errorf("app: QV_TEST_TIMING: {} is not name=duration", Quote(item));
      }
      std::string value(TrimSpace(std::string_view(item).substr(eq + 1)));
      // Looked up first, so a text is never parsed as a duration. A repeated name keeps its last
      // value.
      if (named(text_names, name)) {
        h.texts[name] = value;
        continue;
      }
      if (!named(timing_names, name)) {
        return Errorf("app: QV_TEST_TIMING: unknown name {}", Quote(name));
      }
      // For signed names the minus is cut off before parsing and put back afterwards: "-5s" is
      // parsed as 5s and stored as -5s.
      bool negative = named(signed_names, name) && value.starts_with('-');
      auto d = ParseDuration(negative ? std::string_view(value).substr(1) : std::string_view(value));
      if (!d.ok()) return Wrapf(d.error(), "app: QV_TEST_TIMING: {}", name);
      if (negative) {
        h.timing[name] = -*d;
        continue;
      }
      // Zero passes for signed names only.
      if (*d <= std::chrono::nanoseconds::zero() && !named(signed_names, name)) {
        return Errorf("app: QV_TEST_TIMING: {} must be positive", name);
      }
      h.timing[name] = *d;
    }
  }
  if (const char* v = getenv("QV_TEST_CLOUDFLARE_API_BASE"); v != nullptr && *v != '\0') {
    h.set.push_back("QV_TEST_CLOUDFLARE_API_BASE");
    h.cloudflare_api_base = std::string(TrimSpace(v));
    while (!h.cloudflare_api_base.empty() && h.cloudflare_api_base.back() == '/') {
      h.cloudflare_api_base.pop_back();
    }
  }
  if (const char* v = getenv("QV_TEST_DNS_SERVERS"); v != nullptr && *v != '\0') {
    h.set.push_back("QV_TEST_DNS_SERVERS");
    h.dns_servers = splitList(v);
  }
  return h;
}

void warnTestHooks(const testHooks& h, const log::Logger& log) {
  for (const std::string& name : h.set) {
    log.Warn("app: test build: " + name + " is set; never use this binary in production",
             {{"name", name}});
  }
}

}  // namespace qv::app
