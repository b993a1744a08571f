// TCP tunnels end to end: the harness's registry with its meter, the test
// agent in front of a local TCP service, and Debian's nc (netcat-openbsd) as
// the visitor: half-close and the answer, the idle linger, the connection
// limit, reserved and reclaimed ports, the refusals, a bind on ::1 and the
// plan's rate with the usage it books.
#include "tests/e2e/tunnel_fixture_test.h"

namespace qv::e2e {
namespace {

using namespace qv::e2e::testing;
using ::testing::HasSubstr;
using testagent::testing::RunOn;

std::string Nc(const std::string& input, int port, const std::string& host = "127.0.0.1",
               int* status = nullptr) {
  return http::testing::Shell("printf '" + input + "' | timeout 30 nc -N " + host + " " +
                                  std::to_string(port) + " 2>&1",
                              status);
}

// The active connections of the fixture's one tunnel (-1 unless it has
// exactly one) once they are `want`, or as they are after 20 s.
int64_t AwaitActive(TunnelFixture& f, int64_t want) {
  auto active = [&]() -> int64_t {
    auto list = f.h->registry()->ListTunnels();
    return list.size() == 1 ? list[0].ActiveConns : -1;
  };
  auto end = Clock::now() + 20s;
  int64_t n = active();
  while (n != want && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
    n = active();
  }
  return n;
}

TEST(TCPTunnelE2ETest, HalfClosedRequestStillGetsItsAnswerThenTheLingerEndsIdleConnections) {
  TunnelFixture f;
  ASSERT_TRUE(f.h);
  LocalService answer("answer"), stay("answer-stay");
  auto a = f.Agent(f.User("half@example.com"));
  ASSERT_TRUE(a);
  auto t1 = f.Tunnel(a, answer.addr());
  ASSERT_TRUE(t1.ErrorCode.empty()) << t1.Error;
  EXPECT_EQ(t1.PublicURL, "tcp://tcp.e2e.localhost:" + std::to_string(t1.RemotePort));
  EXPECT_EQ(Nc("hello tunnel", t1.RemotePort), "got 12: hello tunnel");

  // The local service answers and then stays silent: the visitor's
  // connection ends one linger later, not before.
  auto t2 = f.Tunnel(a, stay.addr());
  ASSERT_TRUE(t2.ErrorCode.empty()) << t2.Error;
  auto start = Clock::now();
  int status = -1;
  EXPECT_EQ(Nc("ping", t2.RemotePort, "127.0.0.1", &status), "got 4: ping");
  EXPECT_EQ(status, 0) << "nc was ended by its timeout, not by the linger";
  EXPECT_GE(Clock::now() - start, 900ms);

  // The agent saw every byte of both visitors.
  auto stats = a->Stats();
  EXPECT_EQ(stats.streams, 2);
  EXPECT_EQ(stats.bytes_to_local, 16);
}

TEST(TCPTunnelE2ETest, AThirdVisitorIsRefusedAtTwoConnections) {
  TunnelFixture f;
  ASSERT_TRUE(f.h);
  LocalService svc("answer");
  auto a = f.Agent(f.User("conns@example.com", /*conns=*/2));
  ASSERT_TRUE(a);
  auto t = f.Tunnel(a, svc.addr());
  ASSERT_TRUE(t.ErrorCode.empty()) << t.Error;
  int held[2];
  for (int& fd : held) fd = http::testing::Dial(t.RemotePort);
  ASSERT_EQ(AwaitActive(f, 2), 2);
  int status = -1;
  EXPECT_EQ(Nc("third", t.RemotePort, "127.0.0.1", &status), "");
  EXPECT_EQ(status, 0);
  // Once a slot is free, visitors get through again.
  ::shutdown(held[0], SHUT_WR);
  auto r = http::testing::ReadFor(held[0], 20000ms);
  EXPECT_EQ(r.data, "got 0: ");
  ::close(held[0]);
  EXPECT_EQ(AwaitActive(f, 1), 1);
  EXPECT_EQ(Nc("fourth", t.RemotePort), "got 6: fourth");
  ::close(held[1]);
}

// The tunnel's end, while its agent stays connected, closes the visitors
// it still serves (neither side had finished, so nothing else would), and
// a later visitor finds no listener.
TEST(TCPTunnelE2ETest, TheTunnelsEndClosesItsVisitors) {
  TunnelFixture f;
  ASSERT_TRUE(f.h);
  LocalService svc("answer");
  auto a = f.Agent(f.User("ends@example.com"));
  ASSERT_TRUE(a);
  auto t = f.Tunnel(a, svc.addr());
  ASSERT_TRUE(t.ErrorCode.empty()) << t.Error;
  int held[2];
  for (int& fd : held) {
    fd = http::testing::Dial(t.RemotePort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(http::testing::SendAll(fd, "still here"));
  }
  ASSERT_EQ(AwaitActive(f, 2), 2);
  ASSERT_FALSE(f.h->registry()->CloseTunnel(t.TunnelID, ""));
  for (int fd : held) {
    EXPECT_TRUE(http::testing::ReadFor(fd, 10000ms).closed);
    ::close(fd);
  }
  EXPECT_TRUE(f.h->registry()->ListTunnels().empty());
  EXPECT_EQ(Nc("late", t.RemotePort), "");
}

TEST(TCPTunnelE2ETest, ReservedPortsAndTheirRefusals) {
  TunnelFixture f;
  ASSERT_TRUE(f.h);
  LocalService svc("answer");
  int64_t owner_id = 0;
  auto owner = f.Agent(f.User("owner@example.com", 0, 0, 2, &owner_id));
  auto other = f.Agent(f.User("other@example.com"));
  auto none = f.Agent(f.User("noreserve@example.com", 0, 0, /*reserved_ports=*/0));
  ASSERT_TRUE(owner && other && none);
  int port = f.RangePort(15);
  store::ReservedPort rp;
  rp.UserID = owner_id;
  rp.Port = port;
  ASSERT_FALSE(f.h->store()->CreateReservedPort(Context(), rp));

  auto mine = f.Tunnel(owner, svc.addr(), port);
  ASSERT_TRUE(mine.ErrorCode.empty()) << mine.Error;
  EXPECT_EQ(mine.RemotePort, port);
  EXPECT_EQ(mine.PublicURL, "tcp://tcp.e2e.localhost:" + std::to_string(port));
  EXPECT_EQ(Nc("reserved", port), "got 8: reserved");

  struct Case {
    std::string name;
    std::shared_ptr<testagent::Agent> agent;
    int port;
    std::string code, message;
  };
  std::string p = std::to_string(port);
  int unreserved = f.RangePort(14);
  std::vector<Case> cases = {
      {"another account's port", other, port, "port_unavailable",
       "Port " + p + " is reserved by another account."},
      {"an unreserved port", other, unreserved, "port_unavailable",
       "Port " + std::to_string(unreserved) +
           " is not reserved by your account. Reserve a TCP address in the dashboard (TCP "
           "Addresses): " +
           f.h->config().DashboardURL("/dashboard/tcp")},
      {"the same agent again", owner, port, "port_unavailable",
       "Port " + p + " is already used by another tunnel of this agent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.Tunnel(c.agent, svc.addr(), c.port);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.Error, c.message);
  }
  // The owner on a plan without reserved ports keeps the reservation but
  // cannot use it.
  Context ctx;
  auto np = f.h->store()->GetUserByEmail(ctx, "noreserve@example.com");
  ASSERT_TRUE(np.ok());
  ASSERT_FALSE(f.h->store()->DeleteReservedPort(ctx, owner_id, rp.ID));
  store::ReservedPort rp2;
  rp2.UserID = np->ID;
  rp2.Port = f.RangePort(13);
  ASSERT_FALSE(f.h->store()->CreateReservedPort(ctx, rp2));
  auto kept = f.Tunnel(none, svc.addr(), rp2.Port);
  EXPECT_EQ(kept.ErrorCode, "port_unavailable");
  EXPECT_THAT(kept.Error, HasSubstr("plan does not include reserved TCP addresses"));
}

TEST(TCPTunnelE2ETest, AReconnectingAgentGetsItsPortBack) {
  TunnelFixture f;
  ASSERT_TRUE(f.h);
  LocalService svc("answer");
  std::string token = f.User("again@example.com");
  auto first = f.Agent(token);
  ASSERT_TRUE(first);
  proto::TunnelReq req;
  req.Proto = "tcp";
  req.LocalAddr = svc.addr();
  auto had = RunOn(f.rt, first->RequestTunnel(Limit(), req));
  ASSERT_TRUE(had.ok() && had->ErrorCode.empty());

  // While the old connection still holds it: taken over, the old agent told.
  auto second = f.Agent(token);
  ASSERT_TRUE(second);
  proto::TunnelReq again = testagent::ReclaimRequest(req, *had);
  auto back = RunOn(f.rt, second->RequestTunnel(Limit(), again));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ErrorCode, "") << back->Error;
  EXPECT_EQ(back->RemotePort, had->RemotePort);
  std::string closed_type = "tunnel_closed";
  auto note = RunOn(f.rt, first->WaitMessage(Limit(), closed_type));
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_THAT(note->env.Payload.bytes, HasSubstr("replaced by a new session"));
  EXPECT_EQ(Nc("back", had->RemotePort), "got 4: back");

  // After the agent went away: the hold keeps the port for this user.
  second->Close();
  auto end = Clock::now() + 20s;
  while (!f.h->registry()->ListTunnels().empty() && Clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  auto third = f.Agent(token);
  ASSERT_TRUE(third);
  auto later = RunOn(f.rt, third->RequestTunnel(Limit(), again));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->RemotePort, had->RemotePort) << later->Error;
}

TEST(TCPTunnelE2ETest, RefusalsOfTheRangeAndThePlan) {
  // One port, reserved by somebody else: nothing is free.
  int single = 0;
  {
    TunnelFixture probe;
    ASSERT_TRUE(probe.h);
    single = probe.RangePort(0);
  }
  TunnelFixture f([single](HarnessOptions& o) {
    o.tcp_port_range = std::to_string(single) + "-" + std::to_string(single);
  });
  ASSERT_TRUE(f.h);
  int64_t holder = 0;
  f.User("holder@example.com", 0, 0, 2, &holder);
  store::ReservedPort rp;
  rp.UserID = holder;
  rp.Port = single;
  ASSERT_FALSE(f.h->store()->CreateReservedPort(Context(), rp));
  auto a = f.Agent(f.User("late@example.com"));
  ASSERT_TRUE(a);
  auto full = f.Tunnel(a, "127.0.0.1:9");
  EXPECT_EQ(full.ErrorCode, "port_unavailable");
  EXPECT_EQ(full.Error, "No free TCP port is available right now. Please try again later.");

  // A broken range: plans with TCP hear that this server has none; plans
  // without hear that first.
  TunnelFixture broken([](HarnessOptions& o) { o.tcp_port_range = "9-1"; });
  ASSERT_TRUE(broken.h);
  auto b = broken.Agent(broken.User("broken@example.com"));
  ASSERT_TRUE(b);
  auto r = broken.Tunnel(b, "127.0.0.1:9");
  EXPECT_EQ(r.ErrorCode, "port_unavailable");
  EXPECT_EQ(r.Error, "TCP tunnels are not available on this server.");
  auto d = broken.Agent(*broken.h->AddUser("default@example.com"));
  ASSERT_TRUE(d);
  auto plan_refusal = broken.Tunnel(d, "127.0.0.1:9");
  Context ctx;
  auto def = broken.h->store()->DefaultPlan(ctx);
  ASSERT_TRUE(def.ok());
  if (def->MaxTCPTunnels <= 0) {
    EXPECT_EQ(plan_refusal.ErrorCode, "tcp_not_allowed");
    EXPECT_THAT(plan_refusal.Error, HasSubstr("TCP tunnels are not available on the " + def->Name));
  }

  // Draining: a fresh random port is refused, a reserved one still works.
  TunnelFixture drain;
  ASSERT_TRUE(drain.h);
  int64_t uid = 0;
  auto da = drain.Agent(drain.User("drain@example.com", 0, 0, 2, &uid));
  ASSERT_TRUE(da);
  drain.h->registry()->SetAdmission(tunnel::AdmissionState::Draining);
  auto refused = drain.Tunnel(da, "127.0.0.1:9");
  EXPECT_EQ(refused.ErrorCode, "server_unavailable");
  EXPECT_EQ(refused.Error,
            "This Quorvane server is being drained and only accepts reconnecting tunnels. The "
            "client will retry.");
  store::ReservedPort dp;
  dp.UserID = uid;
  dp.Port = drain.RangePort(3);
  ASSERT_FALSE(drain.h->store()->CreateReservedPort(Context(), dp));
  auto kept = drain.Tunnel(da, "127.0.0.1:9", dp.Port);
  EXPECT_EQ(kept.ErrorCode, "") << kept.Error;
}

TEST(TCPTunnelE2ETest, ListenersBindOnIPv6Loopback) {
  TunnelFixture f([](HarnessOptions& o) { o.tcp_bind = "::1"; });
  ASSERT_TRUE(f.h);
  LocalService svc("answer");
  auto a = f.Agent(f.User("six@example.com"));
  ASSERT_TRUE(a);
  auto t = f.Tunnel(a, svc.addr());
  ASSERT_TRUE(t.ErrorCode.empty()) << t.Error;
  EXPECT_EQ(Nc("over six", t.RemotePort, "::1"), "got 8: over six");
  // Not on IPv4.
  EXPECT_EQ(Nc("over four", t.RemotePort, "127.0.0.1"), "");
}

TEST(TCPTunnelE2ETest, ThePlanRateThrottlesDownloadsAndUsageIsBooked) {
  TunnelFixture f([](HarnessOptions& o) { o.flush_interval = 200ms; });
  ASSERT_TRUE(f.h);
  constexpr int64_t kBytes = 4'000'000;
  LocalService svc("blob", kBytes);
  int64_t uid = 0;
  auto a = f.Agent(f.User("rate@example.com", 0, /*rate=*/1'000'000, 2, &uid));
  ASSERT_TRUE(a);
  auto t = f.Tunnel(a, svc.addr());
  ASSERT_TRUE(t.ErrorCode.empty()) << t.Error;
  auto start = Clock::now();
  std::string size = http::testing::Shell("timeout 60 nc -d 127.0.0.1 " +
                                          std::to_string(t.RemotePort) + " | wc -c");
  auto took = Clock::now() - start;
  EXPECT_EQ(std::stoll(size), kBytes);
  // The bucket starts full (one second's worth); the rest takes three
  // seconds at the plan's rate, less 10 %.
  EXPECT_GE(took, 2700ms);
  // Once the harness has flushed, the usage rows hold what the agent moved.
  auto moved = a->Stats();
  f.BookedUsage(uid, moved);
  EXPECT_EQ(moved.bytes_from_local, kBytes);
}

}  // namespace
}  // namespace qv::e2e
