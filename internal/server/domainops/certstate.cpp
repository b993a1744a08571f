// The certificate state of tunnel domains: what each domain's certificate
// should be (by where it comes from), recording it in the row, the expiry and
// failure notices, the outcome of ACME issuances, and the control server's
// own copy of uploaded and configured certificates.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/x509.h>

#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/domainops/manager.h"
#include "internal/server/domainops/certstate.h"

namespace qv::domainops {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string expiredSentence(Time t) {
  return "The certificate expired on " + json::FormatTime(t) + ".";
}

// Gives the zero Time for a missing or unparsable date, which CertStatusFor reads as "none". The
// null check matters because ASN1_TIME_to_tm takes null to mean the current time, so a missing
// expiry would look like one that has just passed. timegm reads the fields as UTC, whatever the
// host's time zone.
Time asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  return Time(std::chrono::seconds(timegm(&tm)));
}

int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string lowerText(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

// Compares hex case-insensitively. An empty first serial matches nothing, not even another empty
// one, so two unknown certificates are never taken for the same one.
bool sameSerial(std::string_view a, std::string_view b) {
  return !a.empty() && ToLowerASCII(a) == ToLowerASCII(b);
}

// A state computed from a certificate alone knows at most that it was
// revoked, not why, nor what failed since: while the row still describes
// the same certificate, the reason recorded beside it stays (until a new
// serial is recorded).
void keepReason(store::CertState& s, const store::TunnelDomain& row) {
  // Only an empty error or the bare revoked sentence gives way to the row's text. Another error,
  // such as the expired sentence, is newer knowledge and stays.
  if ((s.Error.empty() || s.Error == kRevokedSentence) && sameSerial(s.Serial, row.CertSerial) &&
      !row.CertError.empty()) {
    s.Error = row.CertError;
  }
}

}  // namespace

const Error ErrRotationLimit = Error::New(
    "this domain's certificate was replaced 3 times in the last 7 days; try again later");
const Error& ErrInvalidCertificate = certs::ErrInvalidCertificate;

// An expiry equal to now already counts as failed. The warning window is 1209600 seconds, 14 days:
// with 15 days left the status is "active", with exactly 14 days or less it is "expiring". The
// zero Time has to be tested first, or an unset expiry would pass for one long gone.
std::string CertStatusFor(Time expiry, Time now) {
  if (expiry == Time{}) return "none";
  if (expiry <= now) return "failed";
  if (expiry - now > std::chrono::seconds(1209600)) return "active";
  return "expiring";
}

// Counts the times less than 604800 seconds (7 days) old. One exactly 7 days old has left the
// window, and times later than now are ignored.
int RotationsInWindow(const std::vector<Time>& times, Time now) {
  int n = 0;
  for (Time t : times) {
    if (t <= now && now - t < std::chrono::seconds(604800)) ++n;
  }
  return n;
}

// Expiry is judged before revocation, so a certificate that is both expired and revoked carries
// the expired sentence. Source and ExpiringNotified are not filled in; callers set them from the
// row where they matter.
store::CertState stateFromBundle(const certs::DomainBundle& b, Time now) {
  store::CertState s;
  s.Issuer = b.Issuer;
  s.Serial = b.Serial;
  s.NotAfter = b.NotAfter;
  s.Status = CertStatusFor(b.NotAfter, now);
  if (s.Status == "failed") {
    s.Error = expiredSentence(b.NotAfter);
  } else if (b.Revoked) {
    s.Status = "failed";
    s.Error = kRevokedSentence;
  }
  return s;
}

// The order of the tests decides. An upload wins over everything else. A config domain both
// assigned to and served by srv_main is platform even when its DNS provider is cloudflare, unless
// its source is already "acme". Once either server differs, the same row becomes acme with
// cloudflare, or config without it.
Manager::certKind Manager::kindOf(const store::TunnelDomain& row) {
  if (row.CertSource == "manual") return certKind::upload;
  if (row.Origin == "config" && row.CertSource != "acme" && row.ServerID == "srv_main" &&
      row.Serving() == "srv_main") {
    return certKind::platform;
  }
  if (row.CertSource == "acme" || row.DNSProvider == "cloudflare") return certKind::acme;
  if (row.Origin == "config") return certKind::config;
  return certKind::none;
}

// For servers other than srv_main, d_.Servers is asked first and the stored server row is the
// fallback. An empty result means the mode is unknown; desiredCert does not treat that as "off"
// and carries on.
std::string Manager::tlsMode(const Context& ctx, std::string_view server_id) {
  if (server_id == "srv_main") return d_.Cfg ? lowerText(d_.Cfg->TLS.Mode) : "";
  if (d_.Servers) {
    std::string m = lowerText(d_.Servers->TLSMode(server_id));
    if (!m.empty()) return m;
  }
  if (d_.Store) {
    auto s = d_.Store->GetServer(ctx, server_id);
    if (s.ok()) return lowerText(s->TLSMode);
  }
  return "";
}

// The starting point for states that change only some fields. Source is left unset, and applyCert
// then keeps the row's CertSource.
store::CertState storedState(const store::TunnelDomain& row) {
  store::CertState s;
  s.Status = row.CertStatus;
  s.Issuer = row.CertIssuer;
  s.Serial = row.CertSerial;
  s.Error = row.CertError;
  s.NotAfter = row.CertNotAfter;
  s.ExpiringNotified = row.CertExpiringNotified;
  return s;
}

// Works out the state without writing it; applyCert does that. Branches that start from the stored
// state keep the issuer, serial and expiry last recorded, while those with a readable certificate
// build the state afresh from it. In the acme case it also acts, by handing the domain to
// ManageDomain.
store::CertState Manager::desiredCert(const Context& ctx, const store::TunnelDomain& row,
                                      Time now) {
  store::CertState stored = storedState(row);
  if (tlsMode(ctx, row.ServerID) == "off") {
    stored.Status = "none";
    stored.Error.clear();
    return stored;
  }
  // Unlike the stored state, this drops issuer, serial and expiry, for when there is no
  // certificate to describe. ExpiringNotified is carried over so that the same serial is not
  // announced twice if it returns.
  auto onlyStatus = [&](const std::string& status) {
    store::CertState s;
    s.Status = status;
    s.ExpiringNotified = row.CertExpiringNotified;
    return s;
  };
  const std::string certMode = d_.Certs ? d_.Certs->Mode() : "off";
  switch (kindOf(row)) {
    case certKind::upload: {
      auto b = loadManual(row.Domain);
      if (!b.ok()) {
        if (Is(b.error(), certs::ErrNoCertificate)) return onlyStatus("none");
        stored.Status = "failed";
        stored.Error = "The uploaded certificate cannot be read: " + oneLine(b.error().Message(), 300);
        return stored;
      }
      store::CertState s = stateFromBundle(*b, now);
      s.ExpiringNotified = row.CertExpiringNotified;
      // These two sentences cannot be worked out from the certificate, so they are carried over
      // from the row while the serial is unchanged. A replacement upload has another serial and so
      // drops them.
      if (s.Error.empty() && s.Serial == row.CertSerial &&
          (row.CertError == kNotServedSentence || row.CertError == kCompromiseSentence)) {
        s.Error = row.CertError;
      }
      return s;
    }
    case certKind::platform: {
      if (!d_.Certs || certMode == "off") {
        stored.Status = "none";
        stored.Error.clear();
        return stored;
      }
      // Without a LeafFor callback the result is the same as when no certificate covers the
      // domain.
      Result<std::shared_ptr<X509>> leaf =
          d_.LeafFor ? d_.LeafFor(row.Domain) : Result<std::shared_ptr<X509>>(certs::ErrNoCertificate);
      if (leaf.ok()) {
        store::CertState s;
        s.Issuer = certs::IssuerName(leaf->get());
        s.Serial = certs::CertSerial(leaf->get());
        s.NotAfter = asn1Time(X509_get0_notAfter(leaf->get()));
        s.Status = CertStatusFor(s.NotAfter, now);
        if (s.Status == "failed") s.Error = expiredSentence(s.NotAfter);
        s.ExpiringNotified = row.CertExpiringNotified;
        return s;
      }
      // In acme mode a missing leaf means one is still to come, so this is no failure. In the
      // other modes the configured certificate is all there is, and a name it does not cover is an
      // error.
      if (certMode == "acme") {
        stored.Status = "issuing";
        stored.Error.clear();
        return stored;
      }
      stored.Status = "failed";
      stored.Error = "The certificate configured in server.yml (tls.cert_file) does not cover " +
                     row.Domain + ".";
      return stored;
    }
    case certKind::acme: {
      // Records "acme" as the source only when the row has none yet. From then on kindOf keeps the
      // domain on the acme path by its source, even where it would otherwise count as platform.
      std::string source = row.CertSource == "none" ? "acme" : "";
      stored.Source = source;
      if (!d_.Certs || certMode != "acme") {
        stored.Status = "failed";
        stored.Error = kNeedACME;
        return stored;
      }
      tokenAnswer tok = domainToken(cf(), row);
      if (tok.Token.empty()) {
        stored.Status = "failed";
        stored.Error = tok.Message;
        return stored;
      }
      auto b = d_.Certs->DomainBundle(row.Domain);
      // Management starts once a certificate exists, DNS is confirmed or a move has begun.
      // Otherwise the domain stays pending and no issuance is asked for. The token must not be
      // cleansed before ManageDomain has had it.
      if (b.ok() || row.DNSOK || row.MoveStartedAt != Time{}) {
        Error err = d_.Certs->ManageDomain(ctx, row.Domain, tok.Token);
        cleanse(tok.Token);
        if (err) {
          stored.Status = "failed";
          stored.Error = "Starting certificate management failed: " + oneLine(err.Message(), 300);
          return stored;
        }
      }
      // Needed for the path that skipped ManageDomain, where the token has not been cleansed yet.
      cleanse(tok.Token);
      if (!b.ok()) {
        if (row.DNSOK) {
          // A failure recorded by handleCertEvent keeps its reason here. Without this line the
          // next sync would turn it back into "issuing" although nothing had been obtained.
          if (row.CertStatus == "failed") return stored;
          stored.Status = "issuing";
          stored.Error.clear();
          return stored;
        }
        stored.Status = "pending";
        stored.Error.clear();
        return stored;
      }
      store::CertState s = stateFromBundle(*b, now);
      s.Source = source;
      s.ExpiringNotified = row.CertExpiringNotified;
      keepReason(s, row);
      return s;
    }
    case certKind::config: {
      auto b = platformBundle(row.Domain);
      if (!b.ok()) {
        stored.Status = "failed";
        stored.Error = fmt::format(
            "The certificate configured in server.yml cannot be sent to an edge server: it must "
            "contain exactly the names {} and *.{}. Upload such a certificate, or set a "
            "Cloudflare API token.",
            row.Domain, row.Domain);
        return stored;
      }
      store::CertState s = stateFromBundle(*b, now);
      s.ExpiringNotified = row.CertExpiringNotified;
      return s;
    }
    case certKind::none:
      break;
  }
  return onlyStatus("none");
}

// Does nothing when no event sink is configured. A zero expiry is sent as an absent value, not as
// a date.
void Manager::emit(const Context& ctx, std::string_view type, const store::TunnelDomain& row,
                   const std::string& err, Time expiry) {
  if (!d_.Events) return;
  integration::EventData data;
  data["domain_id"] = row.ID;
  data["domain"] = row.Domain;
  data["error"] = err;
  data["expires_at"] = expiry == Time{} ? std::optional<Time>() : std::optional<Time>(expiry);
  d_.Events->EmitSystem(ctx, type, data);
}

// Reports at most once per domain and day. The key is the first 10 characters of the formatted
// time, so a second failure on the same day is dropped even if its sentence differs. The day is
// marked under mu_, but logging and emitting happen after the lock is released.
void Manager::notifyFailed(const Context& ctx, const store::TunnelDomain& row,
                           const std::string& sentence, Time expiry, Time now) {
  std::string day = json::FormatTime(now).substr(0, 10);
  {
    std::lock_guard lk(mu_);
    auto& d = failedDay_[row.ID];
    if (d == day) return;
    d = day;
  }
  log_.Warn("tunnel domain certificate problem", {{"domain", row.Domain}, {"error", sentence}});
  emit(ctx, "domain.certificate_failed", row, sentence, expiry);
}

// Sends due notices, then writes the state if it differs from the row, and updates the caller's
// row only after the write succeeds. If the write fails, the row keeps its old values and a later
// sync tries again.
void Manager::applyCert(const Context& ctx, store::TunnelDomain& row, Time now,
                        store::CertState s) {
  // One notice per serial: a renewed certificate has a new serial and gets its own. The mark is
  // set before the comparison below so that it is saved with the rest; if saving fails, the notice
  // can be sent again.
  if (s.Status == "expiring" && !s.Serial.empty() && s.Serial != s.ExpiringNotified) {
    emit(ctx, "domain.certificate_expiring", row, "", s.NotAfter);
    s.ExpiringNotified = s.Serial;
  }
  if (s.Status == "failed" && !s.Error.empty()) notifyFailed(ctx, row, s.Error, s.NotAfter, now);
  // Expiry times are compared in whole seconds, so a fraction lost in storage does not cause a
  // write on every sync.
  bool differs = s.Status != row.CertStatus || s.Issuer != row.CertIssuer ||
                 s.Serial != row.CertSerial || s.Error != row.CertError ||
                 (s.NotAfter == Time{}) != (row.CertNotAfter == Time{}) ||
                 unixSeconds(s.NotAfter) != unixSeconds(row.CertNotAfter) ||
                 s.ExpiringNotified != row.CertExpiringNotified ||
                 (!s.Source.empty() && s.Source != row.CertSource);
  if (!differs) return;
  if (Error err = d_.Store->SetTunnelDomainCert(ctx, row.ID, s)) {
    if (!ctx.Done()) {
      log_.Warn("storing certificate state failed", {{"domain", row.Domain}, {"error", err}});
    }
    return;
  }
  // Must run before the fields are copied below, since row still holds the old status here.
  if (s.Status != row.CertStatus) {
    log_.Info("tunnel domain certificate status",
              {{"domain", row.Domain}, {"status", s.Status}, {"serial", s.Serial}});
  }
  if (!s.Source.empty()) row.CertSource = s.Source;
  row.CertStatus = s.Status;
  row.CertIssuer = s.Issuer;
  row.CertSerial = s.Serial;
  row.CertError = s.Error;
  row.CertNotAfter = s.NotAfter;
  row.CertExpiringNotified = s.ExpiringNotified;
}

// Takes the time once, so that the status and the notices are judged by the same moment.
void Manager::syncCertificate(const Context& ctx, store::TunnelDomain& row) {
  const Time t = now();
  applyCert(ctx, row, t, desiredCert(ctx, row, t));
}

void Manager::syncLocal(const Context& ctx, const store::TunnelDomain& row) {
  (void)ctx;
  if (!d_.Certs) return;
  // During a move the assigned and the serving server can differ; srv_main keeps its copy while it
  // is either of them.
  bool here = row.ServerID == "srv_main" || row.ServingServerID == "srv_main";
  if (!here) {
    d_.Certs->RemoveDomainCertificate(row.Domain);
    return;
  }
  // A placeholder that both cases reaching the check below overwrite.
  Result<certs::DomainBundle> b = Error::New("");
  switch (kindOf(row)) {
    case certKind::upload:
      b = loadManual(row.Domain);
      break;
    case certKind::config:
      b = platformBundle(row.Domain);
      break;
    // For platform, acme and none, no separate copy is held, so one left from an earlier upload or
    // config state is removed.
    default:
      d_.Certs->RemoveDomainCertificate(row.Domain);
      return;
  }
  if (!b.ok()) {
    // Having no certificate is an ordinary state and is not logged. Either way the old copy is
    // removed, so it is not served in place of the one that could not be loaded.
    if (!Is(b.error(), certs::ErrNoCertificate)) {
      log_.Warn("loading the certificate failed", {{"domain", row.Domain}, {"error", b.error()}});
    }
    d_.Certs->RemoveDomainCertificate(row.Domain);
    return;
  }
  // An unchanged serial means the copy is current, and setting it again is skipped.
  auto have = d_.Certs->DomainBundleInMemory(row.Domain);
  if (have.ok() && have->Serial == b->Serial) return;
  if (Error err = d_.Certs->SetDomainCertificate(row.Domain, b->CertPEM, b->KeyPEM)) {
    log_.Warn("serving the certificate failed", {{"domain", row.Domain}, {"error", err}});
  }
}

// Hands the event to a coroutine on the executor, so the issuing task does not wait for the
// domain's lock or the store. An event that arrives when the gate refuses entry is dropped. The
// work gets 60 seconds, including the wait for the lock.
void Manager::onCertEvent(const certs::CertEvent& ev) {
  Gate::Holder entry = tasks_.TryEnter();
  if (!entry) return;
  // Taken as the event arrives, on the issuing task, before any wait for
  // the domain's lock: an operation that records after this point knew
  // more than the event.
  const uint64_t recorded = opsRecorded(ev.Domain);
  auto limited = WithTimeout(ctx_, 60s);
  auto self = shared_from_this();
  asio::co_spawn(
      d_.Executor,
      [self, c = limited.first, cancel = limited.second, ev, recorded,
       entry = std::move(entry)]() mutable -> asio::awaitable<void> {
        co_await self->handleCertEvent(c, ev, recorded);
        cancel();
        entry.Release();  // while self still holds the manager
      },
      asio::detached);
}

// A count per lower-cased domain, 0 if nothing was recorded. Only a change matters: if the event
// arrived at 2 and an operation recorded since, the handler reads 3 and drops the failure.
uint64_t Manager::opsRecorded(const std::string& domain) {
  std::lock_guard lk(mu_);
  auto it = opsRecorded_.find(ToLowerASCII(domain));
  return it == opsRecorded_.end() ? 0 : it->second;
}

void Manager::noteOpRecorded(const std::string& domain) {
  std::lock_guard lk(mu_);
  ++opsRecorded_[ToLowerASCII(domain)];
}

// The name lookup only supplies the ID to lock by. The row is read again under the lock, since it
// may have changed or gone during the wait. Store calls run through Blocking, and the local self
// and release keep the manager and the lock held until that work has finished.
asio::awaitable<void> Manager::handleCertEvent(Context ctx, certs::CertEvent ev,
                                               uint64_t recorded) {
  auto self = shared_from_this();
  const std::string domain = ev.Domain, kind = ev.Kind, serial = ev.Serial;
  const Error err = ev.Err;
  if (!d_.Store) co_return;
  std::function<Result<store::TunnelDomain>()> byName = [this, ctx, domain] {
    return d_.Store->GetTunnelDomainByName(ctx, domain);
  };
  auto first = co_await Blocking(std::move(byName));
  if (!first.ok()) co_return;
  auto held = co_await lock(ctx, first->ID);
  if (!held.ok()) co_return;
  std::shared_ptr<heldLock> release = *held;
  std::string id = first->ID;
  std::function<void()> work = [this, ctx, id, kind, err, serial, recorded] {
    auto row = d_.Store->GetTunnelDomain(ctx, id);
    if (!row.ok()) return;
    const Time t = now();
    if (kind == "failed") {
      // A rotation's own attempt fails while the rotation holds the lock;
      // its record says more (what was revoked, why) than this sentence.
      if (opsRecorded(row->Domain) != recorded) return;
      auto b = d_.Certs ? d_.Certs->DomainBundle(row->Domain)
                        : Result<certs::DomainBundle>(certs::ErrNoCertificate);
      // A certificate obtained after this attempt failed has already been
      // recorded, or will be by its own event.
      if (b.ok() && !sameSerial(b->Serial, serial)) return;
      std::string sentence = "Obtaining the certificate failed";
      if (err) sentence += ": " + oneLine(err.Message(), 500);
      store::CertState s = storedState(*row);
      s.Error = sentence;
      // A failed renewal does not spoil a certificate that still works: with 10 days left the
      // status is "expiring" and only the error text is new. It is "failed" when there is no
      // certificate, or it has expired or been revoked.
      if (!b.ok() || b->NotAfter <= t || b->Revoked) {
        s.Status = "failed";
      } else {
        s.Status = CertStatusFor(b->NotAfter, t);
      }
      Time expiry = row->CertNotAfter;
      applyCert(ctx, *row, t, s);
      // applyCert gives notice only for the status "failed", so a failed renewal of a valid
      // certificate is reported here. If applyCert has already reported it, the once-a-day rule
      // drops this call.
      notifyFailed(ctx, *row, sentence, expiry, t);
    } else if (kind == "obtained") {
      if (!d_.Certs) return;
      auto b = d_.Certs->DomainBundle(row->Domain);
      if (!b.ok()) return;
      store::CertState s = stateFromBundle(*b, t);
      s.ExpiringNotified = row->CertExpiringNotified;
      if (row->CertSource == "none") s.Source = "acme";
      // Handled after a rotation that revoked this very certificate, the
      // event must not replace the rotation's reason with the bare
      // revoked sentence.
      keepReason(s, *row);
      applyCert(ctx, *row, t, s);
      // Called even when applyCert found nothing to write, because the listeners care about the
      // bundle, not the row.
      bundleChanged(row->Domain);
    }
  };
  co_await Blocking(std::move(work));
}

// Copies the callbacks under mu_ and runs them later on the executor, in the order they were
// added. As mu_ is not held then, a callback may itself call methods that take it.
void Manager::bundleChanged(const std::string& domain) {
  std::vector<std::function<void(const std::string&)>> fns;
  {
    std::lock_guard lk(mu_);
    if (bundleFns_.empty()) return;
    fns = bundleFns_;
  }
  Gate::Holder entry = tasks_.TryEnter();
  if (!entry) return;
  auto self = shared_from_this();
  asio::co_spawn(
      d_.Executor,
      [self, fns, domain, entry = std::move(entry)]() mutable -> asio::awaitable<void> {
        for (const auto& f : fns) f(domain);
        entry.Release();  // while self still holds the manager
        co_return;
      },
      asio::detached);
}

void Manager::OnBundleChanged(std::function<void(const std::string&)> fn) {
  // Calling an empty std::function throws, so one is refused here instead of breaking the loop in
  // bundleChanged.
  if (!fn) return;
  std::lock_guard lk(mu_);
  bundleFns_.push_back(std::move(fn));
}

}  // namespace qv::domainops
