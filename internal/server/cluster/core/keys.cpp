/*
 * Loads, creates and rotates the Ed25519 keys in the cluster directory: a control key and a ticket
 * key, the latter with a previous key that still verifies for a while. loadKeys and
 * RotateTicketKey both go through readKeyFile and writeKeyFile, which deal with sealed and plain
 * files alike. A rotation may run while a server starts, so both hold KeyLock while they touch the
 * ticket files. PEM headers carry the state from one to the other: when a key was made, when it
 * began to sign and when it was rotated out.
 */
#include "internal/server/cluster/core/keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/format/format.h"
#include "internal/server/clusterproto/digest.h"
#include "internal/server/config/config.h"
#include "internal/server/secretbox/secretbox.h"

namespace qv::cluster {

const Error ErrKeyFileMissing = Error::New("file does not exist");
std::function<Error(std::string_view base)> writeFaultForTest;

namespace {

// Joined with the file's base name, this goes into both sealing and opening, so the two must agree
// on it. The directory is left out: moving the whole directory keeps the string the same, while
// renaming a sealed file changes it.
constexpr std::string_view kSealAD = "quorvane-cluster-key:";

std::string Base(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string AD(const std::string& path) { return std::string(kSealAD) + Base(path); }

// Written sealed exactly when the operator configured a secrets key.
bool SealWith(const secretbox::Box* box) { return box != nullptr && !box->FromFile(); }

// Missing parents get the default mode, the directory itself 0700. A directory that is already
// there is accepted through EEXIST and keeps its mode. A failure among the parents skips mkdir, so
// that first error is the one reported.
Error MakeKeyDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) return Wrap(Errorf("mkdir {}: {}", dir, ec.message()), "cluster: key directory");
  return {};
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    if (e == ENOENT) return ErrKeyFileMissing;
    return Errorf("cluster: read {}: open {}: {}", Base(path), path, std::strerror(e));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("cluster: read {}: read error", Base(path));
  return ss.str();
}

Result<clusterproto::PrivateKey> NewKey(std::string_view what) {
  auto k = clusterproto::GenerateKey();
  if (!k.ok()) return Wrapf(k.error(), "cluster: generate {}key", what);
  return k;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string* FindHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (k == name) return &v;
  return nullptr;
}

// A current key made by a rotation that no server has loaded yet: it has
// never signed anything.
bool NeverSigned(const Headers& h) {
  // A file with neither header counts as having signed, so a rotation keeps its key as the
  // previous one instead of dropping it.
  return FindHeader(h, kCreatedAtHeader) != nullptr && FindHeader(h, kInUseSinceHeader) == nullptr;
}

// An exclusive flock(2) on the cluster directory's lock file, held for the
// object's life.
class KeyLock {
 public:
  // Waits until any other holder is done; a signal during the wait only starts it again. flock
  // belongs to the opened file, not to the process, so a second Acquire in the same process waits
  // too, and forever if the caller itself still holds the first.
  static Result<KeyLock> Acquire(const std::string& dir) {
    std::string path = (std::filesystem::path(dir) / kKeyLockFile).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("cluster: lock {}: {}", kKeyLockFile, std::strerror(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Errorf("cluster: lock {}: {}", kKeyLockFile, std::strerror(e));
    }
    return KeyLock(fd);
  }
  KeyLock(KeyLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  KeyLock(const KeyLock&) = delete;
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit KeyLock(int fd) : fd_(fd) {}
  int fd_;
};

std::string UnixText(Time t) { return std::to_string(t.Unix()); }

}  // namespace

std::vector<clusterproto::TicketKey> keySet::ticketKeys(Time now) const {
  std::vector<clusterproto::TicketKey> out;
  out.push_back({ticketKID, clusterproto::Bytes(ticketPub.begin(), ticketPub.end()), Time{}});
  // A rotation that stopped after writing the previous file leaves the same key in both files.
  // Comparing the IDs then lists it once, as the current key, and not a second time with an end.
  if (prev && now < prevNotAfter && prevKID != ticketKID) {
    out.push_back({prevKID, clusterproto::Bytes(prev->begin(), prev->end()), prevNotAfter});
  }
  return out;
}

clusterproto::TicketKeys keySet::keyMap(Time now) const {
  return clusterproto::TicketKeyMap(ticketKeys(now), now);
}

Result<std::shared_ptr<const clusterproto::Ed25519Signer>> keySet::ticketSigner() const {
  if (auto s = ticketSigner_.p.load()) return s;
  auto made =
      clusterproto::Ed25519Signer::New(clusterproto::ByteView(ticket.data(), ticket.size()));
  if (!made.ok()) return made.error();
  // Two first calls at once may both make one; either serves.
  ticketSigner_.p.store(*made);
  return *made;
}

keySet::~keySet() {
  SecureWipe(control);
  SecureWipe(ticket);
}

// Takes the text through opening (if sealed), PEM decoding and PKCS#8 parsing, and wipes the text
// of each stage once the next has what it needs, on the error paths too. A plain file is read even
// when box is set, so a secrets key can be introduced later; needsRewrite then asks for the
// sealing.
Result<keyFile> readKeyFile(const std::string& path, const secretbox::Box* box) {
  auto raw = ReadWhole(path);
  if (!raw.ok()) return raw.error();
  std::string text = std::move(*raw);
  if (secretbox::LooksSealed(text)) {
    if (box == nullptr) {
      SecureWipe(text);
      return Errorf("cluster: {} is sealed, but no secrets key is available", Base(path));
    }
    auto opened = box->Open(text, AD(path));
    if (!opened.ok()) {
      // The sealed header names its key: magic, version, ID length, ID.
      std::string kid;
      if (text.size() > 6) {
        size_t n = static_cast<uint8_t>(text[5]);
        kid = text.substr(6, std::min(n, text.size() - 6));
      }
      SecureWipe(text);
      return Wrapf(opened.error(),
                   "cluster: {} is sealed with secrets key id {}, which cannot open it", Base(path),
                   Quote(kid));
    }
    SecureWipe(text);
    text.assign(opened->begin(), opened->end());
    SecureWipe(*opened);
  }
  clusterproto::PEMBlock block;
  bool decoded = clusterproto::DecodePEM(text, block);
  SecureWipe(text);
  if (!decoded || block.type != "PRIVATE KEY") {
    SecureWipe(block.bytes);
    return Errorf("cluster: {} does not hold a PKCS#8 private key", Base(path));
  }
  auto key = clusterproto::ParsePKCS8(block.bytes);
  SecureWipe(block.bytes);
  if (!key.ok()) {
    if (Is(key.error(), clusterproto::ErrNotEd25519)) {
      return Errorf("cluster: {} is not an Ed25519 key", Base(path));
    }
    return Wrapf(key.error(), "cluster: {}", Base(path));
  }
  keyFile out;
  out.key = *key;
  SecureWipe(*key);
  out.headers = std::move(block.headers);
  return out;
}

// Writes exactly the headers given, so a caller that rewrites a file must pass the old ones or
// their times are lost. The test fault comes before any write and so leaves the file on disk as it
// was.
Error writeKeyFile(const std::string& path, const clusterproto::PrivateKey& key,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const secretbox::Box* box) {
  auto der = clusterproto::MarshalPKCS8(key);
  if (!der.ok()) return Wrap(der.error(), "cluster: encode key");
  clusterproto::PEMBlock block{"PRIVATE KEY", headers, std::move(*der)};
  std::string pem = clusterproto::EncodePEM(block);
  SecureWipe(block.bytes);
  Error err;
  if (writeFaultForTest) err = writeFaultForTest(Base(path));
  if (err) {
    err = Wrapf(err, "cluster: write {}", Base(path));
  } else if (SealWith(box)) {
    auto sealed = box->Seal(pem, AD(path));
    if (!sealed.ok()) {
      err = Wrapf(sealed.error(), "cluster: seal {}", Base(path));
    } else {
      err = Wrap(secretbox::detail::writeFileAtomic(path, *sealed), "cluster");
    }
  } else {
    err = Wrap(secretbox::detail::writeFileAtomic(path, pem), "cluster");
  }
  SecureWipe(pem);
  return err;
}

// A plain file needs rewriting when writes are now sealed, a sealed one when the box asks for it.
// Without a box, or when the file cannot be read, the answer is no; read errors are left to
// readKeyFile to report.
bool needsRewrite(const std::string& path, const secretbox::Box* box) {
  auto raw = ReadWhole(path);
  if (!raw.ok()) return false;
  bool sealed = secretbox::LooksSealed(*raw);
  bool out = false;
  if (sealed) {
    out = box != nullptr && box->NeedsReseal(*raw);
  } else {
    out = SealWith(box);
  }
  SecureWipe(*raw);
  return out;
}

Time rotationTime(const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& path) {
  for (const auto& [k, v] : headers) {
    if (k != "Rotated-At") continue;
    char* end = nullptr;
    errno = 0;
    long long secs = std::strtoll(v.c_str(), &end, 10);
    // The whole value must be a positive number in range: "12x", "0" and an overflow are all
    // refused, and the file's modification time serves instead.
    if (errno == 0 && end != v.c_str() && *end == '\0' && secs > 0) {
      return Time(std::chrono::seconds(secs));
    }
    break;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return Time(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  return Time{};
}

namespace {

Result<clusterproto::PrivateKey> LoadOrCreateKey(const std::string& path,
                                                 const secretbox::Box* box) {
  auto kf = readKeyFile(path, box);
  if (!kf.ok()) {
    // Only an absent file leads to a new key. One that is damaged or cannot be opened stops the
    // start, since replacing it would lose the key it holds.
    if (!Is(kf.error(), ErrKeyFileMissing)) return kf.error();
    auto k = NewKey("");
    if (!k.ok()) return k.error();
    if (Error e = writeKeyFile(path, *k, {}, box)) {
      SecureWipe(*k);
      return e;
    }
    return k;
  }
  if (needsRewrite(path, box)) {
    QV_RETURN_IF_ERROR(writeKeyFile(path, kf->key, kf->headers, box));
  }
  return kf->key;
}

}  // namespace

Result<keySet> loadKeys(const config::Config& cfg, const secretbox::Box* box, Time now) {
  std::string dir = cfg.ClusterDir();
  QV_RETURN_IF_ERROR(MakeKeyDir(dir));
  keySet ks;
  {
    auto c = LoadOrCreateKey((std::filesystem::path(dir) / kControlKeyFile).string(), box);
    if (!c.ok()) return c.error();
    ks.control = *c;
    SecureWipe(*c);
  }
  // The ticket key is read, created or stamped under the lock, so that a
  // rotation running at the same time sees either the key before this start
  // or the key as this start uses it.
  auto lock = KeyLock::Acquire(dir);
  if (!lock.ok()) return lock.error();
  {
    std::string path = (std::filesystem::path(dir) / kTicketKeyFile).string();
    auto kf = readKeyFile(path, box);
    if (!kf.ok()) {
      if (!Is(kf.error(), ErrKeyFileMissing)) return kf.error();
      auto k = NewKey("");
      if (!k.ok()) return k.error();
      keyFile fresh;
      fresh.key = *k;
      SecureWipe(*k);
      // Both headers, as this key signs from now on. With the first alone NeverSigned would hold,
      // and the next rotation would drop the key instead of keeping it as the previous one.
      fresh.headers = {{kCreatedAtHeader, UnixText(now)}, {kInUseSinceHeader, UnixText(now)}};
      QV_RETURN_IF_ERROR(writeKeyFile(path, fresh.key, fresh.headers, box));
      kf = std::move(fresh);
    } else if (NeverSigned(kf->headers)) {
      // From this start on the key signs: stamp it, keeping its headers.
      kf->headers.emplace_back(kInUseSinceHeader, UnixText(now));
      // Written before the key is handed out: a failure ends the load, so the key does not go into
      // use without its stamp on disk. This write also applies box, so needsRewrite need not be
      // asked.
      QV_RETURN_IF_ERROR(writeKeyFile(path, kf->key, kf->headers, box));
    } else if (needsRewrite(path, box)) {
      QV_RETURN_IF_ERROR(writeKeyFile(path, kf->key, kf->headers, box));
    }
    ks.ticket = kf->key;
  }
  ks.controlPub = clusterproto::PublicOf(ks.control);
  ks.controlKID = clusterproto::KeyID(ks.controlPub);
  ks.ticketPub = clusterproto::PublicOf(ks.ticket);
  ks.ticketKID = clusterproto::KeyID(ks.ticketPub);

  std::string prev_path = (std::filesystem::path(dir) / kPrevTicketKeyFile).string();
  auto prev = readKeyFile(prev_path, box);
  if (!prev.ok()) {
    if (!Is(prev.error(), ErrKeyFileMissing)) return prev.error();
  } else {
    // The 25 hours count from the rotation, never from a later start: an
    // operator who rotates a leaked key and restarts days later must not
    // keep accepting credentials forged with it.
    Time not_after = rotationTime(prev->headers, prev_path) + kPrevTicketKeyValidity;
    // A key rotated out at 1800000000 counts until 1800090000, 25 hours later, and no longer at
    // that second itself. Only its public half is kept, which can verify but not sign.
    if (now < not_after) {
      ks.prev = clusterproto::PublicOf(prev->key);
      ks.prevKID = clusterproto::KeyID(*ks.prev);
      ks.prevNotAfter = not_after;
    }
  }
  return ks;
}

// Suppose a server signs with A. The first rotation puts A in the previous file and B in the
// current one. A second rotation, before any server has loaded B, replaces B with C and leaves A
// and its rotation time alone.
Result<std::string> RotateTicketKey(const config::Config& cfg, const secretbox::Box* box, Time now,
                                    std::string* warning) {
  std::string dir = cfg.ClusterDir();
  QV_RETURN_IF_ERROR(MakeKeyDir(dir));
  auto lock = KeyLock::Acquire(dir);
  if (!lock.ok()) return lock.error();
  std::string cur_path = (std::filesystem::path(dir) / kTicketKeyFile).string();
  std::string prev_path = (std::filesystem::path(dir) / kPrevTicketKeyFile).string();
  auto cur = readKeyFile(cur_path, box);
  if (!cur.ok() && !Is(cur.error(), ErrKeyFileMissing)) return cur.error();
  std::string dropped;
  // A current key that has never signed is only replaced: the previous key
  // (the one the running server may still sign with) stays where it is.
  if (cur.ok() && !NeverSigned(cur->headers)) {
    std::string curKID = clusterproto::KeyID(clusterproto::PublicOf(cur->key));
    // The previous key this move drops, when it could still verify.
    if (auto old = readKeyFile(prev_path, box); old.ok()) {
      Time until = rotationTime(old->headers, prev_path) + kPrevTicketKeyValidity;
      std::string oldKID = clusterproto::KeyID(clusterproto::PublicOf(old->key));
      // Equal IDs mean an earlier rotation stopped half way: the previous file already holds this
      // key, so writing it again loses nothing.
      if (now < until && oldKID != curKID) {
        dropped = fmt::format(
            "warning: the previous ticket key {} was valid until {}; credentials it signed are no "
            "longer accepted",
            oldKID, json::FormatTime(until));
      }
    }
    // The previous-key file first: should the current one then fail to be
    // written, the pair on disk is the old key twice, which still verifies.
    QV_RETURN_IF_ERROR(writeKeyFile(prev_path, cur->key, {{kRotatedAtHeader, UnixText(now)}}, box));
  }
  auto k = NewKey("ticket ");
  if (!k.ok()) return k.error();
  // Only the creation time is written: without the in-use stamp the key counts as never having
  // signed until loadKeys adds it.
  Error e = writeKeyFile(cur_path, *k, {{kCreatedAtHeader, UnixText(now)}}, box);
  std::string kid = clusterproto::KeyID(clusterproto::PublicOf(*k));
  SecureWipe(*k);
  if (e) return e;
  // Set only on success, and set empty when no key was dropped, so the caller's string does not
  // keep an older text.
  if (warning != nullptr) *warning = std::move(dropped);
  return kid;
}

}  // namespace qv::cluster
