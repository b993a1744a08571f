/*
 * Pins the wire format of the agent protocol: records go in, and the resulting JSON and frame
 * bytes are compared with literals written out by hand. Most message cases run through one helper
 * that encodes a record, compares the frame, reads it back and decodes the payload into a new
 * record. Other tests feed hand-made envelopes and frames to the reading side to fix its errors,
 * size limits and end-of-input behaviour. Reading takes a string_view by reference and moves it
 * past what was consumed, so the order of reads on one view matters. The last tests cover the
 * resume proof text and the client key decoder.
 */
#include "internal/proto/codec.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv::proto {
namespace {

// Frames the body as given, with no envelope built around it, so a test can choose the exact text
// that the reader will see.
std::string Frame(std::string_view body) { return EncodeFrame(body); }

// Builds the four-byte big-endian length by hand instead of asking the codec, so a byte order
// mistake in the codec cannot cancel itself out in the comparison. Each cast keeps the low eight
// bits: 1048577 is 0x00100001 and gives the bytes 00 10 00 01.
std::string Prefix(uint32_t n) {
  std::string p(4, '\0');
  p[0] = static_cast<char>(n >> 24);
  p[1] = static_cast<char>(n >> 16);
  p[2] = static_cast<char>(n >> 8);
  p[3] = static_cast<char>(n);
  return p;
}

// Encodes, checks the exact frame bytes, reads the frame back and decodes
// the payload into a fresh record equal to the original.
template <class T>
void Golden(std::string_view type, const T& payload, std::string_view want_body) {
  // The ASSERT macros return from this helper only; the calling test goes on to its next Golden
  // call after a failure here.
  auto frame = EncodeMsg(type, payload);
  ASSERT_TRUE(frame.ok()) << frame.error();
  // The envelope is spelled out with type before payload and no spaces, so member order and
  // spacing are part of what is checked. The length prefix below is taken from this text, not from
  // the encoder's output.
  std::string want_env =
      "{\"type\":\"" + std::string(type) + "\",\"payload\":" + std::string(want_body) + "}";
  EXPECT_EQ(*frame, Prefix(static_cast<uint32_t>(want_env.size())) + want_env) << type;
  // ReadMsg advances this view. It must end up empty, which shows that the reader took the whole
  // frame and nothing was left over.
  std::string_view in = *frame;
  auto env = ReadMsg(in);
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(env->Type, type);
  // Starts from a value-initialised record, so a member that the encoder dropped although it was
  // set shows up as a difference from the original.
  T back{};
  ASSERT_FALSE(env->Decode(back));
  EXPECT_EQ(back, payload) << type;
}

// Each limit has a different value, so two swapped members would be noticed. The monthly byte
// count, 10737418240, is above 4294967295 and therefore also shows that the member is not cut to
// 32 bits. Designated initialisers must follow the declaration order of the fields.
const PlanLimits kLimits{.MaxTunnels = 5,
                         .MaxTCPTunnels = 2,
                         .MaxReservedSubdomains = 3,
                         .MaxCustomDomains = 1,
                         .BandwidthMonthlyBytes = 10737418240,
                         .BandwidthRateBps = 1250000,
                         .RequestsPerMinute = 600};
// The JSON text of kLimits, in the order the encoder writes it. The two constants have to be
// changed together, since several tests splice this text into a larger expected body.
constexpr std::string_view kLimitsJSON =
    R"({"max_tunnels":5,"max_tcp_tunnels":2,"max_reserved_subdomains":3,"max_custom_domains":1,)"
    R"("bandwidth_monthly_bytes":10737418240,"bandwidth_rate_bps":1250000,"requests_per_minute":600})";
// The form of an account nobody filled in: its members, including the nested limits, are written
// out and not omitted.
constexpr std::string_view kZeroAccountJSON =
    R"({"email":"","name":"","plan":"","plan_slug":"","limits":{"max_tunnels":0,)"
    R"("max_tcp_tunnels":0,"max_reserved_subdomains":0,"max_custom_domains":0,)"
    R"("bandwidth_monthly_bytes":0,"bandwidth_rate_bps":0,"requests_per_minute":0}})";

TEST(ProtoGolden, Auth) {
  // Proof and ProofTime are left unset here and must be absent from the JSON; the next case sets
  // both and expects them at the end.
  Golden(MsgAuth,
         Auth{.Token = "tok_1",
              .ClientVersion = "1.4.0",
              .ProtocolVersion = 1,
              .OS = "linux",
              .Arch = "amd64"},
         R"({"token":"tok_1","client_version":"1.4.0","protocol_version":1,"os":"linux",)"
         R"("arch":"amd64"})");
  Golden(MsgAuth,
         Auth{.Token = "qvr_x",
              .ClientVersion = "1.4.0",
              .ProtocolVersion = 1,
              .OS = "darwin",
              .Arch = "arm64",
              .Proof = "c2ln",
              .ProofTime = 1700000000},
         R"({"token":"qvr_x","client_version":"1.4.0","protocol_version":1,"os":"darwin",)"
         R"("arch":"arm64","proof":"c2ln","proof_time":1700000000})");
  // Members that are never omitted are written when empty.
  Golden(MsgAuth, Auth{},
         R"({"token":"","client_version":"","protocol_version":0,"os":"","arch":""})");
}

TEST(ProtoGolden, AuthResp) {
  // On success the unset error and error_code members do not appear, while ok and account do. The
  // expected text is a temporary string, which lives until the Golden call returns, so passing it
  // as a view is sound.
  Golden(MsgAuthResp,
         AuthResp{.OK = true,
                  .SessionID = "ses_abc",
                  .Account = {.Email = "a@example.com",
                              .Name = "Ann",
                              .Plan = "Pro",
                              .PlanSlug = "pro",
                              .Limits = kLimits},
                  .ServerVersion = "0.2.1"},
         std::string(R"({"ok":true,"session_id":"ses_abc","account":{"email":"a@example.com",)") +
             R"("name":"Ann","plan":"Pro","plan_slug":"pro","limits":)" + std::string(kLimitsJSON) +
             R"(},"server_version":"0.2.1"})");
  // A refusal still carries "account" with empty members and zero limits.
  Golden(MsgAuthResp,
         AuthResp{.Error = "Invalid token.", .ErrorCode = "auth_failed", .ServerVersion = "0.2.1"},
         R"({"ok":false,"error":"Invalid token.","error_code":"auth_failed","account":)" +
             std::string(kZeroAccountJSON) + R"(,"server_version":"0.2.1"})");
}

TEST(ProtoGolden, Tunnels) {
  // The minimal request: subdomain, hostname, the ports, the reclaim members and basic_auth are
  // all unset and leave no trace in the JSON.
  Golden(MsgTunnelReq,
         TunnelReq{.ReqID = "r1", .Name = "web", .Proto = "http", .LocalAddr = "localhost:3000"},
         R"({"req_id":"r1","name":"web","proto":"http","local_addr":"localhost:3000"})");
  Golden(MsgTunnelReq,
         TunnelReq{.ReqID = "r2",
                   .Name = "db",
                   .Proto = "tcp",
                   .LocalAddr = "127.0.0.1:5432",
                   .Subdomain = "shop",
                   .Hostname = "shop.example.com",
                   .RemotePort = 20001,
                   .ReclaimHostname = "old.example.net",
                   .ReclaimPort = 20002,
                   .BasicAuth = {"u:p", "a<b:c&d"}},
         R"({"req_id":"r2","name":"db","proto":"tcp","local_addr":"127.0.0.1:5432",)"
         R"("subdomain":"shop","hostname":"shop.example.com","remote_port":20001,)"
         R"("reclaim_hostname":"old.example.net","reclaim_port":20002,)"
         R"("basic_auth":["u:p","a\u003cb:c\u0026d"]})");
  Golden(MsgTunnelResp,
         TunnelResp{.ReqID = "r1",
                    .TunnelID = "tn_x",
                    .PublicURL = "https://shop.example.net",
                    .Hostname = "shop.example.net"},
         R"({"req_id":"r1","tunnel_id":"tn_x","public_url":"https://shop.example.net",)"
         R"("hostname":"shop.example.net"})");
  // A refused tunnel carries just the request ID and the error pair; the empty tunnel ID, URL and
  // hostname are omitted.
  Golden(MsgTunnelResp,
         TunnelResp{.ReqID = "r2", .Error = "Port taken.", .ErrorCode = "port_taken"},
         R"({"req_id":"r2","error":"Port taken.","error_code":"port_taken"})");
  Golden(MsgTunnelResp, TunnelResp{.ReqID = "r3", .RemotePort = 20001},
         R"({"req_id":"r3","remote_port":20001})");
  // Unlike the optional members of a tunnel request or response, the members of the two close
  // messages are written even when empty, as the empty-record cases here show.
  Golden(MsgTunnelClose, TunnelClose{.TunnelID = "tn_x"}, R"({"tunnel_id":"tn_x"})");
  Golden(MsgTunnelClose, TunnelClose{}, R"({"tunnel_id":""})");
  Golden(MsgTunnelClosed, TunnelClosed{.TunnelID = "tn_x", .Reason = "closed by an administrator"},
         R"({"tunnel_id":"tn_x","reason":"closed by an administrator"})");
  Golden(MsgTunnelClosed, TunnelClosed{}, R"({"tunnel_id":"","reason":""})");
}

TEST(ProtoGolden, NoticeEscapesHTMLAndSeparators) {
  // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029 and must be escaped, as must <, > and &.
  // The bytes C3 A9 are an ordinary non-ASCII letter and must pass through as they are, so the
  // last piece of the expected text is a normal literal in which \x escapes work.
  Golden(MsgNotice,
         Notice{.Level = "warn",
                .Code = "bandwidth_80",
                .Message = "80% used <b>&</b>\xE2\x80\xA8\xE2\x80\xA9 \"q\" \\ \xC3\xA9"},
         R"({"level":"warn","code":"bandwidth_80","message":"80% used \u003cb\u003e\u0026)"
         R"(\u003c/b\u003e\u2028\u2029 \"q\" \\ )"
         "\xC3\xA9\"}");
  Golden(MsgNotice, Notice{}, R"({"level":"","code":"","message":""})");
}

// A message's frame is the envelope record's own encoding, with the
// payload's JSON as its raw member, for any text the payload holds.
TEST(ProtoGolden, FrameIsTheEnvelopeOfThePayload) {
  // Kept as an array so that its size is known: building a string from a plain pointer would stop
  // at the embedded nul. The length used below leaves out just the terminator.
  static constexpr char kControls[] = "nul \0 tab \t newline \n bell \x07";
  // Texts where two ways of encoding could drift apart: escapes, control characters, bytes that
  // are not valid UTF-8, and a four-byte sequence.
  const std::string texts[] = {
      "",
      "plain",
      "<script>&amp;</script>",
      "\xE2\x80\xA8 and \xE2\x80\xA9",
      "quote \" backslash \\ slash /",
      std::string(kControls, sizeof kControls - 1),
      "invalid \xFF\xFE utf-8 \xC3",
      "\xF0\x9F\x98\x80 astral",
  };
  for (const std::string& t : texts) {
    // The type is only a label to EncodeMsg, so a Notice can be sent under another message's name;
    // this varies the type without needing a second record.
    for (std::string_view type : {MsgNotice, MsgTunnelClosed}) {
      // Doubling the text also puts the end of one copy against the start of the next. The invalid
      // sample ends in a lone C3, which is then followed by a letter in the middle and by the end
      // of the string at the close.
      Notice n{.Level = t, .Code = "c", .Message = t + t};
      auto payload = json::Marshal(n);
      ASSERT_TRUE(payload.ok()) << payload.error();
      // The payload is already JSON, so it is wrapped as raw text; passing it as an ordinary
      // string would quote and escape it a second time.
      auto env = json::Marshal(Envelope{std::string(type), json::RawJSON{*payload}});
      ASSERT_TRUE(env.ok()) << env.error();
      auto frame = EncodeMsg(type, n);
      ASSERT_TRUE(frame.ok()) << frame.error();
      EXPECT_EQ(*frame, Frame(*env)) << type << " " << t;
    }
  }
}

TEST(ProtoGolden, NoticeWithoutPayloadHasOnlyType) {
  auto frame = EncodeMsg(MsgNotice);
  ASSERT_TRUE(frame.ok());
  // The body {"type":"notice"} is 17 bytes long, and there is no payload member at all, not even a
  // null one.
  EXPECT_EQ(*frame, Prefix(17) + R"({"type":"notice"})");
  std::string_view in = *frame;
  auto env = ReadMsg(in);
  ASSERT_TRUE(env.ok());
  EXPECT_TRUE(env->Payload.empty());
  // Decoding an absent payload succeeds and leaves the record untouched, so a caller cannot rely
  // on it to reset old values.
  Notice n{.Level = "kept"};
  EXPECT_FALSE(env->Decode(n));
  EXPECT_EQ(n.Level, "kept");
}

TEST(ProtoGolden, StreamHeader) {
  // The remote address contains colons and brackets, which must come back unchanged. A stream
  // header has no type and payload envelope around it: its JSON is the frame body itself.
  auto frame = EncodeStreamHeader("tn_x", "http", "[2001:db8::1]:51000");
  ASSERT_TRUE(frame.ok());
  std::string body = R"({"tunnel_id":"tn_x","proto":"http","remote_addr":"[2001:db8::1]:51000"})";
  EXPECT_EQ(*frame, Prefix(static_cast<uint32_t>(body.size())) + body);
  std::string_view in = *frame;
  // The same frame reader serves different limits; the caller passes the maximum and the error to
  // report when the length exceeds it.
  auto raw = ReadFrame(in, MaxStreamHeader, ErrStreamHeaderTooLarge);
  ASSERT_TRUE(raw.ok());
  auto h = DecodeStreamHeader(*raw);
  ASSERT_TRUE(h.ok());
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // initialiser at its commas into further macro arguments.
  EXPECT_EQ(*h, (StreamHeader{"tn_x", "http", "[2001:db8::1]:51000"}));
  EXPECT_EQ(*EncodeStreamHeader("", "", ""),
            Prefix(44) + R"({"tunnel_id":"","proto":"","remote_addr":""})");
}

TEST(ProtoGolden, BrokerBodies) {
  using namespace std::chrono;
  Time at = Time(seconds(1700000000));
  // The two expiry times test the fraction: 500 ms past the second is written as 20.5Z, and a
  // whole second has no fraction. ResumeExpiresAt is 24 hours later, so only the day changes.
  BrokerResponse r{.URL = "wss://edge.example.net/_quorvane/tunnel",
                   .Ticket = "qvt_abc",
                   .ExpiresAt = at + milliseconds(500),
                   .Resume = "qvr_def",
                   .ResumeExpiresAt = at + hours(24),
                   .ServerID = "srv_x",
                   .ServerName = "eu-1",
                   .Region = "eu",
                   .TunnelDomain = "example.net",
                   .Account = {.Email = "a@example.com", .Limits = kLimits}};
  auto got = json::Marshal(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            R"({"url":"wss://edge.example.net/_quorvane/tunnel","ticket":"qvt_abc",)"
            R"("expires_at":"2023-11-14T22:13:20.5Z","resume":"qvr_def",)"
            R"("resume_expires_at":"2023-11-15T22:13:20Z","server_id":"srv_x",)"
            R"("server_name":"eu-1","region":"eu","tunnel_domain":"example.net",)"
            R"("account":{"email":"a@example.com","name":"","plan":"","plan_slug":"","limits":)" +
                std::string(kLimitsJSON) + "}}");
  BrokerResponse back;
  ASSERT_FALSE(json::Unmarshal(*got, back));
  // Equality after the round trip shows that the half second survives parsing as well as writing.
  EXPECT_EQ(back, r);

  // Control server's own edge: empty URL, no resume credential.
  BrokerResponse own{.Ticket = "t", .ExpiresAt = at, .ServerID = "srv_main"};
  EXPECT_EQ(*json::Marshal(own),
            R"({"url":"","ticket":"t","expires_at":"2023-11-14T22:13:20Z","server_id":"srv_main",)"
            R"("server_name":"","region":"","tunnel_domain":"","account":)" +
                std::string(kZeroAccountJSON) + "}");

  // The three tunnels omit different optional members, so the omission rule is checked per list
  // element and not just for the request.
  BrokerRequest req{
      .ProtocolVersion = 1,
      .ClientVersion = "1.4.0",
      .OS = "linux",
      .Arch = "amd64",
      .Tunnels =
          std::vector<BrokerTunnel>{
              {.Name = "web", .Proto = "http"},
              {.Name = "db", .Proto = "tcp", .RemotePort = 20001, .ReclaimPort = 20001},
              {.Name = "x",
               .Proto = "http",
               .Subdomain = "s",
               .Hostname = "h.example.com",
               .ReclaimHostname = "r.example.net"}},
      .LastServerID = "srv_y",
      .ClientKey = std::string(43, 'A')};
  got = json::Marshal(req);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(
      *got,
      R"({"protocol_version":1,"client_version":"1.4.0","os":"linux","arch":"amd64",)"
      R"("tunnels":[{"name":"web","proto":"http"},{"name":"db","proto":"tcp",)"
      R"("remote_port":20001,"reclaim_port":20001},{"name":"x","proto":"http",)"
      R"("subdomain":"s","hostname":"h.example.com","reclaim_hostname":"r.example.net"}],)"
      R"("last_server_id":"srv_y","client_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})");
  BrokerRequest req_back;
  ASSERT_FALSE(json::Unmarshal(*got, req_back));
  EXPECT_EQ(req_back, req);
  // An unset tunnel list is written as null and stays in the body, while last_server_id and
  // client_key are dropped.
  EXPECT_EQ(*json::Marshal(BrokerRequest{}),
            R"({"protocol_version":0,"client_version":"","os":"","arch":"","tunnels":null})");

  BrokerError e{.Error = {.Code = "https_required", .Message = "Use HTTPS."}};
  EXPECT_EQ(*json::Marshal(e), R"({"error":{"code":"https_required","message":"Use HTTPS."}})");
  BrokerError e_back;
  ASSERT_FALSE(json::Unmarshal(*json::Marshal(e), e_back));
  EXPECT_EQ(e_back, e);
  EXPECT_EQ(*json::Marshal(BrokerError{}), R"({"error":{"code":"","message":""}})");
}

TEST(ProtoEnvelope, ReadingRules) {
  // Member names match without regard to case; unknown members are ignored.
  auto env = DecodeEnvelope(R"({"Type":"auth","PAYLOAD":{"TOKEN":"t","x":1},"extra":true})");
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(env->Type, "auth");
  Auth a;
  ASSERT_FALSE(env->Decode(a));
  EXPECT_EQ(a.Token, "t");

  // A null payload decodes like an absent one: no error, and the record keeps its default state.
  env = DecodeEnvelope(R"({"type":"notice","payload":null})");
  ASSERT_TRUE(env.ok());
  Notice n;
  EXPECT_FALSE(env->Decode(n));
  EXPECT_EQ(n, Notice{});

  // An empty want means that the exact message is not compared; such a case must still fail with
  // ErrInvalidMessage.
  struct Bad {
    std::string body, want;
  };
  // A missing, empty or null type all end in the same message, so callers need not tell them
  // apart. Wrong JSON kinds and broken JSON keep the parser's own text after the common prefix.
  const std::vector<Bad> bad = {
      {R"({"payload":{}})", "proto: invalid message: missing message type"},
      {R"({"type":""})", "proto: invalid message: missing message type"},
      {R"({"type":null})", "proto: invalid message: missing message type"},
      {R"({"type":5})",
       "proto: invalid message: json: cannot unmarshal number into field "
       "Envelope.type of type string"},
      {"[1]", "proto: invalid message: json: cannot unmarshal array into value of type Envelope"},
      {"{", "proto: invalid message: json: unexpected end of JSON input"},
      {"{}x", ""},
      // The payload is checked as a whole with the envelope, though kept as text.
      {R"({"type":"auth","payload":{"token":}})", ""},
      {R"({"type":"auth","payload":[1,]})", ""},
      {"\"x\"", ""},
  };
  for (const auto& b : bad) {
    auto got = DecodeEnvelope(b.body);
    ASSERT_FALSE(got.ok()) << b.body;
    // Is looks for the kind of error, since the error itself carries extra text after
    // ErrInvalidMessage's own.
    EXPECT_TRUE(Is(got.error(), ErrInvalidMessage)) << b.body;
    if (!b.want.empty()) {
      EXPECT_EQ(got.error().Message(), b.want) << b.body;
    }
  }
}

// The payload is judged as the agent wrote it: a number written as 1.0 or
// 1e0 is no integer, even though it would read back as 1 once re-written.
TEST(ProtoEnvelope, PayloadKeepsItsOwnText) {
  struct Case {
    std::string body, payload;
  };
  const std::vector<Case> cases = {
      {R"({"type":"auth","payload":{"protocol_version":1.0, "token" : "t"}})",
       R"({"protocol_version":1.0, "token" : "t"})"},
      {R"({"type":"auth","PayLoad": {"protocol_version":1e0} })", R"({"protocol_version":1e0})"},
      {R"({"type":"auth","p\u0061yload":{"proof_time":1.7e9},"x":[1,{"payload":2}]})",
       R"({"proof_time":1.7e9})"},
      // Of two members the decoder keeps the later one.
      {R"({"payload":{"token":"a"},"type":"auth","PAYLOAD":{"protocol_version":2.5}})",
       R"({"protocol_version":2.5})"},
  };
  for (const auto& c : cases) {
    auto env = DecodeEnvelope(c.body);
    ASSERT_TRUE(env.ok()) << c.body << ": " << env.error();
    EXPECT_EQ(env->Payload.bytes, c.payload) << c.body;
    Auth a{.Token = "kept"};
    // 1.7e9 equals the integer 1700000000 and is refused all the same, because the notation
    // decides and not the value. The first case also has a valid token, which must not reach the
    // record, as the check against "kept" shows.
    Error err = env->Decode(a);
    EXPECT_TRUE(err) << c.body;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message differs from case to case.
    EXPECT_EQ(err.Message().rfind("proto: decode auth payload: json: cannot unmarshal number", 0),
              0u)
        << err;
    EXPECT_EQ(a, Auth{.Token = "kept"}) << c.body;
  }
  // Strings, escapes and nesting come through unchanged and decode as usual.
  auto env = DecodeEnvelope(
      R"({"type":"auth","payload":{"token":"a\"}\\\u003c","client_version":"1","os":"linux"}})");
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(env->Payload.bytes, R"({"token":"a\"}\\\u003c","client_version":"1","os":"linux"})");
  Auth a;
  ASSERT_FALSE(env->Decode(a));
  EXPECT_EQ(a.Token, "a\"}\\<");
  EXPECT_EQ(a.OS, "linux");
  // A null payload is no payload.
  env = DecodeEnvelope(R"({"type":"notice","payload": null })");
  ASSERT_TRUE(env.ok());
  EXPECT_TRUE(env->Payload.empty());
}

TEST(ProtoEnvelope, DecodeErrors) {
  // The envelope is accepted although the payload has a wrong member type: the type mismatch comes
  // to light in Decode, which knows the target record and names it in the message.
  auto env = DecodeEnvelope(R"({"type":"tunnel_req","payload":{"remote_port":"x"}})");
  ASSERT_TRUE(env.ok());
  TunnelReq r;
  Error err = env->Decode(r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "proto: decode tunnel_req payload: json: cannot unmarshal string into field "
            "TunnelReq.remote_port of type int");
  // A failed decode leaves the record as it was, not half filled.
  env = DecodeEnvelope(R"({"type":"tunnel_req","payload":{"req_id":"r9","remote_port":"x"}})");
  ASSERT_TRUE(env.ok());
  TunnelReq kept{.ReqID = "mine"};
  EXPECT_TRUE(env->Decode(kept));
  EXPECT_EQ(kept, TunnelReq{.ReqID = "mine"});
  // A number that does not fit its field is an error.
  env = DecodeEnvelope(R"({"type":"tunnel_req","payload":{"remote_port":4294967296}})");
  ASSERT_TRUE(env.ok());
  EXPECT_TRUE(env->Decode(r));
  // The cast gives the null a pointer type, which the template needs to find its overload. A null
  // envelope is reported as an error and not dereferenced.
  EXPECT_EQ(Decode(static_cast<const Envelope*>(nullptr), r).Message(),
            "proto: invalid message: nil envelope");
  EXPECT_TRUE(Is(Decode(static_cast<const Envelope*>(nullptr), r), ErrInvalidMessage));
}

TEST(ProtoEncode, Refusals) {
  // An empty type is refused when encoding, with or without a payload, matching the reader, which
  // rejects a message that has no type.
  auto e = EncodeMsg("", Notice{});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "proto: invalid message: empty message type");
  EXPECT_TRUE(Is(e.error(), ErrInvalidMessage));
  EXPECT_TRUE(Is(EncodeMsg("").error(), ErrInvalidMessage));
}

// The envelope's JSON may be 1048576 bytes and no more; the reader refuses a
// longer frame from its length prefix alone.
TEST(ProtoLimits, ControlMessageBoundary) {
  auto overhead = EncodeMsg(MsgNotice, Notice{.Level = "warn", .Code = "c"});
  ASSERT_TRUE(overhead.ok());
  // The size of the envelope with an empty message. Each x adds exactly one byte because it needs
  // no escape, so base plus (MaxControlMessage - base) lands on the limit.
  std::size_t base = overhead->size() - FrameHeaderSize;
  Notice n{.Level = "warn", .Code = "c", .Message = std::string(MaxControlMessage - base, 'x')};
  auto frame = EncodeMsg(MsgNotice, n);
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->size(), FrameHeaderSize + MaxControlMessage);
  std::string_view in = *frame;
  auto env = ReadMsg(in);
  ASSERT_TRUE(env.ok()) << env.error();
  Notice back;
  ASSERT_FALSE(env->Decode(back));
  EXPECT_EQ(back.Message.size(), n.Message.size());

  // One more byte gives 1048577. The encoder's message names the type, whereas the reader's
  // message further down cannot, since it has seen nothing but the length.
  n.Message.push_back('x');
  auto big = EncodeMsg(MsgNotice, n);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrControlMessageTooLarge));
  EXPECT_EQ(big.error().Message(),
            "proto: control message too large: notice is 1048577 bytes (max 1048576)");

  // Four bytes of header and no body. If the reader looked for the body first, it would report
  // ErrUnexpectedEOF and not the size error expected here.
  std::string prefix_only = Prefix(MaxControlMessage + 1);
  std::string_view pin = prefix_only;
  auto r = ReadMsg(pin);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrControlMessageTooLarge));
  EXPECT_EQ(r.error().Message(), "proto: control message too large: 1048577 bytes (max 1048576)");
  // The largest length the prefix can express; it must be reported as 4294967295, so the value has
  // to be handled as unsigned.
  std::string huge = Prefix(0xFFFFFFFF);
  pin = huge;
  EXPECT_EQ(ReadMsg(pin).error().Message(),
            "proto: control message too large: 4294967295 bytes (max 1048576)");
}

TEST(ProtoLimits, StreamHeader) {
  // The JSON of a header with empty members is 44 bytes; fill the protocol
  // to reach 16384 and then 16385.
  auto ok = EncodeStreamHeader("", std::string(MaxStreamHeader - 44, 'p'), "");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), FrameHeaderSize + MaxStreamHeader);
  auto big = EncodeStreamHeader("", std::string(MaxStreamHeader - 43, 'p'), "");
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrStreamHeaderTooLarge));
  EXPECT_EQ(big.error().Message(), "proto: stream header too large: 16385 bytes (max 16384)");
}

TEST(ProtoReadFrame, EndsAndEmptyFrames) {
  std::string two = Frame("{\"type\":\"a\"}") + Frame("{\"type\":\"b\"}");
  // One view is used for both messages: the first read must stop exactly at the frame boundary, or
  // the second would start in the wrong place.
  std::string_view in = two;
  EXPECT_EQ(ReadMsg(in)->Type, "a");
  EXPECT_EQ(ReadMsg(in)->Type, "b");
  // Clean end at a frame boundary.
  auto end = ReadMsg(in);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), ErrEOF);

  std::string whole = Frame("{\"type\":\"a\"}");
  // The whole frame is 16 bytes, 4 of header and 12 of body, so the cuts run from 1 to 15. They
  // fall inside the header, directly after it at 4, and inside the body; a cut of 0 would be the
  // clean end tested above.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    std::string_view part(whole.data(), cut);
    auto r = ReadMsg(part);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrUnexpectedEOF) << cut;
  }

  // A zero length is refused as such. The bytes after it are never taken for a body, which the
  // "empty frame" message confirms.
  std::string zero = Prefix(0) + "junk";
  in = zero;
  auto z = ReadMsg(in);
  ASSERT_FALSE(z.ok());
  EXPECT_TRUE(Is(z.error(), ErrInvalidMessage));
  EXPECT_EQ(z.error().Message(), "proto: invalid message: empty frame");
}

TEST(ProtoResumeProof, Payload) {
  // The proof text joins a fixed label, the server ID, the decimal time and the encoded key with
  // newlines. 32 bytes are 256 bits, which take 43 characters of six bits each without padding.
  std::string p = ResumeProofPayload("srv_main", 1700000000, std::string(32, '\0'));
  EXPECT_EQ(p, "quorvane-resume-proof-v1\nsrv_main\n1700000000\n" + std::string(43, 'A'));
  EXPECT_EQ(p.substr(0, 25), "quorvane-resume-proof-v1\n");
  // A newline separates the parts but does not end the text; anything that rebuilds it for
  // comparison must not add one.
  EXPECT_NE(p.back(), '\n');
  // A negative time keeps its minus sign. The single byte ff splits into 111111 and 110000, the
  // values 63 and 48, which are _ and w in the URL-safe base64 alphabet.
  EXPECT_EQ(ResumeProofPayload("srv_x", -5, "\xff"), "quorvane-resume-proof-v1\nsrv_x\n-5\n_w");
}

TEST(ProtoClientKey, Decode) {
  auto key = DecodeClientKey(std::string(43, 'A'));
  ASSERT_TRUE(key.has_value());
  for (auto b : *key) EXPECT_EQ(b, 0);
  // 43 characters carry 258 bits, two more than the key needs. The digit 8 stands for 60, or
  // 111100, so its upper four bits complete the last byte as ff and the two spare bits are zero.
  std::string k = std::string(42, '_') + "8";
  auto k2 = DecodeClientKey(k);
  ASSERT_TRUE(k2.has_value());
  EXPECT_EQ((*k2)[31], 0xff);
  // Bits beyond the 32 bytes must be zero: one text per key.
  EXPECT_FALSE(DecodeClientKey(std::string(42, '_') + "_"));
  // Lengths on either side of 43 fail, and so does a key with padding.
  EXPECT_FALSE(DecodeClientKey(std::string(44, 'A')));
  EXPECT_FALSE(DecodeClientKey(std::string(42, 'A')));
  EXPECT_FALSE(DecodeClientKey(std::string(43, 'A') + "="));
  // These have the right length of 43 but hold a character outside the URL-safe alphabet: padding,
  // the + and / of standard base64, or a leading space, which is not trimmed.
  EXPECT_FALSE(DecodeClientKey(std::string(42, 'A') + "="));
  EXPECT_FALSE(DecodeClientKey(std::string(42, 'A') + "+"));
  EXPECT_FALSE(DecodeClientKey("/" + std::string(42, 'A')));
  EXPECT_FALSE(DecodeClientKey(" " + std::string(42, 'A')));
  EXPECT_FALSE(DecodeClientKey(""));
}

}  // namespace
}  // namespace qv::proto
