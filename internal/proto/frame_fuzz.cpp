// libFuzzer target: arbitrary bytes as a control stream. Frames are read
// until the input ends or a frame is refused; every envelope's payload is
// decoded as each message record, and a decoded record must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/proto/codec.h"

namespace {

template <class T>
void DecodeAs(const qv::proto::Envelope& env) {
  T rec{};
  if (env.Decode(rec)) return;
  auto frame = qv::proto::EncodeMsg(env.Type, rec);
  // A payload that decoded came from a frame of at most 1 MiB; re-encoded it
  // can only grow through escapes, so only the size limit may refuse it.
  if (!frame.ok() && !qv::Is(frame.error(), qv::proto::ErrControlMessageTooLarge)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view header_in = in;

  for (int i = 0; i < 64; ++i) {
    auto env = qv::proto::ReadMsg(in);
    if (!env.ok()) {
      const qv::Error& e = env.error();
      bool known = e == qv::proto::ErrEOF || e == qv::proto::ErrUnexpectedEOF ||
                   qv::Is(e, qv::proto::ErrInvalidMessage) ||
                   qv::Is(e, qv::proto::ErrControlMessageTooLarge);
      if (!known) std::abort();
      break;
    }
    if (env->Type.empty()) std::abort();
    DecodeAs<qv::proto::Auth>(*env);
    DecodeAs<qv::proto::AuthResp>(*env);
    DecodeAs<qv::proto::TunnelReq>(*env);
    DecodeAs<qv::proto::TunnelResp>(*env);
    DecodeAs<qv::proto::TunnelClose>(*env);
    DecodeAs<qv::proto::TunnelClosed>(*env);
    DecodeAs<qv::proto::Notice>(*env);
  }

  // The same bytes as the start of a data stream.
  auto body = qv::proto::ReadFrame(header_in, qv::proto::MaxStreamHeader,
                                   qv::proto::ErrStreamHeaderTooLarge);
  if (body.ok()) {
    if (body->empty() || body->size() > qv::proto::MaxStreamHeader) std::abort();
    auto h = qv::proto::DecodeStreamHeader(*body);
    if (h.ok()) (void)qv::proto::EncodeStreamHeader(h->TunnelID, h->Proto, h->RemoteAddr);
  }

  // Broker bodies are plain JSON.
  qv::proto::BrokerRequest req;
  (void)qv::json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), req);
  return 0;
}
