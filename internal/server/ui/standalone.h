// The standalone visitor pages that the edge sends instead of a tunnel's
// answer: branded error pages and the browser-warning interstitial, both
// self-contained and sent with strict security headers.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/http/response.h"

namespace qv::ui {

struct ErrorPage {
  int Status = 0;
  std::string Code;
  std::string Title;
  std::string Message;
  std::string Host;
  std::string DashboardURL;
};

struct Interstitial {
  std::string Host;
  std::string Next;
  std::string Action;
  std::string DashboardURL;
};

void WriteErrorPage(platform::http::ResponseWriter& w, int status, std::string_view code,
                    std::string_view title, std::string_view message, std::string_view host,
                    std::string_view dashboard_url);
void WriteInterstitial(platform::http::ResponseWriter& w, std::string_view host,
                       std::string_view next, std::string_view action,
                       std::string_view dashboard_url);

// The path itself when it is a safe local path, else "/".
std::string SafeNext(std::string_view p);

}  // namespace qv::ui
