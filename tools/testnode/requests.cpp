/*
 * Sends one typed request per call over the caller's connection and gives back either the decoded
 * reply or the error. The functions share one pattern: the connection fills a local record, which
 * is returned only if the request succeeded. The connection must be running meanwhile, or no reply
 * is read.
 */
#include "tools/testnode/requests.h"

namespace qv::testnode {

namespace cp = clusterproto;

boost::asio::awaitable<Result<cp::AdmitResult>> TunnelAdmit(Context ctx, cp::ConnPtr conn,
                                                            cp::TunnelAdmit req) {
  cp::AdmitResult out;
  // Parameters are taken by value, so req and out live in this coroutine's frame and stay valid
  // while the request is suspended. The functions below rely on the same.
  Error e = co_await conn->Request(std::move(ctx), "tunnel_admit", req, &out);
  if (e) co_return e;
  co_return out;
}

boost::asio::awaitable<Result<cp::UserUpdate>> PlanGet(Context ctx, cp::ConnPtr conn,
                                                       int64_t user_id) {
  // Wraps the bare ID in the request's record, so the caller needs no record of its own.
  cp::PlanGet req;
  req.UserID = user_id;
  cp::UserUpdate out;
  Error e = co_await conn->Request(std::move(ctx), "plan_get", req, &out);
  if (e) co_return e;
  co_return out;
}

boost::asio::awaitable<Result<cp::RedeemResult>> TicketRedeem(Context ctx, cp::ConnPtr conn,
                                                              cp::TicketRedeem req) {
  cp::RedeemResult out;
  Error e = co_await conn->Request(std::move(ctx), "ticket_redeem", req, &out);
  if (e) co_return e;
  co_return out;
}

boost::asio::awaitable<Result<cp::RedeemResult>> ResumeRedeem(Context ctx, cp::ConnPtr conn,
                                                              cp::ResumeRedeem req) {
  cp::RedeemResult out;
  Error e = co_await conn->Request(std::move(ctx), "resume_redeem", req, &out);
  if (e) co_return e;
  co_return out;
}

boost::asio::awaitable<Result<cp::UsageAck>> UsageReport(Context ctx, cp::ConnPtr conn,
                                                         cp::UsageReport req) {
  cp::UsageAck out;
  Error e = co_await conn->Request(std::move(ctx), "usage_report", req, &out);
  if (e) co_return e;
  co_return out;
}

boost::asio::awaitable<Result<cp::UsageAck>> UsageSkip(Context ctx, cp::ConnPtr conn,
                                                       cp::UsageSkip req) {
  cp::UsageAck out;
  Error e = co_await conn->Request(std::move(ctx), "usage_skip", req, &out);
  if (e) co_return e;
  co_return out;
}

}  // namespace qv::testnode
