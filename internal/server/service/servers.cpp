/*
 * Adds, reinstalls, changes, upgrades and deletes the edge servers of a cluster and builds the
 * views that describe them. Input first passes the plain validators, which return a normalised
 * value or a public error. The operations that change something call requireCluster, and those on
 * an existing server then hold lockInfra for its id while they load the row, write and notify. The
 * store is written before the cluster is told, and audit and alert entries follow once the step
 * has succeeded. A view joins the stored row with the live runtime state, the latest install job,
 * the domains and the traffic of the day.
 */
#include "internal/server/service/servers.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/names/names.h"
#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/server/provision/provision.h"
#include "internal/server/service/cluster_calls.h"
#include "internal/server/service/domain_hosts.h"
#include "internal/server/service/service.h"
#include "internal/version/version.h"

namespace qv::service {

namespace {

// Compares against explicit ASCII ranges, so the result does not depend on the locale and the
// bytes of a multi-byte character are refused.
bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '.' || c == '_' || c == '-';
}

// True for an empty string as well, so callers that need a value have to test for that themselves.
bool allNameChars(std::string_view s) { return std::all_of(s.begin(), s.end(), nameChar); }

// Holds the credentials until they are handed over, wiping them on every
// other way out.
struct credGuard {
  // Borrowed from the caller and may be null; the guard wipes the object but does not free it.
  types::SSHCredentials* creds;
  // Set to false right before startJob takes over the credentials. Disarming earlier would leave
  // them in memory after a failed check.
  bool armed = true;
  ~credGuard() {
    if (armed && creds != nullptr) creds->Wipe();
  }
};

// Gives a rate reservation back on every way out unless kept.
struct undoGuard {
  std::function<void()> undo;
  // Must be set once the installation runs; otherwise the reservation is given back even though it
  // was used.
  bool keep = false;
  ~undoGuard() {
    if (!keep && undo) undo();
  }
};

// Gives a view on the bytes without making another copy of a secret. The view is valid only while
// the vector lives and is not changed.
std::string_view bytesView(const std::vector<unsigned char>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// ---- Plain functions ----

std::string ServerStatus(const store::Server& s, const store::ServerJob* latest,
                         const types::ServerRuntime& rt) {
  // The control server is judged by its admin state alone: jobs and runtime data play no part, and
  // it is never shown as offline.
  if (s.IsControl()) {
    if (s.AdminState == "disabled") return "disabled";
    if (s.AdminState == "draining") return "draining";
    return "online";
  }
  if (s.AdminState == "disabled") return "disabled";
  // An active job outranks the connection and the draining state, so a draining server that is
  // being reinstalled shows "provisioning". Only "disabled" comes before it.
  if (latest != nullptr && latest->Active()) return "provisioning";
  // Neither the row nor the runtime has ever seen the server and no job is active any more, so its
  // installation did not bring it up. A server seen once falls through to "offline" instead.
  if (s.FirstSeenAt == Time{} && rt.LastSeen == Time{} && !rt.Connected) return "failed";
  if (!rt.Connected) return "offline";
  // Reached only while connected; a draining server without a connection has already been reported
  // as offline.
  if (s.AdminState == "draining") return "draining";
  return "online";
}

// Compares the address a server connects from with its public addresses and returns a warning if
// none is equal. The result is empty whenever there is nothing to compare.
std::optional<store::ServerWarning> ipMismatch(const ServerView& v, std::string_view v4,
                                               std::string_view v6) {
  if (v.Server.IsControl()) return std::nullopt;
  // Both sides of the comparison go through Normalize, so two notations of one address do not
  // count as a mismatch.
  netguard::Addr observed =
      netguard::Normalize(netguard::Addr::Parse(std::string(qv::TrimSpace(v.Server.ObservedIP))));
  if (!observed.IsValid() ||
      (std::string(qv::TrimSpace(v4)).empty() && std::string(qv::TrimSpace(v6)).empty()))
    return std::nullopt;
  // One match is enough. A server with both families connects over only one of them, so the other
  // address is expected to differ.
  for (std::string_view pub : {v4, v6}) {
    netguard::Addr a = netguard::Addr::Parse(std::string(qv::TrimSpace(pub)));
    if (a.IsValid() && netguard::Normalize(a) == observed) return std::nullopt;
  }
  // The stored warnings may hold this code already; bareView appends the result to them and would
  // show it twice.
  for (const auto& w : v.Server.Warnings) {
    if (w.Code == "ip_mismatch") return std::nullopt;
  }
  store::ServerWarning w;
  w.Code = "ip_mismatch";
  // The two addresses are joined by a space and trimmed again, so a missing one leaves no stray
  // blank in the text.
  w.Detail =
      fmt::format("The server connects from {}, but its public address is {}.", v.Server.ObservedIP,
                  std::string(qv::TrimSpace(std::string(v4) + " " + std::string(v6))));
  return w;
}

std::vector<std::string> itoaList(const std::vector<int>& list) {
  std::vector<std::string> out;
  for (int v : list) out.push_back(std::to_string(v));
  return out;
}

// Returns the trimmed name, which is the form to store. The limit counts bytes, which equals
// characters here because only ASCII passes.
Result<std::string> validateServerName(std::string_view name) {
  std::string t = std::string(qv::TrimSpace(name));
  if (t.empty() || t.size() > 64 || !allNameChars(t)) {
    return Validation(fmt::format(
        "The server name must be 1 to {} characters of letters, digits, spaces and . _ -", 64));
  }
  return t;
}

// Unlike the server name, the region may be empty, and allNameChars accepts that.
Result<std::string> validateRegion(std::string_view region) {
  std::string t = std::string(qv::TrimSpace(region));
  if (t.size() > 32 || !allNameChars(t)) {
    return Validation(fmt::format(
        "The region must be at most {} characters of letters, digits, spaces and . _ -", 32));
  }
  return t;
}

Result<std::string> validateSSHUser(std::string_view user) {
  std::string t = std::string(qv::TrimSpace(user));
  // A blank user means root. A caller for whom blank means "keep the old one" has to check before
  // calling.
  if (t.empty()) return std::string("root");
  // The first character has the stricter rule: "_ops-1" passes, while "1ops", "-ops" and "Ops" do
  // not. t[0] exists because the empty case has returned above.
  bool ok = t.size() <= 32 && ((t[0] >= 'a' && t[0] <= 'z') || t[0] == '_');
  for (char c : t) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  if (!ok) {
    return Validation(
        "ssh_user must be a Linux user name: lowercase letters, digits, _ and -, starting with a "
        "letter or _, at most 32 characters.");
  }
  return t;
}

// Brings a fingerprint into one form, "SHA256:" plus 43 characters without padding. An empty input
// is passed through and means that none was given.
Result<std::string> validateFingerprint(std::string_view fp) {
  std::string t = std::string(qv::TrimSpace(fp));
  if (t.empty()) return t;
  // 7 is the length of the prefix. Without the prefix the body stays empty and the length check
  // below refuses the input.
  std::string body = t.starts_with("SHA256:") ? t.substr(7) : std::string();
  if (!body.empty() && body.back() == '=') body.pop_back();
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, base64 needs 43 characters
  // and one '=' of padding. The padding was dropped above, so 43 and 44 characters with '=' give
  // the same result.
  bool ok = t.starts_with("SHA256:") && body.size() == 43;
  for (char c : body) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '/');
  }
  if (!ok) {
    return Validation(
        "ssh_host_key_fingerprint must look like SHA256:… (the output of ssh-keygen -lf "
        "/etc/ssh/ssh_host_ed25519_key.pub).");
  }
  return "SHA256:" + body;
}

// Accepts an IP address or a host name and returns one canonical spelling, so that the store can
// recognise a host that is already in use.
Result<std::string> normalizeInstallHost(std::string_view host) {
  std::string t = std::string(qv::TrimSpace(host));
  if (t.empty()) return Validation("Enter the server's IP address or host name.");
  if (t.size() > 253) return Validation("The host must be at most 253 characters long.");
  // The brackets are removed only for the attempt to parse an address. The view points into t,
  // which therefore must not change while it is used; the host name path below works on the full
  // text.
  std::string_view bare = t;
  if (bare.starts_with("[")) bare.remove_prefix(1);
  if (bare.ends_with("]")) bare.remove_suffix(1);
  netguard::Addr a = netguard::Addr::Parse(bare);
  if (a.IsValid()) {
    if (!a.Zone().empty()) return Validation("The host must not carry an IPv6 zone.");
    // Unmap turns an IPv4 address written in IPv6 form back into plain IPv4, so both spellings end
    // up as the same host.
    return a.Unmap().String();
  }
  // Catches URLs, user@host and host:port with a helpful message. It has to come after the address
  // check, since an IPv6 address contains colons itself.
  if (t.find_first_of(":/@ ") != std::string::npos) {
    return Validation("Enter only the IP address or host name; the SSH port goes into ssh_port.");
  }
  auto n = names::NormalizeHostname(t);
  if (!n.ok()) return newErr("validation", sentence(n.error().Message()), n.error());
  return *n;
}

// Translates the outcome of the key check into a public error; the empty error means that the key
// can be used with this passphrase.
qv::Error checkPrivateKey(std::string_view key, std::string_view passphrase) {
  switch (provision::CheckPrivateKey(key, passphrase)) {
    case provision::KeyCheck::kOK:
      return {};
    case provision::KeyCheck::kNeedsPassphrase:
      return Validation("The private key is encrypted: add its passphrase.");
    case provision::KeyCheck::kWrongPassphrase:
      return Validation("The passphrase is wrong.");
    // Leaves the switch for the general message at the end, which thereby also covers a value that
    // no case names.
    case provision::KeyCheck::kUnreadable:
      break;
  }
  return Validation("The private key could not be read. Paste the whole PEM or OpenSSH private key.");
}

// ---- Views ----

Result<store::Server> Service::loadServer(const Context& ctx, std::string_view id) {
  std::string key = std::string(qv::TrimSpace(id));
  // An id that is empty or longer than 64 bytes gets the same answer as an unknown one, without a
  // read from the store.
  if (key.empty() || key.size() > 64) return NotFound("Server not found.");
  auto s = Store->GetServer(ctx, key);
  if (!s.ok()) return notFoundOr("load server", s.error(), "Server not found.");
  return *s;
}

// Loads what the views of all servers share. ListServers calls it once for the whole list, so
// domains and traffic are not read again for every server.
Result<viewContext> Service::loadViewContext(const Context& ctx) {
  viewContext vc;
  auto domains = Store->ListTunnelDomains(ctx);
  if (!domains.ok()) return internal("server view: list tunnel domains", domains.error());
  vc.domains = std::move(*domains);
  auto bytes = Store->ServerUsageForDay(ctx, store::Day(now()));
  if (!bytes.ok()) return internal("server view: usage today", bytes.error());
  vc.bytes = std::move(*bytes);
  return vc;
}

types::ServerRuntime Service::runtimeOf(const store::Server& s) const {
  types::ServerRuntime rt;
  // In a cluster the state comes from the cluster object. The control server counts as connected
  // and synced whatever is reported there, and its version is filled in only if it is blank.
  if (!standalone()) {
    rt = cluster().ServerRuntime(s.ID);
    if (s.IsControl()) {
      rt.Connected = rt.Synced = true;
      if (rt.Version.empty()) rt.Version = std::string(version::Version);
    }
    return rt;
  }
  // Standalone, only the control server has live data. Any other row gets an empty runtime, which
  // ServerStatus reads as not connected.
  if (!s.IsControl()) return rt;
  rt.Connected = rt.Synced = true;
  rt.LastSeen = now();
  rt.Version = std::string(version::Version);
  rt.TLSMode = Cfg->TLS.Mode;
  // The counters come from the local directory and are narrowed to int for the runtime record.
  types::DirectoryStats st = directory().Stats();
  rt.Sessions = static_cast<int>(st.Sessions);
  rt.HTTPTunnels = static_cast<int>(st.HTTPTunnels);
  rt.TCPTunnels = static_cast<int>(st.TCPTunnels);
  return rt;
}

std::pair<std::string, std::string> Service::serverIPs(const store::Server& s) const {
  if (s.IsControl()) return controlIPs(s);
  return {s.PublicIPv4, s.PublicIPv6};
}

// The configuration wins over the row, and each family is decided separately: with only an IPv4
// address configured, the IPv6 address still comes from the row.
std::pair<std::string, std::string> Service::controlIPs(const store::Server& s) const {
  std::string v4 = std::string(qv::TrimSpace(Cfg->Cluster.PublicIPv4));
  std::string v6 = std::string(qv::TrimSpace(Cfg->Cluster.PublicIPv6));
  return {v4.empty() ? s.PublicIPv4 : v4, v6.empty() ? s.PublicIPv6 : v6};
}

// The parts of a view that need no store read.
ServerView Service::bareView(const store::Server& s, const store::ServerJob* latest) const {
  ServerView v;
  v.Server = s;
  if (latest != nullptr) v.LatestJob = *latest;
  v.Runtime = runtimeOf(s);
  // Needs the runtime set in the line before; the order of these assignments matters.
  v.Status = ServerStatus(s, latest, v.Runtime);
  v.Version = s.Version;
  // A connected server is shown with the version it reports. Without a connection the stored
  // version counts, and the reported one only fills a blank.
  if (!v.Runtime.Version.empty() && (v.Runtime.Connected || s.Version.empty())) {
    v.Version = v.Runtime.Version;
  }
  auto [v4, v6] = serverIPs(s);
  // IPv4 is preferred; IPv6 is shown only when there is no IPv4 address.
  v.PublicIP = v4.empty() ? v6 : v4;
  v.LastSeenAt = s.LastSeenAt;
  // The row can lag behind the live connection, so the later of the two times is shown.
  if (v.Runtime.LastSeen > v.LastSeenAt) v.LastSeenAt = v.Runtime.LastSeen;
  if (s.IsControl()) {
    v.LastSeenAt = now();
    // The control server's own edge takes its TCP ports from tcp.port_range;
    // its row keeps only the column's default.
    if (auto r = Cfg->TCP.Range(); r.ok()) {
      v.Server.TCPPortRange = fmt::format("{}-{}", r->first, r->second);
    }
  }
  // Has to happen before ipMismatch, which reads the observed address from the view. The stored
  // value goes first and the live one fills a gap.
  if (v.Server.ObservedIP.empty()) v.Server.ObservedIP = v.Runtime.ObservedIP;
  v.Warnings = s.Warnings;
  if (auto w = ipMismatch(v, v4, v6)) v.Warnings.push_back(*w);
  return v;
}

Result<ServerView> Service::serverView(const Context& ctx, const viewContext& vc,
                                       const store::Server& s) {
  std::optional<store::ServerJob> latest;
  // The control server cannot be reinstalled through these operations, so no job is looked up for
  // it.
  if (!s.IsControl()) {
    auto j = Store->LatestServerJob(ctx, s.ID);
    if (j.ok()) {
      latest = std::move(*j);
    } else if (!Is(j.error(), store::ErrNotFound)) {
      // A missing job is normal and leaves latest empty. Any other error fails the view, since the
      // status would otherwise be wrong.
      return internal("server view: latest job", j.error());
    }
  }
  ServerView v = bareView(s, latest ? &*latest : nullptr);
  for (const auto& d : vc.domains) {
    // A domain is listed under its own server and under the one serving it. While the two differ,
    // it appears in the views of both.
    if (d.ServerID == s.ID || d.ServingServerID == s.ID) v.Domains.push_back({d.ID, d.Domain});
  }
  // A server without traffic today has no entry, and its count keeps the default.
  if (auto it = vc.bytes.find(s.ID); it != vc.bytes.end()) v.BytesToday = it->second;
  return v;
}

Result<ServerView> Service::viewOf(const Context& ctx, const store::Server& s) {
  QV_ASSIGN_OR_RETURN(viewContext vc, loadViewContext(ctx));
  return serverView(ctx, vc, s);
}

Result<std::vector<ServerView>> Service::ListServers(const Context& ctx) {
  auto rows = Store->ListServers(ctx);
  if (!rows.ok()) return internal("list servers", rows.error());
  QV_ASSIGN_OR_RETURN(viewContext vc, loadViewContext(ctx));
  std::vector<ServerView> out;
  for (const auto& s : *rows) {
    // One view that cannot be built fails the whole list; a caller does not get a shortened list
    // without an error.
    QV_ASSIGN_OR_RETURN(ServerView v, serverView(ctx, vc, s));
    out.push_back(std::move(v));
  }
  return out;
}

Result<ServerView> Service::GetServer(const Context& ctx, std::string_view id) {
  QV_ASSIGN_OR_RETURN(store::Server s, loadServer(ctx, id));
  return viewOf(ctx, s);
}

Result<std::map<std::string, store::Server>> Service::serversByID(const Context& ctx) {
  auto rows = Store->ListServers(ctx);
  if (!rows.ok()) return internal("list servers", rows.error());
  std::map<std::string, store::Server> out;
  // The map entry builds its key before its value, so s.ID is copied before the row is moved away.
  for (auto& s : *rows) out.emplace(s.ID, std::move(s));
  return out;
}

// ---- Install data, create and reinstall ----

qv::Error Service::validateCredentials(const types::SSHCredentials* creds,
                                       std::string_view fingerprint) const {
  // Null credentials are treated like empty ones, so they fail below with the same message as a
  // request that sent neither kind.
  static const types::SSHCredentials none;
  const types::SSHCredentials& c = creds != nullptr ? *creds : none;
  bool password = !c.Password.empty();
  bool key = !c.PrivateKey.empty();
  // The two flags are equal when neither or both are set, so one comparison covers both mistakes.
  if (password == key) return Validation("Send exactly one of ssh_password and ssh_private_key.");
  if (password) {
    if (!c.Passphrase.empty()) {
      return Validation("ssh_private_key_passphrase is only used with ssh_private_key.");
    }
    if (c.Password.size() < 8 || c.Password.size() > 1024) {
      return Validation(fmt::format("The SSH password must be {} to {} bytes long.", 8, 1024));
    }
    // Refuses NUL and line breaks only. Other bytes pass, including those of non-ASCII characters.
    for (unsigned char b : c.Password) {
      if (b == 0 || b == '\n' || b == '\r') {
        return Validation("The SSH password contains characters that are not allowed.");
      }
    }
  } else {
    if (c.PrivateKey.size() > 16384)
      return Validation("The SSH private key must be at most 16 KiB.");
    if (c.Passphrase.size() > 1024) return Validation("The passphrase is too long.");
    // The key is tried with its passphrase here, so a wrong one is refused before a server row or
    // a job exists.
    QV_RETURN_IF_ERROR(checkPrivateKey(bytesView(c.PrivateKey), bytesView(c.Passphrase)));
  }
  std::string policy = Cfg->HostKeyPolicyOrDefault();
  // With password_requires_fingerprint, a login by key passes without a fingerprint and a login by
  // password does not. require_fingerprint demands one for both, and any other policy for neither.
  if (fingerprint.empty() && (policy == "require_fingerprint" ||
                              (policy == "password_requires_fingerprint" && password))) {
    return Validation(
        "Enter the server's SSH host key fingerprint. On the server console run: ssh-keygen -lf "
        "/etc/ssh/ssh_host_ed25519_key.pub");
  }
  return {};
}

// Takes one unit of the hourly installation rate and returns the function that gives it back. The
// caller puts that into an undoGuard.
Result<std::function<void()>> Service::reserveInstall(const Context& ctx) {
  auto queued = Store->CountQueuedJobs(ctx);
  if (!queued.ok()) return internal("count queued installs", queued.error());
  // The queue is checked before the rate, so a refusal here uses up no unit. 19 waiting jobs still
  // let a new one in, 20 do not.
  if (*queued >= 20) {
    return LimitReached("Too many installations are waiting; try again in a few minutes.");
  }
  rateGrant g = reserveRate("server_installs", Cfg->MaxServerCreatesPerHourOrDefault());
  if (!g.granted) {
    return LimitReached("Too many server installations in the last hour; try again later.");
  }
  return g.undo;
}

qv::Error Service::startJob(const Context& ctx, const store::ServerJob& job,
                            types::SSHCredentials* creds) {
  // Moves the credentials out of the caller's object. Whatever the caller wants to know about
  // them, such as the kind of login, must be read before this call.
  types::SSHCredentials handed = creds != nullptr ? std::move(*creds) : types::SSHCredentials();
  qv::Error err = cluster().StartInstall(ctx, job.ID, std::move(handed));
  if (!err) return {};
  if (creds != nullptr) creds->Wipe();
  qv::Error out = clusterErr("start install", err);
  // Uses a background context so that the job is marked as failed even if the request has been
  // cancelled. A job left as queued would count as active and block the next reinstall.
  qv::Error mark = Store->UpdateServerJob(Context::Background(), job.ID, "failed", "",
                                          PublicMessage(out), Time{}, now());
  // A stale update is accepted silently and other failures are only logged. In either case the
  // caller gets the error of the start, which is the one that matters to the user.
  if (mark && !Is(mark, store::ErrStaleUpdate)) {
    log().Error("service: mark install job failed", {{"job", job.ID}, {"err", mark}});
  }
  return out;
}

void Service::dropServer(const Context& ctx, std::string_view server_id) {
  // Runs on a background context, because the cleanup must also happen when the request that
  // failed was cancelled. Errors are logged and not returned, since the caller is already
  // returning its own.
  qv::Error err = Store->DeleteServer(Context::Background(), server_id);
  if (err && !Is(err, store::ErrNotFound)) {
    log().Error("service: remove server after a failed create",
                {{"server", std::string(server_id)}, {"err", err}});
  }
}

Result<CreatedServer> Service::CreateServer(const Context& ctx, const ServerInput& in,
                                            types::SSHCredentials* creds) {
  // Declared before the first check, so that every early return below wipes the credentials.
  credGuard wipe{creds};
  QV_RETURN_IF_ERROR(requireCluster());
  QV_ASSIGN_OR_RETURN(std::string name, validateServerName(in.Name));
  QV_ASSIGN_OR_RETURN(std::string region, validateRegion(in.Region));
  QV_ASSIGN_OR_RETURN(std::string host, normalizeInstallHost(in.Host));
  if (in.SSHPort < 0 || in.SSHPort > 65535)
    return Validation("ssh_port must be between 1 and 65535.");
  // 0 stands for a port that was not given and becomes 22, the standard SSH port.
  int port = in.SSHPort == 0 ? 22 : in.SSHPort;
  QV_ASSIGN_OR_RETURN(std::string user, validateSSHUser(in.SSHUser));
  QV_ASSIGN_OR_RETURN(std::string fp, validateFingerprint(in.HostKeyFingerprint));
  // The range used when the input leaves it blank; a blank value is not handed to
  // validateTCPRange.
  std::string range = "20000-29999";
  if (!std::string(qv::TrimSpace(in.TCPPortRange)).empty()) {
    QV_ASSIGN_OR_RETURN(range, validateTCPRange(in.TCPPortRange));
  }
  QV_RETURN_IF_ERROR(validateCredentials(creds, fp));
  // Resolving comes after the checks of the input, and the rate unit is taken after that, so
  // neither a typing error nor an unresolvable host costs an installation.
  QV_ASSIGN_OR_RETURN(netguard::Addr addr, resolveInstallAddr(ctx, host));
  QV_ASSIGN_OR_RETURN(auto undo, reserveInstall(ctx));
  // Gives the rate unit back on each return below until keep is set.
  undoGuard give_back{undo};

  store::Server s;
  s.Role = "edge";
  s.Name = name;
  s.Region = region;
  s.Host = host;
  s.SSHPort = port;
  s.SSHUser = user;
  // Host keeps the name as normalised from the input, while InstallAddr holds the address it
  // resolved to. For a host given as an address the two can be equal.
  s.InstallAddr = addr.String();
  s.AdminState = "active";
  s.TCPPortRange = range;
  (addr.Is4() ? s.PublicIPv4 : s.PublicIPv6) = addr.String();
  // Duplicates are detected by the store and not by a lookup beforehand, so two parallel requests
  // for one name cannot both pass a check first. The call also fills s.ID, which the steps below
  // use.
  if (qv::Error err = Store->CreateServer(ctx, s)) {
    if (Is(err, store::ErrServerNameTaken)) {
      return newErr("taken", fmt::format("A server named {} already exists.", Quote(name)), err);
    }
    if (Is(err, store::ErrServerHostTaken)) {
      return newErr("taken", fmt::format("Another server already uses the host {}.", host), err);
    }
    return internal("create server", err);
  }
  if (!fp.empty()) {
    // The row exists from here on, so each failure up to the start of the job has to remove it
    // again; otherwise its name and host would stay taken.
    if (qv::Error err = Store->SetServerHostKey(ctx, s.ID, "", fp)) {
      dropServer(ctx, s.ID);
      return internal("create server: host key fingerprint", err);
    }
    s.HostKeyFingerprint = fp;
  }
  store::ServerJob job;
  job.ServerID = s.ID;
  job.Kind = "install";
  job.Status = "queued";
  if (qv::Error err = Store->CreateServerJob(ctx, job)) {
    dropServer(ctx, s.ID);
    return internal("create install job", err);
  }
  // Read now because startJob moves the key away; afterwards the audit entry would say "password"
  // for a login by key.
  bool with_key = creds != nullptr && !creds->PrivateKey.empty();
  // From here startJob is responsible for the credentials and wipes them itself when the start
  // fails.
  wipe.armed = false;
  // The server is removed again, and the guard returns the rate unit because keep is still false.
  if (qv::Error err = startJob(ctx, job, creds)) {
    dropServer(ctx, s.ID);
    return err;
  }
  give_back.keep = true;
  // The entry names the kind of login but not the secret, and records whether the host key was
  // given or will be trusted on first use.
  audit(ctx, 0, "integration.server_create", s.ID,
        fmt::format(
            "server {} host {} ({}) ssh {}@{} ({}); host key {}; tcp {}; job {}", Quote(name), host,
            s.InstallAddr, user, port, with_key ? "private key" : "password",
            fp.empty() ? std::string("trust on first use") : "expected " + fp, range, job.ID));
  alert(ctx, "server.created", "Edge server " + name + " is being installed",
        fmt::format(
            "Server {} ({}) at {} ({}) was added through the Integration API; install job {}.",
            name, s.ID, host, s.InstallAddr, job.ID));
  log().Info("edge server created",
             {{"server", s.ID}, {"name", name}, {"addr", s.InstallAddr}, {"job", job.ID}});
  auto view = viewOf(ctx, s);
  if (!view.ok()) {
    // The server exists and its installation runs: report it as created.
    log().Error("service: view of a created server", {{"server", s.ID}, {"err", view.error()}});
    return CreatedServer{bareView(s, &job), job};
  }
  return CreatedServer{std::move(*view), job};
}

Result<CreatedServer> Service::ReinstallServer(const Context& ctx, std::string_view id,
                                               const ReinstallInput& in,
                                               types::SSHCredentials* creds) {
  credGuard wipe{creds};
  QV_RETURN_IF_ERROR(requireCluster());
  // Held until the method returns, so that two changes to one server do not overlap between
  // loading the row and writing it.
  auto stripe = lockInfra(id);
  QV_ASSIGN_OR_RETURN(store::Server s, loadServer(ctx, id));
  if (s.IsControl()) return NotAllowed("The control server is updated by its own deployment.");
  if (in.SSHPort < 0 || in.SSHPort > 65535)
    return Validation("ssh_port must be between 1 and 65535.");
  // Here 0 keeps the stored port, unlike CreateServer, where it means 22.
  int port = in.SSHPort == 0 ? s.SSHPort : in.SSHPort;
  std::string user = s.SSHUser;
  // Blank keeps the stored user. The test is needed because validateSSHUser would turn blank into
  // root.
  if (!std::string(qv::TrimSpace(in.SSHUser)).empty()) {
    QV_ASSIGN_OR_RETURN(user, validateSSHUser(in.SSHUser));
  }
  QV_ASSIGN_OR_RETURN(std::string fp, validateFingerprint(in.HostKeyFingerprint));
  QV_RETURN_IF_ERROR(validateCredentials(creds, fp));
  auto latest = Store->LatestServerJob(ctx, s.ID);
  // Refuses early, before the address is resolved, a rate unit is taken or the row is changed. The
  // store checks again when the job is created.
  if (latest.ok() && latest->Active()) return Conflict("An installation is already running.");
  if (!latest.ok() && !Is(latest.error(), store::ErrNotFound)) {
    return internal("reinstall: latest job", latest.error());
  }
  QV_ASSIGN_OR_RETURN(netguard::Addr addr, resolveInstallAddr(ctx, s.Host));
  QV_ASSIGN_OR_RETURN(auto undo, reserveInstall(ctx));
  undoGuard give_back{undo};
  s.SSHPort = port;
  s.SSHUser = user;
  s.InstallAddr = addr.String();
  // Fills in a public address only if the row has none at all, so addresses set by UpdateServer
  // are not overwritten.
  if (s.PublicIPv4.empty() && s.PublicIPv6.empty()) {
    (addr.Is4() ? s.PublicIPv4 : s.PublicIPv6) = addr.String();
  }
  if (qv::Error err = Store->UpdateServer(ctx, s)) {
    return notFoundOr("reinstall: update server", err, "Server not found.");
  }
  // A new fingerprint replaces the pinned key, for instance after the machine was set up afresh.
  // Without one the stored key stays in force.
  if (!fp.empty()) {
    if (qv::Error err = Store->SetServerHostKey(ctx, s.ID, "", fp)) {
      return notFoundOr("reinstall: host key fingerprint", err, "Server not found.");
    }
    // Keeps the local copy in line with the row, because the audit note below is chosen from it.
    s.HostKey.clear();
    s.HostKeyFingerprint = fp;
  }
  store::ServerJob job;
  job.ServerID = s.ID;
  job.Kind = "reinstall";
  job.Status = "queued";
  if (qv::Error err = Store->CreateServerJob(ctx, job)) {
    // The store has the last word on whether another job is active and reports that as the same
    // conflict as the check above.
    if (Is(err, store::ErrInstallRunning)) {
      return newErr("conflict", "An installation is already running.", err);
    }
    return notFoundOr("reinstall: create job", err, "Server not found.");
  }
  wipe.armed = false;
  // If the start fails, the rate unit goes back, but the server and its updated SSH data stay,
  // unlike in CreateServer, where the new row is removed.
  QV_RETURN_IF_ERROR(startJob(ctx, job, creds));
  give_back.keep = true;
  // The order matters: a fingerprint sent with this request comes first, then a key pinned
  // earlier, and only without both is the first key trusted.
  std::string note = !fp.empty()          ? "expected " + fp
                     : !s.HostKey.empty() ? std::string("pinned key")
                                          : std::string("trust on first use");
  audit(ctx, 0, "integration.server_reinstall", s.ID,
        fmt::format("server {} host {} ({}) ssh {}@{}; host key {}; job {}", Quote(s.Name), s.Host,
                    s.InstallAddr, user, port, note, job.ID));
  alert(ctx, "server.reinstalled", "Edge server " + s.Name + " is being reinstalled",
        fmt::format(
            "Server {} ({}) at {} ({}) is being reinstalled through the Integration API; job {}.",
            s.Name, s.ID, s.Host, s.InstallAddr, job.ID));
  // Reads the row again so that the view shows what is stored now and not the copy edited above.
  QV_ASSIGN_OR_RETURN(store::Server fresh, loadServer(ctx, s.ID));
  QV_ASSIGN_OR_RETURN(ServerView view, viewOf(ctx, fresh));
  return CreatedServer{std::move(view), job};
}

Result<std::vector<store::ServerJob>> Service::ListServerJobs(const Context& ctx,
                                                              std::string_view id) {
  // Loading the server first tells an unknown id, which is an error, from a server that merely has
  // no jobs.
  QV_ASSIGN_OR_RETURN(store::Server s, loadServer(ctx, id));
  auto jobs = Store->ListServerJobs(ctx, s.ID, 20);
  if (!jobs.ok()) return internal("list server jobs", jobs.error());
  return *jobs;
}

Result<ServerJobLog> Service::GetServerJob(const Context& ctx, std::string_view server_id,
                                           std::string_view job_id, int64_t after) {
  if (after < 0) return Validation("after must be an integer of 0 or more.");
  QV_ASSIGN_OR_RETURN(store::Server s, loadServer(ctx, server_id));
  std::string jid = std::string(qv::TrimSpace(job_id));
  if (jid.empty() || jid.size() > 64) return NotFound("Job not found.");
  auto job = Store->GetServerJob(ctx, jid);
  if (!job.ok()) return notFoundOr("load server job", job.error(), "Job not found.");
  // A job of another server is answered like a missing one, so its existence is not revealed under
  // the wrong server.
  if (job->ServerID != s.ID) return newErr("not_found", "Job not found.", store::ErrNotFound);
  // Returns at most 500 lines at a time; a caller that follows a longer log moves after forward
  // and calls again.
  auto lines = Store->JobLog(ctx, jid, after, 500);
  if (!lines.ok()) return internal("load job log", lines.error());
  return ServerJobLog{std::move(*job), std::move(*lines)};
}

// ---- Update, state, upgrade and delete ----

Result<ServerView> Service::UpdateServer(const Context& ctx, std::string_view id,
                                         const ServerPatch& patch) {
  QV_RETURN_IF_ERROR(requireCluster());
  auto stripe = lockInfra(id);
  QV_ASSIGN_OR_RETURN(store::Server stored, loadServer(ctx, id));
  // The changes are collected in a copy, so a patch that fails halfway leaves nothing written. The
  // unchanged row is kept for the case without any difference.
  store::Server s = stored;
  // One entry for each value that really differs. The list serves as the audit text and, when
  // empty, as the sign that nothing has to be saved.
  std::vector<std::string> notes;
  bool address_changed = false;
  // A field that is absent from the patch is left alone, which is different from a field that is
  // present but empty.
  if (patch.Name) {
    QV_ASSIGN_OR_RETURN(std::string n, validateServerName(*patch.Name));
    if (n != s.Name) {
      notes.push_back(fmt::format("name {} -> {}", Quote(s.Name), Quote(n)));
      s.Name = n;
    }
  }
  if (patch.Region) {
    QV_ASSIGN_OR_RETURN(std::string r, validateRegion(*patch.Region));
    if (r != s.Region) {
      notes.push_back(fmt::format("region {} -> {}", Quote(s.Region), Quote(r)));
      s.Region = r;
    }
  }
  if (patch.TCPPortRange) {
    // The port range of the control server comes from the configuration, as bareView shows, so a
    // change to the row would have no effect.
    if (s.IsControl()) return NotAllowed("Set tcp.port_range in server.yml.");
    QV_ASSIGN_OR_RETURN(std::string r, validateTCPRange(*patch.TCPPortRange));
    if (r != s.TCPPortRange) {
      notes.push_back(fmt::format("tcp_port_range {} -> {} (applied by the next reinstall)",
                                  s.TCPPortRange, r));
      s.TCPPortRange = r;
    }
  }
  // Lets one loop handle both address families. The members are references, so writing to field
  // changes the copy s directly.
  struct addrField {
    const std::optional<std::string>& value;
    std::string& field;
    const char* key;
    const char* family;
    bool v4;
  };
  for (const addrField& f :
       {addrField{patch.PublicIPv4, s.PublicIPv4, "public_ipv4", "IPv4", true},
        addrField{patch.PublicIPv6, s.PublicIPv6, "public_ipv6", "IPv6", false}}) {
    if (!f.value) continue;
    if (s.IsControl()) {
      return NotAllowed("Set cluster.public_ipv4 and cluster.public_ipv6 in server.yml.");
    }
    std::string v = std::string(qv::TrimSpace(*f.value));
    // A present but empty value skips the checks and clears the stored address.
    if (!v.empty()) {
      netguard::Addr a = netguard::Addr::Parse(v);
      // Each field takes only its own family, without a zone. An IPv4 address in IPv6 notation is
      // refused for public_ipv6.
      bool family_ok =
          a.IsValid() && a.Zone().empty() && (f.v4 ? a.Is4() : (a.Is6() && !a.Is4In6()));
      if (!family_ok) {
        return Validation(fmt::format("{} must be an {} address.", f.key, f.family));
      }
      if (qv::Error err = checkAddr(a)) {
        return newErr("validation",
                      "That address is private or reserved; set cluster.allow_private_targets to "
                      "allow it.",
                      err);
      }
      // Stores the canonical spelling, so that another notation of the same address is not taken
      // for a change.
      v = a.String();
    }
    if (v != f.field) {
      notes.push_back(fmt::format("{} {} -> {}", f.key, Quote(f.field), Quote(v)));
      f.field = v;
      address_changed = true;
    }
  }
  if (patch.CapacityMbps) {
    if (*patch.CapacityMbps < 0 || *patch.CapacityMbps > 1000000) {
      return Validation(fmt::format("capacity_mbps must be between 0 and {}.", 1000000));
    }
    if (*patch.CapacityMbps != s.CapacityMbps) {
      notes.push_back(fmt::format("capacity_mbps {} -> {}", s.CapacityMbps, *patch.CapacityMbps));
      s.CapacityMbps = *patch.CapacityMbps;
    }
  }
  // Without a difference there is no write, no notification and no audit entry; the caller just
  // gets the current view.
  if (notes.empty()) return viewOf(ctx, stored);
  if (qv::Error err = Store->UpdateServer(ctx, s)) {
    if (Is(err, store::ErrServerNameTaken)) {
      return newErr("taken", fmt::format("A server named {} already exists.", Quote(s.Name)), err);
    }
    if (Is(err, store::ErrServerHostTaken)) {
      return newErr("taken", "Another server already uses this host.", err);
    }
    return notFoundOr("update server", err, "Server not found.");
  }
  // A notification: never fails (see ClusterOps).
  (void)cluster().ServerChanged(Context::Background(), s.ID);
  std::string joined;
  for (size_t i = 0; i < notes.size(); i++) joined += (i ? "; " : "") + notes[i];
  // The domains are told only after the new address is stored, and each one that this server owns
  // or serves is included. A failure to list them is logged only, because the update itself has
  // already taken effect.
  if (address_changed) {
    auto domains = Store->ListTunnelDomains(ctx);
    if (!domains.ok()) {
      log().Error("service: list tunnel domains after an address change",
                  {{"server", s.ID}, {"err", domains.error()}});
    } else {
      for (const auto& d : *domains) {
        if (d.ServerID == s.ID || d.ServingServerID == s.ID) {
          // A notification: never fails (see ClusterOps).
          (void)cluster().DomainChanged(Context::Background(), d.ID);
        }
      }
    }
    alert(ctx, "server.ip_changed", "Public address of edge server " + s.Name + " changed",
          fmt::format("Server {} ({}): {}. DNS records of its domains follow.", s.Name, s.ID,
                      joined));
  }
  audit(ctx, 0, "integration.server_update", s.ID, joined);
  return viewOf(ctx, s);
}

Result<ServerView> Service::SetServerState(const Context& ctx, std::string_view id,
                                           std::string_view state, bool compromised) {
  QV_RETURN_IF_ERROR(requireCluster());
  // Case and surrounding blanks do not matter: " Draining " is read as draining.
  std::string st = ToLowerASCII(qv::TrimSpace(state));
  std::string action;
  if (st == "active")
    action = "integration.server_enable";
  else if (st == "draining")
    action = "integration.server_drain";
  else if (st == "disabled")
    action = "integration.server_disable";
  else
    return Validation("The server state must be \"active\", \"draining\" or \"disabled\".");
  if (compromised && st != "disabled") {
    return Validation("compromised=true is only accepted when disabling a server.");
  }
  auto stripe = lockInfra(id);
  QV_ASSIGN_OR_RETURN(store::Server s, loadServer(ctx, id));
  if (compromised && s.IsControl()) {
    return NotAllowed(
        "The control server cannot be flagged compromised: rotate its secrets by redeploying it.");
  }
  // A server that was seen before but has neither a current nor a pending key lost it through a
  // revocation. Enabling it would be pointless until a reinstall; a server that was never seen
  // passes this check.
  if (st == "active" && !s.IsControl() && s.FirstSeenAt != Time{} && s.PublicKey.empty() &&
      s.PendingPublicKey.empty()) {
    return Conflict(
        "This server's key was revoked because it was flagged compromised. Reinstall it, then "
        "enable it.");
  }
  // Setting the same state again skips only this write. The steps below still run, so a server
  // that is already disabled can be flagged as compromised later.
  if (st != s.AdminState) {
    if (qv::Error err = Store->SetServerAdminState(ctx, s.ID, st)) {
      return notFoundOr("set server state", err, "Server not found.");
    }
  }
  // The state was set to disabled above, and the key is revoked before the cluster is told, so the
  // cluster is notified only when both are stored.
  if (compromised) {
    if (qv::Error err = Store->RevokeServerKey(ctx, s.ID)) {
      return notFoundOr("revoke server key", err, "Server not found.");
    }
    // A notification: never fails (see ClusterOps).
    (void)cluster().ServerCompromised(Context::Background(), s.ID);
    alert(ctx, "server.compromised", "Edge server " + s.Name + " was flagged compromised",
          fmt::format("Server {} ({}) was disabled with compromised=true: its key is revoked and "
                      "every certificate pushed to it is being rotated and revoked.",
                      s.Name, s.ID));
  }
  // A notification: never fails (see ClusterOps).
  (void)cluster().ServerChanged(Context::Background(), s.ID);
  // s was loaded before the change, so s.AdminState is the old state here. The reload for the view
  // must stay below this line.
  std::string detail = fmt::format("server {}: {} -> {}", Quote(s.Name), s.AdminState, st);
  if (compromised) detail += "; compromised: key revoked, certificates rotated";
  audit(ctx, 0, action, s.ID, detail);
  log().Info("server state changed",
             {{"server", s.ID}, {"state", st}, {"compromised", compromised}});
  QV_ASSIGN_OR_RETURN(store::Server fresh, loadServer(ctx, s.ID));
  return viewOf(ctx, fresh);
}

Result<ServerView> Service::UpgradeServer(const Context& ctx, std::string_view id) {
  QV_RETURN_IF_ERROR(requireCluster());
  auto stripe = lockInfra(id);
  QV_ASSIGN_OR_RETURN(store::Server s, loadServer(ctx, id));
  if (s.IsControl()) return NotAllowed("The control server is updated by its own deployment.");
  // A target version in the row marks an upgrade that is still under way; a second one is refused
  // until it is cleared.
  if (!s.TargetVersion.empty()) {
    return Conflict(
        fmt::format("An upgrade of {} to {} is already running.", s.Name, s.TargetVersion));
  }
  // The upgrade travels over the server's own connection, so it cannot be started for a server
  // that is offline.
  if (!cluster().ServerRuntime(s.ID).Connected) {
    return Conflict(fmt::format("{} is offline; it can be upgraded when it is online.", s.Name));
  }
  // Returns before the audit and the alert, so only upgrades that were accepted are recorded.
  if (qv::Error err = cluster().UpgradeServer(ctx, s.ID)) return clusterErr("upgrade server", err);
  std::string ver(version::Version);
  audit(ctx, 0, "integration.server_upgrade", s.ID,
        fmt::format("server {}: channel upgrade to {}", Quote(s.Name), ver));
  alert(ctx, "server.upgraded", "Edge server " + s.Name + " is being upgraded",
        fmt::format("Server {} ({}) is being upgraded to {} over its channel.", s.Name, s.ID, ver));
  QV_ASSIGN_OR_RETURN(store::Server fresh, loadServer(ctx, s.ID));
  return viewOf(ctx, fresh);
}

qv::Error Service::DeleteServer(const Context& ctx, std::string_view id, bool compromised) {
  QV_RETURN_IF_ERROR(requireCluster());
  auto stripe = lockInfra(id);
  QV_ASSIGN_OR_RETURN(store::Server s, loadServer(ctx, id));
  if (s.IsControl()) return Conflict("The control server cannot be deleted.");
  auto domains = Store->ListTunnelDomains(ctx);
  if (!domains.ok()) return internal("delete server: list tunnel domains", domains.error());
  std::vector<std::string> held;
  // Both roles count: a server that only serves a domain for another one cannot be deleted either.
  for (const auto& d : *domains) {
    if (d.ServerID == s.ID || d.ServingServerID == s.ID) held.push_back(d.Domain);
  }
  if (!held.empty()) {
    return Conflict(fmt::format("Move or delete the tunnel domains of {} first: {}.", s.Name,
                                joinLimited(held, 5)));
  }
  // The key is revoked while the row still exists. A row that is already missing is no error here,
  // because the delete below reports it.
  if (compromised) {
    qv::Error err = Store->RevokeServerKey(ctx, s.ID);
    if (err && !Is(err, store::ErrNotFound)) return internal("delete server: revoke key", err);
  }
  if (qv::Error err = Store->DeleteServer(ctx, s.ID)) {
    // A domain may have been assigned after the list above was read; the store then refuses the
    // delete and the user gets a similar message without the names.
    if (Is(err, store::ErrInUse)) {
      return newErr("conflict",
                    fmt::format("Move or delete the tunnel domains of {} first.", s.Name), err);
    }
    return notFoundOr("delete server", err, "Server not found.");
  }
  // A notification: never fails (see ClusterOps).
  (void)cluster().ServerDeleted(Context::Background(), s.ID, compromised);
  // The row is gone, but the copy in s still supplies the name and host for the log, the audit and
  // the alert.
  std::string detail = fmt::format("server {} host {} deleted", Quote(s.Name), s.Host);
  if (compromised) detail += "; compromised: key revoked, certificates rotated";
  audit(ctx, 0, "integration.server_delete", s.ID, detail);
  alert(
      ctx, compromised ? "server.compromised" : "server.deleted",
      "Edge server " + s.Name + " was deleted",
      fmt::format("Server {} ({}) at {} was deleted through the Integration API (compromised={}).",
                  s.Name, s.ID, s.Host, compromised));
  log().Info("edge server deleted", {{"server", s.ID}, {"compromised", compromised}});
  return {};
}

}  // namespace qv::service
