// The SSH connection against a real sshd in a throw-away namespace.

#include "internal/server/provision/ssh.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>

#include "internal/server/provision/reset_listener_test.h"
#include "internal/server/provision/sshd_test.h"

namespace qv::provision {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::sshdHost;

// Drives sshConn against a real sshd and against small servers in this process that misbehave on
// purpose. recSink keeps the log lines and the recorded host keys, and attempt ties it to one
// connection with its own target and credentials. The SSH fixture shares one host among its tests
// and starts sshd anew before each, so a test may change the server's settings. The last two tests
// need no such host and bring their own listener. Expected messages are compared word for word, so
// a new wording in ssh.cpp must be repeated here.
class recSink : public Sink, public HostKeyRecorder {
 public:
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> keys;
  void Log(std::string_view s, std::string_view l) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(s) + " " + std::string(l));
  }
  void Step(std::string_view) override {}
  void HostKeySeen(std::string_view k, std::string_view fp) override {
    std::lock_guard lk(mu);
    keys.emplace_back(k, fp);
  }
  bool has(const std::string& l) {
    std::lock_guard lk(mu);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }
  std::string all() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
};

// One connection attempt with its own log, sink and result.
struct attempt {
  // The order of the members matters: log points to sink and red, and conn refers to log, t, creds
  // and res. All of them stand before conn and so outlive it.
  recSink sink;
  redactor red;
  jobLog log{&sink, &red};
  // The connection keeps a reference to this target, so a test can change it after construction
  // and before connect.
  Target t;
  types::SSHCredentials creds;
  Result res;
  std::unique_ptr<sshConn> conn;
  std::atomic<int> dials{0};

  // "tofu" matches neither of the policies that ask for a fingerprint, so by default an unknown
  // host key is trusted on first use.
  attempt(const sshdHost& h, std::string_view password, std::string policy = "tofu") {
    t.Addr = netguard::Addr::Parse("127.0.0.1");
    t.Port = h.port();
    t.Host = "test host";
    t.User = sshdHost::kUser;
    t.Policy = std::move(policy);
    creds = types::SSHCredentials(password, "", "");
    // Lets the log replace the password. An empty one is left out, as there is nothing to replace.
    if (!password.empty()) red.secrets.emplace_back(password);
    DialFunc d = h.dialer();
    conn = std::make_unique<sshConn>(
        log, t, creds,
        [this, d](const Context& c, const netguard::Addr& a, int p) {
          // Counts the dials, so a test can show that a refusal came before any connection.
          dials++;
          return d(c, a, p);
        },
        &sink, res);
  }
  // Gives the message of the error; "" stands for success.
  std::string connect() { return Message(conn->connect(Context::Background())); }
};

// One host serves the whole suite. If it cannot start here, every test of the fixture is skipped
// with the reason in skip_ instead of failing.
class SSH : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new sshdHost();
    std::string why;
    if (!host_->start(&why)) {
      delete host_;
      host_ = nullptr;
      skip_ = why;
    }
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    if (!host_) GTEST_SKIP() << skip_;
    // A fresh sshd with default settings, which undoes what the test before it passed to
    // startSSHD. Host keys changed by regenerateKeys are not covered by that, so tests read the
    // fingerprint from the host each time.
    ASSERT_TRUE(host_->startSSHD());
  }
  static sshdHost* host_;
  static std::string skip_;
};
sshdHost* SSH::host_ = nullptr;
std::string SSH::skip_;

// Takes one connection through a first login, several commands, a time limit, an upload and the
// close. The steps build on each other: that later commands work also shows that earlier ones left
// the session usable.
TEST_F(SSH, PasswordLoginCommandsAndUpload) {
  attempt a(*host_, sshdHost::kPassword);
  ASSERT_EQ(a.connect(), "") << a.sink.all() << host_->sshdLog();
  std::string fp = host_->fingerprint("ed25519");
  EXPECT_TRUE(a.sink.has("cp Connecting to test host (127.0.0.1:" + std::to_string(host_->port()) +
                         ") as qvtest."));
  EXPECT_TRUE(a.sink.has("cp Host key fingerprint: " + fp +
                         " (trusted on first use: compare it with the server console)"))
      << a.sink.all();
  EXPECT_TRUE(a.sink.has("remote > Welcome to the test host.")) << a.sink.all();
  EXPECT_TRUE(a.sink.has("cp Connected and authenticated."));
  ASSERT_EQ(a.sink.keys.size(), 1u);
  // The public key file may end in a comment that the recorded line lacks, so just the common
  // length is compared.
  EXPECT_EQ(a.sink.keys[0].first,
            host_->publicKey("ed25519").substr(0, a.sink.keys[0].first.size()));
  EXPECT_EQ(a.sink.keys[0].second, fp);
  EXPECT_EQ(a.res.Fingerprint, fp);

  std::vector<std::string> out;
  execOpts o;
  o.timeout = 30s;
  o.what = "test command";
  o.onStdout = [&](std::string_view l) { out.emplace_back(l); };
  auto r =
      a.conn->exec(Context::Background(), "echo one; echo; echo oops >&2; printf 'two'; exit 3", o);
  // Exit status 3 comes back without an error, as err is kept for commands that could not be run
  // to their end.
  EXPECT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.status, 3);
  // Three lines were printed to standard output, but the empty one is not passed on. "two" has no
  // newline and arrives through the final flush.
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(a.sink.has("remote > oops"));
  EXPECT_TRUE(a.sink.has("remote > two"));

  // The password the server echoes back is redacted.
  r = a.conn->exec(Context::Background(),
                   std::string("printf '%s\\n' ") + sshdHost::shq(sshdHost::kPassword),
                   {.timeout = 30s});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(a.sink.has("remote > [redacted]")) << a.sink.all();

  // Escape sequences and a bidirectional override from the server, cleaned.
  r = a.conn->exec(Context::Background(),
                   "printf '\\033[1;31mred\\033[0m \\342\\200\\256evil\\n\\033]0;title\\007tail\\n'",
                   {.timeout = 30s});
  EXPECT_EQ(r.status, 0);
  // The colour codes and the override character are gone, while the blank between the words stays.
  EXPECT_TRUE(a.sink.has("remote > red evil")) << a.sink.all();
  // The title sequence ends at the \007 byte, so the text after it must survive.
  EXPECT_TRUE(a.sink.has("remote > tail")) << a.sink.all();

  // A command that prints 10,000 lines: the log stops at its remote limit.
  r = a.conn->exec(Context::Background(), "seq 1 10000", {.timeout = 60s});
  EXPECT_EQ(r.status, 0);
  {
    // The lines are read directly here, so the sink's own lock is needed. has() and all() take the
    // same lock and must not be called inside this block.
    std::lock_guard lk(a.sink.mu);
    // The size covers all lines since connect, the "cp" ones too, and not just the output of seq.
    // The extra line is the note about the cut.
    ASSERT_EQ(a.sink.lines.size(), static_cast<size_t>(kRemoteCutLines + 1));
    EXPECT_EQ(a.sink.lines.back(), "cp … log truncated");
  }

  // A time limit while the job lives.
  r = a.conn->exec(Context::Background(), "sleep 30", {.timeout = 1s, .what = "sleep"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(Message(r.err), "The sleep did not finish within 1 seconds.");

  // An upload of 3 MiB and a bit: every byte counted and arrived.
  std::string data(3 * 1048576 + 17, 'q');
  // Puts a changing letter at the start of each 4096-byte block, so that a missing or swapped
  // block shows up in the comparison.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + (i / 4096) % 26);
  size_t off = 0;
  int64_t sent = 0;
  execOpts u;
  u.timeout = 120s;
  u.what = "upload";
  u.stdin = [&](char* buf, size_t n) -> qv::Result<size_t> {
    // At the end k is 0, which is the sign for exec that the input is complete.
    size_t k = std::min(n, data.size() - off);
    std::memcpy(buf, data.data() + off, k);
    off += k;
    sent += static_cast<int64_t>(k);
    return k;
  };
  r = a.conn->exec(Context::Background(),
                   "cat > /run/qv/home/upload && sha256sum /run/qv/home/upload", u);
  EXPECT_EQ(r.status, 0) << a.sink.all();
  EXPECT_EQ(sent, static_cast<int64_t>(data.size()));
  EXPECT_EQ(readFile(host_->path("/run/qv/home/upload")), data);
  a.conn->closeConn();
  // closeConn has cleared the session, so exec returns before it opens a channel. The context is
  // still alive, hence the text about the lost connection and not the one about the job.
  r = a.conn->exec(Context::Background(), "true", {.timeout = 5s});
  EXPECT_EQ(Message(r.err), "The SSH connection was lost.");
}

// With password requests turned off in sshd, authenticate has to go on from the refused password
// to the prompts.
TEST_F(SSH, KeyboardInteractiveThroughPAM) {
  ASSERT_TRUE(host_->startSSHD(nullptr, "PasswordAuthentication no\n"));
  attempt a(*host_, sshdHost::kPassword);
  EXPECT_EQ(a.connect(), "") << a.sink.all() << host_->sshdLog();
  attempt wrong(*host_, "not the password");
  // The user sees the same text whichever of the two methods was refused last.
  EXPECT_EQ(wrong.connect(), "Authentication failed (wrong password or key).");
}

TEST_F(SSH, WrongPassword) {
  attempt a(*host_, "not the password");
  EXPECT_EQ(a.connect(), "Authentication failed (wrong password or key).");
}

// Holds the contents of the private key files and not their paths.
struct keyFiles {
  std::string ed, ed_enc, rsa, rsa_enc;
};

// Creates the four keys inside the host and makes sshd accept all of them. The old files go first,
// since ssh-keygen asks before it overwrites one and this helper runs more than once per suite.
// The RSA keys use the older PEM format, so both file formats are read.
keyFiles makeKeys(sshdHost& h) {
  std::string cmd =
      "cd /run/qv && rm -f k_* && "
      "ssh-keygen -q -t ed25519 -N '' -f k_ed && ssh-keygen -q -t ed25519 -N 'right horse' -f "
      "k_ed_enc && "
      "ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f k_rsa && "
      "ssh-keygen -q -t rsa -b 2048 -m PEM -N 'right horse' -f k_rsa_enc && "
      "cat k_*.pub > /run/qv/authorized_keys";
  EXPECT_EQ(h.in(cmd).status, 0);
  return {readFile(h.path("/run/qv/k_ed")), readFile(h.path("/run/qv/k_ed_enc")),
          readFile(h.path("/run/qv/k_rsa")), readFile(h.path("/run/qv/k_rsa_enc"))};
}

TEST_F(SSH, KeyLogins) {
  keyFiles k = makeKeys(*host_);
  std::string damaged = k.ed;
  // Writes a character that is sure to differ from the old one: 'A' becomes 'B', anything else
  // becomes 'A'.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  // Also takes 30 characters out of the body. The first and last lines stay, so the text still
  // looks like a key until it is decoded.
  damaged.erase(damaged.size() / 2 + 10, 30);
  struct {
    const char* name;
    std::string key, passphrase, want;
  } cases[] = {
      {"ed25519", k.ed, "", ""},
      {"ed25519 encrypted", k.ed_enc, "right horse", ""},
      {"rsa pem", k.rsa, "", ""},
      {"rsa pem encrypted", k.rsa_enc, "right horse", ""},
      {"encrypted without passphrase", k.ed_enc, "",
       "The private key is encrypted: add its passphrase."},
      {"rsa encrypted without passphrase", k.rsa_enc, "",
       "The private key is encrypted: add its passphrase."},
      {"wrong passphrase", k.ed_enc, "wrong", "The passphrase is wrong."},
      {"rsa wrong passphrase", k.rsa_enc, "wrong", "The passphrase is wrong."},
      {"damaged", damaged, "", "The private key could not be read."},
      {"not a key", "hello", "", "The private key could not be read."},
  };
  for (const auto& c : cases) {
    // The policy asks for a fingerprint with passwords alone, so these key logins go ahead on
    // first use.
    attempt a(*host_, "", "password_requires_fingerprint");
    // Replaces the empty credentials after the connection object was built, which works because it
    // holds a reference to them.
    a.creds = types::SSHCredentials("", c.key, c.passphrase);
    EXPECT_EQ(a.connect(), c.want) << c.name << "\n" << a.sink.all();
    if (!c.want.empty()) {
      // Key and passphrase are checked before the dial, so a bad one must leave the counter at 0.
      EXPECT_EQ(a.dials, 0) << c.name << ": refused before any connection";
    }
  }
  attempt both(*host_, "pw");
  both.creds = types::SSHCredentials("pw", k.ed, "");
  EXPECT_EQ(both.connect(), "Use either an SSH password or a private key, not both.");
  EXPECT_EQ(both.dials, 0);
  attempt none(*host_, "");
  EXPECT_EQ(none.connect(), "No SSH password or private key was given.");
}

// Goes through the branches of decideHostKey in their order of precedence, then changes the
// server's keys. The refusals also check sshd's log, to show that the password was not sent.
TEST_F(SSH, HostKeyDecisions) {
  std::string ed = host_->publicKey("ed25519");
  std::string fp = host_->fingerprint("ed25519");
  const std::string hint = "ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub";
  // sshd writes its log lines a little after the fact, so the tail of the
  // log can still bring lines of the attempt before: a line counts for the
  // new attempt unless it names the port of a connection logged before it.
  auto noPasswordSent = [&](size_t log_before) {
    std::string all = host_->sshdLog();
    std::string earlier = all.substr(0, log_before);
    std::istringstream lines(all.substr(log_before));
    static const std::regex port_re(R"(port (\d+))");
    for (std::string line; std::getline(lines, line);) {
      if (line.find("password") == std::string::npos && line.find("Accepted") == std::string::npos) {
        continue;
      }
      std::smatch m;
      // The blank after the port keeps 4011 from matching "port 40112". A line that names no port
      // cannot be given to an older connection and so fails the test.
      bool older = std::regex_search(line, m, port_re) &&
                   earlier.find("Connection from 127.0.0.1 port " + m[1].str() + " ") !=
                       std::string::npos;
      EXPECT_TRUE(older) << line << "\n" << all.substr(log_before);
    }
  };
  {
    // Expected fingerprint with blanks and "=": accepted and recorded even
    // though another key is pinned.
    attempt a(*host_, sshdHost::kPassword, "require_fingerprint");
    // The blanks and "=" signs must be taken off before the comparison, or the login would fail
    // with a mismatch.
    a.t.ExpectedFingerprint = "  " + fp + "== ";
    // The server shows its Ed25519 key, so this pin would cause a refusal if it were consulted.
    a.t.PinnedHostKey = host_->publicKey("rsa");
    EXPECT_EQ(a.connect(), "") << a.sink.all();
    EXPECT_TRUE(a.sink.has("cp Host key fingerprint " + fp + " matches the expected fingerprint."));
    EXPECT_EQ(a.sink.keys.size(), 1u);
  }
  {
    size_t before = host_->sshdLog().size();
    attempt a(*host_, sshdHost::kPassword);
    // Has the right form but belongs to no key of the host, so the comparison itself must refuse
    // it.
    a.t.ExpectedFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    EXPECT_EQ(
        a.connect(),
        "Host key mismatch: expected SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA, got " +
            fp + ". Do not continue unless you can confirm " + fp + " on the server console.");
    EXPECT_TRUE(a.sink.keys.empty());
    noPasswordSent(before);
  }
  {
    attempt a(*host_, sshdHost::kPassword, "require_fingerprint");
    // The added word checks that a comment after the key is ignored. The match also satisfies
    // "require_fingerprint" without a fingerprint being given.
    a.t.PinnedHostKey = ed + " comment";
    EXPECT_EQ(a.connect(), "");
    EXPECT_TRUE(a.sink.has("cp Host key matches the pinned key (" + fp + ")."));
    EXPECT_TRUE(a.sink.keys.empty()) << "a pinned match is not recorded again";
  }
  // connect does not call checkPolicy itself, so this refusal comes from decideHostKey after the
  // handshake. That is why the log is checked for a password.
  for (const char* policy : {"require_fingerprint", "password_requires_fingerprint"}) {
    size_t before = host_->sshdLog().size();
    attempt a(*host_, sshdHost::kPassword, policy);
    EXPECT_EQ(a.connect(),
              "Enter the server's SSH host key fingerprint. On the server console run: " + hint);
    noPasswordSent(before);
  }
  {
    attempt a(*host_, "", "password_requires_fingerprint");
    keyFiles k = makeKeys(*host_);
    a.creds = types::SSHCredentials("", k.ed, "");
    EXPECT_EQ(a.connect(), "") << "a key login needs no fingerprint under this policy";
    EXPECT_EQ(a.sink.keys.size(), 1u);
  }
  {
    attempt a(*host_, sshdHost::kPassword);
    // The type is valid but the data is not, so the pin fails to parse. connect refuses instead of
    // treating the server as unknown.
    a.t.PinnedHostKey = "ssh-ed25519 not-base64!";
    EXPECT_EQ(a.connect(),
              "The pinned host key is invalid; reinstall with ssh_host_key_fingerprint set.");
  }
  // The server's keys change: the pinned key no longer matches.
  ASSERT_TRUE(host_->regenerateKeys());
  // sshd reads its host keys when it starts, so it has to be started again after the change.
  ASSERT_TRUE(host_->startSSHD());
  std::string fp2 = host_->fingerprint("ed25519");
  {
    size_t before = host_->sshdLog().size();
    attempt a(*host_, sshdHost::kPassword);
    // The same type with another key: the handshake succeeds and the comparison in decideHostKey
    // refuses.
    a.t.PinnedHostKey = ed;
    EXPECT_EQ(a.connect(), "The server's host key changed (pinned " + fp + ", got " + fp2 +
                               "). Check the fingerprint on the server console (" + hint +
                               ") before reinstalling with ssh_host_key_fingerprint set to it.");
    noPasswordSent(before);
  }
  // An RSA-only server and a pinned Ed25519 key.
  ASSERT_TRUE(host_->startSSHD(nullptr, "", false, true));
  {
    attempt a(*host_, sshdHost::kPassword);
    // The pin limits the client to Ed25519, which this server does not offer. The handshake itself
    // fails, so the message comes from connect and can name no new fingerprint.
    a.t.PinnedHostKey = host_->publicKey("ed25519");
    EXPECT_EQ(
        a.connect(),
        "The server's host key changed: it no longer offers the type of the pinned key. Check "
        "the fingerprint on the server console (" +
            hint + ") before reinstalling with ssh_host_key_fingerprint set to it.")
        << a.sink.all();
  }
  {
    attempt a(*host_, sshdHost::kPassword);
    EXPECT_EQ(a.connect(), "");
    // The key's type reads "ssh-rsa" although the signature was negotiated as one of the rsa-sha2
    // algorithms.
    EXPECT_EQ(a.res.HostKey.substr(0, 8), "ssh-rsa ");
  }
}

// The sockets this process holds open.
int openSockets() {
  // Counts the entries whose link reads "socket:...". An entry that vanishes during the walk sets
  // lec and is passed over.
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string().starts_with("socket:")) n++;
  }
  return n;
}

// Every way a connection ends gives its socket back, and the target keeps
// no session of it: a refused login, a refused host key, and a login that
// ran a command.
TEST_F(SSH, EveryEndClosesTheSocketAndTheSession) {
  struct {
    const char* name;
    std::string password, fingerprint, want;
    bool runs;
  } cases[] = {
      {"wrong password", "not the password", "", "Authentication failed (wrong password or key).",
       false},
      {"host key mismatch", sshdHost::kPassword, "SHA256:" + std::string(43, 'x'), "", false},
      {"login and a command", sshdHost::kPassword, "", "", true},
  };
  // Polls for up to 200 times 50 ms, about 10 s, as sshd's processes need a moment to exit after
  // the socket closes.
  auto sessionsGone = [] {
    for (int i = 0; i < 200; i++) {
      if (host_->connectionProcesses().empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // Sessions of earlier tests must be gone first, or they would be taken for leftovers of this
  // one.
  ASSERT_TRUE(sessionsGone());
  const int before = openSockets();
  for (int round = 0; round < 3; round++) {
    for (const auto& c : cases) {
      {
        // Lives in its own block, so the connection is destroyed before the sockets are counted
        // below.
        attempt a(*host_, c.password);
        a.t.ExpectedFingerprint = c.fingerprint;
        std::string got = a.connect();
        if (!c.fingerprint.empty()) {
          EXPECT_TRUE(got.starts_with("Host key mismatch: expected SHA256:xxx")) << got;
        } else {
          EXPECT_EQ(got, c.want) << c.name << "\n" << a.sink.all();
        }
        if (c.runs) {
          execOpts o;
          o.timeout = 30s;
          o.what = "test command";
          auto r = a.conn->exec(Context::Background(), "true", o);
          EXPECT_EQ(r.status, 0) << c.name;
          // Shows that connectionProcesses does find an open session; otherwise the check for none
          // left would prove nothing.
          EXPECT_FALSE(host_->connectionProcesses().empty()) << "the session is there while open";
        }
      }
      // Compared after each case, so the failure names the case that kept a socket.
      EXPECT_EQ(openSockets(), before) << c.name << ", round " << round;
      EXPECT_TRUE(sessionsGone()) << c.name << ", round " << round << ": the target keeps "
                                  << host_->connectionProcesses().size() << " processes";
    }
  }
}

TEST_F(SSH, DialRefused) {
  attempt a(*host_, sshdHost::kPassword);
  // Nothing listens on this port, so the kernel refuses the connection and plainDial returns
  // ECONNREFUSED.
  a.t.Port = platform::net::testing::FreeLoopbackPort();
  // A new connection object is needed, since the one that attempt built would use the host's
  // dialer.
  a.conn = std::make_unique<sshConn>(a.log, a.t, a.creds, plainDial, &a.sink, a.res);
  EXPECT_EQ(a.connect(), "Connection refused.");
}

TEST_F(SSH, CancelDuringCommand) {
  attempt a(*host_, sshdHost::kPassword);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_EQ(Message(a.conn->connect(ctx)), "");
  // Cancels half a second into the command, when exec is in its loop.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(500ms);
    c();
  });
  auto r = a.conn->exec(ctx, "sleep 30", {.timeout = 60s, .what = "installer"});
  t.join();
  // The cancellation sets lost_ and closes the socket, so exec may see the loss first. It must
  // still report the job's end.
  EXPECT_EQ(Message(r.err), "Interrupted by a control server shutdown; run Reinstall.");
  EXPECT_TRUE(Is(r.err, ErrInterrupted));
}

// A stopped process leaves its TCP connection open, since the kernel goes on acknowledging data.
// The missing reply to the keep-alive is therefore the sole sign that the server is stuck.
TEST_F(SSH, KeepAliveClosesAStoppedServer) {
  attempt a(*host_, sshdHost::kPassword);
  ASSERT_EQ(a.connect(), "");
  auto r = a.conn->exec(Context::Background(), "true", {.timeout = 120s});
  ASSERT_EQ(r.status, 0) << r.err;
  auto procs = host_->connectionProcesses();
  ASSERT_FALSE(procs.empty());
  for (pid_t p : procs) ::kill(p, SIGSTOP);
  auto t0 = std::chrono::steady_clock::now();
  // The keep-alive sees no answer and closes the connection; nothing else
  // talks to the server meanwhile.
  while (!a.conn->lost() && std::chrono::steady_clock::now() - t0 < 60s)
    std::this_thread::sleep_for(200ms);
  auto took = std::chrono::steady_clock::now() - t0;
  r = a.conn->exec(Context::Background(), "true", {.timeout = 10s});
  // Lets the stopped processes run again, so that they can notice the closed connection and exit.
  for (pid_t p : procs) ::kill(p, SIGCONT);
  EXPECT_EQ(Message(r.err), "The SSH connection was lost.");
  // The first ping goes out about 15 s after connect and waits up to 15 s more, so about 30 s are
  // expected. The lower bound allows for the time that passed before t0.
  EXPECT_GE(took, 14s);
  EXPECT_LE(took, 45s);
}

// A target that drops the handshake: libssh closes the socket it was handed
// itself after such a socket error, and the connection must not close that
// number again, nor shut it down, once another thread may own it. Two
// bystander threads open and check pipes meanwhile, so that a freed number
// is taken again at once.
TEST(SSHResetHandshake, TheSocketIsClosedOnceAndBystandersKeepTheirDescriptors) {
  using testing::bystander;
  using testing::handshakeEnd;
  for (handshakeEnd how :
       {handshakeEnd::reset, handshakeEnd::eofMidBanner, handshakeEnd::resetAfterKex}) {
    SCOPED_TRACE(testing::handshakeEndName(how));
    testing::resetListener l(how);
    ASSERT_TRUE(l.ok());
    Target t;
    t.Addr = netguard::Addr::Parse("127.0.0.1");
    t.Port = l.port();
    t.Host = "reset";
    t.User = "root";
    t.Policy = "tofu";
    types::SSHCredentials creds("s3cret", "", "");
    // Taken after the listener is open and before the bystander starts, so that neither changes
    // the comparison at the end.
    const int before = testing::openDescriptors();
    // Repeated often because a wrong close does harm only when another thread has just taken the
    // number.
    constexpr int kConnects = 300;
    int wrong = 0;
    std::string first_wrong;
    bystander b;
    for (int i = 0; i < kConnects; i++) {
      recSink sink;
      redactor red;
      jobLog log(&sink, &red);
      Result res;
      // closeConn runs twice for each object, once in the failed connect and once in the
      // destructor, so a repeated close would show here.
      sshConn c(log, t, creds, plainDial, &sink, res);
      qv::Error e = c.connect(Context::Background());
      if (Message(e) != "The server closed the connection during the SSH handshake.") {
        std::ostringstream why;
        why << e;
        // Keeps the first unexpected message and just counts the others, so that 300 failures stay
        // readable.
        if (wrong++ == 0) first_wrong = Message(e) + " (" + why.str() + ")";
      }
    }
    // Must come before the descriptors are counted, as the bystander's own pipes would be
    // included.
    b.stop();
    EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
    EXPECT_EQ(b.lost(), 0) << b.firstLoss() << " (" << b.rounds() << " rounds)";
    EXPECT_EQ(l.accepted(), kConnects);
    EXPECT_EQ(testing::openDescriptors(), before) << "every socket was closed";
  }
}

// A server on libssh's server API that asks keyboard-interactive questions
// for ever and counts the answers that carry the password.
class kbdServer {
 public:
  // Listens before the constructor returns, so a client can connect as soon as ok() is true. The
  // generated key passes to bind_, which frees it with ssh_bind_free.
  explicit kbdServer(std::string password) : password_(std::move(password)) {
    port_ = platform::net::testing::FreeLoopbackPort();
    bind_ = ssh_bind_new();
    ssh_key hk = nullptr;
    ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &hk);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &port_);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, hk);
    ok_ = ssh_bind_listen(bind_) == SSH_OK;
    // Started last, when all that serve reads has been set.
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~kbdServer() {
    // serve handles one client and then returns. A test that sees ok() true must therefore connect
    // once, or this join waits for ever.
    if (thread_.joinable()) thread_.join();
    ssh_bind_free(bind_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int answered() const { return answered_; }
  int asked() const { return asked_; }

 private:
  void serve() {
    ssh_session s = ssh_new();
    if (ssh_bind_accept(bind_, s) != SSH_OK || ssh_handle_key_exchange(s) != SSH_OK) {
      ssh_free(s);
      return;
    }
    // Gives null once the client has gone, which ends the loop.
    while (ssh_message m = ssh_message_get(s)) {
      if (ssh_message_type(m) == SSH_REQUEST_AUTH &&
          ssh_message_subtype(m) == SSH_AUTH_METHOD_INTERACTIVE) {
        // An answer is counted and then met with a new question, so asked_ runs one ahead of
        // answered_ while the client goes on.
        if (ssh_message_auth_kbdint_is_response(m)) {
          const char* a = ssh_userauth_kbdint_getanswer(s, 0);
          if (a != nullptr && password_ == a) answered_++;
        }
        const char* prompts[] = {"Password: "};
        char echo[] = {0};
        asked_++;
        ssh_message_auth_interactive_request(m, "round", "", 1, prompts, echo);
      } else {
        // Refuses every other request and names keyboard-interactive as the method to use, which
        // moves the client on from its password attempt.
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
    ssh_disconnect(s);
    ssh_free(s);
  }
  std::string password_;
  int port_ = 0;
  ssh_bind bind_ = nullptr;
  bool ok_ = false;
  // Written by the server's thread and read by the test, hence atomic.
  std::atomic<int> answered_{0}, asked_{0};
  std::thread thread_;
};

TEST(SSHKeyboardInteractive, SixthRoundFailsTheLogin) {
  kbdServer srv("s3cret");
  ASSERT_TRUE(srv.ok());
  recSink sink;
  redactor red;
  jobLog log(&sink, &red);
  Target t;
  t.Addr = netguard::Addr::Parse("127.0.0.1");
  t.Port = srv.port();
  t.Host = "kbd";
  t.User = "root";
  t.Policy = "tofu";
  types::SSHCredentials creds("s3cret", "", "");
  Result res;
  {
    // The connection goes at the end of this block and srv later, so the server's thread sees its
    // client leave before it is joined.
    sshConn c(log, t, creds, plainDial, &sink, res);
    EXPECT_EQ(Message(c.connect(Context::Background())),
              "Authentication failed (wrong password or key).");
  }
  // Five rounds are answered with the password. The sixth question reaches the client and is
  // dropped, so six were asked. The client had to receive that question before it gave up, so both
  // counts are final here.
  EXPECT_EQ(srv.answered(), 5);
  EXPECT_EQ(srv.asked(), 6);
}

}  // namespace
}  // namespace qv::provision
