// The public pages (landing, pricing, documentation) with the pricing grid
// they share with the billing page, and the billing page itself.
#include <fmt/format.h>

#include "internal/platform/format/percent.h"
#include "internal/server/auth/auth.h"
#include "internal/server/config/config.h"
#include "internal/server/service/usage_summary.h"
#include "internal/server/service/web_service.h"
#include "internal/server/store/store.h"
#include "internal/server/ui/funcs.h"
#include "internal/server/web/handler.h"

namespace qv::web {

namespace {

// Filled by handler::landing and turned into the template's data by tmpl::ToValue through the
// field list below.
struct landingData {
  pricingData Pricing;
  installInfo Install;
  std::string ExampleURL, ExampleHost, BaseDomain;
  bool SignedIn = false;
  std::string SignupURL;
};
QV_JSON_FIELDS(landingData, QV_FIELD(Pricing, "Pricing"), QV_FIELD(Install, "Install"),
               QV_FIELD(ExampleURL, "ExampleURL"), QV_FIELD(ExampleHost, "ExampleHost"),
               QV_FIELD(BaseDomain, "BaseDomain"), QV_FIELD(SignedIn, "SignedIn"),
               QV_FIELD(SignupURL, "SignupURL"))

struct pricingPageData {
  pricingData Pricing;
  bool SignedIn = false;
  std::string SignupURL, PortalURL, PortalName;
};
QV_JSON_FIELDS(pricingPageData, QV_FIELD(Pricing, "Pricing"), QV_FIELD(SignedIn, "SignedIn"),
               QV_FIELD(SignupURL, "SignupURL"), QV_FIELD(PortalURL, "PortalURL"),
               QV_FIELD(PortalName, "PortalName"))

struct docsData {
  installInfo Install;
  std::string Dashboard, BaseDomain, ExampleURL, ExampleHost, ReservedURL, CNAMETarget, TCPHost,
      TCPExample;
  // An example port inside the configured range; handler::docs derives it and builds TCPExample
  // from the same number, so the two agree.
  int TCPPort = 0;
  std::string TCPRange, APIBase, AgentURL, VerifyPrefix, ChallengeTXT, SkipHeader;
  bool SignupAllowed = false;
  std::string SignupURL;
  bool HTTPS = false;  // the server's public scheme is https
};
QV_JSON_FIELDS(docsData, QV_FIELD(Install, "Install"), QV_FIELD(Dashboard, "Dashboard"),
               QV_FIELD(BaseDomain, "BaseDomain"), QV_FIELD(ExampleURL, "ExampleURL"),
               QV_FIELD(ExampleHost, "ExampleHost"), QV_FIELD(ReservedURL, "ReservedURL"),
               QV_FIELD(CNAMETarget, "CNAMETarget"), QV_FIELD(TCPHost, "TCPHost"),
               QV_FIELD(TCPExample, "TCPExample"), QV_FIELD(TCPPort, "TCPPort"),
               QV_FIELD(TCPRange, "TCPRange"), QV_FIELD(APIBase, "APIBase"),
               QV_FIELD(AgentURL, "AgentURL"), QV_FIELD(VerifyPrefix, "VerifyPrefix"),
               QV_FIELD(ChallengeTXT, "ChallengeTXT"), QV_FIELD(SkipHeader, "SkipHeader"),
               QV_FIELD(SignupAllowed, "SignupAllowed"), QV_FIELD(SignupURL, "SignupURL"),
               QV_FIELD(HTTPS, "HTTPS"))

struct compareCol {
  // Heading of one plan column. Columns and the Values of each compareRow are built from the same
  // plan list, so index i means the same plan in both.
  std::string Name;
  bool Current = false;
};
QV_JSON_FIELDS(compareCol, QV_FIELD(Name, "Name"), QV_FIELD(Current, "Current"))

struct upgradeView {
  std::string Mailto, SalesEmail;
  // True when no public plan costs more than the user's; another plan at the same price does not
  // clear it.
  bool OnTopPlan = false;
  std::string PlanName, PortalURL, PortalName;
};
QV_JSON_FIELDS(upgradeView, QV_FIELD(Mailto, "Mailto"), QV_FIELD(SalesEmail, "SalesEmail"),
               QV_FIELD(OnTopPlan, "OnTopPlan"), QV_FIELD(PlanName, "PlanName"),
               QV_FIELD(PortalURL, "PortalURL"), QV_FIELD(PortalName, "PortalName"))

struct billingData {
  planView Plan;
  summaryView Usage;
  meterView Meter;
  pricingData Pricing;
  std::vector<compareCol> Columns;
  std::vector<compareRow> Rows;
  upgradeView Upgrade;
  std::string PortalURL, PortalName;
};
QV_JSON_FIELDS(billingData, QV_FIELD(Plan, "Plan"), QV_FIELD(Usage, "Usage"),
               QV_FIELD(Meter, "Meter"), QV_FIELD(Pricing, "Pricing"),
               QV_FIELD(Columns, "Columns"), QV_FIELD(Rows, "Rows"), QV_FIELD(Upgrade, "Upgrade"),
               QV_FIELD(PortalURL, "PortalURL"), QV_FIELD(PortalName, "PortalName"))

std::string countOrDash(int64_t n) { return n > 0 ? std::to_string(n) : "\u2014"; }
// Reads 0 or less as "no limit", where countOrDash shows the same number as a dash; choosing the
// wrong helper would reverse what the table says. 600 gives "600", 0 gives "Unlimited".
std::string countOrUnlimited(int64_t n) { return n > 0 ? std::to_string(n) : "Unlimited"; }

}  // namespace

// Builds a mailto link with a prepared subject and body. Either plan may be null: without wanted
// the text asks for an upgrade in general, without current the "Current plan" line is left out.
std::string upgradeMailto(const store::User& u, const store::Plan* current,
                          const store::Plan* wanted) {
  std::string subject, request;
  if (wanted) {
    subject = "Upgrade Quorvane plan to " + wanted->Name;
    request = "Please switch my Quorvane Tunnels account to the " + wanted->Name + " plan.";
  } else {
    subject = "Upgrade my Quorvane plan";
    request = "Please upgrade my Quorvane Tunnels account.";
  }
  std::string body = "Hello Quorvane team,\n\n" + request + "\n\nAccount email: " + u.Email + "\n";
  if (current) body += "Current plan: " + current->Name + "\n";
  body += "\nThank you!\n";
  // Subject and body are escaped separately, after they are complete: a raw "&", space or line
  // break from a plan name or the text would otherwise cut or break the link's query.
  return "mailto:" + std::string(kSalesEmail) + "?subject=" + EscapeURLComponent(subject) +
         "&body=" + EscapeURLComponent(body);
}

// Turns the plans into a table with one row per property: each plan appends one value to all
// eleven rows, so the values stand in the order of plans. An empty list leaves the labels with no
// values.
std::vector<compareRow> compareRows(const std::vector<store::Plan>& plans) {
  // The loop below addresses these rows by position, 0 to 10. A label inserted or moved here needs
  // the same change in the indexes, or values land under the wrong label.
  std::vector<compareRow> rows = {
      {"Price", {}},          {"Online tunnels", {}},
      {"TCP tunnels", {}},    {"Reserved subdomains", {}},
      {"Reserved TCP addresses", {}}, {"Custom domains", {}},
      {"Bandwidth per month", {}},    {"Throughput", {}},
      {"Requests per minute (per tunnel)", {}}, {"Connections per tunnel", {}},
      {"Visitor warning page", {}}};
  for (const auto& p : plans) {
    rows[0].Values.push_back(p.PriceCents == 0 ? "Free"
                                               : ui::FormatPrice(p.PriceCents, p.Currency) + " / month");
    rows[1].Values.push_back(countOrDash(p.MaxTunnels));
    rows[2].Values.push_back(countOrDash(p.MaxTCPTunnels));
    rows[3].Values.push_back(countOrDash(p.MaxReservedSubdomains));
    rows[4].Values.push_back(countOrDash(p.MaxReservedTCPPorts));
    rows[5].Values.push_back(countOrDash(p.MaxCustomDomains));
    // For the monthly volume 0 means unlimited, unlike the tunnel and reservation counts above,
    // where it becomes a dash.
    rows[6].Values.push_back(p.BandwidthMonthlyBytes > 0 ? ui::FormatBytes(p.BandwidthMonthlyBytes)
                                                         : "Unlimited");
    rows[7].Values.push_back(rateText(p.BandwidthRateBps));
    rows[8].Values.push_back(countOrUnlimited(p.RequestsPerMinute));
    rows[9].Values.push_back(countOrUnlimited(p.MaxConnsPerTunnel));
    rows[10].Values.push_back(p.ShowInterstitial ? "Yes" : "No");
  }
  return rows;
}

// Builds the plan cards for the landing, pricing and billing pages. current may be null, which
// marks no card; plans_out may be null, and otherwise receives the listed plans on success and
// stays untouched on failure.
Result<pricingData> handler::pricingGrid(const http::Request& r, const store::Plan* current,
                                         bool billing, std::vector<store::Plan>* plans_out) {
  auto plans = st->ListPublicPlans(r.ctx);
  if (!plans.ok()) return plans.error();
  auto user = auth::UserFromContext(r.ctx);
  pricingData d;
  d.SignedIn = user != nullptr;
  d.Billing = billing;
  d.Signup = signupOpen();
  d.SignupURL = signupURL();
  d.HTTPS = cfg->PublicScheme == "https";
  // The featured plan is the first one with a price, in the store's order: with prices 0, 900 and
  // 2900 it is the second. If all are free, none is featured.
  const store::Plan* featured = nullptr;
  for (const auto& p : *plans) {
    if (p.PriceCents != 0) {
      featured = &p;
      break;
    }
  }
  std::string portal = portalURL();
  for (const auto& p : *plans) {
    planCard c;
    c.Plan = viewOf(p);
    // Compares addresses, not contents, so the plan list must stay unmoved and unchanged between
    // the search above and the end of this loop.
    c.Featured = featured == &p;
    c.Current = current && current->ID == p.ID;
    // Only the billing page offers an action, only to a signed-in user, and not on the card of the
    // plan they already have. A portal URL takes precedence over the mailto link.
    if (billing && user && !c.Current) {
      if (!portal.empty()) {
        c.Upgrade = portal;
        c.Portal = true;
      } else {
        c.Upgrade = upgradeMailto(*user, current, &p);
      }
    }
    d.Plans.push_back(std::move(c));
  }
  // The plans can be given away only here, after the loop has read them; the cards hold their own
  // copies from viewOf.
  if (plans_out) *plans_out = std::move(*plans);
  return d;
}

void handler::landing(http::ResponseWriter& w, const http::Request& r) {
  auto grid = pricingGrid(r, nullptr, false, nullptr);
  if (!grid.ok()) return serverError(w, r, "landing: list plans", grid.error());
  landingData d;
  d.Pricing = std::move(*grid);
  d.Install = install();
  d.ExampleURL = exampleURL();
  d.ExampleHost = cfg->TunnelHost("brave-otter-3f9a");
  d.BaseDomain = cfg->BaseDomain;
  // Read from d.Pricing because grid has been moved from by now.
  d.SignedIn = d.Pricing.SignedIn;
  d.SignupURL = signupURL();
  page(w, r, 200, "landing.html", "", "public", "home", nullptr, {}, tmpl::ToValue(d));
}

// Uses the same grid as the landing page, without a current plan or upgrade actions, and adds the
// portal's address and name for the page itself.
void handler::pricing(http::ResponseWriter& w, const http::Request& r) {
  auto grid = pricingGrid(r, nullptr, false, nullptr);
  if (!grid.ok()) return serverError(w, r, "pricing: list plans", grid.error());
  pricingPageData d;
  d.SignedIn = grid->SignedIn;
  d.Pricing = std::move(*grid);
  d.SignupURL = signupURL();
  d.PortalURL = portalURL();
  d.PortalName = std::string(kPortalName);
  page(w, r, 200, "pricing.html", "Pricing", "public", "pricing", nullptr, {}, tmpl::ToValue(d));
}

// Needs nothing from the store: the values come from the configuration, the handler's helpers and
// fixed texts, so there is no error path.
void handler::docs(http::ResponseWriter& w, const http::Request& r) {
  docsData d;
  d.HTTPS = cfg->PublicScheme == "https";
  d.Install = install();
  d.Dashboard = dashBase();
  d.BaseDomain = cfg->BaseDomain;
  d.ExampleURL = exampleURL();
  d.ExampleHost = cfg->TunnelHost("brave-otter-3f9a");
  d.ReservedURL = cfg->TunnelURL(cfg->TunnelHost("my-app"));
  d.CNAMETarget = cfg->CustomDomains.CNAMETarget;
  d.TCPHost = cfg->TCPHost;
  // These bounds stay in use when the configured range cannot be read, so the page still shows a
  // plausible example instead of failing.
  int first = 20000, last = 29999;
  if (auto range = cfg->TCP.Range(); range.ok()) std::tie(first, last) = *range;
  // Falls back to the first port when the range is too short. 20000 to 29999 gives 24012; 30000 to
  // 30100 would give 34012, past the end, so 30000 is used.
  d.TCPPort = first + 4012 <= last ? first + 4012 : first;
  d.TCPExample = cfg->TCPURL(d.TCPPort);
  d.TCPRange = fmt::format("{}\u2013{}", first, last);
  d.APIBase = cfg->DashboardURL("/api/v1");
  d.AgentURL = cfg->AgentURL();
  d.VerifyPrefix = "quorvane-verify=";
  d.ChallengeTXT = "_quorvane-challenge.";
  d.SkipHeader = "quorvane-skip-browser-warning";
  d.SignupAllowed = signupOpen();
  d.SignupURL = signupURL();
  page(w, r, 200, "docs.html", "Documentation", "public", "docs", nullptr, {}, tmpl::ToValue(d));
}

// Loads the user with their plan, then the usage, then the public plans; a failure at any of these
// ends the request through serverError before a page is written.
void handler::billing(http::ResponseWriter& w, const http::Request& r) {
  auto up = userPlan(r);
  if (!up.ok()) return serverError(w, r, "billing", up.error());
  auto& [user, plan] = *up;
  auto usage = svc->UsageSummary(r.ctx, &user);
  if (!usage.ok()) return serverError(w, r, "billing: usage", usage.error());
  std::vector<store::Plan> plans;
  auto grid = pricingGrid(r, &plan, true, &plans);
  if (!grid.ok()) return serverError(w, r, "billing: plans", grid.error());
  billingData d;
  d.Plan = viewOf(plan);
  // Filled by position, so the order here must follow summaryView's members; swapping two of the
  // byte counts would still compile.
  d.Usage = summaryView{usage->Month, usage->BytesIn, usage->BytesOut, usage->Total,
                        usage->Quota, usage->Percent, usage->RateBps, usage->Requests,
                        usage->Exceeded(), rateText(usage->RateBps)};
  d.Meter = newMeterView(&*usage);
  std::vector<store::Plan> compared;
  bool any_current = false;
  // Starts true and is cleared by the first dearer plan. With public prices 0, 900 and 2900, a
  // user at 900 is not on top, a user at 2900 is.
  bool on_top = true;
  for (const auto& p : plans) {
    if (p.ID == plan.ID) any_current = true;
    if (p.PriceCents > plan.PriceCents) on_top = false;
  }
  // A user's plan need not be among the public ones. It then becomes the first column, so the
  // table still shows what they have: public A and B with own plan X give X, A, B.
  if (!any_current) compared.push_back(plan);
  for (const auto& p : plans) compared.push_back(p);
  for (const auto& p : compared) d.Columns.push_back({p.Name, p.ID == plan.ID});
  d.Rows = compareRows(compared);
  d.Pricing = std::move(*grid);
  d.PortalURL = portalURL();
  d.PortalName = std::string(kPortalName);
  // Null as the wanted plan asks for an upgrade in general, unlike the cards, which name their
  // plan. PortalURL and PortalName must be set on d before this line copies them.
  d.Upgrade = upgradeView{upgradeMailto(user, &plan, nullptr), std::string(kSalesEmail), on_top,
                          plan.Name, d.PortalURL, d.PortalName};
  // Unlike the public pages above, this one passes the user's plan to page along with the
  // "dashboard" layout.
  page(w, r, 200, "billing.html", "Plan & Billing", "dashboard", "billing", &plan, {},
       tmpl::ToValue(d));
}

}  // namespace qv::web
