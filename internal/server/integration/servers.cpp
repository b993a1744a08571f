// Edge servers and their install jobs. The create and reinstall bodies carry
// SSH secrets: they are decoded straight into byte buffers, moved into the
// credentials record that the service layer owns from the call on, and
// wiped on every refusal before that.
#include <charconv>

#include "internal/platform/http/request.h"
#include "internal/server/integration/internal.h"
#include "internal/server/integration/server_requests.h"

namespace qv::integration {

namespace {

// One domain of a server as it appears in the domains array. serverJSON fills it by position, so
// the ID has to stay ahead of the name.
struct ServerDomainView {
  std::string ID;
  std::string Domain;
};
QV_JSON_FIELDS(ServerDomainView, QV_FIELD(ID, "id"), QV_FIELD(Domain, "domain"))

struct ServerStatsView {
  int64_t Sessions = 0;
  int64_t HTTPTunnels = 0;
  int64_t TCPTunnels = 0;
  int64_t BytesToday = 0;
};
QV_JSON_FIELDS(ServerStatsView, QV_FIELD(Sessions, "sessions"),
               QV_FIELD(HTTPTunnels, "http_tunnels"), QV_FIELD(TCPTunnels, "tcp_tunnels"),
               QV_FIELD(BytesToday, "bytes_today"))

struct ServerWarningView {
  std::string Code;
  std::string Detail;
  Time Since{};
};
QV_JSON_FIELDS(ServerWarningView, QV_FIELD(Code, "code"), QV_FIELD(Detail, "detail"),
               QV_FIELD(Since, "since"))

struct ServerJSON {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Role;
  std::string Host;
  std::string PublicIP;
  std::string Status;
  std::string Version;
  std::string HostKeyFingerprint;
  std::string TCPPortRange;
  // Optional, unlike CreatedAt, because a server may not have been seen yet.
  std::optional<Time> LastSeenAt;
  Time CreatedAt{};
  std::vector<ServerDomainView> Domains;
  ServerStatsView Stats;
  std::string ObservedIP;
  std::vector<ServerWarningView> Warnings;
  std::string TargetVersion;
  int CapacityMbps = 0;
};
QV_JSON_FIELDS(ServerJSON, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"), QV_FIELD(Region, "region"),
               QV_FIELD(Role, "role"), QV_FIELD(Host, "host"), QV_FIELD(PublicIP, "public_ip"),
               QV_FIELD(Status, "status"), QV_FIELD(Version, "version"),
               QV_FIELD(HostKeyFingerprint, "host_key_fingerprint"),
               QV_FIELD(TCPPortRange, "tcp_port_range"), QV_FIELD(LastSeenAt, "last_seen_at"),
               QV_FIELD(CreatedAt, "created_at"), QV_FIELD(Domains, "domains"),
               QV_FIELD(Stats, "stats"), QV_FIELD(ObservedIP, "observed_ip"),
               QV_FIELD(Warnings, "warnings"), QV_FIELD(TargetVersion, "target_version"),
               QV_FIELD(CapacityMbps, "capacity_mbps"))

struct JobLineView {
  int64_t Seq = 0;
  Time At{};
  std::string Line;
  std::string Source;
};
QV_JSON_FIELDS(JobLineView, QV_FIELD(Seq, "seq"), QV_FIELD(At, "time"), QV_FIELD(Line, "line"),
               QV_FIELD(Source, "source"))

struct JobView {
  std::string ID;
  std::string Kind;
  std::string Status;
  std::string Step;
  std::string Error;
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;
  std::vector<JobLineView> Log;
};
QV_JSON_FIELDS(JobView, QV_FIELD(ID, "id"), QV_FIELD(Kind, "kind"), QV_FIELD(Status, "status"),
               QV_FIELD(Step, "step"), QV_FIELD(Error, "error"), QV_FIELD(StartedAt, "started_at"),
               QV_FIELD(FinishedAt, "finished_at"), QV_FIELD(Log, "log"))

struct ServerJobResponse {
  ServerJSON Server;
  JobView Job;
};
QV_JSON_FIELDS(ServerJobResponse, QV_FIELD(Server, "server"), QV_FIELD(Job, "job"))

struct ServerList {
  std::vector<ServerJSON> Servers;
};
QV_JSON_FIELDS(ServerList, QV_FIELD(Servers, "servers"))

struct JobList {
  std::vector<JobView> Jobs;
};
QV_JSON_FIELDS(JobList, QV_FIELD(Jobs, "jobs"))

struct UpdateServerRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Region;
  std::optional<std::string> TCPPortRange;
  std::optional<std::string> PublicIPv4;
  std::optional<std::string> PublicIPv6;
  std::optional<int> CapacityMbps;
};
QV_JSON_FIELDS(UpdateServerRequest, QV_FIELD(Name, "name"), QV_FIELD(Region, "region"),
               QV_FIELD(TCPPortRange, "tcp_port_range"), QV_FIELD(PublicIPv4, "public_ipv4"),
               QV_FIELD(PublicIPv6, "public_ipv6"), QV_FIELD(CapacityMbps, "capacity_mbps"))

JobView jobJSON(const store::ServerJob& j, const std::vector<store::JobLogLine>& lines) {
  // Filled by position in the order of JobView. A job without a step yet reads "queued", so step
  // is not empty for it.
  JobView v{j.ID,    j.Kind,  j.Status, j.Step.empty() ? "queued" : j.Step,
            j.Error, optTime(j.StartedAt), optTime(j.FinishedAt), {}};
  for (const auto& l : lines) {
    JobLineView line{l.Seq, apiTime(l.At), l.Line, "cp"};
    // Remote output is marked twice, by its source and by a leading "> ". A line that already has
    // the mark keeps it: "ok" becomes "> ok" while "> done" stays as it is.
    if (l.Source == "remote") {
      line.Source = "remote";
      if (!line.Line.starts_with("> ")) line.Line = "> " + line.Line;
    }
    v.Log.push_back(std::move(line));
  }
  return v;
}

}  // namespace

namespace {
// Merges the stored record, the service's computed view and the configuration into one answer. The
// server routes here that return a server all go through it, so a change shows up in each of them.
ServerJSON serverJSON(const config::Config& cfg, const service::ServerView& v) {
  const store::Server& s = v.Server;
  ServerJSON out;
  out.ID = s.ID;
  out.Name = s.Name;
  out.Region = s.Region;
  // A record without a role counts as an edge server. This is settled before the port range below,
  // which compares the resulting role.
  out.Role = s.Role.empty() ? "edge" : s.Role;
  out.Host = s.Host;
  // Address, status and version come from the computed view and not from the stored record s.
  out.PublicIP = v.PublicIP;
  out.Status = v.Status;
  out.Version = v.Version;
  out.HostKeyFingerprint = s.HostKeyFingerprint;
  out.TCPPortRange = s.TCPPortRange;
  // A control server with no range of its own shows the configured one, so a pair of 20000 and
  // 20100 reads "20000-20100". If the configuration yields no range the field stays empty and the
  // request still succeeds. Edge servers get no such fallback.
  if (out.TCPPortRange.empty() && out.Role == "control") {
    if (auto range = cfg.TCP.Range(); range.ok())
      out.TCPPortRange = fmt::format("{}-{}", range->first, range->second);
  }
  out.LastSeenAt = optTime(v.LastSeenAt);
  out.CreatedAt = apiTime(s.CreatedAt);
  for (const auto& d : v.Domains) out.Domains.push_back({d.ID, d.Domain});
  out.Stats = ServerStatsView{v.Runtime.Sessions, v.Runtime.HTTPTunnels, v.Runtime.TCPTunnels,
                              v.BytesToday};
  // The stored address wins; the one from the runtime state fills in only when none is stored.
  out.ObservedIP = s.ObservedIP.empty() ? v.Runtime.ObservedIP : s.ObservedIP;
  for (const auto& wn : v.Warnings) {
    // The first time that is set wins: the warning's own, then the last sighting, then the
    // creation of the server. For a warning without a time on a server never seen, since equals
    // created_at.
    Time since = wn.Since;
    if (since == Time{}) since = v.LastSeenAt;
    if (since == Time{}) since = s.CreatedAt;
    out.Warnings.push_back({wn.Code, wn.Detail, apiTime(since)});
  }
  out.TargetVersion = s.TargetVersion;
  out.CapacityMbps = s.CapacityMbps;
  return out;
}

// Reads a body with secrets into req; a refusal is answered and false returned.
template <class R>
qv::Error decodeSecretRequest(http::ResponseWriter& w, const http::Request& r, R& req) {
  // Errors of reading and decoding go back to the caller, which passes them to fail. An empty body
  // is no error: req keeps its defaults, and the service decides whether that is enough.
  auto body = readBody(w, r);
  if (!body.ok()) return body.error();
  if (body->empty()) return {};
  return decodeSecretBody(r.header, *body, req);
}
}  // namespace

void handler::listServers(http::ResponseWriter& w, const http::Request& r) {
  auto list = svc->ListServers(r.ctx);
  if (!list.ok()) return fail(w, r, list.error());
  ServerList out;
  for (const auto& v : *list) out.Servers.push_back(serverJSON(*cfg, v));
  writeJSON(w, 200, out);
}

// Decodes the body, lets the service create the server and answers with the server and its install
// job. The answer is 202 because the installation is only queued at this point.
void handler::createServer(http::ResponseWriter& w, const http::Request& r) {
  CreateServerRequest req;
  if (qv::Error err = decodeSecretRequest(w, r, req)) return fail(w, r, err);
  // From here the secrets live in creds alone, so wiping creds covers them. The remaining fields
  // of req are plain text and are copied one by one.
  types::SSHCredentials creds = takeCredentials(req);
  service::ServerInput in;
  in.Name = req.Name;
  in.Region = req.Region;
  in.Host = req.Host;
  in.SSHPort = req.SSHPort;
  in.SSHUser = req.SSHUser;
  in.HostKeyFingerprint = req.SSHHostKeyFingerprint;
  in.TCPPortRange = req.TCPPortRange;
  auto created = svc->CreateServer(r.ctx, in, &creds);
  // Runs before the result is looked at, so that a refusal and a success both leave the record
  // wiped.
  creds.Wipe();  // whatever the service left behind
  if (!created.ok()) return fail(w, r, created.error());
  // Headers have to be set before writeJSON sends the answer. The ID is escaped since it becomes a
  // path segment.
  w.Header().Set("Location",
                 std::string(kPrefix) + "/servers/" + http::EscapePath(created->View.Server.ID));
  writeJSON(w, 202,
            ServerJobResponse{serverJSON(*cfg, created->View), jobJSON(created->Job, {})});
}

// Takes the same path as createServer, but the server comes from the URL and the body holds
// connection data only. No Location is sent, as no new server arises.
void handler::reinstallServer(http::ResponseWriter& w, const http::Request& r) {
  ReinstallServerRequest req;
  if (qv::Error err = decodeSecretRequest(w, r, req)) return fail(w, r, err);
  types::SSHCredentials creds = takeCredentials(req);
  service::ReinstallInput in;
  in.SSHPort = req.SSHPort;
  in.SSHUser = req.SSHUser;
  in.HostKeyFingerprint = req.SSHHostKeyFingerprint;
  auto created = svc->ReinstallServer(r.ctx, r.PathValue("id"), in, &creds);
  creds.Wipe();
  if (!created.ok()) return fail(w, r, created.error());
  writeJSON(w, 202,
            ServerJobResponse{serverJSON(*cfg, created->View), jobJSON(created->Job, {})});
}

void handler::getServer(http::ResponseWriter& w, const http::Request& r) {
  auto v = svc->GetServer(r.ctx, r.PathValue("id"));
  if (!v.ok()) return fail(w, r, v.error());
  writeJSON(w, 200, serverJSON(*cfg, *v));
}

void handler::updateServer(http::ResponseWriter& w, const http::Request& r) {
  UpdateServerRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  // Filled by position. The first five members are all optional strings, so two of them swapped
  // would compile and update the wrong field.
  service::ServerPatch patch{req.Name,       req.Region,     req.TCPPortRange,
                             req.PublicIPv4, req.PublicIPv6, req.CapacityMbps};
  auto v = svc->UpdateServer(r.ctx, r.PathValue("id"), patch);
  if (!v.ok()) return fail(w, r, v.error());
  writeJSON(w, 200, serverJSON(*cfg, *v));
}

// The flag is parsed first, so a malformed value such as "maybe" is refused before the service is
// asked to delete anything.
void handler::deleteServer(http::ResponseWriter& w, const http::Request& r) {
  auto compromised = parseBool(r, "compromised");
  if (!compromised.ok()) return fail(w, r, compromised.error());
  deleted(w, r, svc->DeleteServer(r.ctx, r.PathValue("id"), *compromised));
}

// The shared body of drain, disable and enable, which differ only in the state word. Body and flag
// are both checked before the state is changed.
void handler::serverState(http::ResponseWriter& w, const http::Request& r,
                          std::string_view state) {
  emptyRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  auto compromised = parseBool(r, "compromised");
  if (!compromised.ok()) return fail(w, r, compromised.error());
  auto v = svc->SetServerState(r.ctx, r.PathValue("id"), state, *compromised);
  if (!v.ok()) return fail(w, r, v.error());
  writeJSON(w, 200, serverJSON(*cfg, *v));
}

void handler::drainServer(http::ResponseWriter& w, const http::Request& r) {
  serverState(w, r, "draining");
}
void handler::disableServer(http::ResponseWriter& w, const http::Request& r) {
  serverState(w, r, "disabled");
}
void handler::enableServer(http::ResponseWriter& w, const http::Request& r) {
  serverState(w, r, "active");
}

// Answers 202 where the state changes answer 200: the upgrade is accepted here, and the view
// carries the target version beside the current one.
void handler::upgradeServer(http::ResponseWriter& w, const http::Request& r) {
  emptyRequest req;
  if (qv::Error err = decodeJSON(w, r, req)) return fail(w, r, err);
  auto v = svc->UpgradeServer(r.ctx, r.PathValue("id"));
  if (!v.ok()) return fail(w, r, v.error());
  writeJSON(w, 202, serverJSON(*cfg, *v));
}

void handler::listServerJobs(http::ResponseWriter& w, const http::Request& r) {
  auto jobs = svc->ListServerJobs(r.ctx, r.PathValue("id"));
  if (!jobs.ok()) return fail(w, r, jobs.error());
  JobList out;
  // The listing leaves each log empty; getServerJob is the route that delivers the lines.
  for (const auto& j : *jobs) out.Jobs.push_back(jobJSON(j, {}));
  writeJSON(w, 200, out);
}

// Returns one job with the log lines whose sequence number is above after, so a client can poll
// with the last number it has seen and get only what is new.
void handler::getServerJob(http::ResponseWriter& w, const http::Request& r) {
  auto after_text = singleQuery(r, "after");
  if (!after_text.ok()) return fail(w, r, after_text.error());
  int64_t after = 0;
  // A missing parameter and an empty one both mean 0. The check for empty also makes reading t[0]
  // below valid.
  if (*after_text && !(*after_text)->empty()) {
    const std::string& t = **after_text;
    auto res = std::from_chars(t.data(), t.data() + t.size(), after);
    // The whole text has to be a number: "12x" stops the parser at the x, short of the end, and is
    // refused, as are "-1" and a value beyond 64 bits.
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || after < 0 || t[0] == '+')
      return fail(w, r, service::Validation("after must be an integer of 0 or more."));
  }
  auto job = svc->GetServerJob(r.ctx, r.PathValue("id"), r.PathValue("job_id"), after);
  if (!job.ok()) return fail(w, r, job.error());
  writeJSON(w, 200, jobJSON(job->Job, job->Lines));
}

}  // namespace qv::integration
