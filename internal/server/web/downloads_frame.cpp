// The website's handler as the frame of the download routes.
#include "internal/server/auth/auth.h"
#include "internal/server/web/downloads.h"
#include "internal/server/web/downloads_internal.h"
#include "internal/server/web/handler.h"

namespace qv::web {

namespace {

class handlerFrame final : public downloadsFrame {
 public:
  explicit handlerFrame(std::shared_ptr<handler> h)
      : h_(std::move(h)),
        // The 404 page of the file route goes through the session middleware
        // like every page, so a signed-in visitor keeps the site's chrome.
        not_found_(http::Sync(h_->auth->Middleware(http::SyncHandlerOf(
            [h = h_](http::ResponseWriter& w, const http::Request& r) { h->notFound(w, r); })))) {}

  const config::Config& config() const override { return *h_->cfg; }
  const log::Logger& logger() const override { return h_->log; }
  installInfo install() const override { return h_->install(); }
  void page(http::ResponseWriter& w, const http::Request& r, int status, std::string_view name,
            std::string_view title, std::string_view section, std::string_view active,
            tmpl::Value data) override {
    h_->page(w, r, status, name, title, section, active, nullptr, {}, std::move(data));
  }
  boost::asio::awaitable<void> notFound(Context ctx, http::Request& r,
                                        http::ResponseWriter& w) override {
    return not_found_->Serve(std::move(ctx), r, w);
  }

 private:
  std::shared_ptr<handler> h_;
  http::HandlerPtr not_found_;
};

}  // namespace

std::shared_ptr<downloadsFrame> downloadsFrameOf(std::shared_ptr<handler> h) {
  return std::make_shared<handlerFrame>(std::move(h));
}

}  // namespace qv::web
