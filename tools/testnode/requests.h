// The node requests a test sends on its own: "tunnel_admit" (may this tunnel
// open?), "plan_get" (the user's state and plan), "ticket_redeem" and
// "resume_redeem" (an agent's credential, once admitted offline), and
// "usage_report" and "usage_skip" (a batch of the spool, or batches it no
// longer holds). Each gives the reply's
// record, or the control server's error reply as an error whose
// clusterproto::PeerError carries the code and message.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/json.h"
#include "internal/server/clusterproto/conn.h"
#include "internal/server/clusterproto/messages.h"

namespace qv::testnode {

boost::asio::awaitable<Result<clusterproto::AdmitResult>> TunnelAdmit(
    Context ctx, clusterproto::ConnPtr conn, clusterproto::TunnelAdmit req);
boost::asio::awaitable<Result<clusterproto::UserUpdate>> PlanGet(Context ctx,
                                                                 clusterproto::ConnPtr conn,
                                                                 int64_t user_id);
boost::asio::awaitable<Result<clusterproto::RedeemResult>> TicketRedeem(
    Context ctx, clusterproto::ConnPtr conn, clusterproto::TicketRedeem req);
boost::asio::awaitable<Result<clusterproto::RedeemResult>> ResumeRedeem(
    Context ctx, clusterproto::ConnPtr conn, clusterproto::ResumeRedeem req);
boost::asio::awaitable<Result<clusterproto::UsageAck>> UsageReport(Context ctx,
                                                                   clusterproto::ConnPtr conn,
                                                                   clusterproto::UsageReport req);
boost::asio::awaitable<Result<clusterproto::UsageAck>> UsageSkip(Context ctx,
                                                                 clusterproto::ConnPtr conn,
                                                                 clusterproto::UsageSkip req);

// The reply as the command prints it: the record, or {"error":{"code",
// "message"}} for an error reply, or {"error":{"code":"","message":text}}
// for a failure of the request itself.
template <class T>
json::RawJSON ReplyBody(const Result<T>& r) {
  if (r.ok()) return json::RawJSON{json::Marshal(*r).value_or("{}")};
  clusterproto::PeerError pe;
  if (const auto* e = As<clusterproto::PeerError>(r.error())) {
    pe = *e;
  } else {
    pe.Message = r.error().Message();
  }
  return json::RawJSON{fmt::format(R"({{"error":{}}})", json::Marshal(pe).value_or("{}"))};
}

}  // namespace qv::testnode
