// Helpers shared by the certificate state and operations of tunnel domains.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/server/store/cluster_records.h"

namespace qv::domainops {

// Sentences shown to staff, stored in a domain's certificate error.
inline constexpr char kRevokedSentence[] =
    "The certificate was revoked and a replacement could not be obtained yet.";
inline constexpr char kNeedACME[] =
    "Automatic certificates need tls.mode: acme on the control server; upload a certificate "
    "instead.";
inline constexpr char kNotServedSentence[] =
    "Upload a new certificate: the old one was on a server that no longer serves this domain";
inline constexpr char kCompromiseSentence[] =
    "Upload a new certificate and revoke the old one at your certificate authority: it was on a "
    "server that may have been compromised.";

// The row's certificate fields as a state (source empty: kept).
store::CertState storedState(const store::TunnelDomain& row);

// A file replaced whole: a temporary sibling (mode 0600, synced) renamed
// over the path.
Error writeFileAtomic(const std::string& path, std::string_view data);

// Tests: runs after an upload's new pair is written, before it is swapped
// in; an error stops the upload there.
extern std::function<Error()> testHookBeforeManualSwap;

}  // namespace qv::domainops
