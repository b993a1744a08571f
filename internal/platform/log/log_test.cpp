#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

namespace qv::log {
namespace {

TEST(LogTest, Smoke) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, {.level = Level::kInfo, .format = Format::kText, .now = [] {
                    return Time(std::chrono::seconds(1700000000));
                  }});
  l.Info("hello world", {{"k", "v"}});
  EXPECT_EQ(sink->Contents(), "time=2023-11-14T22:13:20.000Z level=INFO msg=\"hello world\" k=v\n");
}

}  // namespace
}  // namespace qv::log
