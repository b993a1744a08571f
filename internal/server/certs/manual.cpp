/*
 * Loads the operator's certificate and key files and keeps the pair in use current while the
 * server runs. loadKeyPair builds a pair from disk, and the manager publishes it by swapping the
 * pointer manual_, so readers take a whole pair or the one before it. initManual does the first
 * load and fails startup if that fails; afterwards watchManual calls checkFiles at intervals,
 * which reloads when the file stamps change and keeps the old pair on failure. reload_mu_ must be
 * held around reloadLocked, since it guards the stamps and the last stat error.
 */
#include "internal/server/certs/manual.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <ctime>
#include <set>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/platform/format/format.h"
#include "internal/platform/context/await.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/certs/bundle.h"
#include "internal/server/certs/manager.h"
#include "internal/server/netguard/netguard.h"

namespace qv::certs {
namespace {

// Reads the whole file in binary mode, so the bytes arrive unchanged. An empty file gives an empty
// out and no error; the parsers that follow have to deal with that.
Error readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return {};
}

// The block written again as PEM text.
std::string toPEM(const PEMBlock& b) {
  std::string out = "-----BEGIN " + b.type + "-----\n";
  // 48 input bytes become exactly 64 base64 characters, the usual PEM line width, and
  // EVP_EncodeBlock adds a NUL, hence the 65-byte buffer. A body of 121 bytes gives chunks of 48,
  // 48 and 25, so lines of 64, 64 and 36 characters. Keep the chunk a multiple of three, or
  // padding would land in the middle of the body.
  for (size_t i = 0; i < b.der.size(); i += 48) {
    size_t n = std::min<size_t>(48, b.der.size() - i);
    unsigned char line[65];
    int len = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(b.der.data()) + i,
                              static_cast<int>(n));
    out.append(reinterpret_cast<char*>(line), static_cast<size_t>(len));
    out += '\n';
    // The line holds encoded key material when a key is written, so the stack copy is cleared
    // after each round.
    SecureWipe(line, sizeof line);
  }
  return out + "-----END " + b.type + "-----\n";
}

// Returns the first block that is not "EC PARAMETERS", whatever its type, re-encoded on its own so
// that the TLS library sees a single block. Later blocks are not looked at. It fails if the text
// ends before such a block is found.
Error keyFrom(std::string_view text, std::string& key_pem) {
  size_t pos = 0;
  for (;;) {
    auto b = nextPEMBlock(text, pos);
    if (!b.ok()) return b.error();
    if (!*b) return Error::New("no private key in the key file");
    // The bytes are moved under a wiper at once, so the skip and the return below both clear them.
    // They are put back into the block only for toPEM and cleared there again.
    std::string der = std::move((*b)->der);
    WipeOnExit wipe_der(der);
    if ((*b)->type == "EC PARAMETERS") continue;
    (*b)->der = der;
    key_pem = toPEM(**b);
    SecureWipe((*b)->der.data(), (*b)->der.size());
    return {};
  }
}

}  // namespace

// Every failure up to the key match is wrapped with both paths, because a mismatch can come from
// either file. The pair comes back only when the certificate and key were accepted together and
// the leaf was parsed as well.
Result<loadedPair> loadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto fail = [&](const Error& cause) {
    return Wrapf(cause, "certs: loading tls.cert_file {} and tls.key_file {}", Quote(cert_path),
                 Quote(key_path));
  };
  std::string chain;
  std::string key_file, key_pem;
  // The wipers are set up before the strings are filled, so that each early return below clears
  // whatever key text was read by then.
  WipeOnExit wipe_key_file(key_file), wipe_key_pem(key_pem);
  if (Error e = readFile(cert_path, chain)) return fail(e);
  if (Error e = readFile(key_path, key_file)) return fail(e);
  if (Error e = keyFrom(key_file, key_pem)) return fail(e);
  auto cert = platform::tls::Certificate::FromPEM(chain, key_pem);
  if (!cert.ok()) return fail(cert.error());
  // The BIO reads straight from chain without copying it, so chain must outlive it. Only the first
  // certificate is parsed here, which is the leaf in a chain file; the rest of the chain is left
  // to FromPEM.
  BIO* b = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  X509* leaf = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (leaf == nullptr) {
    return Wrapf(Error::New("no certificate"), "certs: parsing certificate {}", Quote(cert_path));
  }
  // The shared_ptr takes over the X509 with X509_free as its deleter, so holders of the pair must
  // not free the leaf themselves.
  return loadedPair{*cert, std::shared_ptr<X509>(leaf, X509_free)};
}

}  // namespace qv::certs

// --- the manager's manual mode ---------------------------------------------

namespace qv::certs {
namespace {

namespace asio = boost::asio;

// The seconds are widened to 64 bits before multiplying. For example 1700000000 s and 5 ns give
// 1700000000000000005, so two writes within one second can still be told apart if the file system
// records it.
int64_t modNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Null is tested first because ASN1_TIME_to_tm takes a null time to mean the current time. The
// broken-down time is in UTC, hence timegm and not mktime. An unreadable time gives an empty
// string, which just leaves the log field blank.
std::string rfc3339(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  return json::FormatTime(Time::FromUnix(timegm(&tm)));
}

// An unreadable time becomes the clock's epoch: as an end date it reads as long expired, as a
// start date as long past.
std::chrono::system_clock::time_point asnSysTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The flag stops OpenSSL from falling back to the common name when there are no DNS names. A
// certificate with only a common name therefore covers nothing here, although certNames lists that
// name. The result is compared with 1 because errors come back as negative numbers.
bool covers(X509* leaf, const std::string& host) {
  return X509_check_host(leaf, host.c_str(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                         nullptr) == 1;
}

// Why no name of the certificate (names) covers host, which the warning
// shows as display: a wildcard that looks as if it covered the host is
// named, since a list that holds "*.localhost" and a warning that says
// "*.localhost" is missing read as a contradiction otherwise.
std::string uncoveredWhy(const std::vector<std::string>& names, const std::string& host,
                         const std::string& display) {
  auto dot = host.find('.');
  std::string parent = dot == std::string::npos ? "" : host.substr(dot + 1);
  for (const auto& n : names) {
    if (!n.starts_with("*.")) continue;
    std::string under = n.substr(2);
    // With host "example.com" and the name "*.example.com" this branch answers: the wildcard needs
    // one more label in front and cannot match its own parent.
    if (ToLower(under) == ToLower(host)) {
      return display + ": the wildcard " + n + " covers the names one label below " + under +
             ", never " + under + " itself; list " + under + " in the certificate too";
    }
    // With host "a.localhost" and the name "*.localhost" the parent is the single label
    // "localhost", so this branch answers. A parent with a dot, such as "example.com", is passed
    // over, because a wildcard above it can match.
    if (!parent.empty() && ToLower(under) == ToLower(parent) && under.find('.') == std::string::npos) {
      return display + (display == host ? "" : " (tested as " + host + ")") + ": the wildcard " + n +
             " stands directly over the single label \"" + under +
             "\", which TLS clients do not match (a wildcard needs at least two labels after "
             "it); list each host in the certificate by name";
    }
  }
  return display + (display == host ? "" : " (tested as " + host + ")") +
         ": no name of the certificate matches it";
}

}  // namespace

// Walks the subject alternative names and keeps DNS and IP entries, ignoring other kinds. The list
// is for display: whether a host is really covered is decided by covers.
std::vector<std::string> certNames(X509* cert) {
  std::vector<std::string> dns, ips;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Without the extension sans is null, the loop does not run, and GENERAL_NAMES_free accepts the
  // null.
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      // The length is passed on because ASN.1 strings carry their own and need not be read up to a
      // NUL.
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      char buf[64] = {};
      int af = ASN1_STRING_length(s) == 4 ? AF_INET : AF_INET6;
      if (inet_ntop(af, ASN1_STRING_get0_data(s), buf, sizeof buf)) ips.emplace_back(buf);
    }
  }
  GENERAL_NAMES_free(sans);
  dns.insert(dns.end(), ips.begin(), ips.end());
  if (!dns.empty()) return dns;
  char cn[256] = {};
  X509_NAME* subj = X509_get_subject_name(cert);
  if (subj && X509_NAME_get_text_by_NID(subj, NID_commonName, cn, sizeof cn) > 0) return {cn};
  return {};
}

Error Manager::initManual(const config::Config& cfg, const Options& opts) {
  // The paths have to be set before the first load, since statPair and reloadLocked read them from
  // the members.
  cert_file_ = TrimSpace(cfg.TLS.CertFile);
  key_file_ = TrimSpace(cfg.TLS.KeyFile);
  if (cert_file_.empty() || key_file_.empty()) {
    return Error::New("certs: tls.cert_file and tls.key_file are required when tls.mode is manual");
  }
  {
    // The lock covers only the load and is released before the ACME client is set up.
    std::lock_guard lk(reload_mu_);
    QV_RETURN_IF_ERROR(reloadLocked());
  }
  QV_RETURN_IF_ERROR(initACMEClient(cfg, opts, false, nullptr));
  if (on_demand_) {
    log_.Info("on-demand TLS enabled for verified custom domains",
              {{"ca", ca_url_}, {"storage", storage_path_}});
  } else {
    log_.Info("on-demand TLS is disabled: custom domains will not get certificates");
  }
  return {};
}

// Loads without comparing stamps, so a call retries even a pair that checkFiles has given up on
// until the files change.
Error Manager::Reload() {
  if (mode_ != "manual") return Error::New("certs: reload is only supported with tls.mode manual");
  std::lock_guard lk(reload_mu_);
  return reloadLocked();
}

// Stats both files and follows symbolic links, so pointing a link at another file changes the
// stamp when that file's time or size differs. Size is kept next to the time to catch a rewrite
// that leaves the time as it was.
Result<pairStamp> Manager::statPair() const {
  struct stat c{}, k{};
  if (::stat(cert_file_.c_str(), &c) != 0) {
    return Errorf("stat {}: {}", cert_file_, std::strerror(errno));
  }
  if (::stat(key_file_.c_str(), &k) != 0) {
    return Errorf("stat {}: {}", key_file_, std::strerror(errno));
  }
  return pairStamp{modNanos(c), modNanos(k), static_cast<int64_t>(c.st_size),
                   static_cast<int64_t>(k.st_size)};
}

Error Manager::reloadLocked() {
  // The stamp is taken before the files are read. If a file changes in between, the recorded stamp
  // is the older one and the next check loads again; taken afterwards, it could hide that change.
  Result<pairStamp> st = statPair();
  Result<loadedPair> loaded = loadKeyPair(cert_file_, key_file_);
  if (!loaded.ok()) {
    // Remembers the pair that failed so checkFiles does not retry and log it each round. If the
    // certificate is replaced first and the key a moment later, the first try may fail on the
    // mismatch, but writing the key changes the stamp and leads to a new try.
    if (st.ok()) failed_stamp_ = *st;
    return loaded.error();
  }
  auto fresh = std::make_shared<const loadedPair>(std::move(*loaded));
  // Readers that already took the old pair keep it alive through their own shared_ptr. The
  // returned pointer is null on the first load, which picks the log text below.
  std::shared_ptr<const loadedPair> before = manual_.exchange(fresh);
  if (st.ok()) stamp_ = *st;
  failed_stamp_ = pairStamp{};
  last_stat_err_.clear();
  std::string names;
  for (const auto& n : certNames(fresh->leaf.get())) names += (names.empty() ? "" : ",") + n;
  log_.Info(before ? "reloaded TLS certificate" : "loaded TLS certificate",
            {{"cert_file", cert_file_},
             {"names", names},
             {"not_after", rfc3339(X509_get0_notAfter(fresh->leaf.get()))}});
  // This only logs. The pair is already in use, so a certificate that is expired or misses a host
  // is served all the same.
  checkManualCertificate(fresh->leaf.get());
  return {};
}

void Manager::checkFiles() {
  std::lock_guard lk(reload_mu_);
  Result<pairStamp> st = statPair();
  if (!st.ok()) {
    // The same stat error is logged once, not each round. A successful stat clears the text, so
    // the error is logged again if it returns later.
    if (st.error().Message() != last_stat_err_) {
      last_stat_err_ = st.error().Message();
      log_.Error("cannot read TLS certificate files; keeping the current certificate",
                 {{"error", st.error().Message()}});
    }
    return;
  }
  last_stat_err_.clear();
  if (*st == stamp_ || *st == failed_stamp_) return;
  if (Error e = reloadLocked()) {
    log_.Error("reloading TLS certificate failed; keeping the current certificate",
               {{"error", e.Message()}});
  }
}

// Holds the manager through self for as long as the loop runs, so the loop has to be ended through
// ctx. It sleeps first because initManual has just loaded the files.
asio::awaitable<void> Manager::watchManual(Context ctx, Gate::Holder entry) {
  auto self = shared_from_this();
  Gate::Holder held = std::move(entry);  // a local: given back before self goes
  for (;;) {
    if (co_await Sleep(ctx, timing_.manual_reload)) break;
    // A stat and at most one load of two small files, on the blocking pool.
    auto work = [self] { self->checkFiles(); };
    co_await Blocking(std::move(work));
  }
}

bool Manager::RandomHostsCovered() const {
  if (mode_ == "acme") return wildcard_;
  if (mode_ != "manual") return true;
  auto pair = manual_.load();
  // Tests a made-up name one label under the base, as a real random host would be. With base
  // "t.example" a certificate for "*.t.example" passes, while one for "t.example" alone does not.
  // No loaded pair counts as not covered.
  return pair && pair->leaf && covers(pair->leaf.get(), "quorvane-probe." + base_);
}

// An empty string means there is nothing to tell. Modes other than acme and manual count as
// covered, so the text after the acme branch is reached in manual mode only.
std::string Manager::RandomHostsNotice() const {
  if (RandomHostsCovered()) return "";
  const std::string hosts = "Random tunnel hosts (<name>." + base_ + ") get no valid certificate";
  if (mode_ == "acme") {
    return hosts +
           ": ACME covers them only with a wildcard through DNS-01. Set tls.dns_provider: "
           "cloudflare and QUORVANE_CLOUDFLARE_API_TOKEN, or use tls.mode: manual with a "
           "certificate for *." + base_ + ".";
  }
  return hosts + ": " + cert_file_ + " does not cover *." + base_ +
         ". Use a certificate that does, or tls.mode: acme with tls.dns_provider: cloudflare.";
}

void Manager::checkManualCertificate(X509* leaf) {
  struct probe {
    std::string name, display;
  };
  std::vector<probe> probes = {{base_, base_},
                               {"quorvane-probe." + base_, "*." + base_},
                               {dashboard_, dashboard_}};
  // An IP address is left out because covers compares DNS names only and would always report it as
  // missing.
  if (!netguard::IsIP(tcp_host_)) probes.push_back({tcp_host_, tcp_host_});
  std::set<std::string> tested;
  std::vector<std::string> cert_names = certNames(leaf);
  std::string missing, why;
  for (const auto& p : probes) {
    // Hosts may coincide, for instance when the dashboard lives on the base domain; each name is
    // tested and reported once.
    if (!tested.insert(p.name).second) continue;
    if (covers(leaf, p.name)) continue;
    missing += (missing.empty() ? "" : ",") + p.display;
    why += (why.empty() ? "" : "; ") + uncoveredWhy(cert_names, p.name, p.display);
  }
  std::string names;
  for (const auto& n : cert_names) names += (names.empty() ? "" : ",") + n;
  if (!missing.empty()) {
    log_.Warn("TLS certificate does not cover every platform host; browsers will reject those hosts",
              {{"cert_file", cert_file_}, {"missing", missing}, {"why", why}, {"names", names}});
  }
  auto now = static_cast<std::chrono::system_clock::time_point>(clock_->Now());
  auto not_after = asnSysTime(X509_get0_notAfter(leaf));
  auto not_before = asnSysTime(X509_get0_notBefore(leaf));
  // At most one of these messages is logged, with expiry first. The soon limit is strict: 13 days
  // left warns, exactly 14 days does not.
  if (now > not_after) {
    log_.Error("TLS certificate has expired",
               {{"cert_file", cert_file_}, {"not_after", rfc3339(X509_get0_notAfter(leaf))}});
  } else if (not_after - now < std::chrono::hours(24 * 14)) {
    log_.Warn("TLS certificate expires soon",
              {{"cert_file", cert_file_}, {"not_after", rfc3339(X509_get0_notAfter(leaf))}});
  } else if (now < not_before) {
    log_.Warn("TLS certificate is not valid yet",
              {{"cert_file", cert_file_}, {"not_before", rfc3339(X509_get0_notBefore(leaf))}});
  }
}

}  // namespace qv::certs
