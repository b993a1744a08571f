/*
 * Seals secrets with AES-256-GCM under named keys and opens them again, in memory or in files. A
 * sealed value is the magic, a version byte, the ID length, the key ID, a nonce, the ciphertext
 * and a tag, so the value itself says which key opens it. Load gathers keys from the configuration
 * and the key file and hands them to New, which registers them in a box. From then on Seal uses
 * the current key, while Open picks a key by the ID it reads. Key files and sealed files are
 * written to a synced temporary file first and then linked or renamed into place.
 */
#include "internal/server/secretbox/secretbox.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "internal/names/names.h"
#include "internal/platform/errors/check.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/server/config/config.h"

namespace qv::secretbox {

const Error ErrMalformedSealedValue = Error::New("secretbox: malformed sealed value");
const Error ErrUnknownKeyID = Error::New("secretbox: sealed with an unknown key id");
const Error ErrDecryptionFailed = Error::New("secretbox: decryption failed");
const Error ErrSecretsKeyRequired = Error::New(
    "secretbox: cluster.require_secrets_key is set but cluster.secrets_key "
    "(QUORVANE_SECRETS_KEY) is empty");

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The length is stored in one header byte, so this limit must stay below 256.
constexpr size_t kMaxIDLen = 16;
constexpr std::string_view kKeyFileName = "secrets.key";

// The narrow alphabet also keeps ':' out of an ID, which is what separates ID and secret in the
// key file. The empty ID is refused.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDLen) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A file-system failure with its errno, so callers can tell a missing file.
struct PathError {
  // The errno of the failed call; IsNotExist compares it with ENOENT.
  int err = 0;
};

// Lowers the first letter of the system's message so that it reads on after the path, as in "open
// /d/k: no such file or directory". A message whose second letter is also a capital is taken for
// an acronym and left alone.
Error OSError(std::string_view op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return Error::Typed(PathError{err}, fmt::format("{} {}: {}", op, path, msg));
}

// "<prefix> <cause>": the configuration key names the cause's subject.
Error WrapSpace(const Error& cause, std::string_view prefix) {
  return Error::WithCauses(fmt::format("{} {}", prefix, cause.Message()), {cause});
}

// Looks for the PathError by type, not by message text, so rewording an error does not change the
// decision to create a key file.
bool IsNotExist(const Error& err) {
  const PathError* pe = As<PathError>(err);
  return pe != nullptr && pe->err == ENOENT;
}

// Fetched once, on first use, and kept for the life of the process. A failed fetch is kept as
// well, so callers test for null.
const EVP_CIPHER* AESGCM() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

Bytes Concat(View a, View b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.data(), a.data() + a.size());
  out.insert(out.end(), b.data(), b.data() + b.size());
  return out;
}

// Views into the caller's buffer, not copies: they are valid only as long as the sealed value they
// were cut from.
struct Parsed {
  std::string_view id;
  View header;
  View rest;  // nonce, ciphertext, tag
};

// split: the header of a well-formed sealed value.
std::optional<Parsed> split(View sealed) {
  const uint8_t* p = sealed.data();
  size_t n_total = sealed.size();
  // 34 is 6 bytes of magic, version and ID length, plus a 12-byte nonce and a 16-byte tag. With an
  // ID of at least one character, the shortest value has 35 bytes, so reading p[0] to p[5] below
  // stays in range.
  if (n_total <= 34) return std::nullopt;
  if (std::memcmp(p, kMagic.data(), 4) != 0 || p[4] != kVersion) return std::nullopt;
  size_t n = p[5];
  if (n < 1 || n > kMaxIDLen) return std::nullopt;
  // With this check, rest holds at least 28 bytes, the nonce and the tag, even when the ciphertext
  // is empty. Open relies on that when it subtracts the nonce size.
  if (n_total < 34 + n) return std::nullopt;
  std::string_view id(reinterpret_cast<const char*>(p + 6), n);
  if (!ValidID(id)) return std::nullopt;
  Parsed out;
  out.id = id;
  // The header covers everything up to the end of the ID, for example 11 bytes for the ID "local".
  out.header = std::span<const uint8_t>(p, 6 + n);
  out.rest = std::span<const uint8_t>(p + 6 + n, n_total - 6 - n);
  return out;
}

// Appends the whole file at path to *out. With secret, the read buffer is
// wiped, and so is *out when the read fails part way.
template <class Buffer>
Error readWhole(const std::string& path, Buffer* out, bool secret) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OSError("open", path, errno);
  char buf[4096];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing was lost, so try again.
      if (errno == EINTR) continue;
      err = OSError("read", path, errno);
      break;
    }
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  ::close(fd);
  if (secret) {
    SecureWipe(buf, sizeof buf);
    // What was read before the failure is part of a key, and the caller returns early without
    // wiping it.
    if (err) SecureWipe(*out);
  }
  return err;
}

Result<config::SecretsKey> parseKey(std::string_view text) { return config::ParseSecretsKey(text); }

// readKeyFile: the key in `path`, restricting the file's mode to 0600 first.
Result<config::SecretsKey> readKeyFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return OSError("stat", path, errno);
  // Tests the permission bits of group and others: 0644 leaves 044 and is restricted, while 0600
  // and 0400 leave 0 and stay as they are.
  if ((st.st_mode & 077) != 0) {
    if (::chmod(path.c_str(), 0600) != 0) {
      return Wrapf(OSError("chmod", path, errno),
                   "{} is readable by other users and could not be restricted", path);
    }
  }
  std::string content;
  QV_RETURN_IF_ERROR(readWhole(path, &content, true));
  auto key = parseKey(content);
  // Wiped before the result is looked at, so the text of the key is cleared on the failure path
  // too.
  SecureWipe(content);
  if (!key.ok()) return Wrap(key.error(), path);
  return key;
}

// Used for directories alone; files are synced with fsync directly, so a test's replacement does
// not touch them.
int (*g_dir_sync)(int) = ::fsync;

// A file placed by rename or link is durable only once its directory is
// synced; a failure here means the key may be gone after a crash, so it is
// reported, not ignored.
Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OSError("open", dir, errno);
  Error err;
  // errno is taken into the error before close can change it.
  if (g_dir_sync(fd) != 0) err = OSError("sync", dir, errno);
  ::close(fd);
  return err;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  // Creates the path one component at a time: "a/b/c" tries "a", then "a/b", then "a/b/c".
  // Directories that are already there keep their mode; the given mode applies to new ones.
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int e = errno;
      if (e == EEXIST) {
        struct stat st;
        // stat follows symbolic links, so a link to a directory counts as one. Anything else under
        // that name is reported as ENOTDIR.
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return OSError("mkdir", cur.string(), ENOTDIR);
      }
      return OSError("mkdir", cur.string(), e);
    }
  }
  return {};
}

// Writes all of `data` to `fd`.
int WriteAll(int fd, const uint8_t* data, size_t n) {
  // write may accept fewer bytes than asked, so the loop moves on by what was taken. The result is
  // 0 or the errno of the failure.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// A temporary file beside `path` named ".<base>.tmp-XXXXXX", mode 0600.
int MakeTemp(const std::string& path, std::string* tmp_path) {
  std::filesystem::path p(path);
  // The file sits in the directory of the target because link and rename do not work across file
  // systems. mkostemp replaces the X's in tmpl itself, and tmp_path is set only on success.
  std::string tmpl = (p.parent_path() / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) *tmp_path = tmpl;
  return fd;
}

// loadOrCreateKeyFile: the key of `path`, creating it when missing. Two
// processes may race here: each writes a complete key to its own synced
// temporary file and links it into place; link(2) refuses to replace an
// existing file, so the loser discards its key and reads the winner's,
// which is complete before it becomes visible under the final name.
Result<config::SecretsKey> loadOrCreateKeyFile(const std::string& path) {
  auto existing = readKeyFile(path);
  if (existing.ok()) return existing;
  // Only a missing file leads to a new key. One that is unreadable or malformed is an error, since
  // replacing it would lose the key to values already sealed.
  if (!IsNotExist(existing.error())) return Wrap(existing.error(), "secretbox");

  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path; "." lets the directory still be opened and synced.
  if (dir.empty()) dir = ".";
  QV_RETURN_IF_ERROR(Wrap(MkdirAll(dir, 0700), "secretbox"));

  config::SecretsKey key;
  key.ID = "local";
  if (RAND_bytes(key.Secret.data(), static_cast<int>(key.Secret.size())) != 1) {
    return Wrap(Error::New("the system random source failed"), "secretbox: random key");
  }
  // One line of ID, colon and hex digits, the form that readKeyFile parses again on the next
  // start.
  std::string content = "local:" + HexEncode(key.Secret.data(), key.Secret.size()) + "\n";

  std::string tmp;
  int fd = MakeTemp(path, &tmp);
  if (fd < 0) {
    // Saved first, because the wipe that follows might change errno.
    int e = errno;
    SecureWipe(content);
    return Wrap(OSError("create", path, e), "secretbox");
  }
  int werr = WriteAll(fd, reinterpret_cast<const uint8_t*>(content.data()), content.size());
  SecureWipe(content);
  // The content must reach the disk before the name does, or a crash could leave a key file that
  // is empty or cut short.
  if (werr == 0 && ::fsync(fd) != 0) werr = errno;
  int cerr = ::close(fd) != 0 ? errno : 0;
  if (werr != 0 || cerr != 0) {
    ::unlink(tmp.c_str());
    // The earlier failure wins over one from close; a failed fsync is also reported as "write".
    return Wrapf(OSError(werr != 0 ? "write" : "close", tmp, werr != 0 ? werr : cerr),
                 "secretbox: writing {}", path);
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    if (e == EEXIST) {
      // Another process won the race; its file is complete.
      auto winner = readKeyFile(path);
      if (!winner.ok()) return Wrap(winner.error(), "secretbox");
      return winner;
    }
    return Wrapf(OSError("link", path, e), "secretbox: writing {}", path);
  }
  ::unlink(tmp.c_str());
  // The key file is already in place at this point, so after this error a later call finds and
  // reads it.
  if (Error err = SyncDir(dir)) return Wrapf(err, "secretbox: writing {}", path);
  return key;
}

}  // namespace

// A cheaper and weaker test than split: five matching bytes are enough, so a value that passes can
// still be malformed for Open.
bool LooksSealed(View data) {
  return data.size() >= 5 && std::memcmp(data.data(), kMagic.data(), 4) == 0 &&
         data.data()[4] == kVersion;
}

// Returns the ciphertext, as long as the plaintext, followed by the tag: 10 bytes in give 26 out.
// The caller must not use a nonce twice with one key, because GCM then loses both secrecy and
// authenticity.
Result<Bytes> GCMSeal(View key, View nonce, View aad, View plaintext) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize) {
    return Error::New("secretbox: bad key or nonce size");
  }
  const EVP_CIPHER* cipher = AESGCM();
  if (cipher == nullptr) return Error::New("secretbox: AES-256-GCM is not available");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Error::New("secretbox: out of memory");
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) == 1;
  if (ok && !aad.empty()) {
    // A null output pointer tells OpenSSL that these bytes are additional data: authenticated, but
    // not encrypted.
    ok = EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
  }
  // GCM holds back no bytes, so this writes nothing, but the tag can be fetched only after it.
  if (ok) ok = EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) == 1;
  if (ok) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) ==
         1;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Error::New("secretbox: encryption failed");
  return out;
}

// Wrong sizes, a missing cipher and a bad tag give the same error, so callers cannot tell these
// causes apart.
Result<Bytes> GCMOpen(View key, View nonce, View aad, View ct) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize || ct.size() < kTagSize) {
    return ErrDecryptionFailed;
  }
  const EVP_CIPHER* cipher = AESGCM();
  if (cipher == nullptr) return ErrDecryptionFailed;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return ErrDecryptionFailed;
  size_t n = ct.size() - kTagSize;
  Bytes out(n);
  int len = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  if (ok && n > 0) {
    ok = EVP_DecryptUpdate(ctx, out.data(), &len, ct.data(), static_cast<int>(n)) == 1;
  }
  if (ok) {
    // The expected tag has to be set before the final call, which compares it. The cast is needed
    // because the control function takes a non-const pointer; it only reads the tag.
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                             const_cast<uint8_t*>(ct.data() + n)) == 1;
  }
  if (ok) ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // The decryption above ran before the tag was checked, so out may hold unauthenticated
    // plaintext, which must not leave this function.
    SecureWipe(out);
    return ErrDecryptionFailed;
  }
  return out;
}

Result<Bytes> HKDFSHA256(View ikm, View salt, View info, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Error::New("secretbox: HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released at once,
  // also when creating the context failed.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Error::New("secretbox: out of memory");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; a further parameter needs a larger array.
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(ikm.data()), ikm.size());
  // Left out when empty, which HKDF treats as a salt of zeros.
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<uint8_t*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  Bytes out(length);
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return Error::New("secretbox: key derivation failed");
  return out;
}

namespace detail {

// Unlike the creation of the key file, this replaces an existing file: readers see the old content
// or the new, not a mixture.
Error writeFileAtomic(const std::string& path, View content) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  QV_RETURN_IF_ERROR(Wrap(MkdirAll(dir, 0700), "secretbox"));
  std::string tmp;
  int fd = MakeTemp(path, &tmp);
  if (fd < 0) return Wrap(OSError("create", path, errno), "secretbox");
  Error err;
  if (::fchmod(fd, 0600) != 0) {
    err = OSError("chmod", tmp, errno);
  } else if (int e = WriteAll(fd, content.data(), content.size()); e != 0) {
    err = OSError("write", tmp, e);
  } else if (::fsync(fd) != 0) {
    err = OSError("sync", tmp, errno);
  }
  // The descriptor is closed on the failure paths too, but a close error does not hide an earlier
  // one.
  if (::close(fd) != 0 && !err) err = OSError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = OSError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return Wrap(err, "secretbox");
  }
  // The rename has happened by now, so this error means that the new content is in place but might
  // not survive a crash.
  if (Error err = SyncDir(dir)) return Wrapf(err, "secretbox: writing {}", path);
  return {};
}

void SetDirSyncForTesting(int (*sync)(int fd)) { g_dir_sync = sync ? sync : ::fsync; }

}  // namespace detail

// Lives behind a unique_ptr, so the key bytes stay at one address and are wiped there when the box
// goes away.
struct Box::Cipher {
  std::array<uint8_t, kKeySize> key{};
  ~Cipher() { SecureWipe(key.data(), key.size()); }
};

// Clears the extra copy of the current key that Derive uses; the copies in aeads_ are wiped by
// their own destructors.
Box::~Box() { SecureWipe(secret_.data(), secret_.size()); }

Error Box::add(const std::string& id, View secret) {
  if (!ValidID(id)) {
    return Errorf("secretbox: invalid key id {} (1-{} characters of a-z and 0-9)", Quote(id),
                  kMaxIDLen);
  }
  if (secret.size() != kKeySize) {
    return Errorf("secretbox: key {} must be {} bytes", Quote(id), kKeySize);
  }
  // An ID must name one key, since it is all that a sealed value says about which key to use.
  if (aeads_.count(id) != 0) return Errorf("secretbox: duplicate key id {}", Quote(id));
  // Checked while the box is being built, so a missing cipher shows up at start and not at the
  // first Seal.
  if (AESGCM() == nullptr) {
    return Wrap(Error::New("AES-256-GCM is not available"), "secretbox");
  }
  auto c = std::make_unique<Cipher>();
  std::memcpy(c->key.data(), secret.data(), kKeySize);
  aeads_.emplace(id, std::move(c));
  return {};
}

Result<std::shared_ptr<Box>> New(const std::string& current_id, View current_secret,
                                 const std::vector<Key>& older) {
  std::shared_ptr<Box> box(new Box());
  // Must come before the memcpy below: add refuses a secret that is not 32 bytes long, so the copy
  // cannot read past its end.
  QV_RETURN_IF_ERROR(box->add(current_id, current_secret));
  box->current_ = current_id;
  std::memcpy(box->secret_.data(), current_secret.data(), kKeySize);
  // An older key with the current ID, or two older keys with the same ID, make the whole call
  // fail.
  for (const auto& k : older) QV_RETURN_IF_ERROR(box->add(k.ID, k.Secret));
  return box;
}

// With a configured key, that key is current, and the previous key and a key file with an ID of
// its own only open old values. Without one, the key file supplies the current key and is created
// if missing, unless the configuration demands a configured key.
Result<std::shared_ptr<Box>> Load(const config::Config* cfg) {
  if (cfg == nullptr) return Error::New("secretbox: nil config");
  std::vector<Key> older;
  std::optional<config::SecretsKey> prev;
  std::string_view prev_text = cfg->Cluster.SecretsKeyPrev;
  // Blank means not set, with the same (Unicode) white space that the
  // configuration trims.
  if (auto t = std::string_view(prev_text); !qv::TrimSpace(t).empty()) {
    auto parsed = parseKey(t);
    if (!parsed.ok()) return WrapSpace(parsed.error(), "secretbox: cluster.secrets_key_prev");
    prev = *parsed;
    older.push_back(Key{parsed->ID, Bytes(parsed->Secret.begin(), parsed->Secret.end())});
  }
  std::string path = (std::filesystem::path(cfg->ClusterDir()) / kKeyFileName).string();

  // Captures by reference, so it also wipes a file key added to older later on. New copies the
  // secrets, which is why these can be cleared once it returns.
  auto wipe_older = [&older, &prev] {
    for (auto& k : older) SecureWipe(k.Secret);
    if (prev) SecureWipe(prev->Secret.data(), prev->Secret.size());
  };

  std::string_view cur_text = cfg->Cluster.SecretsKey;
  if (!qv::TrimSpace(cur_text).empty()) {
    auto cur = parseKey(cur_text);
    if (!cur.ok()) {
      wipe_older();
      return WrapSpace(cur.error(), "secretbox: cluster.secrets_key");
    }
    std::vector<std::string> warnings;
    auto file = readKeyFile(path);
    if (!file.ok()) {
      // A missing key file is normal here and passes silently. Other failures become a warning,
      // because the configured key is enough to start with.
      if (!IsNotExist(file.error())) {
        warnings.push_back(fmt::format("secretbox: ignoring {}: {}", path, file.error()));
      }
    } else if (file->ID == cur->ID || (prev && file->ID == prev->ID)) {
      // New would reject the duplicate ID, so the file's key is left out and the box still starts.
      warnings.push_back(fmt::format(
          "secretbox: ignoring {}: its key id {} is also used by cluster.secrets_key or "
          "secrets_key_prev; values sealed with it cannot be opened",
          path, Quote(file->ID)));
    } else {
      older.push_back(Key{file->ID, Bytes(file->Secret.begin(), file->Secret.end())});
    }
    if (file.ok()) SecureWipe(file->Secret.data(), file->Secret.size());
    auto box = New(cur->ID, cur->Secret, older);
    SecureWipe(cur->Secret.data(), cur->Secret.size());
    wipe_older();
    if (!box.ok()) return box.error();
    (*box)->warnings_ = std::move(warnings);
    return box;
  }
  // Tested before the key file is touched, so no key is generated on a server that requires a
  // configured one.
  if (cfg->Cluster.RequireSecretsKey) {
    wipe_older();
    return ErrSecretsKeyRequired;
  }
  auto file = loadOrCreateKeyFile(path);
  if (!file.ok()) {
    wipe_older();
    return file.error();
  }
  // Here the file's key is to be the current one, so a shared ID cannot be passed over with a
  // warning as above. New would refuse it as a duplicate; this message names the setting to
  // change.
  if (prev && prev->ID == file->ID) {
    SecureWipe(file->Secret.data(), file->Secret.size());
    wipe_older();
    return Errorf("secretbox: cluster.secrets_key_prev uses key id {}, which is reserved for {}",
                  Quote(file->ID), path);
  }
  auto box = New(file->ID, file->Secret, older);
  SecureWipe(file->Secret.data(), file->Secret.size());
  wipe_older();
  if (!box.ok()) return box.error();
  (*box)->from_file_ = true;
  (*box)->warnings_ = {
      "cluster.secrets_key is not set: secrets are encrypted with DataDir/cluster/secrets.key, "
      "which ordinary data-dir backups contain. Set QUORVANE_SECRETS_KEY."};
  return box;
}

// Adds 34 bytes plus the ID length: under "local", a 10-byte secret becomes 49 bytes, 11 of
// header, 12 of nonce, 10 of ciphertext and 16 of tag.
Result<Bytes> Box::Seal(View plaintext, View additional_data) const {
  Bytes header;
  header.reserve(6 + current_.size());
  header.insert(header.end(), kMagic.begin(), kMagic.end());
  header.push_back(kVersion);
  header.push_back(static_cast<uint8_t>(current_.size()));
  header.insert(header.end(), current_.begin(), current_.end());
  std::array<uint8_t, kNonceSize> nonce;
  // Drawn afresh for each value, so sealing the same plaintext twice gives different results.
  if (RAND_bytes(nonce.data(), kNonceSize) != 1) {
    return Wrap(Error::New("the system random source failed"), "secretbox: random nonce");
  }
  const auto& c = aeads_.at(current_);
  // The header is authenticated with the caller's data, so a changed version or key ID makes
  // opening fail. This copy is made before the header is moved into out.
  Bytes aad = Concat(header, additional_data);
  auto body = GCMSeal(c->key, nonce, aad, plaintext);
  if (!body.ok()) return body.error();
  Bytes out = std::move(header);
  out.reserve(out.size() + kNonceSize + body->size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

// The additional data must equal what was given to Seal; it is not stored in the value, and a
// difference shows up as ErrDecryptionFailed.
Result<Bytes> Box::Open(View sealed, View additional_data) const {
  auto parsed = split(sealed);
  if (!parsed) return ErrMalformedSealedValue;
  auto it = aeads_.find(parsed->id);
  if (it == aeads_.end()) {
    // Keeps ErrUnknownKeyID as the cause, so callers can test for it while the message names the
    // missing key.
    return Error::WithCauses(fmt::format("{} {}", ErrUnknownKeyID.Message(), Quote(parsed->id)),
                             {ErrUnknownKeyID});
  }
  View nonce = std::span<const uint8_t>(parsed->rest.data(), kNonceSize);
  View ct =
      std::span<const uint8_t>(parsed->rest.data() + kNonceSize, parsed->rest.size() - kNonceSize);
  Bytes aad = Concat(parsed->header, additional_data);
  return GCMOpen(it->second->key, nonce, aad, ct);
}

// Reads the header without decrypting. A malformed value also answers true, and Reseal then
// reports it as an error.
bool Box::NeedsReseal(View sealed) const {
  auto parsed = split(sealed);
  return !parsed || parsed->id != current_;
}

Result<Box::Resealed> Box::Reseal(View sealed, View additional_data) const {
  auto parsed = split(sealed);
  if (!parsed) return ErrMalformedSealedValue;
  if (parsed->id == current_) {
    // Returned as a copy without being opened, so an unchanged result says nothing about whether
    // its tag verifies.
    return Resealed{Bytes(sealed.data(), sealed.data() + sealed.size()), false};
  }
  auto plain = Open(sealed, additional_data);
  if (!plain.ok()) return plain.error();
  auto again = Seal(*plain, additional_data);
  // Wiped before the result is checked, so the plaintext does not linger when sealing failed.
  SecureWipe(*plain);
  if (!again.ok()) return again.error();
  return Resealed{std::move(*again), true};
}

// Sealing comes first, so if it fails the existing file is untouched.
Error Box::SealFile(const std::string& path, View plaintext, View additional_data) const {
  auto sealed = Seal(plaintext, additional_data);
  if (!sealed.ok()) return sealed.error();
  return detail::writeFileAtomic(path, *sealed);
}

Result<Bytes> Box::OpenFile(const std::string& path, View additional_data) const {
  Bytes content;
  // The file holds ciphertext, so the read buffers need no wiping.
  if (Error e = readWhole(path, &content, false)) return Wrap(e, "secretbox");
  return Open(content, additional_data);
}

// Depends on the current key alone: the same label gives the same bytes until that key changes,
// and older keys play no part after a rotation.
std::array<uint8_t, 32> Box::Derive(std::string_view label) const {
  std::array<uint8_t, 32> out{};
  auto derived = HKDFSHA256(secret_, View(), label, out.size());
  // HKDF is part of OpenSSL's default provider; without it no sub-key can
  // be made and running on would hand out a predictable key.
  QV_CHECK(derived.ok(), "{}", derived.error().Message());
  std::memcpy(out.data(), derived->data(), out.size());
  SecureWipe(*derived);
  return out;
}

}  // namespace qv::secretbox
