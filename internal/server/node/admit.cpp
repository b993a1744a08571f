#include "internal/server/node/admit.h"

#include "internal/server/tunnel/errors.h"

namespace qv::node {

boost::asio::awaitable<Result<tunnel::Admission>> admitter::AdmitAgent(Context,
                                                                       tunnel::AgentAuth) {
  co_return tunnel::ErrTicketInvalid;
}

void admitter::confirm(const std::vector<std::string>&) {}

void admitter::prune(std::chrono::nanoseconds) {}

}  // namespace qv::node
