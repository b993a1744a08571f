// Redacted: a copy of the record that is safe to show or log.
#include "internal/server/config/config.h"
#include "internal/server/config/internal.h"

namespace qv::config {

namespace {
constexpr std::string_view kRedacted = "[REDACTED]";

// An empty value stays empty, so the copy still shows which secrets are unset.
void Hide(std::string& s) {
  if (!s.empty()) s = std::string(kRedacted);
}
}  // namespace

// Works on a copy, so the record keeps its secrets. A new secret field needs its own line here.
Config Config::Redacted() const {
  Config c = *this;
  Hide(c.Admin.Password);
  Hide(c.SMTP.Password);
  Hide(c.TLS.CloudflareAPIToken);
  Hide(c.Integration.APIKey);
  Hide(c.Integration.WebhookSecret);
  Hide(c.Integration.VerifySecret);
  Hide(c.Integration.StaffAPIKey);
  Hide(c.Cluster.SecretsKey);
  Hide(c.Cluster.SecretsKeyPrev);
  return c;
}

// NewLogger casts this number to log::Level. "info", empty and unknown names give 0;
// validateLogging reports the unknown ones.
int Config::LogLevelNumber() const {
  std::string level = internal::normKeyword(LogLevel);
  if (level == "debug") return -4;
  if (level == "warn" || level == "warning") return 4;
  if (level == "error") return 8;
  return 0;
}

}  // namespace qv::config
