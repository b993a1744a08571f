/*
 * Pins the exact behaviour of the JSON layer from outside: the bytes written, the values read
 * back, and the wording and details of errors. Plain structs are described by field macros, and
 * Marshal and Unmarshal work from those descriptions. One wide record, its filled sample and a
 * shared golden text serve the writing and round-trip tests, while most error tests feed small
 * literals into a fresh record. Later tests cover the lower layer: string and number writing,
 * compacting, scanning for value spans, two-pass unquoting, and a codec that takes raw bytes.
 */
#include "internal/platform/json/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::json {
namespace {

using namespace std::chrono_literals;

// kNone comes first, so it is the value of a default record. With QV_FIELD_OMITEMPTY on Shade, a
// record holding it is written without "shade".
enum class Color { kNone, kRed, kBlue };
QV_JSON_ENUM(Color, {Color::kNone, ""}, {Color::kRed, "red"}, {Color::kBlue, "blue"})

struct Limits {
  int MaxTunnels = 0;
  int64_t BandwidthBytes = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};
// The order of the list is the order of members in the output and in VisitFields, so moving an
// entry changes golden text as well as the order checked in VisitAndForEach.
QV_JSON_FIELDS(Limits, QV_FIELD(MaxTunnels, "max_tunnels"),
               QV_FIELD(BandwidthBytes, "bandwidth_bytes"))

struct Everything {
  std::string Name;
  int Count = 0;
  int64_t Big = 0;
  uint64_t Unsigned = 0;
  double Ratio = 0;
  bool On = false;
  // EmptyText, Zero and Off stay at their defaults in Sample() and are marked omitempty, so the
  // golden text must not mention them.
  std::string EmptyText;
  int Zero = 0;
  bool Off = false;
  std::vector<std::string> Tags;
  // Three kinds of empty list are told apart: an unset optional is written as null, an empty plain
  // vector such as Tags as [], and an empty vector marked omitempty is left out.
  std::optional<std::vector<std::string>> AbsentList;
  std::vector<std::string> OmittedList;
  std::map<std::string, int> Counts;
  std::optional<std::map<std::string, int>> AbsentMap;
  Time At;
  std::optional<Time> Expires;
  std::optional<Time> NoExpiry;
  Bytes Data;
  // Holds JSON text that is placed in the output as a value, not as a quoted string. Empty bytes
  // come out as null, unless the field is omitempty like NoPayload.
  RawJSON Payload;
  RawJSON NoPayload;
  Limits Lim;
  std::vector<Limits> History;
  Color Shade = Color::kNone;
  // Written as a whole number of nanoseconds, so 1500ms becomes 1500000000.
  std::chrono::nanoseconds Offset{0};
  std::string Markup;
  // Takes in every member, so a field added to the struct but not to the macro list makes
  // RoundTrip fail once Sample() gives it a value other than its default. Limits needs its own
  // operator== for this one to be usable.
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

Time At(int64_t secs, int64_t nanos = 0) { return Time::FromUnix(secs, nanos); }

// Values are picked so that a mistake shows in the bytes. A member added here with a value that is
// written needs the matching text in kGolden.
Everything Sample() {
  Everything e;
  e.Name = "tunnel \"one\"";
  e.Count = -3;
  // The largest int64 and uint64 have more digits than a double can hold exactly, so reading or
  // writing them by way of a double would break the round trip.
  e.Big = std::numeric_limits<int64_t>::max();
  e.Unsigned = std::numeric_limits<uint64_t>::max();
  e.Ratio = 0.25;
  e.On = true;
  e.Tags = {"a", "b"};
  // Listed out of order on purpose of the check: std::map sorts keys by byte, and capitals come
  // before small letters, which gives "Mid", "alpha", "zeta".
  e.Counts = {{"zeta", 1}, {"alpha", 2}, {"Mid", 3}};
  e.At = At(1700000000, 120000000);
  e.Expires = At(1700003600);
  // Four bytes make base64 of eight characters with two pads: 00 ff 10 gives "AP8Q" and the single
  // 41 gives "QQ==".
  e.Data = {0x00, 0xff, 0x10, 0x41};
  e.Payload.bytes = R"({"ok":true})";
  e.Lim = {5, 1024};
  e.History = {{1, 2}};
  e.Shade = Color::kBlue;
  e.Offset = 1500ms;
  e.Markup = "<b>&</b>\xe2\x80\xa8\xe2\x80\xa9";
  return e;
}

// The expected bytes for Sample(), used both for the first write and for the write after a read.
// Members follow the macro list, with the empty omitempty ones missing.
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
  // Stops the test before the result is dereferenced, since a failed result holds an error and no
  // text.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, kGolden);
}

// A default record shows which empty members survive: plain ones are written as zeros, [], {} or
// null, while omitempty ones vanish. The default time still has a text, in year 1.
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
  // A default Error() stands for success, so comparing against it checks that no error came back.
  ASSERT_EQ(Unmarshal(*Marshal(in), out), Error());
  EXPECT_EQ(out, in);
  // Writing what was read gives the same bytes.
  EXPECT_EQ(*Marshal(out), kGolden);
}

TEST(JsonUnmarshalTest, NamesIgnoreCaseAndPreferExactMatch) {
  Limits l;
  // Neither name is spelled as in the macro list, yet both must find their field, since matching
  // ignores letter case.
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
  // Starts from a filled record, because on an empty one a null that cleared a member would look
  // the same as a null that left it alone.
  Everything e = Sample();
  ASSERT_EQ(Unmarshal(R"({"nope":{"deep":[1,2,3]},"name":null,"tags":null,"limits":null,)"
                      R"("expires":null,"payload":null,"counts":{"alpha":null,"new":4}})",
                      e),
            Error());
  // Reading an object into a map merges with what is there: "zeta" and "Mid" stay, "alpha" is
  // reset to 0 and "new" is added.
  Everything want = Sample();
  want.Counts["alpha"] = 0;  // a null entry of a map is the zero value
  want.Counts["new"] = 4;
  EXPECT_EQ(e, want);

  // The same kind of unknown member that was skipped above becomes an error once this option is
  // set.
  DecodeOptions strict{.disallow_unknown_fields = true};
  Error err = Unmarshal(R"({"nope":1})", e, strict);
  EXPECT_EQ(err.Message(), R"(json: unknown field "nope")");
}

TEST(JsonUnmarshalTest, WrongTypes) {
  struct Case {
    std::string in, want;
  };
  // The message gives the innermost record's name and then the full path, hence
  // "Limits.limits.max_tunnels". For a bad list element the path stays at the list but the type is
  // the element's, so "tags":[1] reports string. The digits are quoted when an integer field gets
  // a number that does not fit: 3000000000 is above the int limit of 2147483647. Time and base64
  // failures have texts of their own without a path.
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
  // A second complete value is refused just like stray text, because Unmarshal takes one value for
  // the whole input.
  EXPECT_EQ(Unmarshal(R"({"max_tunnels":1}{})", l).Message(),
            "json: invalid character '{' after top-level value");
  // Empty input and input cut off in the middle of a member give the same message, so callers can
  // treat both as incomplete.
  EXPECT_EQ(Unmarshal("", l).Message(), "json: unexpected end of JSON input");
  EXPECT_EQ(Unmarshal(R"({"max_tunnels":)", l).Message(), "json: unexpected end of JSON input");
  Error err = Unmarshal(R"({"max_tunnels" 1})", l);
  EXPECT_EQ(err.Message(), "json: invalid character '1' after object key");
  // White space after the value is fine.
  EXPECT_EQ(Unmarshal("{\"max_tunnels\":2}\n\t ", l), Error());
  EXPECT_EQ(l.MaxTunnels, 2);
}

TEST(JsonTimeTest, FormatsOnlyNeededFraction) {
  struct Case {
    Time t;
    const char* want;
  };
  // Covers no fraction, trailing zeros dropped (500000000 ns gives ".5"), the full nine digits,
  // seconds before the epoch, a leap day, and both ends of the four-digit years. Second
  // 253402300799 is the last one of year 9999.
  const Case cases[] = {
      {At(0, 1), "1970-01-01T00:00:00.000000001Z"},
      {At(1700000000), "2023-11-14T22:13:20Z"},
      {At(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {At(1700000000, 123456789), "2023-11-14T22:13:20.123456789Z"},
      {At(-1), "1969-12-31T23:59:59Z"},
      {At(951782400), "2000-02-29T00:00:00Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
      // The epoch is a time like any other, apart from the zero time.
      {At(0), "1970-01-01T00:00:00Z"},
      // Far from today: before 1678 and after 2262 as well.
      {At(-62135596800, 1), "0001-01-01T00:00:00.000000001Z"},
      {At(-62135596799), "0001-01-01T00:00:01Z"},
      {At(-62167219200), "0000-01-01T00:00:00Z"},
      {At(-9467020800), "1670-01-01T00:00:00Z"},
      {At(9467107200), "2270-01-01T00:00:00Z"},
      {At(253402300799), "9999-12-31T23:59:59Z"},
      {At(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.want);
    // Parsing the expected text must give the starting time again, so each row checks both
    // directions.
    auto back = ParseTime(c.want);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(JsonTimeTest, ZeroTimeAndEpochStayApartInRecords) {
  // The two records differ in meaning though both hold a kind of zero: one has the zero time of
  // year 1, the other second 0 of 1970.
  Everything zero, epoch;
  epoch.At = At(0);
  epoch.Expires = At(0);
  auto zj = Marshal(zero), ej = Marshal(epoch);
  ASSERT_TRUE(zj.ok() && ej.ok());
  EXPECT_NE(zj->find(R"("at":"0001-01-01T00:00:00Z")"), std::string::npos) << *zj;
  EXPECT_NE(ej->find(R"("at":"1970-01-01T00:00:00Z","expires":"1970-01-01T00:00:00Z")"),
            std::string::npos)
      << *ej;
  Everything back;
  ASSERT_EQ(Unmarshal(*ej, back), Error());
  EXPECT_EQ(back.At, At(0));
  EXPECT_FALSE(back.At.IsZero());
  // back still holds the epoch from the step before, so this also shows that the zero time's text
  // really replaces an older value.
  ASSERT_EQ(Unmarshal(*zj, back), Error());
  EXPECT_TRUE(back.At.IsZero());
  EXPECT_EQ(back.At, Time{});

  // A peer's "never" reads into a record, and years past 9999 cannot be written.
  ASSERT_EQ(Unmarshal(R"({"expires":"9999-12-31T23:59:59Z","at":"1066-10-14T09:00:00+01:00"})",
                      back),
            Error());
  // The year 9999 still fits the seconds count, and the 1066 time is moved to UTC: 09:00 at +01:00
  // becomes 08:00Z.
  EXPECT_EQ(*back.Expires, At(253402300799));
  EXPECT_EQ(FormatTime(back.At), "1066-10-14T08:00:00Z");
  Everything far;
  // One second past the last time that can be written, 253402300799. Marshal must report the
  // failure of the nested time as its own error.
  far.At = At(253402300800);
  EXPECT_EQ(Marshal(far).error().Message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of "
            "range [0,9999]");
}

TEST(JsonTimeTest, ParsesOffsetsAndRefusesMalformed) {
  // An offset is taken off to reach UTC: 23:13:20 at +01:00 is 22:13:20Z, and 17:13:20.25 at
  // -05:00 is 22:13:20.25Z.
  EXPECT_EQ(*ParseTime("2023-11-14T23:13:20+01:00"), At(1700000000));
  EXPECT_EQ(*ParseTime("2023-11-14T17:13:20.25-05:00"), At(1700000000, 250000000));
  // In order: no time part, no zone, 29 February in a common year, hour 24, a dot without digits,
  // and text after the zone.
  for (const char* bad :
       {"2023-11-14", "2023-11-14T22:13:20", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk"})
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
}

TEST(JsonStringTest, Escapes) {
  std::string out;
  AppendString(out, std::string("a\"\\\n\r\t\b\f\x01\x1f<>&\xe2\x80\xa8\xff", 17));
  EXPECT_EQ(out,
            R"("a\"\\\n\r\t\u0008\u000c\u0001\u001f\u003c\u003e\u0026\u2028\ufffd")");
  out.clear();
  // The last argument turns the HTML escapes off, which leaves the angle brackets as they are.
  AppendString(out, "<a>", false);
  EXPECT_EQ(out, R"("<a>")");
}

// Each byte that needs care, at every place in plain runs of up to 20
// bytes (plain text is scanned eight bytes at a time), with and without the
// HTML escapes; DEL and "~" stay as they are.
TEST(JsonStringTest, EscapesAtEveryPlaceOfARun) {
  struct Case {
    std::string in, html, plain;
  };
  // The html and plain columns differ just for "<", ">" and "&". Control bytes, the invalid byte
  // and U+2028 are escaped in both modes.
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\x01'), "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\x7f", "\x7f", "\x7f"},
      {"~", "~", "~"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"},
  };
  for (const auto& c : cases) {
    // The byte under test visits each index of each run length, 231 places in all, so it falls in
    // every position of an eight-byte block and in the shorter tail after one.
    for (size_t len = 0; len <= 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        const std::string before(at, 'a'), after(len - at, 'b');
        for (bool html : {true, false}) {
          // The leading "x" proves that AppendString adds to the buffer and does not replace what
          // is there.
          std::string out = "x";
          AppendString(out, before + c.in + after, html);
          EXPECT_EQ(out, "x\"" + before + (html ? c.html : c.plain) + after + "\"")
              << "len " << len << " at " << at << " html " << html;
        }
      }
    }
  }
}

// Escapes in the text read: surrogate pairs join, lone surrogates become
// U+FFFD (as browsers can send them), other escapes are kept apart.
TEST(JsonStringTest, ReadsEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("a\uD800b")", "a\xef\xbf\xbd" "b"},
      {R"("\ud800\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then text
      {R"("\u0008\u000c\b\f")", "\b\f\b\f"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(Unmarshal(c.in, out), Error()) << c.in;
    EXPECT_EQ(out, c.want) << c.in;
  }
  // The same replacement must happen for strings inside a record, both in a member and in a list
  // element.
  Everything e;
  ASSERT_EQ(Unmarshal(R"({"name":"x\udbff","tags":["\udfff"]})", e), Error());
  EXPECT_EQ(e.Name, "x\xef\xbf\xbd");
  EXPECT_EQ(e.Tags, std::vector<std::string>{"\xef\xbf\xbd"});
}

TEST(JsonNumberTest, Doubles) {
  struct Case {
    double d;
    const char* want;
  };
  // The form changes at two limits: 1e20 is still written in full and 1e21 gets an exponent, while
  // 0.000001 stays decimal and 1e-7 does not.
  const Case cases[] = {
      {0, "0"},        {1, "1"},       {-2.5, "-2.5"},         {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456.789, "123456.789"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.d));
    EXPECT_EQ(out, c.want);
  }
  // JSON has no number for NaN, so marshalling must fail instead of writing text that a reader
  // would refuse.
  auto r = Marshal(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(r.ok());
}

TEST(JsonRawJSONTest, CompactsValidatesAndReadsBack) {
  // The number is written 2.50 to show that compacting copies number text as it stands; going
  // through a double would give 2.5.
  RawJSON raw{" { \"a\" : [1, 2.50, \"<x>\"] ,\"b\":null } "};
  std::string out;
  ASSERT_EQ(AppendCompact(out, raw.bytes), Error());
  EXPECT_EQ(out, R"({"a":[1,2.50,"\u003cx\u003e"],"b":null})");
  EXPECT_FALSE(Marshal(RawJSON{"{bad"}).ok());
  // Valid checks the whole input, so text after the first value is an error. For "01" the zero
  // already ends the number, and the 1 stands where a comma or brace is due.
  EXPECT_EQ(Valid("[1,2] 3").Message(), "json: invalid character '3' after top-level value");
  EXPECT_EQ(Valid("tru").Message(), "json: unexpected end of JSON input");
  EXPECT_EQ(Valid(R"({"a":01})").Message(),
            "json: invalid character '1' after object key:value pair");

  // Compact input comes out as it went in, and so does each way compacting
  // changes a value, alone: white space between tokens (never inside
  // strings), the characters strings carry escaped.
  struct CompactCase {
    std::string in, want;
  };
  // U+2027 in the second row shares its first two bytes with U+2028 and U+2029 and differs in the
  // third, so it must stay unescaped while its neighbour is escaped.
  const CompactCase compact_cases[] = {
      {R"({"a":[1,-2.5e3,true,false,null],"b":{"c":"d e\n\u00e9"}})",
       R"({"a":[1,-2.5e3,true,false,null],"b":{"c":"d e\n\u00e9"}})"},
      {"\"\xe2\x80\xa7 \xe2\x80\xa9\"", "\"\xe2\x80\xa7 \\u2029\""},
      {R"(["a&b"])", R"(["a\u0026b"])"},
      {"[1,\t2]", "[1,2]"},
      {"\r\n7", "7"},
      {"\"\"", "\"\""},
  };
  for (const auto& c : compact_cases) {
    std::string got = "prefix";
    ASSERT_EQ(AppendCompact(got, c.in), Error()) << c.in;
    EXPECT_EQ(got, "prefix" + c.want) << c.in;
  }
  // A bad value appends nothing, whether or not compacting would change it.
  for (std::string_view bad : {R"({"a":1)", R"({ "a" : 1 )", "[1,2] x"}) {
    // The prefix must survive a failure unchanged, which matters because the error may turn up
    // after part of the value has been scanned.
    std::string got = "prefix";
    EXPECT_TRUE(AppendCompact(got, bad)) << bad;
    EXPECT_EQ(got, "prefix") << bad;
  }

  RawJSON back;
  // Reading into RawJSON stores the compact form, so the spaces of the input are gone from
  // back.bytes.
  ASSERT_EQ(Unmarshal(R"({"x": [true, {"y": "z"}]})", back), Error());
  EXPECT_EQ(back.bytes, R"({"x":[true,{"y":"z"}]})");
}

TEST(JsonDynamicTest, ValueRoundTrip) {
  auto v = ParseValue(R"({"b":1,"a":[null,"s",-2,1.5]})");
  ASSERT_TRUE(v.ok());
  // A dynamic value keeps members in the order read, "b" before "a", whereas a std::map member
  // comes out sorted.
  EXPECT_EQ(*MarshalValue(*v), R"({"b":1,"a":[null,"s",-2,1.5]})");
  EXPECT_FALSE(ParseValue("{} []").ok());
}

// A record with an empty field list must still work: it writes {} and skips whatever members it is
// given.
struct NoFields {};
QV_JSON_FIELDS(NoFields)

TEST(JsonFieldsTest, VisitAndForEach) {
  std::vector<std::string> names, members;
  std::vector<bool> omit;
  // Works from the type alone, without an object, and hands over one descriptor per field in macro
  // order.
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
  // Passes the object's own members next to their descriptors. The generic lambda is needed
  // because the members differ in type, here int and int64_t.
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


// ---- Errors for the sender of a body ----------------------------------------

TEST(JsonErrorsTest, SyntaxErrorsCarryTheOffsetOfTheOffendingByte) {
  struct Case {
    std::string in;
    int64_t offset;
    std::string text;
  };
  // Offsets count from 1 and include the offending byte. In the first row the brace is byte 1, the
  // quoted name takes 2 to 14, the space is 15 and the stray 1 is 16.
  const Case cases[] = {
      {R"({"max_tunnels" 1})", 16, "json: invalid character '1' after object key"},
      {R"({"a":1}{})", 8, "json: invalid character '{' after top-level value"},
      {"  x", 3, "json: invalid character 'x' looking for beginning of value"},
      {R"({"a":tru})", 9, "json: invalid character '}' in literal"},
      {"[1,]", 4, "json: invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Limits l;
    Error err = Unmarshal(c.in, l);
    const auto* se = As<SyntaxError>(err);
    ASSERT_NE(se, nullptr) << c.in << ": " << err;
    EXPECT_EQ(se->Offset, c.offset) << c.in;
    EXPECT_EQ(err.Message(), c.text) << c.in;
  }
  // Input that stops too early is recognised by ErrUnexpectedEnd, so a caller can tell "send more"
  // from a wrong byte without comparing texts.
  for (std::string_view in : {"", "  ", "{", R"({"a":)", R"({"a":"x)", "[1,2"}) {
    Limits l;
    Error err = Unmarshal(in, l);
    EXPECT_TRUE(Is(err, ErrUnexpectedEnd)) << in << ": " << err;
    EXPECT_EQ(err.Message(), "json: unexpected end of JSON input");
  }
}

TEST(JsonErrorsTest, TypeErrorsNameTheMemberPathAndTheTargetKind) {
  struct Case {
    std::string in;
    std::string field, type;
    TargetKind kind;
  };
  // List positions do not appear in the path, so an error inside history reads
  // "history.max_tunnels". A mismatch of the outermost value has an empty path.
  const Case cases[] = {
      {R"({"count":"3"})", "count", "int", TargetKind::kInteger},
      {R"({"limits":{"max_tunnels":true}})", "limits.max_tunnels", "int", TargetKind::kInteger},
      {R"({"tags":"x"})", "tags", "[]string", TargetKind::kArray},
      {R"({"on":1})", "on", "bool", TargetKind::kBool},
      {R"({"ratio":"x"})", "ratio", "float64", TargetKind::kNumber},
      {R"({"name":[]})", "name", "string", TargetKind::kString},
      {R"({"limits":5})", "limits", "Limits", TargetKind::kObject},
      {R"({"counts":[]})", "counts", "map[string]int", TargetKind::kObject},
      {R"({"history":[{"max_tunnels":"a"}]})", "history.max_tunnels", "int", TargetKind::kInteger},
      {"[1]", "", "Everything", TargetKind::kObject},
  };
  for (const auto& c : cases) {
    Everything e;
    Error err = Unmarshal(c.in, e);
    const auto* te = As<TypeError>(err);
    ASSERT_NE(te, nullptr) << c.in << ": " << err;
    EXPECT_EQ(te->Field, c.field) << c.in;
    EXPECT_EQ(te->Type, c.type) << c.in;
    EXPECT_EQ(te->Kind, c.kind) << c.in;
  }
  EXPECT_EQ(KindOfTypeName("uint16"), TargetKind::kInteger);
  EXPECT_EQ(KindOfTypeName("Duration"), TargetKind::kInteger);
  // Begins with "int" but is no integer type, so kinds cannot be told by that prefix alone.
  EXPECT_EQ(KindOfTypeName("interval"), TargetKind::kObject);  // a record's name
  EXPECT_EQ(KindOfTypeName(""), TargetKind::kOther);
}

TEST(JsonErrorsTest, UnknownMembersAreRefusedAtEveryDepth) {
  DecodeOptions strict{.disallow_unknown_fields = true};
  Everything e;
  EXPECT_EQ(Unmarshal(R"({"limits":{"colour":1}})", e, strict).Message(),
            R"(json: unknown field "colour")");
  // Strict mode still ignores letter case: a name counts as unknown when it matches no field even
  // after folding.
  EXPECT_EQ(Unmarshal(R"({"LIMITS":{"Max_Tunnels":1}})", e, strict), Error());
  EXPECT_EQ(e.Lim.MaxTunnels, 1);
}

// ---- Scanning without a value tree -------------------------------------------

TEST(JsonScanTest, ScanValueFindsTheEndOfTheFirstValue) {
  // The result is the position just past the value, counted from the start of the input. Leading
  // blanks are included, so "  [1,2]x" gives 2 + 5 = 7, and what follows is not looked at as an
  // error.
  EXPECT_EQ(*ScanValue(R"({"a":1} {"b":2})"), 7u);
  EXPECT_EQ(*ScanValue("  [1,2]x"), 7u);
  EXPECT_EQ(*ScanValue("null"), 4u);
  EXPECT_TRUE(Is(ScanValue("{").error(), ErrUnexpectedEnd));
  EXPECT_TRUE(Is(ScanValue(" \n").error(), ErrUnexpectedEnd));
  auto bad = ScanValue(R"({"a" 1})");
  ASSERT_FALSE(bad.ok());
  ASSERT_NE(As<SyntaxError>(bad.error()), nullptr);
  EXPECT_EQ(As<SyntaxError>(bad.error())->Offset, 6);
}

TEST(JsonScanTest, ScanObjectGivesNamesAndValueSpans) {
  std::string in = R"( {"a\u0062":"x\"y" , "n":null,"o":{"k":[1]},"":3} )";
  auto got = ScanObject(in);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 4u);
  auto value = [&](size_t i) {
    const auto& m = (*got)[i];
    return in.substr(m.ValueBegin, m.ValueEnd - m.ValueBegin);
  };
  EXPECT_EQ((*got)[0].Key, "ab");
  EXPECT_EQ(value(0), R"("x\"y")");
  EXPECT_EQ((*got)[1].Key, "n");
  EXPECT_EQ(value(1), "null");
  EXPECT_EQ(value(2), R"({"k":[1]})");
  EXPECT_EQ((*got)[3].Key, "");
  EXPECT_EQ(value(3), "3");

  EXPECT_TRUE(ScanObject("{}")->empty());
  EXPECT_TRUE(ScanObject("null")->empty());
  // The second argument is the type name to put in the error when the value is not an object.
  auto arr = ScanObject("[1]", "map[string]kind");
  ASSERT_FALSE(arr.ok());
  ASSERT_NE(As<TypeError>(arr.error()), nullptr);
  EXPECT_EQ(As<TypeError>(arr.error())->Field, "");
  EXPECT_EQ(arr.error().Message(), "json: cannot unmarshal array into value of type map[string]kind");
  // Trailing data is a syntax error here, unlike for ScanValue.
  auto two = ScanObject(R"({"a":1}{"b":2})");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(As<SyntaxError>(two.error())->Offset, 8);
  EXPECT_TRUE(Is(ScanObject(R"({"a":)").error(), ErrUnexpectedEnd));
}

TEST(JsonScanTest, UnquoteIntoCountsThenWritesExactly) {
  struct Case {
    std::string lit;
    std::string want;
  };
  // Output can be longer than input: the truncated sequence e2 82 is two bytes, each replaced by
  // the three bytes of U+FFFD, which makes six. The buffer therefore has to be sized by counting,
  // not from the literal's length.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},           // a surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},                    // a lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},                      // a lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},            // high then not low
      {"\"\xff\xc3\xa9\"", "\xef\xbf\xbd\xc3\xa9"},         // invalid byte, valid one
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},         // a truncated sequence
  };
  for (const auto& c : cases) {
    // A null destination asks for the size alone. The second call writes exactly that many bytes,
    // so the buffer must be sized from this count first.
    auto n = UnquoteInto(c.lit, nullptr);
    ASSERT_TRUE(n.ok()) << c.lit << ": " << n.error();
    ASSERT_EQ(*n, c.want.size()) << c.lit;
    std::string out(*n, '\0');
    auto m = UnquoteInto(c.lit, out.data());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, *n);
    EXPECT_EQ(out, c.want) << c.lit;
  }
  for (std::string_view bad : {R"(x)", R"("open)", "\"a\nb\"", R"("a"b")", R"("\x")", R"("\u12")",
                               R"("\)"}) {
    EXPECT_FALSE(UnquoteInto(bad, nullptr).ok()) << bad;
  }
}

// A type read only from its raw bytes: it keeps exactly what it was given.
struct RawOnly {
  std::string seen;
  // Counts calls to DecodeRaw, including those that end in an error, since it is raised before the
  // check.
  int calls = 0;
};
}  // namespace
// A specialisation cannot be declared inside the unnamed namespace when the template belongs to
// qv::json, so that namespace is closed before it and opened again after.
template <>
struct Codec<RawOnly> {
  static constexpr std::string_view kTypeName = "RawOnly";
  static Error DecodeRaw(Decoder& d, std::string_view raw, RawOnly& out) {
    ++out.calls;
    // Gives the decoder no path; the test below expects "secret" in the error, so the path comes
    // from the decoding around this codec.
    if (raw == "1") return d.TypeError("number", kTypeName, TargetKind::kString);
    out.seen.assign(raw);
    return {};
  }
};
namespace {

struct WithRaw {
  std::string Name;
  RawOnly Secret;
  Limits Lim;
};
QV_JSON_FIELDS(WithRaw, QV_FIELD(Name, "name"), QV_FIELD(Secret, "secret"),
               QV_FIELD(Lim, "limits"))

TEST(JsonScanTest, UnmarshalMembersHandsRawBytesToRawCodecs) {
  WithRaw w;
  DecodeOptions strict{.disallow_unknown_fields = true};
  // The raw codec gets the value's bytes without the blanks around them and with the escape left
  // undecoded, while the ordinary members are decoded as usual.
  ASSERT_EQ(UnmarshalMembers(R"({"NAME":"n","secret" : "s\u0041" ,"limits":{"max_tunnels":4}})",
                             w, strict),
            Error());
  EXPECT_EQ(w.Name, "n");
  EXPECT_EQ(w.Secret.seen, R"("s\u0041")");
  EXPECT_EQ(w.Lim.MaxTunnels, 4);

  // A null is the codec's to read; a repeated member comes again.
  ASSERT_EQ(UnmarshalMembers(R"({"secret":"a","secret":null})", w), Error());
  EXPECT_EQ(w.Secret.seen, "null");
  // One call from the first document and two from the repeated member of the second; null does not
  // skip a raw codec as it skips ordinary members.
  EXPECT_EQ(w.Secret.calls, 3);

  Error err = UnmarshalMembers(R"({"secret":1})", w);
  ASSERT_NE(As<TypeError>(err), nullptr);
  EXPECT_EQ(As<TypeError>(err)->Field, "secret");
  // The path is joined across the nested record even though the outer object is read member by
  // member.
  err = UnmarshalMembers(R"({"limits":{"max_tunnels":"x"}})", w);
  ASSERT_NE(As<TypeError>(err), nullptr);
  EXPECT_EQ(As<TypeError>(err)->Field, "limits.max_tunnels");
  EXPECT_EQ(UnmarshalMembers(R"({"colour":1})", w, strict).Message(),
            R"(json: unknown field "colour")");
  EXPECT_EQ(UnmarshalMembers(R"({"colour":1})", w), Error());
  // Text after the closing brace is refused although the member before it was good.
  EXPECT_NE(As<SyntaxError>(UnmarshalMembers(R"({"name":"x"} 1)", w)), nullptr);
  EXPECT_EQ(UnmarshalMembers("[]", w).Message(),
            "json: cannot unmarshal array into value of type WithRaw");
}

}  // namespace
}  // namespace qv::json
