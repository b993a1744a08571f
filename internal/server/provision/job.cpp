// The steps of one install job (see job.h).

#include "internal/server/provision/job.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/format/base64.h"
#include "internal/platform/format/text.h"
#include "internal/server/config/config.h"
#include "internal/server/provision/ssh.h"

namespace qv::provision {

namespace {

using namespace std::chrono_literals;

// A negative status stands for a command that ended without reporting an exit code, so the text
// says so instead of printing a number such as -1.
std::string exitText(int status) {
  return status >= 0 ? fmt::format("exit status {}", status) : "no exit status";
}

bool isLoopback(const netguard::Addr& a) {
  netguard::Addr n = netguard::Normalize(a);
  if (n.Is4()) return n.bytes()[0] == 127;
  if (!n.Is6()) return false;
  for (int i = 0; i < 15; i++) {
    if (n.bytes()[i] != 0) return false;
  }
  return n.bytes()[15] == 1;
}

// Reads a string as a command's input.
std::function<qv::Result<size_t>(char*, size_t)> textInput(std::shared_ptr<std::string> text) {
  // The read position is shared, so copies of the std::function continue from the same place
  // instead of starting over.
  auto off = std::make_shared<size_t>(0);
  return [text, off](char* buf, size_t n) -> qv::Result<size_t> {
    // A 5000-byte text read with a 4096-byte buffer gives 4096, then 904, then 0, and 0 marks the
    // end of the input.
    size_t k = std::min(n, text->size() - *off);
    std::memcpy(buf, text->data() + *off, k);
    *off += k;
    return k;
  };
}

// Runs one installation from start to finish. install() goes through the steps in order and stops
// at the first error, leaving its progress in the flags and strings at the bottom of the class.
// fail() reads that progress to decide whether to clean up, roll back or leave the server as it
// is, and go() finishes the result. The flags are not reset, so one object serves one call of
// go().
class job {
 public:
  // log_ receives a pointer to red_ while the list is still empty; the secrets added in the body
  // therefore count for every later log line. Only references to creds and env are kept, so both
  // must outlive the job.
  job(const Context& ctx, const types::SSHCredentials& creds, Sink* sink, jobFuncs f, Target t,
      InstallParams s, const jobEnv& env)
      : ctx_(ctx),
        creds_(creds),
        sink_(sink),
        f_(std::move(f)),
        t_(std::move(t)),
        s_(std::move(s)),
        env_(env),
        log_(sink, &red_),
        conn_(log_, t_, creds_, env.dial, dynamic_cast<HostKeyRecorder*>(sink), res_) {
    // Every non-empty secret is redacted, however short.
    if (!creds.Password.empty())
      red_.secrets.emplace_back(creds.Password.begin(), creds.Password.end());
    if (!creds.Passphrase.empty()) {
      red_.secrets.emplace_back(creds.Passphrase.begin(), creds.Passphrase.end());
    }
  }

  // The order matters: failure handling needs the open connection, redaction needs the secrets,
  // and wipe() comes after both.
  std::pair<Result, qv::Error> go() {
    qv::Error err = install();
    if (err) {
      // A cancelled job context overrides whatever error the interrupted step gave. ErrInterrupted
      // in the causes is what makes fail() skip the rollback.
      if (Is(ctx_.Err(), ErrCanceled)) {
        err = Fail("Interrupted by a control server shutdown; run Reinstall.",
                   qv::Error::WithCauses("interrupted", {ErrInterrupted, err}));
      }
      // May come back empty: when the node turns out to have authenticated with its new key, the
      // job counts as a success after all.
      err = fail(err);
    }
    conn_.closeConn();
    if (err && !red_.empty()) {
      std::string m = Message(err);
      std::string r = red_.apply(m);
      // The message is replaced only if redaction changed it; the earlier error stays attached as
      // the cause.
      if (r != m) err = Fail(r, err);
    }
    // These texts come from the server's own output, and the probe keeps its lines raw, so they
    // are redacted before they leave the job.
    res_.Distro = red_.apply(res_.Distro);
    res_.Version = red_.apply(res_.Version);
    log_.wipe();
    return {res_, err};
  }

 private:
  execResult exec(const Context& ctx, const std::string& cmd, execOpts o) {
    return conn_.exec(ctx, cmd, std::move(o));
  }
  // Depends on probe() having set sudo_; before that the command comes back without a prefix. With
  // -n sudo fails at once instead of waiting for a password that nobody can type.
  std::string root(std::string_view cmd) const {
    return (sudo_ ? "sudo -n " : "") + std::string(cmd);
  }

  qv::Error install() {
    log_.step("connecting");
    // Comes first because it fills in defaults and rewrites t_ and s_, which the later steps use
    // as they are.
    if (qv::Error e = normalize(t_, s_)) return e;
    if (qv::Error e = netguard::Check(t_.Addr, t_.AllowPrivate)) {
      return Fail(
          "That address is private or reserved; set cluster.allow_private_targets to allow it.", e);
    }
    // Both sides of the comparison are normalized, so two spellings of the same address still
    // match.
    netguard::Addr target = netguard::Normalize(t_.Addr);
    for (const auto& a : s_.ForbiddenAddrs) {
      if (netguard::Normalize(a) != target) continue;
      // With private targets allowed, a loopback address passes even if it is listed as the
      // control server's own.
      if (t_.AllowPrivate && isLoopback(target)) continue;
      return Fail("That is the control server itself. Edge servers must be separate machines.");
    }
    if (qv::Error e = conn_.checkPolicy()) return e;
    if (target.Is4()) res_.PublicIPv4 = target.String();
    if (qv::Error e = conn_.connect(ctx_)) return e;
    // From here on fail() may run commands on the server; earlier errors are returned without
    // touching it.
    connected_ = true;

    log_.step("checking");
    if (qv::Error e = probe()) return e;

    log_.step("uploading");
    // The architecture is known only after the probe, so the binary cannot be chosen earlier.
    auto bin = findBinary(s_.BinariesDir, s_.Version, res_.Arch, env_.selfExe);
    if (!bin.ok()) return bin.error();
    if (qv::Error e = upload(*bin)) return e;

    log_.step("installing");
    if (qv::Error e = prepare()) return e;
    // Set before the service starts, so the result carries the key even if a later step fails.
    res_.NodePublicKey = pub_;
    log_.cp("The node generated its key (public key {}).", pub_);
    if (auto* kr = dynamic_cast<KeyRecorder*>(sink_)) {
      // The key is handed over before the start phase. If storing it fails, the service is not
      // started with a key the control server has no record of.
      if (qv::Error e = kr->KeyGenerated(pub_)) {
        return Fail("Could not store the new node key on the control server.", e);
      }
      log_.cp("Stored it as the server's pending key.");
    }

    log_.step("starting");
    if (qv::Error e = start()) return e;

    log_.step("waiting_for_node");
    if (qv::Error e = waitForNode()) return e;

    log_.step("done");
    log_.cp("The node connected with its new key: installation complete (quorvane-server {}, {}).",
            res_.Version, res_.Arch);
    return {};
  }

  qv::Error probe() {
    std::vector<std::string> lines;
    execOpts o;
    // The script travels over standard input to "sh -s", so no file has to be created on the
    // server for the check.
    o.stdin = textInput(std::make_shared<std::string>(script("probe.sh")));
    o.timeout = 30s;
    o.what = "system check";
    // The parser reads the raw lines, so that a short secret cannot break a
    // value; what reaches the log or a message is redacted.
    o.onStdout = [&](std::string_view l) {
      // Lines after the first 256 are ignored, which bounds the memory a talkative server can use.
      if (lines.size() < 256) lines.emplace_back(l);
    };
    auto r = exec(ctx_, "sh -s", std::move(o));
    if (r.err) return r.err;
    if (r.status != 0) {
      return Fail(fmt::format("The system check failed on the server ({}).", exitText(r.status)));
    }
    probeInfo p = parseProbe(lines);
    auto c = check(p, t_.User, s_.ForbiddenAddrs);
    if (!c.ok()) return c.error();
    // Decides for the rest of the job whether root() puts sudo in front of a command.
    sudo_ = p.get("uid") != "0";
    res_.OS = "linux";
    res_.Distro = distroText(p);
    res_.Arch = c->arch;
    res_.PublicIPv6 = publicIPv6(p);
    ipv6_ = !res_.PublicIPv6.empty();
    log_.cp("System: {}, {}, user {} ({}).", res_.Distro, res_.Arch, t_.User,
            sudo_ ? "passwordless sudo" : "root");
    for (const auto& w : c->warnings) log_.cp("Warning: {}", w);
    return {};
  }

  qv::Error upload(const binary& bin) {
    // Matches the mktemp template, whose eight X become eight letters or digits. The directory
    // name later goes into a removal command and supplies the name of the rollback directory, so
    // the server's answer is not used unless it fits completely.
    static const RE2 dirRe(R"(/tmp/quorvane-install\.[A-Za-z0-9]{8})");
    std::string dir;
    execOpts m;
    m.timeout = 30s;
    m.what = "mktemp command";
    m.onStdout = [&](std::string_view l) {
      // Takes the first line that is not blank; further output is ignored.
      if (dir.empty() && !qv::TrimSpace(l).empty()) dir = std::string(qv::TrimSpace(l));
    };
    auto r = exec(ctx_, "mktemp -d /tmp/quorvane-install.XXXXXXXX", std::move(m));
    if (r.err) return r.err;
    if (r.status != 0 || !RE2::FullMatch(dir, dirRe)) {
      return Fail("Could not create a temporary directory on the server.");
    }
    // Set only after the check. A value here tells fail() that there is a directory to remove as
    // long as the installer has not started.
    uploadDir_ = dir;
    binPath_ = dir + "/quorvane-server";
    binSHA_ = bin.sha256;
    int fd = ::open(bin.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return Fail("Could not read the quorvane-server binary on the control server.",
                  Errorf("open {}: {}", bin.path, std::strerror(errno)));
    }
    // Closes the file on every return below, including the failed uploads.
    struct fdGuard {
      int fd;
      ~fdGuard() { ::close(fd); }
    } g{fd};
    log_.cp("Uploading quorvane-server {} for linux/{} ({}, sha256 {}).", s_.Version, res_.Arch,
            sizeText(bin.size), bin.sha256);
    int64_t sent = 0;
    execOpts u;
    u.timeout = 600s;
    u.what = "upload";
    // Refers to the local counter and descriptor, so both must stay alive until exec returns.
    u.stdin = [fd, &sent](char* buf, size_t n) -> qv::Result<size_t> {
      while (true) {
        ssize_t k = ::read(fd, buf, n);
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return Errorf("read the binary: {}", std::strerror(errno));
        sent += k;
        return static_cast<size_t>(k);
      }
    };
    r = exec(ctx_, "cat > " + shellQuote(binPath_), std::move(u));
    if (r.err) return r.err;
    if (r.status != 0)
      return Fail(fmt::format("Uploading the binary failed ({}).", exitText(r.status)));
    // A zero exit status from cat does not prove that the whole file was read. The count is
    // compared with the size found together with the checksum, so a file that changed length in
    // between is noticed here.
    if (sent != bin.size) {
      return Fail(
          fmt::format("Uploading the binary failed ({} of {} bytes sent).", sent, bin.size));
    }
    log_.cp("Uploaded {}.", sizeText(sent));
    return {};
  }

  // The same parameters go to both phases; QV_PHASE tells them apart. Paths and checksum come from
  // upload(), the IPv6 flag from probe(), so both must have run.
  std::vector<param> installParams(std::string_view phase) const {
    std::vector<param> p = {
        {"QV_PHASE", std::string(phase)},
        {"QV_KIND", s_.Kind},
        {"QV_SERVER_ID", s_.ServerID},
        {"QV_CONTROL_URL", s_.ControlURL},
        {"QV_CONTROL_KEY", s_.ControlKey},
        {"QV_CHANNEL_BINDING", s_.ChannelBinding ? "1" : "0"},
        {"QV_TCP_RANGE", s_.TCPRange},
        {"QV_BIN", binPath_},
        {"QV_SHA256", binSHA_},
        {"QV_IPV6", ipv6_ ? "1" : "0"},
    };
    // The unit texts are added for the start phase only. A name absent from the map would give an
    // empty text, because operator[] inserts one.
    if (phase == "start") {
      auto units = Units();
      p.push_back({"QV_UNIT_NODE", units["quorvane-node.service"]});
      p.push_back({"QV_UNIT_UPGRADE_PATH", units["quorvane-node-upgrade.path"]});
      p.push_back({"QV_UNIT_UPGRADE_SERVICE", units["quorvane-node-upgrade.service"]});
    }
    return p;
  }

  // Shared by both phases. The markers are collected in mk while the output arrives, so the caller
  // can use them even when this returns an error.
  qv::Error runInstall(std::string_view phase, installMarkers& mk) {
    auto input = scriptInput("install.sh", installParams(phase));
    if (!input.ok()) return Fail("Internal error: invalid installer parameters.", input.error());
    // Must be set before the first line is scanned, so that the scanner has the secrets at hand.
    mk.red = &red_;
    execOpts o;
    o.stdin = textInput(std::make_shared<std::string>(std::move(*input)));
    o.timeout = 600s;
    o.what = "installer";
    o.onStdout = [&mk](std::string_view l) { mk.scan(l); };
    auto r = exec(ctx_, root("sh -s"), std::move(o));
    if (r.err) return r.err;
    if (r.status == 0) return {};
    // The installer's own words are preferred over the bare exit code. They are looked at only for
    // a non-zero status; with status 0 an error marker does not fail the phase.
    if (mk.errorText) return Fail(fmt::format("The installer reported: {}", *mk.errorText));
    return Fail(fmt::format("The installer failed ({}).", exitText(r.status)));
  }

  qv::Error prepare() {
    // Set before the command runs: a phase that broke off halfway must also count as started.
    prepareStarted_ = true;
    installMarkers mk;
    qv::Error e = runInstall("prepare", mk);
    // Recorded before the error is returned. A reinstall that fails after setting the old
    // installation aside needs this flag, or fail() would take it as unchanged and skip the
    // rollback.
    if (mk.kept && s_.Kind == "reinstall") prevKept_ = true;
    if (e) return e;
    if (mk.pubkeys.empty()) return Fail("The installer did not report the node key.");
    if (mk.pubkeys.size() > 1) return Fail("The installer reported more than one node key.");
    // The key must be unpadded URL-safe base64 of exactly 32 bytes, which is 43 characters.
    auto raw = base64::Decode(mk.pubkeys[0], base64::kRawURL);
    if (!raw || raw->size() != 32) return Fail("The installer reported an invalid node key.");
    // Assigned only after all checks; elsewhere an empty pub_ means that there is no key to ask
    // about or withdraw.
    pub_ = mk.pubkeys[0];
    return {};
  }

  qv::Error start() {
    // As in prepare(), set before the attempt, because a failed start may already have left a
    // running service.
    startStarted_ = true;
    installMarkers mk;
    if (qv::Error e = runInstall("start", mk)) return e;
    if (mk.version.empty()) return Fail("The installer did not confirm the installation.");
    // Stored before the comparison, so a mismatch still returns the version that was really
    // reported.
    res_.Version = mk.version;
    if (mk.version != s_.Version) {
      return Fail(fmt::format("The installed quorvane-server reports version {}, expected {}.",
                              mk.version, s_.Version));
    }
    if (mk.arch != res_.Arch) {
      return Fail(
          fmt::format("The installer reports architecture {}, expected {}.", mk.arch, res_.Arch));
    }
    return {};
  }

  qv::Error waitForNode() {
    // Without a wait callback the job ends successfully once the installer has confirmed the
    // start.
    if (!f_.wait) return {};
    std::string limit = durationText(env_.waitLimit);
    log_.cp("Waiting for the node to connect with its new key (up to {}).", limit);
    auto [wctx, cancel] = WithTimeout(ctx_, env_.waitLimit);
    qv::Error err = f_.wait(wctx, pub_);
    // Read before cancel(), so that it reflects the time limit and not the clean-up of the
    // context.
    bool passed = Is(wctx.Err(), ErrDeadlineExceeded);
    cancel();
    if (!err) return {};
    // The node may authenticate just as the wait gives up; the recorded state outweighs the error.
    if (isPromoted()) return {};
    // Cancellation of the whole job is checked before the time limit, so a shutdown is not
    // reported as a node that was too slow.
    if (ctx_.Done()) return ctxError(ctx_, err);
    if (passed || Is(err, ErrDeadlineExceeded)) {
      return Fail(fmt::format("The node did not connect within {}.", limit), err);
    }
    // An error that already carries a message for the user is passed on unchanged; others are
    // shortened and wrapped.
    if (As<Error>(err) != nullptr) return err;
    return Fail(fmt::format("The node did not come online: {}", shortText(err.Message())), err);
  }

  // Asks the control side whether the new key is already in use. The context ignores cancellation
  // of the job but has its own limit of 5 seconds, so the question can still be asked during
  // failure handling.
  bool isPromoted() {
    if (!f_.promoted || pub_.empty()) return false;
    auto [c, cancel] = WithTimeout(WithoutCancel(ctx_), 5s);
    bool p = f_.promoted(c, pub_);
    cancel();
    return p;
  }

  // The first value says that the node has authenticated with the key, in which case nothing may
  // be rolled back; the error says that withdrawing failed. Without a withdraw callback only the
  // state is asked.
  std::pair<bool, qv::Error> withdrawKey() {
    if (pub_.empty()) return {false, {}};
    if (!f_.withdraw) return {isPromoted(), {}};
    auto [c, cancel] = WithTimeout(WithoutCancel(ctx_), 5s);
    auto r = f_.withdraw(c, pub_);
    cancel();
    return r;
  }

  // Chooses the least intrusive reaction to a failure. Returns the original error even after a
  // successful rollback, or an empty one if the node is found to be online with its new key.
  qv::Error fail(qv::Error err) {
    log_.cp("Error: {}", Message(err));
    if (!connected_) return err;
    if (Is(err, ErrInterrupted)) {
      log_.cp("No rollback was done; run Reinstall to finish or repair the installation.");
      return err;
    }
    if (isPromoted()) {
      log_.cp("The node already authenticated with its new key; no rollback.");
      return {};
    }
    // The clean-up gets 90 seconds in total, independent of the job's context, on top of the
    // limits of the single commands.
    auto [rctx, cancel] = WithTimeout(WithoutCancel(ctx_), 90s);
    struct cancelOnExit {
      CancelFunc c;
      ~cancelOnExit() { c(); }
    } co{cancel};
    // The installer has not run, so the upload directory is the only thing to remove. It was
    // created without root, so it is removed without root too.
    if (!uploadDir_.empty() && !prepareStarted_) {
      execOpts o;
      o.timeout = 30s;
      o.what = "cleanup";
      o.quiet = true;
      (void)exec(rctx, "rm -rf -- " + shellQuote(uploadDir_), std::move(o));
      return err;
    }
    if (!prepareStarted_) return err;
    // For a first install, nothing has been started yet, so there is no service to stop.
    if (s_.Kind == "install" && !startStarted_) return err;
    if (s_.Kind == "reinstall" && !prevKept_) {
      log_.cp(
          "The installer stopped before it changed the previous installation, so nothing was "
          "rolled back.");
      return err;
    }
    // Built and checked before the key is withdrawn: invalid parameters must end the handling
    // while the key is still valid.
    std::string rb_input;
    if (s_.Kind == "reinstall") {
      static const RE2 rbRe(R"(/usr/local/lib/quorvane/rollback/[A-Za-z0-9]{8})");
      // The rollback directory reuses the random suffix of the upload directory:
      // /tmp/quorvane-install.Ab3dE9xQ leads to /usr/local/lib/quorvane/rollback/Ab3dE9xQ. The
      // std::min keeps substr within range if the name is shorter than the prefix.
      std::string dir = "/usr/local/lib/quorvane/rollback/" +
                        uploadDir_.substr(std::min(uploadDir_.size(),
                                                   std::string("/tmp/quorvane-install.").size()));
      auto in = scriptInput("rollback.sh", {{"QV_ROLLBACK_DIR", dir}});
      if (!in.ok() || !RE2::FullMatch(dir, rbRe)) {
        log_.cp("No rollback was done: internal error (invalid rollback parameters).");
        return err;
      }
      rb_input = std::move(*in);
    }
    log_.step("rollback");
    // The journal is fetched before the undoing, and the command also shows whether the server
    // still answers. If it does not, the key stays valid, since the node may be running and about
    // to connect. A non-zero exit status of journalctl does not stop the rollback.
    if (startStarted_) {
      log_.cp("Last lines of the quorvane-node journal:");
      execOpts o;
      o.timeout = 30s;
      o.what = "journal";
      auto r = exec(rctx, root("journalctl -u quorvane-node -n 60 --no-pager"), std::move(o));
      if (r.err) {
        log_.cp(
            "No rollback was done because the server did not answer: {} The node may still "
            "connect with its new key; run Reinstall if it stays offline.",
            Message(r.err));
        return err;
      }
    }
    // Withdrawing comes before undoing. Otherwise the node could authenticate while its
    // installation is being taken back, leaving the control server with a key that the machine no
    // longer uses.
    auto [promoted, werr] = withdrawKey();
    if (promoted) {
      log_.cp("The node authenticated with its new key meanwhile; no rollback.");
      return {};
    }
    if (werr) {
      log_.cp(
          "No rollback was done: the new node key could not be withdrawn on the control "
          "server, so the node may still connect with it. Run Reinstall if it stays offline.");
      return err;
    }
    if (s_.Kind == "reinstall") {
      undo(rctx, root("sh -s"), std::move(rb_input), 60s, "Rollback failed",
           "Rolled back to the previous installation.");
    } else {
      // A first install has no earlier state to return to, so the service is only stopped and kept
      // from starting at boot.
      undo(rctx, root("systemctl disable --now quorvane-node"), "", 30s,
           "Could not stop the quorvane-node service",
           "Stopped and disabled the quorvane-node service. The files are kept, so a Reinstall "
           "continues from here.");
    }
    // A failed undo is visible in the log only; the caller gets the error that started all this.
    return err;
  }

  // One undoing command of the failure handling, its outcome in the log.
  void undo(const Context& ctx, const std::string& cmd, std::string input,
            std::chrono::seconds limit, std::string_view failed, std::string_view done) {
    execOpts o;
    // Without input the stdin source stays unset, as for the systemctl command.
    if (!input.empty()) o.stdin = textInput(std::make_shared<std::string>(std::move(input)));
    o.timeout = limit;
    o.what = "rollback";
    auto r = exec(ctx, cmd, std::move(o));
    if (r.err) {
      log_.cp("{}: {}", failed, Message(r.err));
    } else if (r.status != 0) {
      log_.cp("{} ({}).", failed, exitText(r.status));
    } else {
      log_.cp("{}", done);
    }
  }

  Context ctx_;
  // A reference to the caller's credentials, or to an empty static set when run() was given none.
  const types::SSHCredentials& creds_;
  Sink* sink_;
  jobFuncs f_;
  Target t_;
  InstallParams s_;
  const jobEnv& env_;
  // Declared before log_ and conn_, because members are built in this order and log_ keeps
  // pointing here.
  redactor red_;
  Result res_;
  jobLog log_;
  sshConn conn_;
  bool connected_ = false;
  bool sudo_ = false;
  // Each is empty until its step has succeeded, and fail() relies on that.
  std::string uploadDir_, binPath_, binSHA_, pub_;
  bool ipv6_ = false;
  // How far the installer got: together with the job kind these decide between removing the
  // upload, doing nothing and rolling back.
  bool prepareStarted_ = false, startStarted_ = false, prevKept_ = false;
};

}  // namespace

// Fills in defaults and checks every value in place before anything is sent. The address must
// already be resolved. After an error the arguments may be partly changed.
qv::Error normalize(Target& t, InstallParams& s) {
  // These patterns are used with FullMatch, so they cover the whole text without anchors.
  static const RE2 userRe("[a-z_][a-z0-9_-]{0,31}");
  static const RE2 idRe("srv_[a-z2-7]{20}");
  static const RE2 urlRe(R"(wss?://[A-Za-z0-9.-]{1,253}(:[0-9]{1,5})?/_quorvane/node)");
  static const RE2 keyRe("ed25519:[A-Za-z0-9_-]{43}");
  static const RE2 verRe("[0-9A-Za-z.+-]{1,64}");
  static const RE2 rangeRe("([0-9]{4,5})-([0-9]{4,5})");
  if (t.Port == 0) t.Port = 22;
  if (t.User.empty()) t.User = "root";
  // An empty policy never means trust on first use: a password must not go
  // to a host that nobody verified.
  t.Policy = ToLower(qv::TrimSpace(t.Policy));
  if (t.Policy.empty()) t.Policy = config::Config().HostKeyPolicyOrDefault();
  if (t.Policy != "tofu" && t.Policy != "require_fingerprint" &&
      t.Policy != "password_requires_fingerprint") {
    return Fail("Internal error: unknown host key policy.");
  }
  if (!t.Addr.IsValid()) return Fail("Internal error: the server address was not resolved.");
  if (t.Port < 1 || t.Port > 65535) return Fail("Invalid SSH port.");
  if (!RE2::FullMatch(t.User, userRe)) return Fail("Invalid SSH user.");
  // Without a host name the address serves as the name; either way the text is shortened for use
  // in messages.
  if (t.Host.empty()) t.Host = t.Addr.String();
  t.Host = shortText(t.Host);
  // The prefix is matched as given: a fingerprint that does not begin with
  // it (leading blanks or a lower-case prefix) is refused, not guessed at.
  if (!t.ExpectedFingerprint.empty() && !t.ExpectedFingerprint.starts_with("SHA256:")) {
    return Fail("Invalid SSH host key fingerprint (expected SHA256:…).");
  }
  if (s.Kind.empty()) s.Kind = "install";
  if (s.Kind != "install" && s.Kind != "reinstall")
    return Fail("Internal error: unknown job kind.");
  if (!RE2::FullMatch(s.ServerID, idRe)) return Fail("Internal error: invalid server id.");
  if (!RE2::FullMatch(s.ControlURL, urlRe))
    return Fail("Internal error: invalid control server URL.");
  if (!RE2::FullMatch(s.ControlKey, keyRe)) return Fail("Internal error: invalid control key.");
  if (!RE2::FullMatch(s.Version, verRe)) return Fail("Internal error: invalid version.");
  // The pattern checks only the shape; here the key must also parse.
  if (!config::ParseControlKey(s.ControlKey).ok())
    return Fail("Internal error: invalid control key.");
  std::string a, b;
  std::string range(qv::TrimSpace(s.TCPRange));
  // At most five digits per side, so the conversion below cannot overflow.
  if (!RE2::FullMatch(range, rangeRe, &a, &b)) return Fail("Invalid TCP port range.");
  int lo = std::stoi(a), hi = std::stoi(b);
  // Both ends are inclusive, so at most 50000 ports are allowed: 10000-59999 passes with a
  // difference of 49999, 10000-60000 is refused.
  if (lo < 1024 || hi > 65535 || hi < lo || hi - lo >= 50000)
    return Fail("Invalid TCP port range.");
  // Written back in plain form, so " 02000-03000 " becomes "2000-3000" for the installer.
  s.TCPRange = fmt::format("{}-{}", lo, hi);
  return {};
}

// Both pointers may be null: no credentials means an empty set, no sink means that the log is
// thrown away.
std::pair<Result, qv::Error> run(const Context& ctx, const types::SSHCredentials* creds, Sink* sink,
                                 jobFuncs f, Target t, InstallParams s, const jobEnv& env) {
  static const types::SSHCredentials kNone;
  discardSink discard;
  // The replacement sink is declared before the job and so outlives it, which matters because the
  // job keeps the pointer.
  job j(ctx, creds ? *creds : kNone, sink ? sink : &discard, std::move(f), std::move(t),
        std::move(s), env);
  return j.go();
}

}  // namespace qv::provision
