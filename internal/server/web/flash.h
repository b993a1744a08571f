// One-shot messages of the website carried to the next page in a short-lived
// cookie signed with a key that lives only in this process's memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/ui/page.h"

namespace qv::web {

struct flashEntry {
  std::string k;
  std::string m;
};
QV_JSON_FIELDS(flashEntry, QV_FIELD(k, "k"), QV_FIELD(m, "m"))

struct flashPayload {
  int64_t e = 0;
  std::vector<flashEntry> f;
};
QV_JSON_FIELDS(flashPayload, QV_FIELD(e, "e"), QV_FIELD(f, "f"))

// Fills the buffer with secure random bytes; on failure returns false and
// sets the error's text.
using randomFill = std::function<bool(std::span<unsigned char> out, std::string& err)>;

// OpenSSL's secure random source.
bool systemRandom(std::span<unsigned char> out, std::string& err);

class flashCodec {
 public:
  static constexpr int kMaxFlashes = 5;
  static constexpr std::size_t kMaxMessage = 400;  // code points
  static constexpr std::size_t kMaxValue = 3000;   // bytes of the cookie value
  static constexpr int64_t kLifetime = 300;        // seconds

  // A null clock is the wall clock.
  // Draws the key from the secure random source; the process stops when
  // that fails, since the website cannot sign anything without it.
  flashCodec(bool secure, const Clock* clock, const randomFill& random = systemRandom);
  // For tests: a given key.
  flashCodec(bool secure, const Clock* clock, std::array<unsigned char, 32> key);

  const std::string& name() const { return name_; }
  bool secure() const { return secure_; }
  void set(platform::http::ResponseWriter& w, const std::vector<ui::Flash>& flashes) const;
  std::vector<ui::Flash> take(platform::http::ResponseWriter& w,
                              const platform::http::Request& r) const;
  std::string encode(int64_t expiry, const std::vector<flashEntry>& entries) const;
  std::array<unsigned char, 32> mac(std::string_view encoded) const;

 private:
  std::array<unsigned char, 32> key_{};
  bool secure_;
  const Clock* clock_;  // absent: the wall clock
  std::string name_;
};

// The message as a flash carries it whole, or, when it is longer than a
// flash holds, cut at the last blank before the limit with an ellipsis, so
// that no word is cut in half (a text without blanks near the end is cut at
// the limit itself).
std::string fitFlashMessage(std::string_view message);

}  // namespace qv::web
