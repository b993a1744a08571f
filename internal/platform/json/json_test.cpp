#include "internal/platform/json/json.h"

#include <gtest/gtest.h>

namespace qv::json {
namespace {

struct Inner {
  std::string Email;
  int64_t Bytes = 0;
};
QV_JSON_FIELDS(Inner, QV_FIELD(Email, "email"), QV_FIELD(Bytes, "bytes"))

TEST(JSONTest, Smoke) {
  Inner in{"a<b", 5};
  EXPECT_EQ(*Marshal(in), R"({"email":"a\u003cb","bytes":5})");
}

}  // namespace
}  // namespace qv::json
