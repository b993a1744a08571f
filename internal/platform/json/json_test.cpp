#include "internal/platform/json/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::json {
namespace {

using namespace std::chrono_literals;

enum class Color { kNone, kRed, kBlue };
QV_JSON_ENUM(Color, {Color::kNone, ""}, {Color::kRed, "red"}, {Color::kBlue, "blue"})

struct Limits {
  int MaxTunnels = 0;
  int64_t BandwidthBytes = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};
QV_JSON_FIELDS(Limits, QV_FIELD(MaxTunnels, "max_tunnels"),
               QV_FIELD(BandwidthBytes, "bandwidth_bytes"))

struct Everything {
  std::string Name;
  int Count = 0;
  int64_t Big = 0;
  uint64_t Unsigned = 0;
  double Ratio = 0;
  bool On = false;
  std::string EmptyText;
  int Zero = 0;
  bool Off = false;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> AbsentList;
  std::vector<std::string> OmittedList;
  std::map<std::string, int> Counts;
  std::optional<std::map<std::string, int>> AbsentMap;
  Time At;
  std::optional<Time> Expires;
  std::optional<Time> NoExpiry;
  Bytes Data;
  RawJSON Payload;
  RawJSON NoPayload;
  Limits Lim;
  std::vector<Limits> History;
  Color Shade = Color::kNone;
  std::chrono::nanoseconds Offset{0};
  std::string Markup;
  friend bool operator==(const Everything&, const Everything&) = default;
};
QV_JSON_FIELDS(Everything, QV_FIELD(Name, "name"), QV_FIELD(Count, "count"), QV_FIELD(Big, "big"),
               QV_FIELD(Unsigned, "unsigned"), QV_FIELD(Ratio, "ratio"), QV_FIELD(On, "on"),
               QV_FIELD_OMITEMPTY(EmptyText, "empty_text"), QV_FIELD_OMITEMPTY(Zero, "zero"),
               QV_FIELD_OMITEMPTY(Off, "off"), QV_FIELD(Tags, "tags"),
               QV_FIELD(AbsentList, "absent_list"), QV_FIELD_OMITEMPTY(OmittedList, "omitted_list"),
               QV_FIELD(Counts, "counts"), QV_FIELD(AbsentMap, "absent_map"), QV_FIELD(At, "at"),
               QV_FIELD_OMITEMPTY(Expires, "expires"), QV_FIELD_OMITEMPTY(NoExpiry, "no_expiry"),
               QV_FIELD(Data, "data"), QV_FIELD(Payload, "payload"),
               QV_FIELD_OMITEMPTY(NoPayload, "no_payload"), QV_FIELD(Lim, "limits"),
               QV_FIELD(History, "history"), QV_FIELD_OMITEMPTY(Shade, "shade"),
               QV_FIELD(Offset, "offset"), QV_FIELD(Markup, "markup"))

Time At(int64_t secs, int64_t nanos = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos)));
}

Everything Sample() {
  Everything e;
  e.Name = "tunnel \"one\"";
  e.Count = -3;
  e.Big = std::numeric_limits<int64_t>::max();
  e.Unsigned = std::numeric_limits<uint64_t>::max();
  e.Ratio = 0.25;
  e.On = true;
  e.Tags = {"a", "b"};
  e.Counts = {{"zeta", 1}, {"alpha", 2}, {"Mid", 3}};
  e.At = At(1700000000, 120000000);
  e.Expires = At(1700003600);
  e.Data = {0x00, 0xff, 0x10, 0x41};
  e.Payload.bytes = R"({"ok":true})";
  e.Lim = {5, 1024};
  e.History = {{1, 2}};
  e.Shade = Color::kBlue;
  e.Offset = 1500ms;
  e.Markup = "<b>&</b>\xe2\x80\xa8\xe2\x80\xa9";
  return e;
}

constexpr std::string_view kGolden =
    R"({"name":"tunnel \"one\"","count":-3,"big":9223372036854775807,)"
    R"("unsigned":18446744073709551615,"ratio":0.25,"on":true,"tags":["a","b"],)"
    R"("absent_list":null,"counts":{"Mid":3,"alpha":2,"zeta":1},"absent_map":null,)"
    R"("at":"2023-11-14T22:13:20.12Z","expires":"2023-11-14T23:13:20Z","data":"AP8QQQ==",)"
    R"("payload":{"ok":true},"limits":{"max_tunnels":5,"bandwidth_bytes":1024},)"
    R"("history":[{"max_tunnels":1,"bandwidth_bytes":2}],"shade":"blue","offset":1500000000,)"
    R"("markup":"\u003cb\u003e\u0026\u003c/b\u003e\u2028\u2029"})";

TEST(JsonMarshalTest, GoldenBytes) {
  auto r = Marshal(Sample());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, kGolden);
}

TEST(JsonMarshalTest, ZeroRecordKeepsNonOmittedMembers) {
  auto r = Marshal(Everything{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"name":"","count":0,"big":0,"unsigned":0,"ratio":0,"on":false,"tags":[],)"
                R"("absent_list":null,"counts":{},"absent_map":null,"at":"0001-01-01T00:00:00Z",)"
                R"("data":"","payload":null,"limits":{"max_tunnels":0,"bandwidth_bytes":0},)"
                R"("history":[],"offset":0,"markup":""})");
}

TEST(JsonUnmarshalTest, RoundTrip) {
  Everything in = Sample();
  Everything out;
  ASSERT_EQ(Unmarshal(*Marshal(in), out), Error());
  EXPECT_EQ(out, in);
  // Writing what was read gives the same bytes.
  EXPECT_EQ(*Marshal(out), kGolden);
}

TEST(JsonUnmarshalTest, NamesIgnoreCaseAndPreferExactMatch) {
  Limits l;
  ASSERT_EQ(Unmarshal(R"({"MAX_TUNNELS":7,"Bandwidth_Bytes":9})", l), Error());
  EXPECT_EQ(l, (Limits{7, 9}));

  // Both members fold to the same field; the exact one wins wherever it is.
  Everything e;
  ASSERT_EQ(Unmarshal(R"({"name":"exact","NAME":"folded"})", e), Error());
  EXPECT_EQ(e.Name, "folded");  // later members overwrite earlier ones
  ASSERT_EQ(Unmarshal(R"({"Name":"x"})", e), Error());
  EXPECT_EQ(e.Name, "x");
}

TEST(JsonUnmarshalTest, UnknownMembersIgnoredAndNullKeepsValues) {
  Everything e = Sample();
  ASSERT_EQ(Unmarshal(R"({"nope":{"deep":[1,2,3]},"name":null,"tags":null,"limits":null,)"
                      R"("expires":null,"payload":null,"counts":{"alpha":null,"new":4}})",
                      e),
            Error());
  Everything want = Sample();
  want.Counts["alpha"] = 0;  // a null entry of a map is the zero value
  want.Counts["new"] = 4;
  EXPECT_EQ(e, want);

  DecodeOptions strict{.disallow_unknown_fields = true};
  Error err = Unmarshal(R"({"nope":1})", e, strict);
  EXPECT_EQ(err.Message(), R"(json: unknown field "nope")");
}

TEST(JsonUnmarshalTest, WrongTypes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"({"count":"3"})", "json: cannot unmarshal string into field Everything.count of type int"},
      {R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into field Everything.count of type int"},
      {R"({"count":3000000000})",
       "json: cannot unmarshal number 3000000000 into field Everything.count of type int"},
      {R"({"unsigned":-1})",
       "json: cannot unmarshal number -1 into field Everything.unsigned of type uint64"},
      {R"({"on":1})", "json: cannot unmarshal number into field Everything.on of type bool"},
      {R"({"tags":"a"})",
       "json: cannot unmarshal string into field Everything.tags of type []string"},
      {R"({"tags":[1]})",
       "json: cannot unmarshal number into field Everything.tags of type string"},
      {R"({"limits":{"max_tunnels":true}})",
       "json: cannot unmarshal bool into field Limits.limits.max_tunnels of type int"},
      {R"({"counts":[]})",
       "json: cannot unmarshal array into field Everything.counts of type map[string]int"},
      {R"({"shade":"green"})",
       R"(json: cannot unmarshal string "green" into field Everything.shade of type string)"},
      {R"({"at":"yesterday"})", R"(json: cannot parse time "yesterday" as RFC 3339)"},
      {R"({"data":"@@@@"})", "json: illegal base64 data in string"},
      {R"([1,2])", "json: cannot unmarshal array into value of type Everything"},
  };
  for (const auto& c : cases) {
    Everything e;
    Error err = Unmarshal(c.in, e);
    EXPECT_EQ(err.Message(), c.want) << c.in;
  }
}

TEST(JsonUnmarshalTest, SyntaxErrorsAndTrailingData) {
  Limits l;
  EXPECT_EQ(Unmarshal(R"({"max_tunnels":1} x)", l).Message(),
            "json: invalid character 'x' after top-level value");
  EXPECT_EQ(Unmarshal(R"({"max_tunnels":1}{})", l).Message(),
            "json: invalid character '{' after top-level value");
  EXPECT_EQ(Unmarshal("", l).Message(), "json: unexpected end of JSON input");
  EXPECT_EQ(Unmarshal(R"({"max_tunnels":)", l).Message(), "json: unexpected end of JSON input");
  Error err = Unmarshal(R"({"max_tunnels" 1})", l);
  EXPECT_EQ(err.Message().rfind("json: syntax error at offset ", 0), 0u) << err;
  // White space after the value is fine.
  EXPECT_EQ(Unmarshal("{\"max_tunnels\":2}\n\t ", l), Error());
  EXPECT_EQ(l.MaxTunnels, 2);
}

TEST(JsonTimeTest, FormatsOnlyNeededFraction) {
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {At(0, 1), "1970-01-01T00:00:00.000000001Z"},
      {At(1700000000), "2023-11-14T22:13:20Z"},
      {At(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {At(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
      {At(-1), "1969-12-31T23:59:59Z"},
      {At(951782400), "2000-02-29T00:00:00Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.want);
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(JsonTimeTest, ParsesOffsetsAndRefusesMalformed) {
  EXPECT_EQ(*ParseTime("2023-11-14T23:13:20+01:00"), At(1700000000));
  EXPECT_EQ(*ParseTime("2023-11-14T17:13:20.25-05:00"), At(1700000000, 250000000));
  for (const char* bad :
       {"2023-11-14", "2023-11-14T22:13:20", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk"})
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
}

TEST(JsonStringTest, Escapes) {
  std::string out;
  AppendString(out, std::string("a\"\\\n\r\t\b\f\x01\x1f<>&\xe2\x80\xa8\xff", 17));
  EXPECT_EQ(out, R"("a\"\\\n\r\t\b\f\u0001\u001f\u003c\u003e\u0026\u2028\ufffd")");
  out.clear();
  AppendString(out, "<a>", false);
  EXPECT_EQ(out, R"("<a>")");
}

TEST(JsonNumberTest, Doubles) {
  struct Case {
    double d;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},        {1, "1"},       {-2.5, "-2.5"},         {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456.789, "123456.789"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.d));
    EXPECT_EQ(out, c.want);
  }
  auto r = Marshal(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(r.ok());
}

TEST(JsonRawJSONTest, CompactsValidatesAndReadsBack) {
  RawJSON raw{" { \"a\" : [1, 2.50, \"<x>\"] ,\"b\":null } "};
  std::string out;
  ASSERT_EQ(AppendCompact(out, raw.bytes), Error());
  EXPECT_EQ(out, R"({"a":[1,2.50,"\u003cx\u003e"],"b":null})");
  EXPECT_FALSE(Marshal(RawJSON{"{bad"}).ok());
  EXPECT_EQ(Valid("[1,2] 3").Message(), "json: invalid character '3' after top-level value");
  EXPECT_EQ(Valid("tru").Message(), "json: unexpected end of JSON input");
  EXPECT_EQ(Valid(R"({"a":01})").Message(),
            "json: invalid character '1' after object key:value pair");

  RawJSON back;
  ASSERT_EQ(Unmarshal(R"({"x": [true, {"y": "z"}]})", back), Error());
  EXPECT_EQ(back.bytes, R"({"x":[true,{"y":"z"}]})");
}

TEST(JsonDynamicTest, ValueRoundTrip) {
  auto v = ParseValue(R"({"b":1,"a":[null,"s",-2,1.5]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*MarshalValue(*v), R"({"b":1,"a":[null,"s",-2,1.5]})");
  EXPECT_FALSE(ParseValue("{} []").ok());
}

struct NoFields {};
QV_JSON_FIELDS(NoFields)

TEST(JsonFieldsTest, VisitAndForEach) {
  std::vector<std::string> names, members;
  std::vector<bool> omit;
  VisitFields<Limits>([&](const auto& f) {
    names.emplace_back(f.name);
    members.emplace_back(f.member_name);
    omit.push_back(f.omitempty);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"max_tunnels", "bandwidth_bytes"}));
  EXPECT_EQ(members, (std::vector<std::string>{"MaxTunnels", "BandwidthBytes"}));
  EXPECT_EQ(omit, (std::vector<bool>{false, false}));

  Limits l{3, 4};
  int64_t sum = 0;
  ForEachField(l, [&](const auto&, auto& value) { sum += value; });
  EXPECT_EQ(sum, 7);
  static_assert(kRecord<Everything>.name == "Everything");

  EXPECT_EQ(*Marshal(NoFields{}), "{}");
  NoFields nf;
  EXPECT_EQ(Unmarshal(R"({"a":1})", nf), Error());

  auto v = ToValue(l);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("bandwidth_bytes").as_int64(), 4);
}

}  // namespace
}  // namespace qv::json
