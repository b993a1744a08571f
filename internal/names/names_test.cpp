/*
 * Checks host name, subdomain and custom domain rules with tables of inputs and exact messages,
 * then the random makers by the shape and spread of what they give. In the tables an empty
 * expected message means the input is accepted; a refusal is compared by its full text and by its
 * kind, since callers may depend on either. The random tests cannot predict values, so they check
 * length, alphabet, membership in the word tables and absence of repeats. RandomID and
 * RandomSubdomain draw from one per-thread reserve, which is why a test here forks the process.
 */
#include "internal/names/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "internal/names/encoding.h"
#include "internal/names/tables.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/format.h"

namespace qv::names {
namespace {

// One row of the host table. An empty want_err marks an accepted input, and only then is want
// compared, so a refused row leaves want empty.
struct HostCase {
  std::string in;
  std::string want;      // canonical form when accepted
  std::string want_err;  // full message when refused
};

TEST(NormalizeHostname, Table) {
  // The longest label a host name may have; the table appends one more character to it to reach
  // the refused length of 64.
  const std::string label63(63, 'a');
  // 253 bytes: four labels of 63 and one of 1 joined by dots.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Three labels of 63, three dots and a last label of 61 give 189 + 3 + 61 = 253, the longest
  // accepted name.
  ASSERT_EQ(name253.size(), 253u);
  // The extra character makes the last label 62 long, still within the label limit, so only the
  // limit on the whole name can refuse it.
  const std::string name254 = name253 + "c";
  // Where a byte escape is followed by a hex digit, as in \xAD before b, the literal is split in
  // two, because a hex escape takes in as many hex digits as follow it. The row with a NUL byte
  // passes its length, 7, since a plain C string would end at the NUL.
  const std::vector<HostCase> cases = {
      {"  Example.COM. ", "example.com", ""},
      {"example.com..", "", "invalid hostname \"example.com..\": empty label"},
      {"[2001:DB8::1]:443", "2001:db8::1", ""},
      {"[2001:db8::1]:", "2001:db8::1", ""},
      {"[2001:db8::1]", "2001:db8::1", ""},
      {"[192.0.2.1]", "", "invalid IPv6 address in \"[192.0.2.1]\""},
      {"[fe80::1%eth0]", "", "invalid IPv6 address in \"[fe80::1%eth0]\""},
      {"fe80::1%eth0", "", "invalid hostname \"fe80::1%eth0\""},
      {"[2001:db8::1", "", "invalid hostname \"[2001:db8::1\""},
      {"[2001:db8::1]x", "", "invalid port in \"[2001:db8::1]x\""},
      {"[2001:db8::1]:65536", "", "invalid port in \"[2001:db8::1]:65536\""},
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1", ""},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", ""},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", ""},
      {"::FFFF:192.0.2.1", "::ffff:192.0.2.1", ""},
      {"192.0.2.1:80", "192.0.2.1", ""},
      {"192.0.2.1", "192.0.2.1", ""},
      {"example.com:123456", "", "invalid port in \"example.com:123456\""},
      {"example.com:65536", "", "invalid port in \"example.com:65536\""},
      {"example.com:65535", "example.com", ""},
      {"example.com:", "example.com", ""},
      {"example.com:8a", "", "invalid port in \"example.com:8a\""},
      {":80", "", "hostname must not be empty"},
      {"", "", "hostname must not be empty"},
      {"   ", "", "hostname must not be empty"},
      {".", "", "hostname must not be empty"},
      {"010.0.0.1", "", "invalid hostname \"010.0.0.1\": looks like a malformed IP address"},
      {"1.2.3.256", "", "invalid hostname \"1.2.3.256\": looks like a malformed IP address"},
      {"example.0x", "", "invalid hostname \"example.0x\": looks like a malformed IP address"},
      {"example.0x1F", "", "invalid hostname \"example.0x1F\": looks like a malformed IP address"},
      {"example.123", "", "invalid hostname \"example.123\": looks like a malformed IP address"},
      {"example.1a", "example.1a", ""},
      {".example.com", "", "invalid hostname \".example.com\": empty label"},
      {"a..b", "", "invalid hostname \"a..b\": empty label"},
      {label63 + ".com", label63 + ".com", ""},
      {label63 + "a.com", "",
       "invalid hostname \"" + label63 + "a.com\": label longer than 63 characters"},
      {name253, name253, ""},
      {name253 + ".", name253, ""},
      {name254, "", "hostname must be at most 253 characters long"},
      {std::string(1077, 'a'), "", "hostname must be at most 253 characters long"},
      // IDNA: Unicode to A-labels, mapping, and its refusals.
      {"MÜNCHEN.de", "xn--mnchen-3ya.de", ""},
      {"xn--mnchen-3ya.de", "xn--mnchen-3ya.de", ""},
      {"XN--MNCHEN-3YA.DE", "xn--mnchen-3ya.de", ""},
      {"faß.de", "xn--fa-hia.de", ""},
      {"日本。jp", "xn--wgv71a.jp", ""},
      {"ｅｘａｍｐｌｅ．com", "example.com", ""},
      {"１９２．０．２．１", "192.0.2.1", ""},
      {"a\xC2\xAD"
       "b.com",
       "ab.com", ""},
      {"xn--a.com", "", "invalid hostname \"xn--a.com\""},
      {"a_b.example.com", "", "invalid hostname \"a_b.example.com\""},
      {"a\xEF\xBC\xBF"
       "b.com",
       "", "invalid hostname \"a＿b.com\""},
      {"ä_b.com", "", "invalid hostname \"ä_b.com\""},
      {"-app.example.com", "", "invalid hostname \"-app.example.com\""},
      {"app-.example.com", "", "invalid hostname \"app-.example.com\""},
      {"ab--c.example.com", "", "invalid hostname \"ab--c.example.com\""},
      {"x\xE2\x80\x8Dy.com", "", "invalid hostname \"x\\u200dy.com\""},
      {"0\xD7\x90.com", "", "invalid hostname \"0א.com\""},
      {"exa mple.com", "", "invalid hostname \"exa mple.com\""},
      {"a\tb.com", "", "invalid hostname \"a\\tb.com\""},
      {std::string("a\0b.com", 7), "", "invalid hostname \"a\\x00b.com\""},
      {"\xFF.com", "", "invalid hostname \"\\xff.com\""},
      {"a/b.com", "", "invalid hostname \"a/b.com\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeHostname(c.in);
    if (c.want_err.empty()) {
      // ASSERT rather than EXPECT, because the value is read on the next line and exists only on
      // success. A failure here leaves the test, so the rows after it do not run.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      // The whole text is compared because it is shown to users unchanged; rewording a message
      // means changing its row here.
      EXPECT_EQ(got.error().Message(), c.want_err) << c.in;
      // The kind is found through the cause of the error, not its text: "hostname must not be
      // empty" never mentions the kind but must still match it.
      EXPECT_TRUE(Is(got.error(), ErrInvalidHostname)) << c.in;
      // The payload must be reachable as well, with the same message and kind as the error built
      // from it.
      const auto* ve = As<ValidationError>(got.error());
      ASSERT_NE(ve, nullptr);
      EXPECT_EQ(ve->msg, c.want_err);
      EXPECT_EQ(ve->kind, ErrInvalidHostname);
    }
  }
}

TEST(NormalizeHostname, LongInputIsQuotedCut) {
  // 200 bytes with a bad character: the message shows 80 bytes and "...".
  std::string in = "a_" + std::string(198, 'b');
  // The input is 2 + 198 = 200 bytes, below the limit of 253, so the underscore is what gets it
  // refused and the message quotes the input instead of speaking of length.
  auto got = NormalizeHostname(in);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "invalid hostname \"" + in.substr(0, 80) + "\"...");

  // A cut that would split a two-byte character moves left.
  std::string multi = "_" + std::string(78, 'a') + "\xC3\xA4" + std::string(50, 'b');
  // The underscore and 78 letters fill bytes 0 to 78, so the two-byte character sits at 79 and 80.
  // Cutting at 80 would keep half of it; the cut must fall back to 79.
  got = NormalizeHostname(multi);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "invalid hostname \"" + multi.substr(0, 79) + "\"...");
}

// Outer spaces are dropped from an accepted name, yet a refusal quotes the input with its spaces,
// so that users see what they typed.
TEST(NormalizeHostname, MessageShowsRawInputBeforeTrimming) {
  auto got = NormalizeHostname(" a_b.com ");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "invalid hostname \" a_b.com \"");
}

// One row of the subdomain table. The reserved flag picks which of the two kinds a refusal must
// have and means nothing for an accepted row.
struct SubCase {
  std::string in;
  std::string want_err;  // empty: accepted
  bool reserved = false;
};

TEST(ValidateSubdomain, Table) {
  // Rows near a boundary come in pairs. "ab--c" is refused while "a--bc" passes, since its hyphens
  // are in the second and third position. "api" is refused while "apix" passes, because reserved
  // labels match as a whole; only the brand word counts anywhere in the label.
  const std::vector<SubCase> cases = {
      {"myapp", ""},
      {"abc", ""},
      {std::string(63, 'a'), ""},
      {"a-b-c", ""},
      {"", "subdomain must not be empty"},
      {"ab", "subdomain must be between 3 and 63 characters long"},
      {std::string(64, 'a'), "subdomain must be between 3 and 63 characters long"},
      {"MyApp", "subdomain must be lowercase"},
      {"my_app",
       "subdomain may only contain lowercase letters (a-z), digits (0-9) and hyphens (-)"},
      {"my.app",
       "subdomain may only contain lowercase letters (a-z), digits (0-9) and hyphens (-)"},
      {"mü-app",
       "subdomain may only contain lowercase letters (a-z), digits (0-9) and hyphens (-)"},
      // The first offending byte decides: "_" before "A".
      {"a_A", "subdomain may only contain lowercase letters (a-z), digits (0-9) and hyphens (-)"},
      {"aA_", "subdomain must be lowercase"},
      {"myapp-", "subdomain must not start or end with a hyphen"},
      {"-myapp", "subdomain must not start or end with a hyphen"},
      {"ab--c", "subdomain must not contain \"--\" in the third and fourth position"},
      {"xn--abc", "subdomain must not contain \"--\" in the third and fourth position"},
      {"a--bc", ""},
      {"api", "subdomain \"api\" is reserved", true},
      {"no-reply", "subdomain \"no-reply\" is reserved", true},
      {"quorvane", "subdomain \"quorvane\" is reserved", true},
      {"myquorvane", "subdomain \"myquorvane\" is reserved", true},
      {"quorvane-app", "subdomain \"quorvane-app\" is reserved", true},
      {"xquorvanex", "subdomain \"xquorvanex\" is reserved", true},
      {"apix", ""},
  };
  for (const auto& c : cases) {
    Error err = ValidateSubdomain(c.in);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err;
      // An accepted label has no error whose text or kind could be examined below.
      continue;
    }
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want_err) << c.in;
    // Together with the next line this keeps the kinds apart: a reserved label must not also count
    // as an invalid one, nor the reverse.
    EXPECT_EQ(Is(err, ErrReservedSubdomain), c.reserved) << c.in;
    EXPECT_EQ(Is(err, ErrInvalidSubdomain), !c.reserved) << c.in;
  }
}

// Unlike ValidateSubdomain, which takes the label as given and refuses capitals, this check trims
// and folds case first.
TEST(IsReservedLabel, TrimsAndFolds) {
  EXPECT_TRUE(IsReservedLabel("  WWW "));
  EXPECT_TRUE(IsReservedLabel("Admin"));
  EXPECT_TRUE(IsReservedLabel("MyQuorVaneSite"));
  EXPECT_FALSE(IsReservedLabel("myshop"));
  EXPECT_FALSE(IsReservedLabel(""));
}

TEST(NameTables, SizesAndEveryReservedLabelRefused) {
  // The sizes are pinned, so adding or removing a table entry needs a matching change here.
  EXPECT_EQ(internal::ReservedLabels().size(), 232u);
  // With the noun count below and four hex digits, RandomSubdomain can form 260 x 246 x 65536,
  // about 4.19 billion, labels before it discards refused ones.
  EXPECT_EQ(internal::Adjectives().size(), 260u);
  EXPECT_EQ(internal::Nouns().size(), 246u);
  EXPECT_EQ(internal::Adjectives().front(), "able");
  EXPECT_EQ(internal::Adjectives().back(), "zippy");
  EXPECT_EQ(internal::Nouns().front(), "alpaca");
  EXPECT_EQ(internal::Nouns().back(), "zeppelin");
  for (const auto& l : internal::ReservedLabels()) {
    EXPECT_TRUE(IsReservedLabel(l)) << l;
    Error err = ValidateSubdomain(l);
    // Labels too short for a subdomain fail on length first.
    if (l.size() >= 3) {
      // The kind matters here: a reserved label that broke some other rule first would be reported
      // as invalid instead.
      EXPECT_TRUE(Is(err, ErrReservedSubdomain)) << l << ": " << err;
    } else {
      EXPECT_TRUE(Is(err, ErrInvalidSubdomain)) << l;
    }
  }
}

// One row of the custom domain table; an empty base stands for a server without a base domain.
struct CustomCase {
  std::string domain;
  std::string base;
  std::string want_err;
};

TEST(ValidateCustomDomain, Table) {
  // The base is matched by whole labels: "a.b.tunnels.example.net" belongs to it, while
  // "notunnels.example.net" merely ends in the same letters and passes. A parent of the base,
  // "example.net", is refused too, with a message of its own.
  const std::vector<CustomCase> cases = {
      {"shop.example.org", "tunnels.example.net", ""},
      {"Shop.Example.Org.", "tunnels.example.net", ""},
      {"example.org", "", ""},
      {"", "tunnels.example.net", "hostname must not be empty"},
      {"a_b.example.org", "", "invalid hostname \"a_b.example.org\""},
      {"192.0.2.1", "",
       "an IP address cannot be used as a custom domain; use a domain name such as "
       "app.example.com"},
      {"[2001:db8::1]", "",
       "an IP address cannot be used as a custom domain; use a domain name such as "
       "app.example.com"},
      {"intranet", "", "\"intranet\" is not a fully qualified domain name (e.g. app.example.com)"},
      {"printer.local", "",
       "\"printer.local\" is a special-use name and cannot be used as a "
       "custom domain"},
      {"abc.onion", "",
       "\"abc.onion\" is a special-use name and cannot be used as a custom domain"},
      {"x.localhost", "",
       "\"x.localhost\" is a special-use name and cannot be used as a custom "
       "domain"},
      {"tunnels.example.net", "Tunnels.Example.NET.",
       "\"tunnels.example.net\" belongs to tunnels.example.net; reserve a subdomain instead of "
       "adding it as a custom domain"},
      {"a.b.tunnels.example.net", "tunnels.example.net",
       "\"a.b.tunnels.example.net\" belongs to tunnels.example.net; reserve a subdomain instead "
       "of adding it as a custom domain"},
      {"example.net", "tunnels.example.net", "\"example.net\" cannot be used as a custom domain"},
      {"notunnels.example.net", "tunnels.example.net", ""},
      // A base that does not normalise is still compared in its plain form.
      {"example.net", " \xE2\x98\x83.Example.NET. ",
       "\"example.net\" cannot be used as a custom domain"},
  };
  for (const auto& c : cases) {
    Error err = ValidateCustomDomain(c.domain, c.base);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.domain << ": " << err;
      continue;
    }
    ASSERT_TRUE(err) << c.domain;
    EXPECT_EQ(err.Message(), c.want_err) << c.domain;
    EXPECT_TRUE(Is(err, ErrInvalidCustomDomain)) << c.domain;
    // A domain that fails as a host name keeps the host name message but changes kind, so code
    // that looks for ErrInvalidHostname must not match it.
    EXPECT_FALSE(Is(err, ErrInvalidHostname)) << c.domain;
  }
}

TEST(RegistrableDomain, PublicSuffixList) {
  EXPECT_EQ(RegistrableDomain("a.b.example.com"), "example.com");
  // "co.uk" is itself a public suffix, so the result has three labels; taking the last two would
  // give the suffix.
  EXPECT_EQ(RegistrableDomain("x.example.co.uk"), "example.co.uk");
  EXPECT_EQ(RegistrableDomain("Dash.Example.COM."), "example.com");
  // "github.io" is listed as a suffix, which makes each user's name under it a registrable domain
  // of its own.
  EXPECT_EQ(RegistrableDomain("user.github.io"), "user.github.io");
  EXPECT_EQ(RegistrableDomain("a.b.xn--p1ai"), "b.xn--p1ai");
  // Wildcard and exception rules: *.kawasaki.jp and !city.kawasaki.jp.
  EXPECT_EQ(RegistrableDomain("x.kawasaki.jp"), std::nullopt);
  // The exception rule overrides the wildcard, so this name is registrable although its sibling
  // "x.kawasaki.jp" counts as a suffix.
  EXPECT_EQ(RegistrableDomain("city.kawasaki.jp"), "city.kawasaki.jp");
  EXPECT_EQ(RegistrableDomain("xn--p1ai"), std::nullopt);
  EXPECT_EQ(RegistrableDomain("co.uk"), std::nullopt);
  EXPECT_EQ(RegistrableDomain("com"), std::nullopt);
  EXPECT_EQ(RegistrableDomain("192.0.2.1"), std::nullopt);
  EXPECT_EQ(RegistrableDomain("2001:db8::1"), std::nullopt);
  EXPECT_EQ(RegistrableDomain(""), std::nullopt);
}

TEST(NameRandom, TokenLengthsAndAlphabet) {
  // Unpadded base64 carries 6 bits a character, rounded up: 32 bytes are 256 bits, hence 43
  // characters; 1 byte gives 2 and 16 bytes give 22.
  EXPECT_EQ(RandomToken(0).size(), 43u);
  // Counts below 1 are replaced by 32 before the conversion to an unsigned size, where -5 would
  // turn into a huge length.
  EXPECT_EQ(RandomToken(-5).size(), 43u);
  EXPECT_EQ(RandomToken(32).size(), 43u);
  EXPECT_EQ(RandomToken(1).size(), 2u);
  EXPECT_EQ(RandomToken(16).size(), 22u);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = RandomToken();
    EXPECT_THAT(t, ::testing::MatchesRegex("[A-Za-z0-9_-]+"));
    // Decoding the token shows that it carries 32 whole bytes, which its length in characters
    // alone would not prove.
    auto raw = base64::Decode(t, base64::kRawURL);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32u);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NameRandom, IDs) {
  std::string id = RandomID("evt_");
  // The 4 characters of the prefix plus 20 random ones.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_THAT(id, ::testing::MatchesRegex("evt_[a-z2-7]{20}"));
  EXPECT_THAT(RandomID(""), ::testing::MatchesRegex("[a-z2-7]{20}"));
  std::set<char> chars;
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string s = RandomID("tn_");
    seen.insert(s);
    // The prefix is skipped, or its underscore, "t" and "n" would be counted as drawn characters.
    for (char c : s.substr(3)) chars.insert(c);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // Over 40000 draws every one of the 32 characters shows up.
  EXPECT_EQ(chars.size(), 32u);
}

// IDs come from a per-thread reserve of random bytes: a forked child must
// not hand out the bytes its parent is about to use.
TEST(NameRandom, IDsAfterForkDifferFromTheParents) {
  (void)RandomID("tk_");  // the reserve now holds bytes
  // Carries the child's ID back to the parent, since after the fork the two share no memory.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The handler registered by the first ReserveBytes call runs in the child and raises
  // fork_generation there. The child's copy of the reserve still has the old number, so its next
  // draw wipes the copy and refills it; the parent's number is unchanged.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = RandomID("tk_");
    ssize_t n = write(fds[1], id.data(), id.size());
    // Leaves at once, without exit handlers or a second flush of output buffered before the fork.
    // The child must never return from the test body, or it would go on to run the remaining
    // tests.
    _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  // With its own write end closed, the parent's read ends with 0 if the child dies before writing;
  // otherwise it would wait forever.
  close(fds[1]);
  // Drawn from the parent's untouched reserve, that is, from the very bytes the child's copy held
  // at the fork if enough were left.
  std::string parent_id = RandomID("tk_");
  char buf[64] = {};
  // One read is enough: the ID is 23 bytes, and a pipe delivers so small a write in one piece.
  ssize_t got = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Checked before got is used as a string length, where a failed read's -1 would become an
  // enormous size.
  ASSERT_EQ(got, static_cast<ssize_t>(parent_id.size()));
  EXPECT_THAT(std::string(buf, got), ::testing::MatchesRegex("tk_[a-z2-7]{20}"));
  EXPECT_NE(std::string(buf, got), parent_id);
}

TEST(NameRandom, Subdomains) {
  std::set<std::string> adjectives(internal::Adjectives().begin(), internal::Adjectives().end());
  std::set<std::string> nouns(internal::Nouns().begin(), internal::Nouns().end());
  std::set<std::string> seen_adj;
  for (int i = 0; i < 2000; ++i) {
    std::string s = RandomSubdomain();
    ASSERT_FALSE(ValidateSubdomain(s)) << s;
    // The pattern allows no hyphen inside either word, so the first two hyphens found below are
    // the separators.
    ASSERT_THAT(s, ::testing::MatchesRegex("[a-z]+-[a-z]+-[0-9a-f]{4}"));
    std::size_t d1 = s.find('-');
    std::size_t d2 = s.find('-', d1 + 1);
    EXPECT_TRUE(adjectives.count(s.substr(0, d1))) << s;
    EXPECT_TRUE(nouns.count(s.substr(d1 + 1, d2 - d1 - 1))) << s;
    seen_adj.insert(s.substr(0, d1));
  }
  // A loose limit: 2000 even draws from 260 adjectives miss less than one on average, so 200 or
  // fewer points to a skewed draw.
  EXPECT_GT(seen_adj.size(), 200u);
}

TEST(NameText, LDHLabels) {
  // Named strings, because the views in the lists below only point at their text and must not
  // outlive it.
  const std::string longest(63, 'z'), too_long(64, 'z');
  for (std::string_view ok : {std::string_view("a"), std::string_view("A-b9"),
                              std::string_view("xn--bcher-kva"), std::string_view(longest)})
    EXPECT_TRUE(IsLDHLabel(ok)) << ok;
  // Includes a two-byte UTF-8 letter: its bytes are outside ASCII, so a label must be in its
  // "xn--" form to pass.
  for (std::string_view bad : {std::string_view(""), std::string_view("-a"), std::string_view("a-"),
                               std::string_view("a_b"), std::string_view("a.b"),
                               std::string_view("\xc3\xa9"), std::string_view(too_long)})
    EXPECT_FALSE(IsLDHLabel(bad)) << bad;
}

TEST(NameEncoding, Base32) {
  // 48 bits make nine groups of 5 with 3 left over; zeros fill those up to a tenth character, and
  // no "=" is added.
  EXPECT_EQ(Base32LowerEncode("foobar"), "mzxw6ytboi");
  // The byte 0x66 is 01100110: 01100 is 12, "m", and the remaining 110 becomes 11000, 24, "y".
  EXPECT_EQ(Base32LowerEncode("f"), "my");
}

}  // namespace
}  // namespace qv::names
