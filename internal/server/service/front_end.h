// The collaborators of the control server's HTTP front ends (the website,
// the admin panel and the REST API), in one struct that the assembly fills
// once. Each front end's New says which members it requires and what stands
// in for an absent one; each sees the service through its own interface
// (View: WebService, AdminService, APIService), never the whole Service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/log/log.h"

namespace qv::config {
class Config;
}
namespace qv::store {
class Store;
}
namespace qv::auth {
class Manager;
}
namespace qv::types {
class Directory;
}

namespace qv::service {

template <class View>
struct FrontEndDeps {
  std::shared_ptr<const config::Config> Cfg;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<auth::Manager> Auth;
  std::shared_ptr<View> Svc;
  std::shared_ptr<types::Directory> Dir;
  std::optional<log::Logger> Logger;
  // Empty while random tunnel hosts get valid certificates; else why they
  // do not (the certificate manager's notice, asked at each call).
  std::function<std::string()> TLSNotice;

  // The same collaborators for a front end with another view of the service.
  template <class Other>
  FrontEndDeps<Other> For() const {
    return FrontEndDeps<Other>{Cfg, Store, Auth, Svc, Dir, Logger, TLSNotice};
  }
};

}  // namespace qv::service
