// Webhook event IDs, bodies and signatures.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "internal/names/encoding.h"
#include "internal/platform/format/format.h"
#include "internal/server/integration/dispatcher.h"
#include "internal/server/integration/events_internal.h"

namespace qv::integration {

namespace {
// Turns an event into what goes over the wire: an ID, a JSON body and a signature. IDs for usage
// and install events are hashed from the event's identity, so a repeated event yields the same ID
// and the queue can detect the duplicate. For system events the key table says which data keys a
// type has, and the value conversion gives each its JSON form, even when the emitter left it out.
// The signature covers the body's exact bytes, so a body must not be encoded again after signing.
std::string derivedID(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string b32 =
      names::Base32LowerEncode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  return "evt_" + b32.substr(0, 20);
}
}  // namespace

std::string UsageEventID(std::string_view type, std::string_view external_id,
                         std::string_view month) {
  // Hashes for example "usage.warning|acct-42|2026-12"; a change in order or separator would
  // change the IDs and let events already queued be queued again.
  return derivedID(fmt::format("{}|{}|{}", type, external_id, month));
}

std::string SystemEventID(std::string_view type, std::string_view job_id) {
  return derivedID(fmt::format("system|{}|{}", type, job_id));
}

std::string Sign(std::string_view secret, std::string_view timestamp, std::string_view body) {
  std::string msg;
  msg.reserve(timestamp.size() + 1 + body.size());
  msg.append(timestamp);
  // The separator the receiver must also put between timestamp and body.
  msg.push_back('.');
  msg.append(body);
  // Sized for the largest digest; HMAC sets len to the 32 bytes used here, which become 64 hex
  // digits.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return "sha256=" + HexEncode(mac, len);
}

const std::map<std::string, std::vector<std::string>, std::less<>>& systemEventKeys() {
  // Built once on first use and never destroyed, so references to it stay valid even during
  // process exit.
  static const auto* table = new std::map<std::string, std::vector<std::string>, std::less<>>{
      {"server.online", {"server_id", "name", "host"}},
      {"server.offline", {"server_id", "name", "host"}},
      {"server.install_succeeded", {"server_id", "name", "job_id", "error"}},
      {"server.install_failed", {"server_id", "name", "job_id", "error"}},
      {"server.anomaly", {"server_id", "name", "code", "detail"}},
      {"domain.certificate_failed", {"domain_id", "domain", "error", "expires_at"}},
      {"domain.certificate_expiring", {"domain_id", "domain", "error", "expires_at"}},
  };
  return *table;
}

// A null v stands for a key that the emitter did not supply and is treated like monostate.
boost::json::value systemValue(std::string_view key, const EventValue* v) {
  auto timeValue = [](Time t) -> boost::json::value {
    if (t == Time{}) return nullptr;
    // Rounds down, so 14:40:00.123 becomes 14:40:00.
    Time whole(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()));
    return boost::json::value(json::FormatTime(whole));
  };
  if (v == nullptr || std::holds_alternative<std::monostate>(*v)) {
    if (key == "expires_at") return nullptr;
    return boost::json::value("");
  }
  return std::visit(
      [&](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        // Already handled above; visit still needs a branch for this type to compile.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return boost::json::value(x);
        } else if constexpr (std::is_same_v<T, Time>) {
          return timeValue(x);
        } else if constexpr (std::is_same_v<T, std::optional<Time>>) {
          if (!x) return nullptr;
          return timeValue(*x);
        } else if constexpr (std::is_same_v<T, qv::Error>) {
          // An Error that holds no error becomes an empty string.
          return boost::json::value(x ? x.Message() : std::string());
        } else {
          return boost::json::value(x);
        }
      },
      *v);
}

// The map keeps the data keys sorted, so equal input gives equal bytes. An encoding failure is
// returned with context added.
Result<std::string> webhookBody(std::string_view id, std::string_view type, Time created,
                                const std::map<std::string, boost::json::value>& data) {
  webhookBodyRecord b{std::string(id), std::string(type), json::FormatTime(created), data};
  auto out = json::Marshal(b);
  if (!out.ok()) return Wrap(out.error(), "encode webhook");
  return out;
}

}  // namespace qv::integration
