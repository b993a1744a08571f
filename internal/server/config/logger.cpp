// NewLogger: the process logger with the configured level and form.
#include "internal/platform/log/log.h"
#include "internal/server/config/config.h"
#include "internal/server/config/internal.h"

namespace qv::config {

log::Logger Config::NewLogger(std::shared_ptr<log::Sink> sink) const {
  log::Options opts;
  opts.level = static_cast<log::Level>(LogLevelNumber());
  opts.format =
      internal::normKeyword(LogFormat) == "json" ? log::Format::kJSON : log::Format::kText;
  return log::Logger(std::move(sink), std::move(opts));
}

log::Logger Config::NewLogger(std::ostream& out) const { return NewLogger(log::StreamSink(out)); }

}  // namespace qv::config
