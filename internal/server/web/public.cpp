// The landing page.
#include "internal/server/auth/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/web/handler.h"

namespace qv::web {

namespace {
struct landingData {
  installInfo Install;
  std::string ExampleURL, ExampleHost, BaseDomain;
  bool SignedIn = false;
  std::string SignupURL;
};
QV_JSON_FIELDS(landingData, QV_FIELD(Install, "Install"), QV_FIELD(ExampleURL, "ExampleURL"),
               QV_FIELD(ExampleHost, "ExampleHost"), QV_FIELD(BaseDomain, "BaseDomain"),
               QV_FIELD(SignedIn, "SignedIn"), QV_FIELD(SignupURL, "SignupURL"))
}  // namespace

void handler::landing(http::ResponseWriter& w, const http::Request& r) {
  landingData d;
  d.Install = install();
  d.ExampleURL = exampleURL();
  d.ExampleHost = cfg->TunnelHost("brave-otter-3f9a");
  d.BaseDomain = cfg->BaseDomain;
  d.SignedIn = auth::UserFromContext(r.ctx) != nullptr;
  d.SignupURL = signupURL();
  page(w, r, 200, "landing.html", "", "public", "home", nullptr, {}, tmpl::ToValue(d));
}

}  // namespace qv::web
