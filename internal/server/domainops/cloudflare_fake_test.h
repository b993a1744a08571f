// A fake of Cloudflare's API (version 4) on loopback for tests: zones per
// token, DNS records with IDs, every call recorded, failures and held answers
// injectable. Plain HTTP unless given a TLS configuration.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/http/client.h"
#include "internal/platform/http/test_util_test.h"
#include "internal/platform/json/json.h"
#include "internal/server/domainops/cloudflare.h"

namespace qv::domainops::testing {

class FakeCloudflare {
 public:
  struct Call {
    std::string method, path, query, body, auth;
  };
  struct Failure {
    std::string method;  // empty: any
    std::string path;    // a prefix of the path under "/client/v4"
    int status = 500;
    std::string body;
    int times = -1;  // -1: every time
  };

  explicit FakeCloudflare(std::shared_ptr<platform::tls::TLSConfig> tls = nullptr) : tls_(tls) {
    server_ = std::make_unique<platform::http::testing::TestServer>(
        platform::http::SyncFunc([this](platform::http::ResponseWriter& w,
                                        const platform::http::Request& r) { serve(w, r); }),
        platform::http::ServerOptions{}, std::move(tls));
  }
  ~FakeCloudflare() {
    release();
    server_.reset();
  }

  std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(server_->port());
  }

  // A token and its "status" at the token check ("active", "disabled", ...).
  void addToken(const std::string& token, const std::string& status = "active") {
    std::lock_guard lk(mu_);
    tokens_[token] = status;
  }
  // A zone the token can see; returns its ID.
  std::string addZone(const std::string& token, const std::string& name) {
    std::lock_guard lk(mu_);
    std::string id = "zone" + std::to_string(++seq_);
    zones_[token].push_back({id, name});
    return id;
  }
  std::string addRecord(const std::string& zone_id, cfRecord r) {
    std::lock_guard lk(mu_);
    r.ID = "rec" + std::to_string(++seq_);
    if (r.TTL == 0) r.TTL = 1;
    records_[r.ID] = {zone_id, r};
    return r.ID;
  }
  void setRecord(const std::string& id, const std::string& content, bool proxied) {
    std::lock_guard lk(mu_);
    records_[id].rec.Content = content;
    records_[id].rec.Proxied = proxied;
  }
  std::vector<cfRecord> records(const std::string& zone_id = {}) {
    std::lock_guard lk(mu_);
    std::vector<cfRecord> out;
    for (const auto& [id, e] : records_) {
      if (zone_id.empty() || e.zone == zone_id) out.push_back(e.rec);
    }
    return out;
  }
  std::optional<cfRecord> record(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second.rec;
  }
  // Runs after each record written (created, changed or deleted) and before
  // its answer: a test mirrors the TXT records into its DNS server there, so
  // a record is visible once its writer hears of it.
  void onWrite(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    on_write_ = std::move(fn);
  }
  // Mirrors every TXT record into pebble-challtestsrv (its management port),
  // whose DNS the CA asks. challtestsrv keeps a list per name and can only
  // drop all of a name ("/clear-txt"), so a new value is added to its name
  // and a name is cleared only once no value of it is left: clearing a name
  // and setting its survivors again would hide, for a moment, the value of
  // another order whose check is running (qv.test and *.qv.test share one
  // challenge name). A removed value may thus stay in the DNS while others
  // of its name remain, which a CA's check ignores.
  void mirrorTXT(int challtestsrv_mgmt) {
    std::string mgmt = "http://127.0.0.1:" + std::to_string(challtestsrv_mgmt);
    auto mirrored = std::make_shared<std::map<std::string, std::set<std::string>>>();
    onWrite([this, mgmt, mirrored] {
      platform::http::Client client;
      auto post = [&](const std::string& path, const std::string& body) {
        platform::http::ClientRequest req;
        req.method = "POST";
        req.url = mgmt + path;
        req.body = body;
        (void)client.DoBlocking(Context::Background(), req);
      };
      // Read under the mirror's lock: the last mirroring sees the last write.
      std::lock_guard lk(mirror_mu_);
      std::map<std::string, std::set<std::string>> txt;
      for (const auto& rec : records()) {
        if (rec.Type == "TXT") txt[rec.Name].insert(rec.Content);
      }
      for (const auto& [name, values] : txt) {
        auto& have = (*mirrored)[name];
        for (const auto& v : values) {
          if (have.insert(v).second) {
            post("/set-txt", R"({"host":")" + name + R"(.","value":")" + v + "\"}");
          }
        }
      }
      for (auto it = mirrored->begin(); it != mirrored->end();) {
        if (txt.count(it->first) == 0) {
          post("/clear-txt", R"({"host":")" + it->first + ".\"}");
          it = mirrored->erase(it);
        } else {
          ++it;
        }
      }
    });
  }
  void fail(Failure f) {
    std::lock_guard lk(mu_);
    failures_.push_back(std::move(f));
  }
  // Calls whose path starts with the prefix wait until release() (or 20 s).
  void hold(const std::string& path_prefix) {
    std::lock_guard lk(mu_);
    hold_ = path_prefix;
    released_ = false;
  }
  // Waits until a call is held; false after the timeout.
  bool waitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return holding_ > 0; });
  }
  // Calls held now.
  int holding() {
    std::lock_guard lk(mu_);
    return holding_;
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_.clear();
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Call> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The calls other than GET.
  std::vector<Call> writes() {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.method != "GET") out.push_back(std::move(c));
    }
    return out;
  }
  void clearCalls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  struct entry {
    std::string zone;
    cfRecord rec;
  };
  static std::string env(const std::string& result) {
    return R"({"success":true,"errors":[],"result":)" + result + "}";
  }
  static std::string failure(int code, const std::string& msg) {
    return R"({"success":false,"errors":[{"code":)" + std::to_string(code) + R"(,"message":")" +
           msg + R"("}],"result":null})";
  }

  void serve(platform::http::ResponseWriter& w, const platform::http::Request& r) {
    auto reply = [&](int status, const std::string& body) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    };
    const std::string prefix = "/client/v4";
    std::string path = r.path.rfind(prefix, 0) == 0 ? r.path.substr(prefix.size()) : r.path;
    std::string auth(r.header.Get("Authorization"));
    std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
    std::unique_lock lk(mu_);
    calls_.push_back({r.method, path, r.raw_query, r.buffered_body, auth});
    if (!hold_.empty() && path.rfind(hold_, 0) == 0) {
      ++holding_;
      cv_.notify_all();
      cv_.wait_for(lk, std::chrono::seconds(20), [&] { return released_; });
      --holding_;
    }
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if ((it->method.empty() || it->method == r.method) && path.rfind(it->path, 0) == 0) {
        Failure f = *it;
        if (it->times > 0 && --it->times == 0) failures_.erase(it);
        lk.unlock();
        reply(f.status, f.body.empty() ? failure(1000, "injected failure") : f.body);
        return;
      }
    }
    if (r.header.Get("Accept") != "application/json") {
      lk.unlock();
      reply(400, failure(6003, "Invalid request headers"));
      return;
    }
    if (!tokens_.count(token)) {
      lk.unlock();
      reply(401, failure(10000, "Authentication error"));
      return;
    }
    auto q = r.Query();
    if (path == "/user/tokens/verify" && r.method == "GET") {
      std::string body = env(R"({"id":"t1","status":")" + tokens_[token] + R"("})");
      lk.unlock();
      reply(200, body);
      return;
    }
    if (path == "/zones" && r.method == "GET") {
      std::vector<cfZone> out;
      for (const auto& z : zones_[token]) {
        if (z.Name == q.Get("name")) out.push_back(z);
      }
      lk.unlock();
      reply(200, env(*json::Marshal(out)));
      return;
    }
    // /zones/<zone>/dns_records[/<id>]
    const std::string zp = "/zones/";
    if (path.rfind(zp, 0) != 0) {
      lk.unlock();
      reply(404, failure(7003, "No route for that URI"));
      return;
    }
    std::string rest = path.substr(zp.size());
    size_t slash = rest.find('/');
    std::string zone = rest.substr(0, slash);
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    bool visible = false;
    for (const auto& z : zones_[token]) visible = visible || z.ID == zone;
    if (!visible) {
      lk.unlock();
      reply(403, failure(10000, "Authentication error"));
      return;
    }
    if (tail == "/dns_records" && r.method == "GET") {
      std::vector<cfRecord> out;
      for (const auto& [id, e] : records_) {
        if (e.zone == zone && e.rec.Type == q.Get("type") && e.rec.Name == q.Get("name")) {
          out.push_back(e.rec);
        }
      }
      lk.unlock();
      reply(200, env(*json::Marshal(out)));
      return;
    }
    if (tail == "/dns_records" && r.method == "POST") {
      cfRecord rec;
      if (json::Unmarshal(r.buffered_body, rec) || rec.Type.empty() || rec.Content.empty()) {
        lk.unlock();
        reply(400, failure(9000, "bad record"));
        return;
      }
      rec.ID = "rec" + std::to_string(++seq_);
      records_[rec.ID] = {zone, rec};
      auto written = on_write_;
      lk.unlock();
      if (written) written();
      reply(200, env(*json::Marshal(rec)));
      return;
    }
    const std::string rp = "/dns_records/";
    if (tail.rfind(rp, 0) == 0) {
      std::string id = tail.substr(rp.size());
      auto it = records_.find(id);
      if (it == records_.end() || it->second.zone != zone) {
        lk.unlock();
        reply(404, failure(81044, "Record does not exist."));
        return;
      }
      if (r.method == "GET") {
        std::string body = env(*json::Marshal(it->second.rec));
        lk.unlock();
        reply(200, body);
        return;
      }
      if (r.method == "PATCH") {
        cfRecord patch;
        patch.Proxied = it->second.rec.Proxied;
        if (json::Unmarshal(r.buffered_body, patch)) {
          lk.unlock();
          reply(400, failure(9000, "bad record"));
          return;
        }
        cfRecord& rec = it->second.rec;
        if (!patch.Content.empty()) rec.Content = patch.Content;
        if (patch.TTL) rec.TTL = patch.TTL;
        rec.Proxied = patch.Proxied;
        std::string body = env(*json::Marshal(rec));
        auto written = on_write_;
        lk.unlock();
        if (written) written();
        reply(200, body);
        return;
      }
      if (r.method == "DELETE") {
        records_.erase(it);
        auto written = on_write_;
        lk.unlock();
        if (written) written();
        reply(200, env(R"({"id":")" + id + R"("})"));
        return;
      }
    }
    lk.unlock();
    reply(405, failure(10405, "Method not allowed"));
  }

  std::shared_ptr<platform::tls::TLSConfig> tls_;
  std::unique_ptr<platform::http::testing::TestServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string hold_;
  bool released_ = false;
  int holding_ = 0;
  int seq_ = 0;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, std::vector<cfZone>> zones_;
  std::map<std::string, entry> records_;
  std::vector<Failure> failures_;
  std::vector<Call> calls_;
  std::function<void()> on_write_;
  std::mutex mirror_mu_;  // one mirroring at a time, in the order of the writes
};

}  // namespace qv::domainops::testing
