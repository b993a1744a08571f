// Agent credentials signed with the control server's ticket key: the
// connection ticket ("qvt_") and the resume credential ("qvr_"), the check
// of a resume proof, and the cache with which verifiers use each credential
// or proof once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/server/clusterproto/auth.h"
#include "internal/server/clusterproto/messages.h"

namespace qv::clusterproto {

extern const Error ErrMalformedCredential;  // "clusterproto: malformed credential"
extern const Error ErrInvalidSignature;     // "clusterproto: invalid signature"
extern const Error ErrWrongAudience;        // "clusterproto: credential is for another server"
extern const Error ErrCredentialExpired;    // "clusterproto: credential expired or not yet valid"
extern const Error ErrCredentialUsed;       // "clusterproto: credential already used"

inline constexpr std::string_view kTicketPrefix = "qvt_";
inline constexpr std::string_view kResumePrefix = "qvr_";
inline constexpr std::string_view kResumeExporterLabel = "EXPORTER-quorvane-resume-v1";
inline constexpr size_t kMaxCredential = 4096;

struct Claims {
  int V = 0;
  std::string Type;  // "t" or "r"
  std::string KID;
  std::string ID;
  std::string Audience;
  int64_t UserID = 0;
  PlanSnapshot Plan;
  std::string Domain;
  int64_t IssuedAt = 0;
  int64_t Expires = 0;
  Bytes ClientKey;

  Time IssuedTime() const { return Time::FromUnix(IssuedAt); }
  Time ExpiresTime() const { return Time::FromUnix(Expires); }
  bool IsResumeClaims() const { return Type == "r"; }
  bool operator==(const Claims&) const = default;
};
QV_JSON_FIELDS(Claims, QV_FIELD(V, "v"), QV_FIELD(Type, "typ"), QV_FIELD(KID, "kid"),
               QV_FIELD(ID, "jti"), QV_FIELD(Audience, "aud"), QV_FIELD(UserID, "uid"),
               QV_FIELD(Plan, "plan"), QV_FIELD(Domain, "dom"), QV_FIELD(IssuedAt, "iat"),
               QV_FIELD(Expires, "exp"), QV_FIELD_OMITEMPTY(ClientKey, "ck"))

// Ticket verification keys by key ID.
using TicketKeys = std::map<std::string, PublicKey>;

Result<std::string> Sign(ByteView ticket_key, Claims claims);
// The same with the ticket key made ready once (Ed25519Signer).
Result<std::string> Sign(const Ed25519Signer& ticket_key, Claims claims);
Result<Claims> Parse(std::string_view credential, const TicketKeys& keys, std::string_view audience,
                     Time now, std::chrono::seconds skew);
Error VerifyProof(ByteView client_key, std::string_view proof, std::string_view server_id,
                  int64_t proof_time, ByteView exporter, Time now);

// A bounded set of one-time keys, each held until a time.
class ReplayCache {
 public:
  ReplayCache(size_t max, bool evict) : max_(max), evict_(evict) {}
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // Records key until `until`, or refuses it (ErrCredentialUsed).
  Error Use(std::string_view key, Time until, Time now);
  size_t Len() const;
  // Items on the expiry heap, stale ones included (for tests of its bound).
  size_t HeapSize() const;

 private:
  struct expiryItem {
    std::string key;
    Time until;
    bool operator>(const expiryItem& o) const { return until > o.until; }
  };
  using expiryHeap =
      std::priority_queue<expiryItem, std::vector<expiryItem>, std::greater<expiryItem>>;

  mutable std::mutex mu_;
  size_t max_;
  bool evict_;
  std::unordered_map<std::string, Time> entries_;
  expiryHeap exp_;
};

std::unique_ptr<ReplayCache> NewReplayCache(size_t max, bool evict);

}  // namespace qv::clusterproto
