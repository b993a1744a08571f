// The SSH connection of an install job (see ssh.h for the threading rules).

#include "internal/server/provision/ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, for clients too
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "internal/platform/format/text.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/net/host.h"
#include "internal/platform/tasks/runtime.h"

namespace qv::provision {

namespace {

using namespace std::chrono_literals;

// Opens an SSH session over a TCP socket, decides on the server's host key, logs in and runs
// commands. connect works in a fixed order: credentials are checked locally, then come the dial,
// the handshake, the host key, the login, the watch on the job and the keep-alive thread. exec
// takes mu_ afresh for each pass of its loop, so a keep-alive can get in between. A failed
// keep-alive or a cancelled job sets lost_ and shuts the socket down, which exec then reports.
// closeConn takes everything down and may run more than once.
constexpr auto kDialTimeout = 15s;
constexpr auto kHandshakeTimeout = 15s;
// SSH negotiation picks the first entry of the client's list that the server supports as well, so
// a server with an Ed25519 key shows that one. This is the key that kConsoleHint prints, so the
// two fingerprints can be compared.
constexpr const char* kAllHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256";
constexpr const char* kConsoleHint = "ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub";

const qv::Error ErrTooManyRounds =
    qv::Error::New("provision: too many keyboard-interactive rounds");
const qv::Error ErrDialTimeout = qv::Error::New("dial: i/o timeout");

// The errno of a failed dial.
struct dialErrno {
  // Kept as a number so that dialError can choose its message without depending on the wording of
  // strerror.
  int err;
};

std::string lower(std::string_view s) { return qv::ToLower(s); }

std::string needFingerprint() {
  return std::string("Enter the server's SSH host key fingerprint. On the server console run: ") +
         kConsoleHint;
}

// Turns a dial failure into a message for the user, with the original kept as its cause. The errno
// decides where there is one; the text search covers errors from a DialFunc that carries no
// dialErrno. For example, ECONNREFUSED from plainDial and a bare "connection refused" both give
// "Connection refused."
qv::Error dialError(const qv::Error& e) {
  std::string t = lower(e.Message());
  const auto* de = As<dialErrno>(e);
  int n = de ? de->err : 0;
  if (Is(e, ErrDialTimeout) || n == ETIMEDOUT || t.find("timed out") != std::string::npos ||
      t.find("timeout") != std::string::npos) {
    return Fail("Connection timed out.", e);
  }
  if (n == ECONNREFUSED || t.find("refused") != std::string::npos) {
    return Fail("Connection refused.", e);
  }
  if (n == EHOSTUNREACH || n == ENETUNREACH || t.find("unreachable") != std::string::npos) {
    return Fail("The server is unreachable (no route to host).", e);
  }
  return Fail("Could not connect to the server.", e);
}

struct keyLine {
  std::string type;
  std::string line;
  std::string fingerprint;
};

// Gives the forms of a public key that are compared, logged and stored: "type base64" and the
// SHA-256 fingerprint. The strings and the hash that libssh allocates are freed here; nullopt
// means that libssh could not export or hash the key.
std::optional<keyLine> describe(ssh_key k) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(k, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  keyLine out;
  const char* type = ssh_key_type_to_char(ssh_key_type(k));
  out.type = type ? type : "";
  out.line = out.type + " " + b64;
  ssh_string_free_char(b64);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(k, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0) return std::nullopt;
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
  ssh_clean_pubkey_hash(&hash);
  if (fp == nullptr) return std::nullopt;
  out.fingerprint = fp;
  ssh_string_free_char(fp);
  return out;
}

// An authorized-keys line: its type and key.
ssh_key parseAuthorizedKey(std::string_view line) {
  std::string_view s = qv::TrimSpace(line);
  size_t sp = s.find_first_of(" \t");
  if (sp == std::string_view::npos) return nullptr;
  std::string type(s.substr(0, sp));
  std::string_view rest = qv::TrimSpace(s.substr(sp));
  // Cuts off a trailing comment: "ssh-ed25519 AAAA me@host" leaves "AAAA". Without a comment
  // find_first_of gives npos, and substr then takes the whole rest.
  std::string b64(rest.substr(0, rest.find_first_of(" \t")));
  enum ssh_keytypes_e kt = ssh_key_type_from_name(type.c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key k = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), kt, &k) != SSH_OK) return nullptr;
  // The type inside the key data must agree with the name in front of it, since hostKeysFor later
  // picks the algorithms by the type.
  if (ssh_key_type(k) != kt) {
    ssh_key_free(k);
    return nullptr;
  }
  return k;
}

// Limits the negotiation to the pinned key's type. A server that holds both an RSA and an Ed25519
// key would otherwise show the Ed25519 one, and a pinned RSA key would look changed although it is
// still there. RSA has two entries because one key can sign with either hash.
std::string hostKeysFor(ssh_key pinned) {
  if (pinned == nullptr) return kAllHostKeys;
  switch (ssh_key_type(pinned)) {
    case SSH_KEYTYPE_RSA:
      return "rsa-sha2-512,rsa-sha2-256";
    case SSH_KEYTYPE_ED25519:
      return "ssh-ed25519";
    case SSH_KEYTYPE_ECDSA_P256:
      return "ecdsa-sha2-nistp256";
    case SSH_KEYTYPE_ECDSA_P384:
      return "ecdsa-sha2-nistp384";
    case SSH_KEYTYPE_ECDSA_P521:
      return "ecdsa-sha2-nistp521";
    default:
      return kAllHostKeys;
  }
}

bool constEqual(std::string_view a, std::string_view b) {
  // The sizes must be equal before the comparison, which reads a.size() bytes from both sides.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Brings a typed fingerprint into the unpadded form that describe gives: "  SHA256:abc== " becomes
// "SHA256:abc". The second trim removes blanks that stood before the "=" signs.
std::string expectedFingerprint(std::string_view e) {
  std::string_view s = qv::TrimSpace(e);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return std::string(qv::TrimSpace(s));
}

// Owns one key and frees it on every return path. A copy would free the key twice, so keep it a
// local variable.
struct keyGuard {
  ssh_key k = nullptr;
  ~keyGuard() {
    if (k != nullptr) ssh_key_free(k);
  }
};

// A NUL-terminated copy of a secret, zeroed when it goes.
struct secretCopy {
  std::string s;
  explicit secretCopy(const std::vector<unsigned char>& b) : s(b.begin(), b.end()) {}
  ~secretCopy() { SecureWipe(s.data(), s.size()); }
};

}  // namespace

// To be called once ctx has ended: any end other than a cancellation is reported as running out of
// time. ErrInterrupted joins the causes of a cancellation, so callers can test for it with Is.
// Without a cause the context's own error is used.
qv::Error ctxError(const Context& ctx, const qv::Error& cause) {
  qv::Error e = ctx.Err();
  if (Is(e, ErrCanceled)) {
    return Fail("Interrupted by a control server shutdown; run Reinstall.",
                qv::Error::WithCauses("interrupted", {ErrInterrupted, cause ? cause : e}));
  }
  return Fail("The installation did not finish in time.", cause ? cause : e);
}

// Connects without blocking and waits in short polls, so that both the deadline and the context
// can end the attempt. On success the caller owns the returned descriptor; every failure after
// socket() closes it first.
qv::Result<int> plainDial(const Context& ctx, const netguard::Addr& addr, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa->sin_addr, addr.bytes(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa->sin6_addr, addr.bytes(), 16);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return qv::Error::Typed(dialErrno{errno}, fmt::format("dial: {}", std::strerror(errno)));
  auto fail = [&](int e) -> qv::Result<int> {
    ::close(fd);
    return qv::Error::Typed(dialErrno{e},
                            fmt::format("dial tcp {}: {}", platform::net::JoinHostPort(addr.String(), port), std::strerror(e)));
  };
  // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is read later from
  // SO_ERROR.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return fail(errno);
  }
  auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  while (true) {
    if (ctx.Done()) {
      ::close(fd);
      return Wrap(ctx.Err(), "dial");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::close(fd);
      return ErrDialTimeout;
    }
    pollfd p{fd, POLLOUT, 0};
    // Waits at most 100 ms at a time, since poll cannot see the context end. With 15000 ms left it
    // waits 100, with 40 ms left it waits 40.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (rc < 0 && errno != EINTR) return fail(errno);
    if (rc > 0) break;
  }
  // A socket also turns writable when its connect has failed, so poll alone does not mean success;
  // SO_ERROR holds the real result.
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) return fail(soerr);
  // Back to blocking mode. The flag belongs to the open socket and not to the number, so the
  // duplicate made in connect shares it.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// log, t, creds and res are kept as references and must outlive the connection. Changes to the
// target or the credentials made before connect therefore still count.
sshConn::sshConn(jobLog& log, const Target& t, const types::SSHCredentials& creds, DialFunc dial,
                 HostKeyRecorder* rec, Result& res)
    : log_(log), t_(t), creds_(creds), dial_(std::move(dial)), rec_(rec), res_(res) {
  if (!dial_) dial_ = plainDial;
}

sshConn::~sshConn() { closeConn(); }

bool sshConn::usesPassword() const { return creds_.PrivateKey.empty() && !creds_.Password.empty(); }

// The part of the policy that can be judged before any connection. It does not look at the pinned
// key, whereas decideHostKey accepts a matching pinned key before it applies the same policy rule.
qv::Error sshConn::checkPolicy() const {
  if (!t_.ExpectedFingerprint.empty()) return {};
  if (t_.Policy == "require_fingerprint" ||
      (t_.Policy == "password_requires_fingerprint" && usesPassword())) {
    return Fail(needFingerprint());
  }
  return {};
}

// Wakes whatever waits on the socket without giving up its number. shutdown acts on the socket
// itself, so libssh's duplicate is cut off too. It needs fdmu_ but not mu_, and so works while
// another thread sits in a libssh call with mu_ held.
void sshConn::shutdownFd() {
  std::lock_guard lk(fdmu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// The order of the checks is the rule: an expected fingerprint decides alone, then a pinned key,
// then the policy, and trust on first use comes last. Called with mu_ held, after the key exchange
// and before authentication. An empty error means the key was accepted and res_ is filled.
qv::Error sshConn::decideHostKey(bool pinned_in_use, ssh_key pinned) {
  keyGuard server;
  if (ssh_get_server_publickey(session_, &server.k) != SSH_OK || server.k == nullptr) {
    return Fail("The SSH handshake failed.");
  }
  auto k = describe(server.k);
  if (!k) return Fail("The SSH handshake failed.");
  std::string e = expectedFingerprint(t_.ExpectedFingerprint);
  // The result gets the key in each accepted case. The recorder is told when the key was accepted
  // by fingerprint or on first use, but not for a pinned match.
  auto accept = [&](bool record) {
    res_.HostKey = std::string(qv::TrimSpace(k->line));
    res_.Fingerprint = k->fingerprint;
    if (record && rec_ != nullptr) rec_->HostKeySeen(res_.HostKey, res_.Fingerprint);
  };
  if (!e.empty()) {
    if (constEqual(e, k->fingerprint)) {
      log_.cp("Host key fingerprint {} matches the expected fingerprint.", k->fingerprint);
      accept(true);
      return {};
    }
    return Fail(
        fmt::format("Host key mismatch: expected {}, got {}. Do not continue unless you can "
                    "confirm {} on the server console.",
                    e, k->fingerprint, k->fingerprint));
  }
  // A differing pinned key ends the attempt here; it must not fall through to trust on first use.
  if (pinned_in_use) {
    if (ssh_key_cmp(server.k, pinned, SSH_KEY_CMP_PUBLIC) == 0) {
      log_.cp("Host key matches the pinned key ({}).", k->fingerprint);
      accept(false);
      return {};
    }
    auto p = describe(pinned);
    return Fail(fmt::format(
        "The server's host key changed (pinned {}, got {}). Check the fingerprint on the server "
        "console ({}) before reinstalling with ssh_host_key_fingerprint set to it.",
        p ? p->fingerprint : "?", k->fingerprint, kConsoleHint));
  }
  if (t_.Policy == "require_fingerprint" ||
      (t_.Policy == "password_requires_fingerprint" && usesPassword())) {
    return Fail(needFingerprint());
  }
  log_.cp("Host key fingerprint: {} (trusted on first use: compare it with the server console)",
          k->fingerprint);
  accept(true);
  return {};
}

// Tries the key alone, or the password and then keyboard-interactive. denied tells connect that
// the server turned the credentials down, as opposed to a broken connection, and so selects the
// message. mu_ must be held.
qv::Error sshConn::authenticate(const Context& hs, bool& denied) {
  denied = false;
  bool banner_done = false;
  // Runs after each method's first request but logs once, since the password and the
  // keyboard-interactive paths both reach it.
  auto banner = [&] {
    if (banner_done) return;
    banner_done = true;
    char* b = ssh_get_issue_banner(session_);
    if (b != nullptr) {
      log_.remoteText(b);
      ssh_string_free_char(b);
    }
  };
  if (!creds_.PrivateKey.empty()) {
    std::string key(creds_.PrivateKey.begin(), creds_.PrivateKey.end());
    std::string pass(creds_.Passphrase.begin(), creds_.Passphrase.end());
    keyGuard k{importPrivateKey(key, pass)};
    // The plain copies are wiped as soon as libssh has parsed the key, before the result is
    // checked, so the early return leaves none behind.
    SecureWipe(key.data(), key.size());
    SecureWipe(pass.data(), pass.size());
    if (k.k == nullptr) return Fail("The private key could not be read.");
    int rc = ssh_userauth_publickey(session_, nullptr, k.k);
    banner();
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) denied = true;
    return qv::Error::New(ssh_get_error(session_));
  }
  {
    // The block ends the life of this copy before keyboard-interactive starts. A refusal falls
    // through to that method, because a server can turn password requests off and still ask for
    // the password as a prompt; only SSH_AUTH_ERROR stops here.
    secretCopy pw(creds_.Password);
    int rc = ssh_userauth_password(session_, nullptr, pw.s.c_str());
    banner();
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return qv::Error::New(ssh_get_error(session_));
  }
  int rounds = 0;
  // The first call asks the server for its prompts. Each further call sends the answers that were
  // set and fetches the next round or the verdict.
  int rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
  banner();
  while (rc == SSH_AUTH_INFO) {
    // Bounds a server that keeps asking: rounds 1 to 5 are answered, the sixth is given up without
    // an answer. A round with no prompts counts as well.
    if (++rounds > 5) {
      denied = true;
      return ErrTooManyRounds;
    }
    int n = ssh_userauth_kbdint_getnprompts(session_);
    for (int i = 0; i < n; i++) {
      // A fresh copy of the password for every answer.
      secretCopy pw(creds_.Password);
      if (ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned>(i), pw.s.c_str()) < 0) {
        return qv::Error::New(ssh_get_error(session_));
      }
    }
    rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    denied = true;
    return qv::Error::New("ssh: unable to authenticate");
  }
  return qv::Error::New(ssh_get_error(session_));
}

// Must run before exec. Each failure leaves nothing open: up to the dial there is nothing to
// close, a failed duplication closes by hand, and later failures go through closeConn.
qv::Error sshConn::connect(const Context& ctx) {
  // 1. The authentication methods.
  if (!creds_.PrivateKey.empty() && !creds_.Password.empty()) {
    return Fail("Use either an SSH password or a private key, not both.");
  }
  if (!creds_.PrivateKey.empty()) {
    std::string key(creds_.PrivateKey.begin(), creds_.PrivateKey.end());
    std::string pass(creds_.Passphrase.begin(), creds_.Passphrase.end());
    // Checked before the dial, so that a bad key or passphrase is reported without touching the
    // server.
    KeyCheck kc = CheckPrivateKey(key, pass);
    SecureWipe(key.data(), key.size());
    SecureWipe(pass.data(), pass.size());
    switch (kc) {
      case KeyCheck::kOK:
        break;
      case KeyCheck::kNeedsPassphrase:
        return Fail("The private key is encrypted: add its passphrase.");
      case KeyCheck::kWrongPassphrase:
        return Fail("The passphrase is wrong.");
      case KeyCheck::kUnreadable:
        return Fail("The private key could not be read.");
    }
  } else if (creds_.Password.empty()) {
    return Fail("No SSH password or private key was given.");
  }
  // 2. The pinned key, unless an expected fingerprint decides.
  keyGuard pinned;
  // An expected fingerprint leaves the pinned key unread, so an outdated or damaged pin cannot
  // block the reinstall that is meant to replace it.
  if (t_.ExpectedFingerprint.empty() && !qv::TrimSpace(t_.PinnedHostKey).empty()) {
    pinned.k = parseAuthorizedKey(t_.PinnedHostKey);
    if (pinned.k == nullptr) {
      return Fail("The pinned host key is invalid; reinstall with ssh_host_key_fingerprint set.");
    }
  }
  bool pinned_in_use = pinned.k != nullptr;
  // 3.
  log_.cp("Connecting to {} ({}) as {}.", t_.Host, platform::net::JoinHostPort(t_.Addr.String(), t_.Port), t_.User);
  // 5. The TCP connection.
  auto fd = dial_(ctx, t_.Addr, t_.Port);
  if (!fd.ok()) {
    // The job's end comes first, as it may itself be what made the dial fail.
    if (ctx.Done()) return ctxError(ctx, fd.error());
    return dialError(fd.error());
  }
  // libssh gets a duplicate of the socket (see ssh.h).
  int lib_fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  struct stat sock {};
  if (lib_fd < 0 || ::fstat(*fd, &sock) != 0) {
    // Saved before the close calls, which may overwrite errno.
    int e = errno;
    if (lib_fd >= 0) ::close(lib_fd);
    ::close(*fd);
    return dialError(
        qv::Error::Typed(dialErrno{e}, fmt::format("dial: dup: {}", std::strerror(e))));
  }
  {
    // fd_ must be set before the handshake timer is registered below, or shutdownFd would find
    // nothing to shut down.
    std::lock_guard lk(fdmu_);
    fd_ = *fd;
  }
  // 4. The client settings. libssh announces its own version string
  // ("SSH-2.0-libssh_0.10.6") and has no option to change it; nothing on
  // the server side depends on ours. It has no banner callback either: the
  // banner is read once after the first authentication attempt.
  std::unique_lock lk(mu_);
  libFd_ = lib_fd;
  sockDev_ = static_cast<uint64_t>(sock.st_dev);
  sockIno_ = static_cast<uint64_t>(sock.st_ino);
  session_ = ssh_new();
  rcounter_ = std::make_unique<ssh_counter_struct>();
  *rcounter_ = {};
  bool no = false;
  long timeout = 15;
  std::string host = t_.Addr.String();
  std::string hostkeys = hostKeysFor(pinned.k);
  socket_t sfd = lib_fd;
  // Keeps the ssh configuration files of this machine out of the session. The known-hosts paths
  // below point at /dev/null for the same purpose: the host key is judged by decideHostKey.
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(session_, SSH_OPTIONS_USER, t_.User.c_str());
  ssh_options_set(session_, SSH_OPTIONS_FD, &sfd);
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, hostkeys.c_str());
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // libssh keeps the pointer and counts into it, so rcounter_ must live as long as the session.
  // keepaliveOnce reads in_packets from it.
  ssh_set_counters(session_, nullptr, rcounter_.get());
  // 6. The handshake within 15 s; the job's end closes it too.
  auto [hs, hs_cancel] = WithTimeout(ctx, kHandshakeTimeout);
  // ssh_connect and the login calls block and know nothing of the context; shutting the socket
  // down makes them return.
  Registration reg = hs.OnDone([this] { shutdownFd(); });
  qv::Error err;
  bool denied = false;
  if (ssh_connect(session_) != SSH_OK) {
    err = qv::Error::New(ssh_get_error(session_));
  } else {
    // The host key is decided before any authentication request.
    refusal_ = decideHostKey(pinned_in_use, pinned.k);
    if (!refusal_) err = authenticate(hs, denied);
  }
  reg.Reset();
  // Read before hs_cancel, which would end hs and make every failure look like a timeout.
  bool hs_timed_out = hs.Done() && !ctx.Done();
  hs_cancel();
  if (refusal_ || err) {
    // closeConn locks mu_ itself, and the mutex is not recursive.
    lk.unlock();
    closeConn();
    // 7.
    if (refusal_) return refusal_;
    // An error that already holds a message for the user, such as the unreadable key from
    // authenticate, passes unchanged.
    if (As<Error>(err) != nullptr) return err;
    if (ctx.Done()) return ctxError(ctx, err);
    // The rest goes by libssh's wording, in lower case, so the patterns below must be lower case
    // as well.
    std::string t = lower(err.Message());
    if (denied) return Fail("Authentication failed (wrong password or key).", err);
    // Must stand before the general "no match for method" test, which this text would match too.
    if (t.find("no match for method server host key algo") != std::string::npos) {
      if (pinned_in_use) {
        return Fail(
            fmt::format("The server's host key changed: it no longer offers the type of the pinned "
                        "key. Check the fingerprint on the server console ({}) before reinstalling "
                        "with ssh_host_key_fingerprint set to it.",
                        kConsoleHint),
            err);
      }
      return Fail("The server offers no supported SSH host key type (Ed25519, ECDSA or RSA).", err);
    }
    if (t.find("no match for method") != std::string::npos) {
      return Fail("The server offers no SSH algorithms in common with the control server.", err);
    }
    // Must stand before the test for a closed connection: when our own timer shut the socket down,
    // libssh may describe it as a disconnect.
    if (hs_timed_out || t.find("timeout") != std::string::npos ||
        t.find("timed out") != std::string::npos) {
      return Fail("Connection timed out.", err);
    }
    if (t.find("disconnect") != std::string::npos || t.find("closed") != std::string::npos ||
        t.find("eof") != std::string::npos || t.find("reset") != std::string::npos) {
      return Fail("The server closed the connection during the SSH handshake.", err);
    }
    return Fail("The SSH handshake failed.", err);
  }
  // 8. From now on a cancellation of the job closes the connection; a job
  // that merely ran out of time keeps it for its rollback.
  ssh_set_blocking(session_, 0);
  lk.unlock();
  // The callback runs after this call has returned, so it holds its own copy of the context.
  Context job = ctx;
  watch_ = ctx.OnDone([this, job] {
    if (Is(job.Err(), ErrCanceled)) {
      // Set before the shutdown, so that a loop woken by the closed socket already finds the
      // reason.
      lost_ = true;
      shutdownFd();
    }
  });
  // 9.
  ka_ = std::thread([this] { keepalive(); });
  log_.cp("Connected and authenticated.");
  return {};
}

// Sends one keep-alive and waits up to 15 s for an answer. mu_ stays locked meanwhile, so a
// running command pauses. The packet count decides rather than the return value of the send.
bool sshConn::keepaliveOnce() {
  std::lock_guard lk(mu_);
  if (session_ == nullptr || lost_) return false;
  uint64_t before = rcounter_->in_packets;
  long timeout = 15;
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
  int blocking = ssh_is_blocking(session_);
  ssh_set_blocking(session_, 1);
  ssh_send_keepalive(session_);
  ssh_set_blocking(session_, blocking);
  // Any packet since the request counts as the answer, a refusal too.
  return rcounter_->in_packets > before && ssh_is_connected(session_) != 0;
}

void sshConn::keepalive() {
  while (true) {
    {
      std::unique_lock lk(kamu_);
      // The wait gives true once kaStop_ is set, which ends the thread without sitting out the
      // interval. A plain expiry gives false and leads to the next ping.
      if (kacv_.wait_for(lk, keepaliveEvery, [this] { return kaStop_; })) return;
    }
    // The blocking wait for the answer belongs on the transfer pool; this
    // thread only waits for it (it is no pool thread).
    std::promise<bool> done;
    auto fut = done.get_future();
    boost::asio::post(TransferPool(), [this, &done] { done.set_value(keepaliveOnce()); });
    bool ok = fut.get();
    if (!ok) {
      lost_ = true;
      shutdownFd();
      return;
    }
  }
}

// Runs one command and gives its exit status. A non-zero status is no error: err is empty and the
// caller must look at status. When err is set, status is -1. It returns after the channel has
// closed, the connection was lost, or ctx or o.timeout ended.
execResult sshConn::exec(const Context& ctx, const std::string& cmd, execOpts o) {
  // A cancellation of the job closes the connection from its own thread, so
  // the loop below can see the connection gone before it sees the job end:
  // a loss after the job ended is the job's end.
  auto lost = [&ctx] {
    if (ctx.Done()) return execResult{-1, ctxError(ctx, {})};
    return execResult{-1, Fail("The SSH connection was lost.")};
  };
  std::unique_lock lk(mu_);
  if (session_ == nullptr || lost_ || ssh_is_connected(session_) == 0) return lost();
  // Ends with the job or after the command's own limit. Which of the two it was is asked of ctx at
  // the end.
  auto [cctx, cancel] = WithTimeout(ctx, o.timeout);
  struct cancelOnExit {
    CancelFunc c;
    ~cancelOnExit() { c(); }
  } co{cancel};
  // Opening the channel and starting the command block for a moment.
  ssh_set_blocking(session_, 1);
  ssh_channel ch = ssh_channel_new(session_);
  // Declared after lk, so it is destroyed first and closes the channel while mu_ is held. Every
  // return below must therefore hold the lock.
  struct chGuard {
    ssh_channel ch;
    ~chGuard() {
      if (ch != nullptr) {
        ssh_channel_close(ch);
        ssh_channel_free(ch);
      }
    }
  };
  if (ch == nullptr || ssh_channel_open_session(ch) != SSH_OK) {
    // The guard is not set up yet, so this path frees the channel by hand.
    if (ch != nullptr) ssh_channel_free(ch);
    ssh_set_blocking(session_, 0);
    if (ctx.Done()) return {-1, ctxError(ctx, {})};
    return lost();
  }
  chGuard guard{ch};
  if (ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) {
    ssh_set_blocking(session_, 0);
    if (ssh_is_connected(session_) == 0 || lost_) return lost();
    return {-1, Fail("Could not run a command on the server.")};
  }
  ssh_set_blocking(session_, 0);
  lk.unlock();

  // Splits the stream into lines. quiet keeps them out of the log, but onStdout still gets them.
  lineReader out([&](std::string_view line) {
    if (!o.quiet) log_.remote(line);
    if (o.onStdout) o.onStdout(line);
  });
  lineReader errs([&](std::string_view line) {
    if (!o.quiet) log_.remote(line);
  });
  std::string pending;
  bool input_done = !o.stdin;
  bool eof_sent = false;
  bool failed = false;
  // ended stands for the job or the time limit, failed for the connection. With neither set, the
  // command closed its channel and has a status.
  bool ended = false;
  std::vector<char> buf(32768);
  qv::Error read_err;
  while (true) {
    if (cctx.Done()) {
      ended = true;
      break;
    }
    if (!pending.empty() || !input_done) {
      // Asks for more input only when the last piece is fully written, so at most 64 KiB wait
      // here. The source is called without mu_, as it may be slow.
      if (pending.empty() && !input_done) {
        pending.resize(65536);
        auto n = o.stdin(pending.data(), pending.size());
        if (!n.ok()) {
          // A failing source closes the command's input like a normal end. The error is kept and
          // returned once the command has finished.
          read_err = n.error();
          pending.clear();
          input_done = true;
        } else {
          pending.resize(*n);
          if (*n == 0) input_done = true;
        }
      }
    }
    bool progress = false;
    std::string got_out, got_err;
    {
      std::lock_guard l2(mu_);
      if (lost_ || ssh_is_connected(session_) == 0) {
        failed = true;
        break;
      }
      if (!pending.empty()) {
        // Writes no more than the server's window allows. With 65536 bytes pending and a window of
        // 20000, 20000 go out and 45536 wait for a later pass.
        uint32_t win = ssh_channel_window_size(ch);
        if (win > 0) {
          uint32_t n = std::min<uint32_t>(win, static_cast<uint32_t>(pending.size()));
          int w = ssh_channel_write(ch, pending.data(), n);
          if (w == SSH_ERROR) {
            failed = true;
            break;
          }
          if (w > 0) {
            pending.erase(0, static_cast<size_t>(w));
            progress = true;
          }
        }
      }
      // Sent once, after the last pending byte. Without an input source this happens on the first
      // pass, so a command that reads its input sees the end at once.
      if (pending.empty() && input_done && !eof_sent) {
        ssh_channel_send_eof(ch);
        eof_sent = true;
      }
      // The last argument of the read picks the stream: 0 is standard output, 1 is standard error.
      for (int is_err = 0; is_err < 2; is_err++) {
        int n =
            ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()), is_err);
        if (n == SSH_ERROR) {
          failed = true;
          break;
        }
        if (n > 0) {
          (is_err ? got_err : got_out).append(buf.data(), static_cast<size_t>(n));
          progress = true;
        }
      }
      // The break above leaves just the inner loop; this one leaves the outer loop.
      if (failed) break;
      // A closed channel may still have buffered output, so the loop ends when a pass has moved
      // nothing.
      if (!progress && ssh_channel_is_closed(ch)) {
        ended = false;
        break;
      }
    }
    // Handed on after mu_ is released, so that a slow log or callback does not hold up the
    // keep-alive.
    if (!got_out.empty()) out.feed(got_out);
    if (!got_err.empty()) errs.feed(got_err);
    if (!progress) {
      int fd;
      {
        std::lock_guard l3(fdmu_);
        fd = fd_;
      }
      if (fd < 0) {
        failed = true;
        break;
      }
      // Input is enough to wait for, even during an upload, because a larger window also arrives
      // as a packet. The 50 ms limit lets the loop notice a time limit or a lost connection.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
  // Passes on a last line that had no newline, also when the command was cut short.
  out.finish();
  errs.finish();
  // Taken again for the channel calls below and for the guard's cleanup.
  lk.lock();
  if (ended) {
    ssh_channel_close(ch);
    if (ctx.Done()) return {-1, ctxError(ctx, {})};
    return {-1,
            Fail(fmt::format("The {} did not finish within {}.", o.what, durationText(o.timeout)))};
  }
  if (failed || lost_) return lost();
  int status = ssh_channel_get_exit_status(ch);
  if (read_err) return {-1, Fail("Could not run a command on the server.", read_err)};
  return {status < 0 ? -1 : status, {}};
}

// Safe to repeat, as each part is skipped once it is gone; connect calls it on failure and the
// destructor calls it again. It joins ka_, so it must not run on that thread.
void sshConn::closeConn() {
  {
    std::lock_guard lk(kamu_);
    kaStop_ = true;
  }
  kacv_.notify_all();
  // Joined before mu_ is taken: a ping in progress needs that lock, and holding it here would
  // leave both waiting for ever.
  if (ka_.joinable()) ka_.join();
  watch_.Reset();
  std::lock_guard lk(mu_);
  if (session_ != nullptr) {
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
  }
  if (libFd_ >= 0) {
    // libssh's copy, unless libssh closed it after a socket error: then its
    // number may already belong to a file that another thread opened.
    struct stat st {};
    // All three must hold: the number is open, it is a socket, and it is this very socket by
    // device and inode.
    if (::fstat(libFd_, &st) == 0 && S_ISSOCK(st.st_mode) &&
        static_cast<uint64_t>(st.st_dev) == sockDev_ &&
        static_cast<uint64_t>(st.st_ino) == sockIno_) {
      ::close(libFd_);
    }
    libFd_ = -1;
  }
  int fd;
  {
    // Taken inside mu_. No code here locks them the other way round, and new code must keep to
    // that order. Setting fd_ to -1 under the lock keeps shutdownFd from using the number after it
    // is closed.
    std::lock_guard l2(fdmu_);
    fd = fd_;
    fd_ = -1;
  }
  // Our own copy: left open, it would keep the server's session alive after
  // a login, or sit in CLOSE-WAIT after a refusal.
  if (fd >= 0) ::close(fd);
}

}  // namespace qv::provision
