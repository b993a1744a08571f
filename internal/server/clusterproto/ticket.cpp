/*
 * Turns claims into signed credential text and checks such text again. Sign puts the claims' JSON
 * in base64url, signs a label, a line feed and that payload, and joins prefix, payload and
 * signature; Parse goes the same way backwards and applies audience and time limits only after the
 * signature holds. VerifyProof checks a client's signature over the server, the time and the
 * exporter value. None of these touch ReplayCache, so a caller that wants single use must also
 * call Use.
 */
#include "internal/server/clusterproto/ticket.h"

#include <fmt/format.h>

#include "internal/platform/format/base64.h"
#include "internal/platform/format/format.h"
#include "internal/proto/codec.h"
#include "internal/server/clusterproto/detail.h"

namespace qv::clusterproto {

const Error ErrMalformedCredential = Error::New("clusterproto: malformed credential");
const Error ErrInvalidSignature = Error::New("clusterproto: invalid signature");
const Error ErrWrongAudience = Error::New("clusterproto: credential is for another server");
const Error ErrCredentialExpired = Error::New("clusterproto: credential expired or not yet valid");
const Error ErrCredentialUsed = Error::New("clusterproto: credential already used");

namespace {

// Any type but "r" gets the ticket label, so both callers check the type before they ask. The
// label is part of the signed text, which keeps a ticket's signature from verifying as a resume
// credential's.
std::string_view LabelOf(std::string_view typ) {
  return typ == "r" ? "quorvane-resume-v1" : "quorvane-ticket-v1";
}

Result<std::string> signClaims(const Ed25519Signer& signer, Claims c) {
  if (c.V == 0) c.V = 1;
  if (c.Type != "t" && c.Type != "r")
    return detail::WithDetail(ErrMalformedCredential, "typ must be \"t\" or \"r\"");
  if (c.V != 1)
    return detail::WithDetail(ErrMalformedCredential, fmt::format("unsupported version {}", c.V));
  if (c.KID.empty() || c.ID.empty() || c.Audience.empty() || c.UserID <= 0)
    return detail::WithDetail(ErrMalformedCredential, "kid, jti, aud and uid are required");
  if (c.IssuedAt >= c.Expires)
    return detail::WithDetail(ErrMalformedCredential, "exp must be after iat");
  if (c.Type == "r" && c.ClientKey.size() != 32)
    return detail::WithDetail(ErrMalformedCredential,
                              "a resume credential needs a 32-byte client key");
  // The claims' JSON and the signed string are built in this thread's
  // scratch buffers (a ticket is signed on every broker request); only the
  // credential text itself is a new string.
  thread_local std::string js;
  thread_local std::string msg;
  js.clear();
  if (Error err = json::MarshalAppend(js, c)) return Wrap(err, "clusterproto");
  const std::string_view label = LabelOf(c.Type);
  msg.clear();
  // Unpadded base64 never exceeds this: 100 bytes of JSON need 134 characters, and (100 + 2) / 3 *
  // 4 reserves 136.
  msg.reserve(label.size() + 1 + (js.size() + 2) / 3 * 4);
  msg.append(label);
  msg.push_back('\n');
  base64::Append(msg, js, base64::kRawURL);
  // This is a view into msg, so msg must not change until the payload has been copied into out.
  const std::string_view payload = std::string_view(msg).substr(label.size() + 1);
  std::array<uint8_t, 64> sig{};
  if (Error err = signer.SignInto(msg, sig)) return Wrap(err, "clusterproto");
  const std::string_view prefix = c.Type == "r" ? kResumePrefix : kTicketPrefix;
  std::string out;
  out.reserve(prefix.size() + payload.size() + 1 + 86);
  out.append(prefix);
  out.append(payload);
  out.push_back('.');
  base64::Append(out, AsText(ByteView(sig.data(), sig.size())), base64::kRawURL);
  // Parse has the same limit, so a credential that Parse would refuse as too long is never handed
  // out; exactly 4096 bytes passes both.
  if (out.size() > kMaxCredential)
    return detail::WithDetail(ErrMalformedCredential,
                              fmt::format("{} bytes (limit {})", out.size(), kMaxCredential));
  return out;
}

}  // namespace

Result<std::string> Sign(ByteView ticket_key, Claims c) {
  if (ticket_key.size() != 64) return Error::New("clusterproto: invalid ticket key");
  auto signer = Ed25519Signer::New(ticket_key);
  if (!signer.ok()) return Wrap(signer.error(), "clusterproto");
  return signClaims(**signer, std::move(c));
}

Result<std::string> Sign(const Ed25519Signer& ticket_key, Claims c) {
  return signClaims(ticket_key, std::move(c));
}

Result<Claims> Parse(std::string_view cred, const TicketKeys& keys, std::string_view audience,
                     Time now, std::chrono::seconds skew) {
  if (cred.size() > kMaxCredential) return detail::WithDetail(ErrMalformedCredential, "too long");
  std::string_view want_typ;
  if (cred.starts_with(kTicketPrefix)) {
    want_typ = "t";
  } else if (cred.starts_with(kResumePrefix)) {
    want_typ = "r";
  } else {
    return detail::WithDetail(ErrMalformedCredential, "unknown prefix");
  }
  std::string_view rest = cred.substr(4);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 ||
      rest.substr(dot + 1).find('.') != std::string_view::npos)
    return detail::WithDetail(ErrMalformedCredential, "expected payload.signature");
  std::string_view payload = rest.substr(0, dot);
  auto raw = DecodeB64(payload);
  if (!raw) return detail::WithDetail(ErrMalformedCredential, "payload encoding");
  auto sig = DecodeB64(rest.substr(dot + 1));
  if (!sig || sig->size() != 64)
    return detail::WithDetail(ErrMalformedCredential, "signature encoding");
  Claims c;
  // The claims are still unverified here; they have to be read first because the key ID that
  // selects the verification key is among them.
  if (Error err = json::Unmarshal(AsText(*raw), c))
    return Error::WithCauses(ErrMalformedCredential.Message() + ": claims",
                             {ErrMalformedCredential, err});
  // The prefix is not in the signed text, so a swapped prefix is caught here by the type in the
  // claims.
  if (c.V != 1 || c.Type != want_typ)
    return detail::WithDetail(ErrMalformedCredential, "version or type does not match the prefix");
  auto key = keys.find(c.KID);
  if (key == keys.end()) return detail::WithDetail(ErrInvalidSignature, "unknown key id");
  // The signature is checked over the payload text as received; JSON encoded again from c could
  // differ in bytes and fail.
  if (!VerifyEd25519(key->second, std::string(LabelOf(c.Type)) + "\n" + std::string(payload), *sig))
    return ErrInvalidSignature;
  if (c.ID.empty() || c.UserID <= 0 || (c.Type == "r" && c.ClientKey.size() != 32))
    return detail::WithDetail(ErrMalformedCredential, "incomplete claims");
  if (audience.empty() || audience != c.Audience) return ErrWrongAudience;
  // Skew widens both ends: with iat 100, exp 160 and 30 seconds of skew, times from 70 to exactly
  // 190 pass. The sums are 128-bit so that extreme claim values cannot overflow.
  const int64_t s = skew.count();
  const __int128 t = now.Unix();
  if (static_cast<__int128>(c.IssuedAt) > t + s)
    return detail::WithDetail(ErrCredentialExpired, "issued in the future");
  // now later than exp + skew; a fraction of a second past it counts.
  if (t > static_cast<__int128>(c.Expires) + s ||
      (t == static_cast<__int128>(c.Expires) + s && now.Nanosecond() > 0))
    return ErrCredentialExpired;
  return c;
}

Error VerifyProof(ByteView client_key, std::string_view proof, std::string_view server_id,
                  int64_t proof_time, ByteView exporter, Time now) {
  if (client_key.size() != 32) return detail::WithDetail(ErrMalformedCredential, "client key");
  auto sig = DecodeB64(proof);
  if (!sig || sig->size() != 64)
    return detail::WithDetail(ErrMalformedCredential, "proof encoding");
  constexpr auto kWindow = std::chrono::seconds(120);
  // proof_time may be any 64-bit value, so the difference is taken in 128 bits; exactly 120
  // seconds either way passes.
  __int128 skew = static_cast<__int128>(now.Unix()) - proof_time;
  if (skew > kWindow.count() || skew < -kWindow.count())
    return detail::WithDetail(ErrCredentialExpired,
                              "proof time outside ±" + FormatDuration(kWindow));
  if (!VerifyEd25519(client_key, proto::ResumeProofPayload(server_id, proof_time, AsText(exporter)),
                     *sig))
    return ErrInvalidSignature;
  return {};
}

std::unique_ptr<ReplayCache> NewReplayCache(size_t max, bool evict) {
  return std::make_unique<ReplayCache>(max, evict);
}

Error ReplayCache::Use(std::string_view key, Time until, Time now) {
  std::lock_guard lock(mu_);
  // The heap's top has the earliest until, so the loop stops at the first live item. An item
  // erases its map entry only if the times agree, so a stale item cannot remove a key stored again
  // with a later time.
  while (!exp_.empty() && exp_.top().until <= now) {
    auto it = entries_.find(exp_.top().key);
    if (it != entries_.end() && it->second == exp_.top().until) entries_.erase(it);
    exp_.pop();
  }
  if (exp_.size() > 2 * entries_.size() + 1024) {
    expiryHeap fresh;
    for (const auto& [k, u] : entries_) fresh.push({k, u});
    exp_ = std::move(fresh);
  }
  std::string k(key);
  auto held = entries_.find(k);
  // A repeat is refused before the capacity check, so it never evicts another key.
  if (held != entries_.end() && held->second > now) return ErrCredentialUsed;
  if (entries_.size() >= max_) {
    // Without eviction a full cache refuses new keys until an entry expires, so no held key is
    // forgotten early.
    if (!evict_) return detail::WithDetail(ErrCredentialUsed, "replay cache full");
    // Drops the live entry nearest its end; that key would be accepted again from now on.
    while (!exp_.empty()) {
      expiryItem item = exp_.top();
      exp_.pop();
      auto it = entries_.find(item.key);
      if (it != entries_.end() && it->second == item.until) {
        entries_.erase(it);
        break;
      }
    }
  }
  entries_[k] = until;
  exp_.push({std::move(k), until});
  return {};
}

// Expired entries still count until the next Use prunes them.
size_t ReplayCache::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t ReplayCache::HeapSize() const {
  std::lock_guard lock(mu_);
  return exp_.size();
}

}  // namespace qv::clusterproto
