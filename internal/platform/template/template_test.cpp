/*
 * Checks the template engine from the outside: a text goes through Set::Parse and Set::Execute,
 * and the output or error text is compared with a literal. The notation tests share the Exec
 * helper, which builds a fresh set for each call, by default in text mode over the Data record, so
 * one case can't affect the next. The later tests build their own HTML sets, because they look at
 * cloning, freezing and escaping. The last one follows C++ records through ToValue into both
 * template output and JSON.
 */
#include "internal/platform/template/template.h"

#include <gtest/gtest.h>

#include "internal/platform/template/record.h"

namespace qv::platform::tmpl {
namespace {

std::string Sprint(std::span<const Value> a) {
  std::string s;
  // The separator depends on the text so far, not on the index, so 1 and 2 give "1 2" with no
  // leading space.
  for (const auto& v : a) s += (s.empty() ? "" : " ") + v.ToText();
  return s;
}

// The shared dot value. Zero, Empty and User supply the false cases for if, range and with. M is
// listed as z, a, m so that a range over it shows key order, and the type names "main.data" and
// "*main.user" reappear literally in the expected error texts.
Value Data() {
  return Value::Record(
      "main.data",
      {{"Name", Value("Ada")},
       {"Count", Value(3)},
       {"Zero", Value(0)},
       {"Items", Value(List{Value("a"), Value("b"), Value("c")})},
       {"Empty", Value(List{})},
       {"M", Value(Map{{"z", Value(1)}, {"a", Value(2)}, {"m", Value(3)}})},
       {"User", Value::NullOf("*main.user")},
       {"Sub", Value::Record("main.sub", {{"X", Value("x")}})},
       {"Greet", Value(Func([](std::span<const Value> a) -> Result<Value> {
          return Value("hi " + (a.empty() ? std::string("you") : a[0].ToText()));
        }))},
       {"Fns", Value(Map{{"g", Value(Func([](std::span<const Value> a) -> Result<Value> {
                            return Value("g:" + Sprint(a));
                          }))}})},
       {"F", Value(1.5)}});
}

// Functions are added before Parse, because an unknown function name is already a parse error. A
// failure in either step returns its error, so partial output is dropped and callers see either
// the complete text or an error.
Result<std::string> Exec(std::string_view text, Mode mode = Mode::kText, Value data = Data(),
                         FuncMap funcs = {}) {
  Set s("t", mode);
  s.Funcs(funcs);
  QV_RETURN_IF_ERROR(s.Parse("t", text));
  std::string out;
  QV_RETURN_IF_ERROR(s.Execute(out, "t", data));
  return out;
}

struct Case {
  const char* text;
  const char* want;
};

TEST(TemplateNotation, Table) {
  // Some results that are easy to misread: and/or yield the deciding operand, so "and 1 0 2" gives
  // 0 and "or 0 \"\" 5" gives 5. eq with several arguments is true if one of them matches the
  // first. print puts a space only between two operands that are both not strings, hence "1 2x3".
  // A character constant is a number, so 'a' prints 97.
  const Case cases[] = {
      {"plain", "plain"},
      {"{{.Name}}", "Ada"},
      {"{{/* comment */}}x", "x"},
      {"a  {{- .Name -}}  b", "aAdab"},
      {"a\n{{- /* c */ -}}\nb", "ab"},
      {"{{if .Count}}yes{{else}}no{{end}}", "yes"},
      {"{{if .Zero}}yes{{else if .Name}}elif{{else}}no{{end}}", "elif"},
      {"{{range .Items}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $e := .Items}}{{$i}}={{$e}} {{end}}", "0=a 1=b 2=c "},
      {"{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a2m3z1"},
      {"{{range .Items}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"{{range .Items}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
      {"{{with .Sub}}{{.X}}{{end}}", "x"},
      {"{{with .Zero}}x{{else}}empty{{end}}", "empty"},
      {"{{$x := .Name}}{{$x}}{{$x = \"B\"}}{{$x}}", "AdaB"},
      {"{{range .Items}}{{$.Name}}{{end}}", "AdaAdaAda"},
      {"{{.Name | printf \"%s!\"}}", "Ada!"},
      {"{{printf \"%d-%5.2f-%q-%v-%x\" 7 3.14159 \"q\" .Items 255}}", "7- 3.14-\"q\"-[a b c]-ff"},
      {"{{and 1 0 2}} {{or 0 \"\" 5}} {{not 0}}", "0 5 true"},
      {"{{len .Items}} {{index .Items 1}} {{index .M \"a\"}}", "3 b 2"},
      {"{{eq .Count 3}} {{ne .Count 3}} {{lt 1 2}} {{le 2 2}} {{gt 1 2}} {{ge 3 2}}",
       "true false true true false true"},
      {"{{eq .Count 1 2 3}}", "true"},
      {"{{html \"<a&b>\"}} {{urlquery \"a b&c\"}} {{js \"it's\"}}",
       "&lt;a&amp;b&gt; a+b%26c it\\'s"},
      {"{{print 1 2 \"x\" 3}}|{{println \"a\" 1}}", "1 2x3|a 1\n"},
      {"{{.Greet}} {{.Greet \"Bob\"}}", "hi you hi Bob"},
      {"{{call .Fns.g 1 2}}", "g:1 2"},
      {"{{define \"T\"}}<{{.}}>{{end}}{{template \"T\" .Name}}", "<Ada>"},
      {"{{block \"B\" .Count}}[{{.}}]{{end}}", "[3]"},
      {"{{if and .User .User.Name}}x{{else}}anon{{end}}", "anon"},
      {"{{(index .Items 2)}}{{(.Sub).X}}", "cx"},
      {"{{.F}} {{1e6}} {{0.000001}} {{-3}} {{0x10}} {{'a'}}", "1.5 1e+06 1e-06 -3 16 97"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{slice .Name 1 3}}", "da"},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.text);
    // The assertion must come before *r, which needs a result; it ends the test at the first case
    // that fails.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(TemplateNotation, ParseErrorsNameTemplateAndLine) {
  const Case cases[] = {
      {"a\n{{if .X}}", "template: t:2: unexpected EOF"},
      {"{{nofunc 1}}", "template: t:1: function \"nofunc\" not defined"},
      {"x\n\n{{$y}}", "template: t:3: undefined variable \"$y\""},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{.X", "template: t:1: unclosed action"},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

TEST(TemplateNotation, ExecErrorsNameTemplateAndLine) {
  auto r = Exec("line1\n{{.Missing}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "template: t:2: executing \"t\" at <.Missing>: can't evaluate field Missing in type "
            "main.data");
  // User is a null that carries a type name, so the message can say "*main.user.Name" although
  // there is no record to ask.
  r = Exec("{{.User.Name}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "template: t:1: executing \"t\" at <.User.Name>: nil pointer evaluating "
            "*main.user.Name");
  r = Exec("{{define \"x\"}}\n{{fail}}{{end}}{{template \"x\"}}", Mode::kText, Data(),
           {{"fail", [](std::span<const Value>) -> Result<Value> { return Error::New("boom"); }}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "template: t:2: executing \"x\" at <fail>: error calling fail: boom");
  r = Exec("{{template \"nope\"}}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("no such template \"nope\""), std::string::npos);
}

TEST(TemplateNotation, TextModeMissingKeyIsError) {
  auto r = Exec("{{.M.nokey}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "template: t:1: executing \"t\" at <.M.nokey>: map has no entry for key \"nokey\"");
  // And no escaping in text mode.
  Value d(Map{{"S", Value("<b>&</b>")}});
  // Here dot is a map rather than a record, so .S is looked up as a key.
  auto ok = Exec("{{.S}}", Mode::kText, d);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "<b>&</b>");
}

TEST(TemplateSet, CloneIsIndependentAndRedefinitionRules) {
  Set base("base", Mode::kHTML);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around Parse or Execute
  // means that the call succeeded.
  ASSERT_FALSE(base.Parse("base",
                          "{{define \"layout\"}}[{{template \"content\" .}}]{{end}}"
                          "{{define \"content\"}}default{{end}}"));
  auto c1 = base.Clone();
  auto c2 = base.Clone();
  ASSERT_TRUE(c1.ok() && c2.ok());
  // Only c1 gets a new "content". Its inherited "layout" calls that template by name and so picks
  // up the new body, while c2 keeps "default".
  ASSERT_FALSE((*c1)->Parse("p1", "{{define \"content\"}}one {{.}}{{end}}"));
  std::string out;
  // This call also freezes c1, which the last two checks of the test rely on.
  ASSERT_FALSE((*c1)->Execute(out, "layout", Value("<x>")));
  EXPECT_EQ(out, "[one &lt;x&gt;]");
  // Execute appends, so the text from c1 would otherwise stay in front.
  out.clear();
  ASSERT_FALSE((*c2)->Execute(out, "layout", Value("")));
  EXPECT_EQ(out, "[default]");
  // An empty redefinition keeps the earlier body.
  ASSERT_FALSE(base.Parse("again", "{{define \"content\"}}{{end}}"));
  // The one node is the text "default".
  EXPECT_EQ(base.BodySize("content"), 1);
  // After execution a set can no longer be parsed or cloned.
  EXPECT_TRUE((*c1)->Parse("late", "x"));
  EXPECT_FALSE((*c1)->Clone().ok());
}

}  // namespace
}  // namespace qv::platform::tmpl

namespace qv::platform::tmpl::testrec {
struct Inner {
  std::string Label;
  int64_t N = 0;
};
// The omit-when-empty flag affects JSON only: an N of 0 still prints as 0 in a template.
QV_JSON_FIELDS(Inner, QV_FIELD(Label, "label"), QV_FIELD_OMITEMPTY(N, "n"))
struct Outer {
  std::string BrandURL;
  std::vector<Inner> Items;
  std::optional<Inner> Maybe;
  bool IsAdmin = false;
};
QV_JSON_FIELDS(Outer, QV_FIELD(BrandURL, "brand_url"), QV_FIELD(Items, "items"),
               QV_FIELD(Maybe, "maybe"), QV_FIELD(IsAdmin, "is_admin"))
}  // namespace qv::platform::tmpl::testrec

namespace qv::platform::tmpl {
namespace {
TEST(TemplateData, RecordsFromJSONFieldLists) {
  // The second item has N = 0 and Maybe is empty, which are the two cases where template output
  // and JSON differ in form.
  testrec::Outer o{"/home", {{"a", 1}, {"b", 0}}, std::nullopt, true};
  Value v = ToValue(o);
  Set s("t", Mode::kHTML);
  ASSERT_FALSE(s.Parse("t",
                       "{{.BrandURL}} {{range .Items}}{{.Label}}{{.N}} {{end}}"
                       "{{if .Maybe}}m{{else}}none{{end}} {{.IsAdmin}} {{.brand_url}}"));
  std::string out;
  ASSERT_FALSE(s.Execute(out, "t", v)) << out;
  // .BrandURL and .brand_url both find the field listed as "brand_url", the first through the
  // loose name match.
  EXPECT_EQ(out, "/home a1 b0 none true /home");
  // The second item loses "n" because it is 0 and flagged, while "maybe" has no such flag and
  // stays as null.
  EXPECT_EQ(ToJSON(v),
            "{\"brand_url\":\"/home\",\"items\":[{\"label\":\"a\",\"n\":1},{\"label\":\"b\"}],"
            "\"maybe\":null,\"is_admin\":true}");
}
}  // namespace
}  // namespace qv::platform::tmpl
