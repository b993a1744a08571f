/*
 * Tests error chains and the Result type with its early-return macro. Two sentinels and one typed
 * error are wrapped several levels deep and joined, then looked up again by identity and by type.
 * Half and Quarter give the macro a small call chain to pass a value or an error through.
 */
#include "internal/platform/errors/errors.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

const Error kErrNotFound = Error::New("store: not found");
const Error kErrTaken = Error::New("store: hostname taken");

struct CodedError {
  std::string code;
  int status = 0;
};

TEST(ErrorsTest, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
  EXPECT_FALSE(Wrap(e, "app"));
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorsTest, IsAndAsThroughThreeLevelsAndJoin) {
  // The typed error also wraps a sentinel, so one chain answers both Is and As. Its text does not
  // include the sentinel's, because Typed, unlike Wrap, takes the text as given.
  Error typed = Error::Typed(CodedError{"plan_limit", 403}, "service: plan limit reached",
                             kErrNotFound);
  Error l1 = Wrap(typed, "tunnel: admit");
  Error l2 = Wrapf(l1, "edge: open {}", "tn_1");
  Error l3 = Wrap(l2, "app");
  EXPECT_EQ(l3.Message(), "app: edge: open tn_1: tunnel: admit: service: plan limit reached");
  EXPECT_TRUE(Is(l3, kErrNotFound));
  EXPECT_TRUE(Is(l3, typed));
  EXPECT_FALSE(Is(l3, kErrTaken));
  const CodedError* ce = As<CodedError>(l3);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, "plan_limit");
  EXPECT_EQ(ce->status, 403);
  EXPECT_EQ(As<int>(l3), nullptr);

  // The empty error in the middle leaves no blank line in the joined text.
  Error joined = Join({Wrap(kErrTaken, "store: reserve"), Error(), l3});
  EXPECT_EQ(joined.Message(),
            "store: reserve: store: hostname taken\n"
            "app: edge: open tn_1: tunnel: admit: service: plan limit reached");
  EXPECT_TRUE(Is(joined, kErrTaken));
  EXPECT_TRUE(Is(joined, kErrNotFound));
  ASSERT_NE(As<CodedError>(Wrap(joined, "outer")), nullptr);
}

// Sentinels match by identity, so a second error with equal text is a different one.
TEST(ErrorsTest, SameTextIsNotTheSameError) {
  Error other = Error::New("store: not found");
  EXPECT_FALSE(Is(other, kErrNotFound));
  EXPECT_TRUE(Is(kErrNotFound, kErrNotFound));
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("half: {} is odd", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // Quarter(8) passes 4 and then 2. Quarter(6) gets 3 here, and the second Half fails on it, so
  // the error names 3 and not 6.
  QV_ASSIGN_OR_RETURN(int h, Half(v));
  QV_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ErrorsTest, ResultCarriesValueOrError) {
  auto ok = Quarter(8);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  auto bad = Quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "half: 3 is odd");
  EXPECT_EQ(bad.value_or(-1), -1);
}

}  // namespace
}  // namespace qv
