// The Service as the application sees it once it is assembled: the
// bootstrap administrator, the mailer that the start-up banner and the
// alerts report on, and the wait for mail at shutdown. Only the assembly
// (app.cpp) builds the Service and sets its collaborators, so only it
// includes service.h.
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/server/service/errors.h"
#include "internal/server/service/interfaces.h"

namespace qv::service {

class Service;

class AppService {
 public:
  virtual qv::Error EnsureAdmin(const Context& ctx, std::string_view email,
                                std::string_view password) = 0;
  // Blocks until every mail handed to the background sender has finished.
  virtual void Wait() = 0;
  virtual std::shared_ptr<service::Mailer> mailer() const = 0;

 protected:
  ~AppService() = default;
};

// The application's view of a service, for code that holds the Service
// without seeing its class.
std::shared_ptr<AppService> AppView(std::shared_ptr<Service> svc);

}  // namespace qv::service
