// Encoding and decoding an envelope-sized record through our codec beside
// plain Boost.JSON (value_from + serialize, parse + value_to) on the same
// value; prints the ratio of our time to Boost's for each direction.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <string>

#include "internal/platform/json/json.h"

namespace bench {

// Sample fills this struct and Account by position, so moving a member changes which value it
// receives, and two swapped ints would still compile.
struct PlanLimits {
  int MaxTunnels = 0;
  int MaxTCPTunnels = 0;
  // Needs 64 bits: the sample value 107374182400 does not fit in a 32-bit int.
  int64_t BandwidthMonthlyBytes = 0;
  int RequestsPerMinute = 0;
};
// Key names and their order must match the Boost conversions below. A boost::json::object keeps
// insertion order and main compares the two outputs byte for byte, so a reordered or renamed key
// here stops the program before it measures anything.
QV_JSON_FIELDS(PlanLimits, QV_FIELD(MaxTunnels, "max_tunnels"),
               QV_FIELD(MaxTCPTunnels, "max_tcp_tunnels"),
               QV_FIELD(BandwidthMonthlyBytes, "bandwidth_monthly_bytes"),
               QV_FIELD(RequestsPerMinute, "requests_per_minute"))

struct Account {
  std::string Email;
  std::string Name;
  std::string Plan;
  PlanLimits Limits;
};
QV_JSON_FIELDS(Account, QV_FIELD(Email, "email"), QV_FIELD(Name, "name"), QV_FIELD(Plan, "plan"),
               QV_FIELD(Limits, "limits"))

struct Message {
  std::string Type;
  std::string ReqID;
  bool OK = false;
  std::string SessionID;
  std::string PublicURL;
  int RemotePort = 0;
  int64_t ProofTime = 0;
  std::vector<std::string> BasicAuth;
  std::map<std::string, std::string> Labels;
  Account Acct;
  std::string ServerVersion;
};
// The two OMITEMPTY fields correspond to the two conditional inserts in the Boost encoder and the
// two if_contains lookups in its decoder; change all three together.
QV_JSON_FIELDS(Message, QV_FIELD(Type, "type"), QV_FIELD(ReqID, "req_id"), QV_FIELD(OK, "ok"),
               QV_FIELD_OMITEMPTY(SessionID, "session_id"), QV_FIELD(PublicURL, "public_url"),
               QV_FIELD_OMITEMPTY(RemotePort, "remote_port"), QV_FIELD(ProofTime, "proof_time"),
               QV_FIELD(BasicAuth, "basic_auth"), QV_FIELD(Labels, "labels"),
               QV_FIELD(Acct, "account"), QV_FIELD(ServerVersion, "server_version"))

// Plain Boost.JSON conversions of the same records.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PlanLimits& l) {
  boost::json::object o;
  o["max_tunnels"] = l.MaxTunnels;
  o["max_tcp_tunnels"] = l.MaxTCPTunnels;
  o["bandwidth_monthly_bytes"] = l.BandwidthMonthlyBytes;
  o["requests_per_minute"] = l.RequestsPerMinute;
  jv = std::move(o);
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Account& a) {
  boost::json::object o;
  o["email"] = a.Email;
  o["name"] = a.Name;
  o["plan"] = a.Plan;
  // value_from finds the PlanLimits overload by argument-dependent lookup, which works because the
  // overload lives in the same namespace as the struct.
  o["limits"] = boost::json::value_from(a.Limits);
  jv = std::move(o);
}
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Message& m) {
  boost::json::object o;
  o["type"] = m.Type;
  o["req_id"] = m.ReqID;
  o["ok"] = m.OK;
  // An empty session id leaves the key out altogether instead of writing an empty string.
  if (!m.SessionID.empty()) o["session_id"] = m.SessionID;
  o["public_url"] = m.PublicURL;
  if (m.RemotePort != 0) o["remote_port"] = m.RemotePort;
  o["proof_time"] = m.ProofTime;
  o["basic_auth"] = boost::json::value_from(m.BasicAuth);
  // std::map iterates in key order, so the sample's region, env, owner are written as env, owner,
  // region.
  o["labels"] = boost::json::value_from(m.Labels);
  o["account"] = boost::json::value_from(m.Acct);
  o["server_version"] = m.ServerVersion;
  jv = std::move(o);
}
PlanLimits tag_invoke(boost::json::value_to_tag<PlanLimits>, const boost::json::value& jv) {
  // as_object throws if the value is not an object, and at throws if a key is missing. Nothing
  // here catches either, so these decoders accept only complete records.
  const auto& o = jv.as_object();
  PlanLimits l;
  l.MaxTunnels = boost::json::value_to<int>(o.at("max_tunnels"));
  l.MaxTCPTunnels = boost::json::value_to<int>(o.at("max_tcp_tunnels"));
  l.BandwidthMonthlyBytes = boost::json::value_to<int64_t>(o.at("bandwidth_monthly_bytes"));
  l.RequestsPerMinute = boost::json::value_to<int>(o.at("requests_per_minute"));
  return l;
}
Account tag_invoke(boost::json::value_to_tag<Account>, const boost::json::value& jv) {
  const auto& o = jv.as_object();
  Account a;
  a.Email = boost::json::value_to<std::string>(o.at("email"));
  a.Name = boost::json::value_to<std::string>(o.at("name"));
  a.Plan = boost::json::value_to<std::string>(o.at("plan"));
  a.Limits = boost::json::value_to<PlanLimits>(o.at("limits"));
  return a;
}
Message tag_invoke(boost::json::value_to_tag<Message>, const boost::json::value& jv) {
  const auto& o = jv.as_object();
  Message m;
  m.Type = boost::json::value_to<std::string>(o.at("type"));
  m.ReqID = boost::json::value_to<std::string>(o.at("req_id"));
  m.OK = o.at("ok").as_bool();
  // The encoder may have left this key out, so at would throw on valid input; when it is absent
  // the member keeps its default, which is the value that caused the omission.
  if (auto* p = o.if_contains("session_id")) m.SessionID = boost::json::value_to<std::string>(*p);
  m.PublicURL = boost::json::value_to<std::string>(o.at("public_url"));
  if (auto* p = o.if_contains("remote_port")) m.RemotePort = boost::json::value_to<int>(*p);
  m.ProofTime = boost::json::value_to<int64_t>(o.at("proof_time"));
  m.BasicAuth = boost::json::value_to<std::vector<std::string>>(o.at("basic_auth"));
  m.Labels = boost::json::value_to<std::map<std::string, std::string>>(o.at("labels"));
  m.Acct = boost::json::value_to<Account>(o.at("account"));
  m.ServerVersion = boost::json::value_to<std::string>(o.at("server_version"));
  return m;
}

// Fixed data, so the check in main and all four benchmarks work on an identical record.
Message Sample() {
  Message m;
  m.Type = "tunnel_resp";
  m.ReqID = "req-000123";
  m.OK = true;
  m.SessionID = "ses_4f9c2a7d1b3e8f60";
  m.PublicURL = "https://quiet-river-4821.tunnels.example.com";
  // Zero makes both encoders drop remote_port, while the non-empty session id above is written, so
  // main's comparison covers both outcomes of the optional fields.
  m.RemotePort = 0;
  m.ProofTime = 1700000000;
  m.BasicAuth = {"alice:secret-one", "bob:secret-two"};
  m.Labels = {{"region", "eu-west"}, {"env", "prod"}, {"owner", "team-edge"}};
  m.Acct = {"user@example.com", "Example User", "Pro", {10, 3, 107374182400, 600}};
  m.ServerVersion = "0.2.1";
  return m;
}

void BM_Encode_Codec(benchmark::State& state) {
  Message m = Sample();
  std::string out;
  for (auto _ : state) {
    // Empties the string but normally keeps its capacity, so later iterations rarely allocate for
    // the output. Without it the records would pile up and the size used after the loop would be
    // wrong.
    out.clear();
    benchmark::DoNotOptimize(qv::json::MarshalAppend(out, m));
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop out holds just the last record, and every record has the same length, so
  // iterations times that length is the total output.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_Encode_Codec);

void BM_Encode_Boost(benchmark::State& state) {
  Message m = Sample();
  std::string out;
  for (auto _ : state) {
    // Both steps are timed: building the value tree and turning it into text. The tree and the
    // result string are new in each iteration, unlike the reused buffer in the codec's benchmark.
    out = boost::json::serialize(boost::json::value_from(m));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_Encode_Boost);

void BM_Decode_Codec(benchmark::State& state) {
  std::string text = *qv::json::Marshal(Sample());
  for (auto _ : state) {
    // A new Message each time keeps values from the previous iteration out of the result; its
    // construction and destruction count towards the time, as they do in the Boost loop.
    Message m;
    qv::Error err = qv::json::Unmarshal(text, m);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Decode_Codec);

void BM_Decode_Boost(benchmark::State& state) {
  // The input comes from our codec here too, so both decoders read the same bytes, and it is made
  // before the loop so that encoding is not timed.
  std::string text = *qv::json::Marshal(Sample());
  for (auto _ : state) {
    Message m = boost::json::value_to<Message>(boost::json::parse(text));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Decode_Boost);

// Keeps each run's CPU time per iteration so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregate rows such as mean or stddev are skipped. With repetitions the same name is stored
    // again, so the last repetition's time is the one kept.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    // Passing the runs on keeps the usual console table.
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a benchmark that has no recorded run, for example one excluded by a filter; main
  // takes 0 as not measured.
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace bench

int main(int argc, char** argv) {
  // The two encoders must agree on the bytes before their speed means anything.
  std::string ours = *qv::json::Marshal(bench::Sample());
  std::string theirs = boost::json::serialize(boost::json::value_from(bench::Sample()));
  if (ours != theirs) {
    std::fprintf(stderr, "outputs differ:\n%s\n%s\n", ours.c_str(), theirs.c_str());
    return 1;
  }
  // Removes the library's own flags from argc and argv.
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* dir : {"Encode", "Decode"}) {
    // The pieces must spell the registered function names exactly, as in BM_ + Encode + _Codec;
    // after a rename the lookup gives 0 and the ratio line silently disappears.
    double a = reporter.Time(std::string("BM_") + dir + "_Codec");
    double b = reporter.Time(std::string("BM_") + dir + "_Boost");
    // Both sides must have run, which also rules out dividing by zero. Below 1 the codec is
    // faster: 1200 ns against 1000 ns prints 1.20. The goal is only printed; missing it does not
    // change the exit status.
    if (a > 0 && b > 0)
      std::printf("json %s: codec/boost = %.2f (codec %.0f ns, boost %.0f ns; goal <= 1.50)\n", dir,
                  a / b, a, b);
  }
  benchmark::Shutdown();
  return 0;
}
