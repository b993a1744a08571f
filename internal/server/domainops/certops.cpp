// The certificate operations of tunnel domains: the bundle an edge node
// receives, uploads and their files, rotation after exposure, revocation,
// and the clean-up after a deleted domain.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/tasks/runtime.h"
#include "internal/server/domainops/certstate.h"
#include "internal/server/domainops/manager.h"

namespace qv::domainops {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The sentinel stays attached as a cause, so Is still matches it while the message gains the
// detail: a sentinel reading "no certificate" with the detail "a.example" prints as "no
// certificate: a.example".
Error withDetail(const Error& sentinel, std::string_view detail) {
  return Error::WithCauses(fmt::format("{}: {}", sentinel.Message(), detail), {sentinel});
}

// A sealed key starts with the four bytes QVSB followed by a byte of value 1. Anything else,
// including input shorter than five bytes, counts as plain text, which is how loadManual and
// resealManualKeys tell the two stored forms apart.
bool looksSealed(std::string_view b) {
  return b.size() > 4 && b.substr(0, 4) == "QVSB" && b[4] == 1;
}

// Reads errno, so it has to run before any other call that could overwrite it. That is why the
// error paths below build their Error first and close the descriptor or delete files afterwards.
std::string sysErr(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Eight hex digits from one 32-bit draw. A clash with an existing name is not resolved here; the
// exclusive create in writeNew or the mkdir in writeManual fails instead.
std::string randomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// A file written whole in an existing directory, mode 0600, synced.
Error writeNew(int dirfd, const char* name, std::string_view data, const std::string& shown) {
  // O_EXCL makes an existing name an error, so no file is overwritten and no symbolic link is
  // followed at that name.
  int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New(sysErr("create", shown));
  ::fchmod(fd, 0600);
  size_t off = 0;
  // write may accept fewer bytes than asked. The offset moves by what was taken, so 10000 bytes
  // with 4096 accepted continue at offset 4096 with 5904 left. Empty data skips the loop and
  // leaves an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::New(sysErr("write", shown));
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  // The contents must reach the disk before the caller renames the file or its directory into
  // place. Otherwise a crash could leave the final name pointing at missing data.
  if (::fsync(fd) != 0) {
    Error e = Error::New(sysErr("fsync", shown));
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return Error::New(sysErr("close", shown));
  return {};
}

// Reads a whole file relative to an open directory; ENOENT as not-found.
Result<std::string> readAt(int dirfd, const char* name, bool* missing) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The flag is set here but not cleared, so a caller that reuses it across attempts must reset
    // it first, as loadManual does.
    if (errno == ENOENT) *missing = true;
    return Error::New(fmt::format("open {}: {}", name, std::strerror(errno)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::New(fmt::format("read {}: {}", name, std::strerror(errno)));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The stack buffer may still hold part of a private key.
  SecureWipe(buf, sizeof buf);
  return out;
}

}  // namespace

// When set, it runs in writeManual after both files are synced and before the swap. An error from
// it aborts the upload: the fresh directory is deleted and the old pair stays in place.
std::function<Error()> testHookBeforeManualSwap;

// Replaces one file by writing a hidden sibling and renaming it over the target. The sibling sits
// in the same directory because a rename is atomic only within one file system. The path needs a
// directory part: for a bare file name the parent is empty and the open fails.
Error writeFileAtomic(const std::string& path, std::string_view data) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".tmp-" + randomSuffix())).string();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error::New(sysErr("open", dir));
  std::string base = std::filesystem::path(tmp).filename().string();
  Error err = writeNew(dfd, base.c_str(), data, tmp);
  if (!err && ::renameat(dfd, base.c_str(), dfd, p.filename().c_str()) != 0) {
    err = Error::New(sysErr("rename", tmp));
  }
  if (err) ::unlinkat(dfd, base.c_str(), 0);
  // Syncing the directory makes the rename itself durable. Its result is ignored, since the new
  // file is already visible under its name by then.
  if (!err) ::fsync(dfd);
  ::close(dfd);
  return err;
}

// Maps a domain to its directory under the cluster directory, for example
// /data/manual-certs/a.example. The last component is the normalized name, and the other methods
// reuse it as the leaf, so different spellings of one hostname share a directory and a sealing
// context.
Result<std::string> Manager::manualDir(std::string_view domain) const {
  auto n = names::NormalizeHostname(domain);
  // An empty name, a single dot or a double dot would resolve to manual-certs itself or to its
  // parent, and removeManual deletes whatever directory this method returns.
  if (!n.ok() || n->empty() || *n == "." || *n == "..") {
    return Errorf("domainops: invalid domain {}", Quote(domain));
  }
  if (!d_.Cfg) return Error::New("domainops: no configuration");
  return (std::filesystem::path(d_.Cfg->ClusterDir()) / "manual-certs" / *n).string();
}

// The pair goes into a fresh hidden sibling directory that is swapped in
// whole, so a reader (and a crash) sees the old pair or the new one, never a
// new key beside an old chain.
Error Manager::writeManual(const std::string& domain, std::string_view chain_pem,
                           std::string_view key_pem) {
  auto dir = manualDir(domain);
  if (!dir.ok()) return dir.error();
  std::filesystem::path target(*dir);
  std::string parent = target.parent_path().string();
  std::string leaf = target.filename().string();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Errorf("create {}: {}", parent, ec.message());
  ::chmod(parent.c_str(), 0700);

  std::string key;
  if (d_.Box) {
    // The seal is bound to the string manual_cert: plus the leaf. loadManual and resealManualKeys
    // must build the same string, or the key can't be opened. Sealing comes before the fresh
    // directory is made, so a failure here has nothing to delete.
    auto sealed = d_.Box->Seal(secretbox::View(key_pem), secretbox::View("manual_cert:" + leaf));
    if (!sealed.ok()) return sealed.error();
    key.assign(sealed->begin(), sealed->end());
  } else {
    // Without a secrets box the key is stored as plain PEM. resealManualKeys seals it once a box
    // is configured.
    key.assign(key_pem);
  }
  WipeOnExit<std::string> w{key};

  // The leading dot marks the directory as work in progress: for a.example the name looks like
  // .a.example.new-0f3c9a12. resealManualKeys deletes such names when a crash has left them
  // behind.
  const std::string fresh = "." + leaf + ".new-" + randomSuffix();
  const std::string freshPath = parent + "/" + fresh;
  if (::mkdir(freshPath.c_str(), 0700) != 0) return Error::New(sysErr("create", freshPath));
  ::chmod(freshPath.c_str(), 0700);
  // Deletion is best effort. The shared error code is overwritten and not looked at, so a failed
  // clean-up does not hide the error that led to it.
  auto drop = [&](const std::string& p) { std::filesystem::remove_all(p, ec); };
  int dfd = ::open(freshPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    Error e = Error::New(sysErr("open", freshPath));
    drop(freshPath);
    return e;
  }
  Error err = writeNew(dfd, "privkey.pem", key, freshPath + "/privkey.pem");
  if (!err) err = writeNew(dfd, "fullchain.pem", chain_pem, freshPath + "/fullchain.pem");
  // Both directory entries must be durable before the directory is swapped in, or a crash could
  // leave the final name on an incomplete pair.
  if (!err) ::fsync(dfd);
  ::close(dfd);
  if (!err && testHookBeforeManualSwap) err = testHookBeforeManualSwap();
  if (err) {
    drop(freshPath);
    return err;
  }
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    Error e = Error::New(sysErr("open", parent));
    drop(freshPath);
    return e;
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } pc{pfd};
  std::string old;  // the name the old pair ends up under, to delete
  // The swap has three cases. With no old pair, this plain move succeeds. With an old pair it
  // fails with EEXIST and the exchange below trades the two names in one step. Where the file
  // system supports neither flag, two ordinary renames follow.
  if (::renameat2(pfd, fresh.c_str(), pfd, leaf.c_str(), RENAME_NOREPLACE) == 0) {
    // There was no old pair.
  } else if (errno == EEXIST &&
             ::renameat2(pfd, fresh.c_str(), pfd, leaf.c_str(), RENAME_EXCHANGE) == 0) {
    old = fresh;  // the old pair now sits under the fresh name
  } else if (errno == EEXIST || errno == EINVAL || errno == ENOSYS) {
    // A file system without the exchange: move the old pair aside first.
    const std::string aside = "." + leaf + ".old-" + randomSuffix();
    bool had = ::renameat(pfd, leaf.c_str(), pfd, aside.c_str()) == 0;
    // ENOENT means there was no old pair to move, which is fine on this path. Another error stops
    // before the target is touched.
    if (!had && errno != ENOENT) {
      Error e = Error::New(sysErr("rename", *dir));
      drop(freshPath);
      return e;
    }
    if (::renameat(pfd, fresh.c_str(), pfd, leaf.c_str()) != 0) {
      Error e = Error::New(sysErr("rename", freshPath));
      // Puts the old pair back under its own name, so a failed second rename does not leave the
      // domain without its certificate.
      if (had) ::renameat(pfd, aside.c_str(), pfd, leaf.c_str());
      drop(freshPath);
      return e;
    }
    if (had) old = aside;
  } else {
    Error e = Error::New(sysErr("rename", freshPath));
    drop(freshPath);
    return e;
  }
  // The old pair goes last, after the new one is in place. A reader that still has the old
  // directory open may find its files gone, which is what the retry in loadManual handles.
  if (!old.empty()) drop(parent + "/" + old);
  ::fsync(pfd);
  return {};
}

// Reads the stored pair, unseals the key if needed and parses both into a bundle. An absent
// directory or file becomes ErrNoCertificate; other read and unsealing errors keep their own text,
// so callers can tell "nothing uploaded" from "cannot be read".
Result<certs::DomainBundle> Manager::loadManual(const std::string& domain) const {
  auto dir = manualDir(domain);
  if (!dir.ok()) return dir.error();
  std::string leaf = std::filesystem::path(*dir).filename().string();
  // One open directory for both files: a swap between the two reads cannot
  // mix an old chain with a new key.
  // A directory swapped out while it was being read has its files deleted
  // under the reader: a pair found incomplete is read again from the name.
  bool missing = false;
  // Placeholder errors, overwritten by the first attempt that opens the directory. If the chain
  // can't be read the key is not read at all, and the chain's error is reported first.
  Result<std::string> chain = Error::New(""), key = Error::New("");
  for (int attempt = 0; attempt < 3; ++attempt) {
    int dfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      if (errno == ENOENT) return withDetail(certs::ErrNoCertificate, domain);
      return Error::New(sysErr("open", *dir));
    }
    missing = false;
    chain = readAt(dfd, "fullchain.pem", &missing);
    if (chain.ok()) key = readAt(dfd, "privkey.pem", &missing);
    struct stat st {};
    // A removed directory that is still open can report a link count of zero. Even with both files
    // read, that says the pair has been replaced, so the loop opens the name again to get the
    // current one.
    bool gone = ::fstat(dfd, &st) == 0 && st.st_nlink == 0;
    ::close(dfd);
    if (!missing && !gone) break;
  }
  // Still incomplete after three attempts: treated as having no certificate, not as a read
  // failure.
  if (missing) return withDetail(certs::ErrNoCertificate, domain);
  if (!chain.ok()) return chain.error();
  if (!key.ok()) return key.error();
  WipeOnExit<std::string> w{*key};
  std::string plain;
  WipeOnExit<std::string> w2{plain};
  if (looksSealed(*key)) {
    // A sealed key with no box to open it is an error of its own. Passing the sealed bytes on to
    // the parser would give a misleading one.
    if (!d_.Box) return Error::New("the private key is sealed but no secrets key is configured");
    auto opened = d_.Box->Open(secretbox::View(*key), secretbox::View("manual_cert:" + leaf));
    if (!opened.ok()) return Wrap(opened.error(), "opening the sealed private key");
    plain.assign(opened->begin(), opened->end());
    SecureWipe(opened->data(), opened->size());
  } else {
    plain = *key;
  }
  return certs::ParseBundle(leaf, *chain, plain);
}

Error Manager::removeManual(const std::string& domain) {
  auto dir = manualDir(domain);
  if (!dir.ok()) return dir.error();
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (ec) return Errorf("remove {}: {}", *dir, ec.message());
  return {};
}

// Brings stored keys up to the current secrets key: a plain key is sealed, a key sealed under an
// older one is resealed, and a current one is left alone. A failure for one domain is logged and
// its file kept as it was, and the loop goes on.
void Manager::resealManualKeys() {
  if (!d_.Box || !d_.Cfg) return;
  std::filesystem::path root = std::filesystem::path(d_.Cfg->ClusterDir()) / "manual-certs";
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return;
  std::vector<std::filesystem::path> leftovers;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Hidden entries are collected and removed after the walk, so the directory isn't changed
    // while the iterator is still moving through it.
    if (name.starts_with(".")) {
      leftovers.push_back(it->path());  // an interrupted swap
      continue;
    }
    if (!it->is_directory(ec)) continue;
    auto norm = names::NormalizeHostname(name);
    // Only a directory whose name is already in normalized form is handled, because manualDir
    // would not lead to any other, and the name is also part of the sealing context.
    if (!norm.ok() || *norm != name) continue;
    std::string keyPath = (it->path() / "privkey.pem").string();
    int dfd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    bool missing = false;
    auto key = readAt(dfd, "privkey.pem", &missing);
    ::close(dfd);
    if (!key.ok()) continue;
    const std::string ad = "manual_cert:" + name;
    Result<secretbox::Bytes> next = Error::New("");
    bool write = false;
    if (!looksSealed(*key)) {
      next = d_.Box->Seal(secretbox::View(*key), secretbox::View(ad));
      write = true;
    } else if (d_.Box->NeedsReseal(secretbox::View(*key))) {
      auto r = d_.Box->Reseal(secretbox::View(*key), secretbox::View(ad));
      if (r.ok()) {
        next = std::move(r->value);
      } else {
        next = r.error();
      }
      write = true;
    }
    SecureWipe(key->data(), key->size());
    if (!write) continue;
    if (!next.ok()) {
      log_.Warn("re-sealing an uploaded certificate key failed",
                {{"domain", name}, {"error", next.error()}});
      continue;
    }
    std::string bytes(next->begin(), next->end());
    // Replacing the key file alone is enough here: it still holds the same private key in another
    // wrapping, so it keeps matching the chain beside it.
    Error err = writeFileAtomic(keyPath, bytes);
    if (err) {
      log_.Warn("re-sealing an uploaded certificate key failed", {{"domain", name}, {"error", err}});
    } else {
      log_.Info("re-sealed uploaded certificate key with the current secrets key",
                {{"domain", name}});
    }
  }
  for (const auto& p : leftovers) std::filesystem::remove_all(p, ec);
}

// Falls back to the certificate files named in the TLS configuration, used when the mode is manual
// (case and outer spaces ignored) and both paths are set. Unreadable files, or a pair that fails
// validation for this domain, come back as ErrNoCertificate, since the domain then simply has
// nothing to serve.
Result<certs::DomainBundle> Manager::platformBundle(const std::string& domain) {
  if (!d_.Cfg || ToLowerASCII(TrimSpace(d_.Cfg->TLS.Mode)) != "manual" ||
      d_.Cfg->TLS.CertFile.empty() || d_.Cfg->TLS.KeyFile.empty()) {
    return withDetail(certs::ErrNoCertificate, domain);
  }
  auto readFile = [](const std::string& path) -> Result<std::string> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::New(sysErr("open", path));
    std::string out;
    char buf[8192];
    // Declared outside the loop so that its last value can tell end of file (0) from a read error
    // (negative) once the descriptor is closed.
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    SecureWipe(buf, sizeof buf);
    if (n < 0) return Error::New(sysErr("read", path));
    return out;
  };
  auto cert = readFile(d_.Cfg->TLS.CertFile);
  if (!cert.ok()) return withDetail(certs::ErrNoCertificate, domain);
  auto key = readFile(d_.Cfg->TLS.KeyFile);
  if (!key.ok()) return withDetail(certs::ErrNoCertificate, domain);
  auto b = certs::ValidateManualCertificate(domain, *cert, *key, now());
  SecureWipe(key->data(), key->size());
  if (!b.ok()) {
    return withDetail(certs::ErrNoCertificate, fmt::format("{}: {}", domain, b.error().Message()));
  }
  return b;
}

Error Manager::CheckProtected(std::string_view domain, std::string_view server_id) const {
  return types::CheckProtected(domain, server_id == "srv_main", protected_);
}

Result<certs::DomainBundle> Manager::BundleInMemory(std::string_view name) const {
  if (!d_.Certs) return withDetail(certs::ErrNoCertificate, name);
  return d_.Certs->DomainBundleInMemory(name);
}

// Looks the domain up, refuses protected names, then picks the source by the row's kind: uploaded
// files, the certificate manager, or for the remaining kinds the manager first and the configured
// files second. The lookup is limited to ten seconds, and the guard cancels that context on each
// return.
Result<certs::DomainBundle> Manager::Bundle(std::string_view name) {
  if (!d_.Store) return Error::New("domainops: no store");
  auto limited = WithTimeout(ctx_, 10s);
  struct done {
    CancelFunc c;
    ~done() { c(); }
  } dn{limited.second};
  auto row = d_.Store->GetTunnelDomainByName(limited.first, name);
  if (!row.ok()) return row.error();
  types::ProtectedSet p = protected_;
  // The check passes false where CheckProtected passes whether the server is srv_main, because
  // this bundle is meant for an edge server. It runs before any key material is loaded.
  if (Error err = types::CheckProtected(row->Domain, false, p)) {
    return Error::WithCauses(
        fmt::format("domainops: the certificate of {} must never be sent to an edge server: {}",
                    row->Domain, err.Message()),
        {err});
  }
  switch (kindOf(*row)) {
    case certKind::none:
      return withDetail(certs::ErrNoCertificate, row->Domain);
    case certKind::upload:
      return loadManual(row->Domain);
    case certKind::acme:
      if (!d_.Certs) return withDetail(certs::ErrNoCertificate, row->Domain);
      return d_.Certs->DomainBundle(row->Domain);
    default: {
      if (d_.Certs) {
        auto b = d_.Certs->DomainBundle(row->Domain);
        if (b.ok()) return b;
      }
      return platformBundle(row->Domain);
    }
  }
}

// Takes the domain lock, then validates, stores and records the upload in one blocking job. The
// lambda refers to the PEM strings in this coroutine's frame, which stays alive because the job is
// awaited. The key is wiped on the way out, and the lock is held until then.
asio::awaitable<Error> Manager::InstallManual(Context ctx, std::string domain_id,
                                              std::string chain_pem, std::string key_pem) {
  auto self = shared_from_this();
  WipeOnExit<std::string> w{key_pem};
  if (!d_.Store) co_return Error::New("domainops: no store");
  auto held = co_await lock(ctx, domain_id);
  if (!held.ok()) co_return held.error();
  std::shared_ptr<heldLock> release = *held;
  std::function<Error()> work = [this, ctx, domain_id, &chain_pem, &key_pem]() -> Error {
    auto row = d_.Store->GetTunnelDomain(ctx, domain_id);
    if (!row.ok()) return row.error();
    const Time t = now();
    // Validation comes before anything is written, so a rejected upload leaves the files and the
    // row untouched. What gets stored is the PEM that validation returns, not the raw input.
    auto b = certs::ValidateManualCertificate(row->Domain, chain_pem, key_pem, t);
    if (!b.ok()) return b.error();
    if (Error err = writeManual(row->Domain, b->CertPEM, b->KeyPEM)) {
      return Wrap(err, "domainops: storing the certificate");
    }
    // Done after the files are stored, so a failed write leaves the domain's management as it was.
    if (d_.Certs) d_.Certs->UnmanageDomain(row->Domain);
    store::CertState s = stateFromBundle(*b, t);
    s.Source = "manual";
    // The expiry notice belongs to one serial. Uploading the same certificate again keeps the
    // mark, so it isn't announced twice; a different serial clears it.
    s.ExpiringNotified = row->CertExpiringNotified == b->Serial ? b->Serial : "";
    if (Error err = d_.Store->SetTunnelDomainCert(ctx, row->ID, s)) return err;
    noteOpRecorded(row->Domain);
    // The row in memory is brought in line with what was just saved, because syncLocal works from
    // this copy and not from a fresh read.
    row->CertSource = s.Source;
    row->CertStatus = s.Status;
    row->CertIssuer = s.Issuer;
    row->CertSerial = s.Serial;
    row->CertError = s.Error;
    row->CertNotAfter = s.NotAfter;
    row->CertExpiringNotified = s.ExpiringNotified;
    syncLocal(ctx, *row);
    log_.Info("installed uploaded certificate", {{"domain", row->Domain},
                                                {"serial", b->Serial},
                                                {"not_after", json::FormatTime(b->NotAfter)}});
    bundleChanged(row->Domain);
    return {};
  };
  co_return co_await Blocking(std::move(work));
}

// Revokes up to two certificates: the one that was served and the one the row names, which may
// differ when the row lags behind. Both are tried even if the first fails, and the failures are
// joined. d_.Certs must be set; Rotate checks that before it gets here.
asio::awaitable<Error> Manager::revokeCompromised(Context ctx, store::TunnelDomain row,
                                                  std::optional<certs::DomainBundle> old,
                                                  int reason) {
  auto self = shared_from_this();
  std::vector<Error> failures;
  if (old && !old->Serial.empty()) {
    Error err = co_await d_.Certs->RevokeDomain(ctx, row.Domain, old->Serial, reason);
    if (err) {
      log_.Error("revoking a compromised certificate failed",
                 {{"domain", row.Domain}, {"serial", old->Serial}, {"error", err}});
      failures.push_back(err);
    }
  }
  if (!row.CertSerial.empty() &&
      (!old || ToLowerASCII(row.CertSerial) != ToLowerASCII(old->Serial))) {
    Error err = co_await d_.Certs->RevokeDomain(ctx, row.Domain, row.CertSerial, reason);
    // The row's serial may belong to a certificate the manager no longer has, so ErrNoCertificate
    // is not a failure here. For the served certificate above it is.
    if (err && !Is(err, certs::ErrNoCertificate)) {
      log_.Error("revoking a compromised certificate failed",
                 {{"domain", row.Domain}, {"serial", row.CertSerial}, {"error", err}});
      failures.push_back(err);
    }
  }
  co_return Join(std::move(failures));
}

// Ends a compromise rotation that could not get a new certificate. An exposed key is revoked even
// though nothing replaces it. The result is an error even when the revocation works, because the
// domain is left without a replacement.
asio::awaitable<Error> Manager::compromisedWithoutReplacement(
    Context ctx, store::TunnelDomain row, std::optional<certs::DomainBundle> old, int reason,
    std::string sentence, Error cause) {
  auto self = shared_from_this();
  Error revokeErr = co_await revokeCompromised(ctx, row, old, reason);
  std::string text = !revokeErr ? std::string(kRevokedSentence) + " " + sentence
                                : sentence + " Revoking the compromised certificate failed too: " +
                                      oneLine(revokeErr.Message(), 300);
  std::function<void()> record = [this, ctx, &row, &old, text] {
    store::CertState s = storedState(row);
    // The row may not have caught up with the certificate that was served
    // (its state pass runs after an issuance): describe the revoked one, so
    // that a later pass sees the same serial and keeps this sentence.
    if (old && !old->Serial.empty()) {
      s.Serial = old->Serial;
      s.Issuer = old->Issuer;
      s.NotAfter = old->NotAfter;
    }
    s.Status = "failed";
    s.Error = text;
    noteOpRecorded(row.Domain);
    applyCert(ctx, row, now(), s);
  };
  co_await Blocking(std::move(record));
  log_.Warn("compromise rotation obtained no replacement certificate",
            {{"domain", row.Domain}, {"error", cause}, {"revoked", !revokeErr}});
  if (!revokeErr) co_return cause;
  co_return Join({cause, Wrapf(revokeErr, "domainops: revoking the compromised certificate of {}",
                               row.Domain)});
}

// Reads the row after taking the lock, so it reflects whatever the previous holder saved. The lock
// is returned with the row, and the caller must keep it for as long as it acts on that row.
asio::awaitable<Result<Manager::lockedDomain>> Manager::lockedRow(Context ctx,
                                                                  std::string domain_id) {
  auto self = shared_from_this();
  if (!d_.Store) co_return Error::New("domainops: no store");
  auto held = co_await lock(ctx, domain_id);
  if (!held.ok()) co_return held.error();
  std::function<Result<store::TunnelDomain>()> read = [this, ctx, domain_id] {
    return d_.Store->GetTunnelDomain(ctx, domain_id);
  };
  auto got = co_await Blocking(std::move(read));
  if (!got.ok()) co_return got.error();
  co_return lockedDomain{*held, std::move(*got)};
}

// The order matters: remember the old certificate, obtain the new one, then revoke the old, so a
// routine rotation keeps a valid certificate throughout. Reason 1 is a key compromise, which skips
// the rotation limit and revokes even when no replacement can be had.
asio::awaitable<Error> Manager::Rotate(Context ctx, std::string domain_id, int reason) {
  auto self = shared_from_this();
  auto locked = co_await lockedRow(ctx, domain_id);
  if (!locked.ok()) co_return locked.error();
  std::shared_ptr<heldLock> release = locked->held;
  store::TunnelDomain row = std::move(locked->row);
  const bool compromise = reason == 1;
  Time t = now();
  // Three rotations inside the window block a fourth: two logged entries pass, three return
  // ErrRotationLimit before anything is changed.
  if (!compromise && RotationsInWindow(row.RotationLog, t) >= 3) co_return ErrRotationLimit;

  const std::string certMode = d_.Certs ? d_.Certs->Mode() : "off";
  certKind kind = kindOf(row);
  tokenAnswer tok;
  if (kind == certKind::platform || kind == certKind::config || kind == certKind::acme) {
    tok = domainToken(cf(), row);
  }
  // Declared after tok, so it is destroyed first and wipes the token on every return path below.
  struct wipeTok {
    std::string& s;
    ~wipeTok() { cleanse(s); }
  } wt{tok.Token};
  // A domain on the platform or configured certificate moves to its own ACME certificate when the
  // manager runs in that mode and a token is available. Otherwise it falls into the branch below.
  if ((kind == certKind::platform || kind == certKind::config) && certMode == "acme" &&
      !tok.Token.empty()) {
    kind = certKind::acme;
  }
  // There is nothing to reissue for these kinds, so the row gets an explanatory sentence and a
  // failure notice is sent. The call still returns success: the outcome is in the row, not in the
  // return value.
  if (kind != certKind::acme) {
    std::string sentence = compromise ? kCompromiseSentence : kNotServedSentence;
    std::function<void()> record = [this, ctx, &row, sentence] {
      const Time n = now();
      store::CertState s = storedState(row);
      s.Error = sentence;
      noteOpRecorded(row.Domain);
      applyCert(ctx, row, n, s);
      notifyFailed(ctx, row, sentence, row.CertNotAfter, n);
    };
    co_await Blocking(std::move(record));
    co_return Error{};
  }
  if (!d_.Certs || certMode != "acme") co_return certs::ErrACMEDisabled;
  // Must be read before the renewal, since afterwards the manager would answer with the new
  // certificate. If it can't be read it stays empty: a compromise then revokes by the row's
  // serial, and a routine rotation revokes nothing.
  std::optional<certs::DomainBundle> old;
  {
    std::function<Result<certs::DomainBundle>()> b = [this, &row] {
      return d_.Certs->DomainBundle(row.Domain);
    };
    auto ob = co_await Blocking(std::move(b));
    if (ob.ok()) old = std::move(*ob);
  }
  if (tok.Token.empty()) {
    Error cause = Error::New(tok.Message);
    if (compromise) {
      co_return co_await compromisedWithoutReplacement(ctx, row, old, reason, tok.Message, cause);
    }
    co_return cause;
  }
  std::function<Error()> manage = [this, ctx, &row, &tok] {
    return d_.Certs->ManageDomain(ctx, row.Domain, tok.Token);
  };
  Error merr = co_await Blocking(std::move(manage));
  if (merr) {
    if (compromise) {
      std::string sentence = "Starting certificate management failed: " + oneLine(merr.Message(), 300);
      co_return co_await compromisedWithoutReplacement(ctx, row, old, reason, sentence, merr);
    }
    co_return merr;
  }
  Error rerr = co_await d_.Certs->RenewDomain(ctx, row.Domain);
  if (rerr) {
    std::string sentence = "Replacing the certificate failed: " + oneLine(rerr.Message(), 400);
    Error failure = Wrapf(rerr, "domainops: rotating the certificate of {}", row.Domain);
    if (compromise) {
      co_return co_await compromisedWithoutReplacement(ctx, row, old, reason, sentence, failure);
    }
    // A routine rotation that fails marks the row but does not revoke, so the old certificate
    // remains usable.
    std::function<void()> record = [this, ctx, &row, sentence] {
      store::CertState s = storedState(row);
      s.Status = "failed";
      s.Error = sentence;
      noteOpRecorded(row.Domain);
      applyCert(ctx, row, now(), s);
    };
    co_await Blocking(std::move(record));
    co_return failure;
  }
  // Logged only after a successful renewal, so failed attempts don't use up the limit. Compromise
  // rotations are counted too. A failure to log is a warning, because the new certificate already
  // exists.
  std::function<void()> note = [this, ctx, &row] {
    if (Error err = d_.Store->AppendRotation(ctx, row.ID, now())) {
      log_.Warn("recording the rotation failed", {{"domain", row.Domain}, {"error", err}});
    }
  };
  co_await Blocking(std::move(note));
  Error revokeErr;
  if (compromise) {
    revokeErr = co_await revokeCompromised(ctx, row, old, 1);
  } else if (old) {
    revokeErr = co_await d_.Certs->RevokeDomain(ctx, row.Domain, old->Serial, reason);
    if (revokeErr) {
      log_.Error("revoking the previous certificate failed",
                 {{"domain", row.Domain}, {"serial", old->Serial}, {"error", revokeErr}});
    }
  }
  // Runs even if the revocation failed, since the certificate has been replaced either way and
  // bundleChanged still has to announce it. The row is left alone if the new bundle can't be
  // loaded.
  std::function<void()> record = [this, ctx, &row, reason] {
    auto b = d_.Certs->DomainBundle(row.Domain);
    if (b.ok()) {
      store::CertState s = stateFromBundle(*b, now());
      s.ExpiringNotified = row.CertExpiringNotified;
      noteOpRecorded(row.Domain);
      applyCert(ctx, row, now(), s);
    }
    log_.Info("rotated tunnel domain certificate", {{"domain", row.Domain}, {"reason", reason}});
    bundleChanged(row.Domain);
  };
  co_await Blocking(std::move(record));
  // The text says that the replacement succeeded, so the caller can tell this from a rotation that
  // changed nothing.
  if (revokeErr) {
    co_return Wrapf(revokeErr, "domainops: the certificate of {} was replaced, but revoking the old one failed",
                    row.Domain);
  }
  co_return Error{};
}

// In ACME mode, unless the certificate was uploaded, the given serial goes to the certificate
// manager. In the other cases the serial is not used: the row gets the compromise sentence and the
// call returns success.
asio::awaitable<Error> Manager::Revoke(Context ctx, std::string domain_id, std::string serial,
                                       int reason) {
  auto self = shared_from_this();
  auto locked = co_await lockedRow(ctx, domain_id);
  if (!locked.ok()) co_return locked.error();
  std::shared_ptr<heldLock> release = locked->held;
  store::TunnelDomain row = std::move(locked->row);
  if (d_.Certs && d_.Certs->Mode() == "acme" && kindOf(row) != certKind::upload) {
    co_return co_await d_.Certs->RevokeDomain(ctx, row.Domain, serial, reason);
  }
  std::function<void()> record = [this, ctx, &row] {
    store::CertState s = storedState(row);
    s.Error = kCompromiseSentence;
    noteOpRecorded(row.Domain);
    applyCert(ctx, row, now(), s);
  };
  co_await Blocking(std::move(record));
  co_return Error{};
}

// Cleans up from the data carried in d, without reading the domain's row. Failures along the way
// are logged and don't stop the later steps, because there is no caller to hand an error to.
asio::awaitable<void> Manager::Remove(Context ctx, types::DeletedDomain d) {
  auto self = shared_from_this();
  std::shared_ptr<heldLock> release;
  if (!d.ID.empty()) {
    // The wait for a running check is bounded. If it runs out, the clean-up goes ahead without the
    // lock, so that a stuck check can't leave records and keys behind.
    auto limited = WithTimeout(ctx, d_.Timing.RemoveLockWait);
    auto held = co_await lock(limited.first, d.ID);
    limited.second();
    if (held.ok()) {
      release = *held;
    } else {
      log_.Warn("a check of the deleted tunnel domain is still running; cleaning up without it",
                {{"domain", d.Name}});
    }
  }
  // Started after the lock wait, so time spent waiting does not eat into the sixty seconds for the
  // work itself.
  auto cleanup = WithTimeout(ctx, 60s);
  Context cctx = cleanup.first;
  std::function<void()> work = [this, cctx, &d] {
    std::vector<RecordState> records;
    auto parsed = ParseDNSState(d.ManagedRecords);
    if (!parsed.ok()) {
      log_.Warn("ignoring the unreadable DNS state of a deleted domain",
                {{"domain", d.Name}, {"error", parsed.error()}});
    } else {
      records = std::move(*parsed);
    }
    if (!d.ID.empty()) {
      // Records come from two places, the state saved with the domain and those still held in
      // memory under its ID. They are joined so that a record known to just one of them is removed
      // as well.
      auto kept = takeRecords(d.ID);
      records.insert(records.end(), kept.begin(), kept.end());
    }
    if (d.DNSProvider == "cloudflare" && !d.CloudflareTokenEnc.empty() && !d.ID.empty()) {
      removeCloudflareRecords(cf(), cctx, d.ID, d.Name, d.Zone, d.CloudflareTokenEnc, records);
    }
    if (d_.Certs && !d.Name.empty()) {
      // Management is ended before the certificate is removed, so the manager is no longer looking
      // after the domain when its certificate goes.
      d_.Certs->UnmanageDomain(d.Name);
      d_.Certs->RemoveDomainCertificate(d.Name);
    }
    if (!d.Name.empty()) {
      if (Error err = removeManual(d.Name)) {
        log_.Warn("deleting uploaded certificate files failed", {{"domain", d.Name}, {"error", err}});
      }
    }
    {
      // failedDay_ is guarded by mu_, so the lock is taken for just this erase and not during the
      // slower steps above.
      std::lock_guard lk(mu_);
      failedDay_.erase(d.ID);
    }
    log_.Info("cleaned up deleted tunnel domain", {{"domain", d.Name}});
  };
  co_await BlockingTransfer(std::move(work));
  cleanup.second();
}

}  // namespace qv::domainops
