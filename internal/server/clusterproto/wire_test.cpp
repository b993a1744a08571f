/*
 * Pins the text and limits of the cluster wire format from both directions. Decode turns JSON text
 * into a Frame, Encode and EncodeFrame turn parts or a whole Frame back into text, and Unmarshal
 * moves a frame's raw body into a payload record. Most checks compare exact bytes or exact error
 * messages, so a change of member order or wording fails here. Errors are also matched with Is,
 * which sees the kind behind the longer message. The version header and the lane names are checked
 * on their own at the end.
 */
#include "internal/server/clusterproto/wire.h"

#include <gtest/gtest.h>

#include "internal/server/clusterproto/messages.h"

namespace qv::clusterproto {
namespace {

// Only a reply may lack a type: the number in "reply" is enough to match it to its request. The
// same frame without "reply" is refused in DecodeRefusals.
TEST(Wire, ReplyWithEmptyTypeDecodes) {
  auto f = Decode(R"({"reply":3,"body":{"a":1}})");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->Reply, 3u);
  EXPECT_TRUE(f->IsReply());
  EXPECT_EQ(f->Body.bytes, R"({"a":1})");
}

// An empty `want` checks the kind of error but leaves its text open. An id of 0 counts as not set,
// so {"id":0} fails for its missing type.
TEST(Wire, DecodeRefusals) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"id":0})", "clusterproto: invalid frame: missing type"},
      {R"({"type":"x","id":1,"reply":2})", "clusterproto: invalid frame: both id and reply set"},
      {R"({"type":)", "clusterproto: invalid frame: json: unexpected end of JSON input"},
      {R"({"type":"x","id":-1})", ""},
  };
  for (const auto& c : cases) {
    auto f = Decode(c.in);
    ASSERT_FALSE(f.ok()) << c.in;
    EXPECT_TRUE(Is(f.error(), ErrInvalidFrame)) << c.in;
    if (!c.want.empty()) {
      EXPECT_EQ(f.error().Message(), c.want);
    }
  }
}

// One Frame is changed step by step, so each check builds on the fields left by the one before. At
// the end only Reply = 2 remains, and the output shows that an empty type is still written while a
// zero id is left out.
TEST(Wire, EncodeRefusals) {
  Frame f;
  auto r = EncodeFrame(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "clusterproto: invalid frame: missing type");
  f.Type = "x";
  f.ID = 1;
  f.Reply = 2;
  r = EncodeFrame(f);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrInvalidFrame));
  EXPECT_EQ(r.error().Message(),
            "clusterproto: invalid frame: a frame cannot be both a request and a reply");
  // A reply may leave its type empty.
  f.ID = 0;
  f.Type.clear();
  r = EncodeFrame(f);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"({"type":"","reply":2})");
}

// {"type":"x","body":"<pad>"} is 22 bytes plus the padding.
std::string Padded(size_t total) {
  // The 22 bytes already include the body's two quotes, which the callers add themselves. `total`
  // must be at least 22, as the unsigned subtraction would otherwise wrap to a huge length.
  return std::string(total - 22, 'a');
}

// The limit counts the whole encoded frame, not just the body: 4194304 bytes pass and 4194305
// fail, with type and size named in the message.
TEST(Wire, OutgoingLimitIsExactlyFourMiB) {
  auto ok = Encode("x", 0, 0, json::RawJSON{"\"" + Padded(kMaxFrameOut) + "\""});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size(), 4194304u);
  auto over = Encode("x", 0, 0, json::RawJSON{"\"" + Padded(kMaxFrameOut + 1) + "\""});
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(Is(over.error(), ErrFrameTooLarge));
  EXPECT_EQ(over.error().Message(),
            "clusterproto: frame too large: x is 4194305 bytes (limit 4194304)");
}

TEST(Wire, IncomingLimitIsEightMiB) {
  std::string at = R"({"type":"x","body":")" + std::string(kMaxFrameIn - 22, 'a') + "\"}";
  ASSERT_EQ(at.size(), kMaxFrameIn);
  EXPECT_TRUE(Decode(at).ok());
  // One byte more is refused before parsing, even when it is not JSON.
  std::string over(kMaxFrameIn + 1, '{');
  auto f = Decode(over);
  ASSERT_FALSE(f.ok());
  // Decode returns the plain sentinel here, since no type has been read that the message could
  // name.
  EXPECT_EQ(f.error(), ErrFrameTooLarge);
}

TEST(Wire, RawBodyKeptByteForByte) {
  // Chosen so that a parse and rewrite would show: keys out of alphabetical order, a trailing
  // zero, an escaped "<" and a null.
  std::string body = R"({"z":1,"a":[1,2.50,"\u003c"],"n":null})";
  auto out = Encode("x", 7, 0, json::RawJSON{body});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, R"({"type":"x","id":7,"body":)" + body + "}");
  // Reading keeps members and their order (numbers as parsed).
  auto f = Decode(*out);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Body.bytes, R"({"z":1,"a":[1,2.5,"\u003c"],"n":null})");
  EXPECT_TRUE(f->IsRequest());
  // A body with blanks goes out compacted.
  out = Encode("x", 0, 0, json::RawJSON{"{ \"a\" : [ 1 , 2 ] }"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"type":"x","body":{"a":[1,2]}})");
}

TEST(Wire, RecordBodyAndNoBody) {
  auto out = Encode("heartbeat", 2, 0, HeartbeatAck{});
  ASSERT_TRUE(out.ok());
  // A default HeartbeatAck still writes its time, as the first instant of year 1, whereas the call
  // without a body leaves the member out.
  EXPECT_EQ(*out, R"({"type":"heartbeat","id":2,"body":{"time":"0001-01-01T00:00:00Z"}})");
  out = Encode("sync_done", 0, 0);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"type":"sync_done"})");
  Frame err{.Type = "plan_get", .Reply = 4, .Err = PeerError{"invalid", "plan_get: bad body"}};
  out = EncodeFrame(err);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"type":"plan_get","reply":4,"error":{"code":"invalid","message":"plan_get: bad body"}})");
  EXPECT_EQ(err.Err->AsError().Message(), "clusterproto: peer error invalid: plan_get: bad body");
  // With an empty message the text ends after the code, without a dangling ": ".
  EXPECT_EQ((PeerError{"busy", ""}.Text()), "clusterproto: peer error busy");
}

TEST(Wire, UnmarshalNullOrMissingBodyLeavesTarget) {
  for (std::string in : {R"({"type":"plan_get","id":1,"body":null})", R"({"type":"plan_get","id":1})"}) {
    auto f = Decode(in);
    ASSERT_TRUE(f.ok()) << in;
    // The 9 is set beforehand so that any write to the target, even of a zero, would show.
    PlanGet g{.UserID = 9};
    EXPECT_FALSE(f->Unmarshal(g));
    EXPECT_EQ(g.UserID, 9);
  }
  auto f = Decode(R"({"type":"plan_get","id":1,"body":{"user_id":"x"}})");
  ASSERT_TRUE(f.ok());
  PlanGet g;
  auto err = f->Unmarshal(g);
  ASSERT_TRUE(err);
  // rfind with position 0 is a prefix test, so the rest of the codec's message may vary.
  EXPECT_EQ(err.Message().rfind("clusterproto: plan_get body: json: cannot unmarshal string", 0), 0u)
      << err.Message();
}

// The reading rules are the codec's; this table shows them on frames and
// payloads.
TEST(Wire, ReadingTable) {
  // `want` is compared only when `ok` is true; refused rows leave it empty.
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    Frame want;
  } cases[] = {
      {"names in any case", R"({"TYPE":"x","Id":5})", true, Frame{.Type = "x", .ID = 5}},
      {"last repeat wins", R"({"type":"a","type":"b"})", true, Frame{.Type = "b"}},
      {"repeat across letter case", R"({"type":"a","Type":"b","id":1,"ID":2})", true,
       Frame{.Type = "b", .ID = 2}},
      {"null leaves the field", R"({"type":"x","id":null,"error":null,"body":null})", true,
       Frame{.Type = "x"}},
      {"unknown members ignored", R"({"type":"x","extra":[1,{"a":2}]})", true, Frame{.Type = "x"}},
      {"2^64 into an unsigned 64-bit field", R"({"type":"x","id":18446744073709551616})", false, {}},
      {"2^64-1 fits", R"({"type":"x","id":18446744073709551615})", true,
       Frame{.Type = "x", .ID = 18446744073709551615u}},
      {"negative into unsigned", R"({"type":"x","reply":-1})", false, {}},
      {"both numbers set", R"({"type":"x","id":1,"reply":1})", false, {}},
      {"not an object", R"([1,2])", false, {}},
  };
  for (const auto& c : cases) {
    auto f = Decode(c.in);
    EXPECT_EQ(f.ok(), c.ok) << c.name;
    // EXPECT_EQ above does not stop the loop, so both flags are tested before the result is
    // dereferenced.
    if (f.ok() && c.ok) {
      EXPECT_EQ(*f, c.want) << c.name;
    }
  }
  // Payload members too.
  Heartbeat hb;
  // A false error means success. Both spellings name the same field, so the later 4 replaces the
  // 3.
  ASSERT_FALSE(json::Unmarshal(R"({"SESSIONS":3,"sessions":4,"Http_Tunnels":2})", hb));
  EXPECT_EQ(hb.Sessions, 4);
  EXPECT_EQ(hb.HTTPTunnels, 2);
  SnapshotCounts sc;
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds, and must fail rather than
  // wrap.
  EXPECT_TRUE(json::Unmarshal(R"({"sessions":2147483648})", sc));
}

TEST(Wire, VersionHeader) {
  EXPECT_EQ(VersionHeader(), "1-1");
  // Blanks around the numbers are allowed, and a single number stands for a range of that one
  // version: "1" gives (1, 1).
  for (std::string ok : {"1-1", " 1 - 1 ", "1", " 1"}) {
    auto r = ParseVersionHeader(ok);
    ASSERT_TRUE(r.ok()) << ok;
    EXPECT_EQ(*r, std::make_pair(1, 1));
  }
  auto wide = ParseVersionHeader("1-1048576");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->second, 1048576);
  // Reversed, below 1, one past the upper bound of 1048576, and various malformed forms, the empty
  // header included.
  for (std::string bad : {"2-1", "0-1", "1-1048577", "", "a-1", "1-", "-1", "1-2-3"}) {
    auto r = ParseVersionHeader(bad);
    ASSERT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(ParseVersionHeader("2-1").error().Message(),
            "clusterproto: invalid version range \"2-1\"");
}

TEST(Wire, LaneNames) {
  EXPECT_EQ(LaneName(Lane::kControl), "control");
  EXPECT_EQ(LaneName(Lane::kUsage), "usage");
  EXPECT_EQ(LaneName(Lane::kBulk), "bulk");
  EXPECT_EQ(LaneName(Lane::kMessage), "message");
  // A number outside the enum yields a placeholder name.
  EXPECT_EQ(LaneName(static_cast<Lane>(7)), "lane?");
}

}  // namespace
}  // namespace qv::clusterproto
