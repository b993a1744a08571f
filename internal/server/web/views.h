// The page records of the website's templates: plain values built per
// request, with field lists that give the templates their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/fields.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/store/records.h"
#include "internal/server/types/records.h"
#include "internal/server/ui/labels.h"

namespace qv::web {

// The block of install commands several pages show.
struct installInfo {
  // Filled by the handler's install(), which the landing and documentation pages call; homeData
  // and welcomeData embed the same record.
  std::string Dashboard;
  std::string PowerShell;
  std::string Shell;
  std::string AddServer;
  std::string ExampleURL;
  // A path without a host, which the browser resolves against the server that delivered the page.
  std::string DownloadURL = "/downloads";
  // The line lists stand beside the single strings above, so a template can loop over lines
  // without splitting text.
  std::vector<std::string> PowerShellLines;
  std::vector<std::string> ShellLines;
  std::string Note;
  // No client build is published in the downloads directory, so the
  // commands above fail for now.
  bool Missing = false;
};
// The quoted text is the name a template uses for the member. A new member needs an entry here to
// reach the pages, and changing a quoted name means changing the templates that read it.
QV_JSON_FIELDS(installInfo, QV_FIELD(Dashboard, "Dashboard"), QV_FIELD(PowerShell, "PowerShell"),
               QV_FIELD(Shell, "Shell"), QV_FIELD(AddServer, "AddServer"),
               QV_FIELD(ExampleURL, "ExampleURL"), QV_FIELD(DownloadURL, "DownloadURL"),
               QV_FIELD(PowerShellLines, "PowerShellLines"), QV_FIELD(ShellLines, "ShellLines"),
               QV_FIELD(Note, "Note"), QV_FIELD(Missing, "Missing"))

// A plan as the pages show it.
struct planView {
  // A flat copy of a store plan, so the templates depend on these names and not on the store's
  // record.
  int64_t ID = 0;
  std::string Slug, Name, Description;
  // In hundredths of the currency unit; 0 is the value that the comparison table writes as "Free".
  int64_t PriceCents = 0;
  std::string Currency;
  // The comparison table shows a count of 0 as a dash, not as unlimited.
  int MaxTunnels = 0, MaxTCPTunnels = 0, MaxReservedSubdomains = 0, MaxReservedTCPPorts = 0,
      MaxCustomDomains = 0;
  // Bytes, not bits, in both: the rate goes to rateText, which takes bytes per second. 1048576 is
  // 1 MiB/s, or about 8.4 Mbit/s. A monthly volume of 0 is shown as "Unlimited".
  int64_t BandwidthMonthlyBytes = 0, BandwidthRateBps = 0;
  // For these two, 0 or less is shown as "Unlimited", the opposite of the tunnel counts above.
  int RequestsPerMinute = 0, MaxConnsPerTunnel = 0;
  bool ShowInterstitial = false, IsFree = false;
  std::string Rate;  // rateText of BandwidthRateBps
};
QV_JSON_FIELDS(planView, QV_FIELD(ID, "ID"), QV_FIELD(Slug, "Slug"), QV_FIELD(Name, "Name"),
               QV_FIELD(Description, "Description"), QV_FIELD(PriceCents, "PriceCents"),
               QV_FIELD(Currency, "Currency"), QV_FIELD(MaxTunnels, "MaxTunnels"),
               QV_FIELD(MaxTCPTunnels, "MaxTCPTunnels"),
               QV_FIELD(MaxReservedSubdomains, "MaxReservedSubdomains"),
               QV_FIELD(MaxReservedTCPPorts, "MaxReservedTCPPorts"),
               QV_FIELD(MaxCustomDomains, "MaxCustomDomains"),
               QV_FIELD(BandwidthMonthlyBytes, "BandwidthMonthlyBytes"),
               QV_FIELD(BandwidthRateBps, "BandwidthRateBps"),
               QV_FIELD(RequestsPerMinute, "RequestsPerMinute"),
               QV_FIELD(MaxConnsPerTunnel, "MaxConnsPerTunnel"),
               QV_FIELD(ShowInterstitial, "ShowInterstitial"), QV_FIELD(IsFree, "IsFree"),
               QV_FIELD(Rate, "Rate"))
planView viewOf(const store::Plan& p);

// A throughput in the page kit's rate format; a rate that is a whole number
// of KiB/s, MiB/s or GiB/s (and so was set in that unit, not in bit/s) also
// shows that figure, since "8.4 Mbit/s" alone hides the 1 MiB/s it was set to.
std::string rateText(int64_t bytes_per_sec);

// One card of the pricing grid.
struct planCard {
  planView Plan;
  // Set on at most one card of a grid, the first plan with a price. It is independent of Current,
  // so one card can carry both marks.
  bool Featured = false;
  // Matched by plan ID. No card has it on the landing and pricing pages, which pass no current
  // plan, or when the user's plan is not public.
  bool Current = false;
  std::string Upgrade;  // the portal URL or a mailto link; empty without an action
  // Tells what kind of link Upgrade holds: true for the portal, false for a mailto link. With an
  // empty Upgrade it says nothing.
  bool Portal = false;
};
QV_JSON_FIELDS(planCard, QV_FIELD(Plan, "Plan"), QV_FIELD(Featured, "Featured"),
               QV_FIELD(Current, "Current"), QV_FIELD(Upgrade, "Upgrade"),
               QV_FIELD(Portal, "Portal"))

struct pricingData {
  // In the order in which the store lists the public plans; the grid does not sort them.
  std::vector<planCard> Plans;
  // Billing records which page asked for the grid, and Signup whether registration is open.
  // SignedIn comes from the request's user, so the grid is built per request.
  bool SignedIn = false, Billing = false, Signup = false;
  std::string SignupURL;
  bool HTTPS = false;  // the server's public scheme is https
};
QV_JSON_FIELDS(pricingData, QV_FIELD(Plans, "Plans"), QV_FIELD(SignedIn, "SignedIn"),
               QV_FIELD(Billing, "Billing"), QV_FIELD(Signup, "Signup"),
               QV_FIELD(SignupURL, "SignupURL"), QV_FIELD(HTTPS, "HTTPS"))

struct compareRow {
  // One property of the plan comparison; compareRows writes the label and then one value per plan.
  std::string Label;
  // Finished display text, such as "Free", "600" or "Unlimited", so the template needs no units or
  // limits of its own. Its length equals the number of plans compared.
  std::vector<std::string> Values;
};
QV_JSON_FIELDS(compareRow, QV_FIELD(Label, "Label"), QV_FIELD(Values, "Values"))

struct summaryView {
  // The billing page fills this record by position, so the member order is part of its contract: a
  // member added in the middle shifts those after it. The braces value-initialise the Time.
  Time Month{};
  // 64 bits wide, as a signed 32-bit byte count would overflow at 2 GiB.
  int64_t BytesIn = 0, BytesOut = 0, Total = 0, Quota = 0;
  double Percent = 0;
  // RateBps is in bytes per second, as rateText expects; Rate below is the text made from it.
  int64_t RateBps = 0, Requests = 0;
  // The stored result of the usage record's Exceeded() call, since a template reads fields and not
  // methods.
  bool Exceeded = false;
  std::string Rate;  // rateText of RateBps
};
QV_JSON_FIELDS(summaryView, QV_FIELD(Month, "Month"), QV_FIELD(BytesIn, "BytesIn"),
               QV_FIELD(BytesOut, "BytesOut"), QV_FIELD(Total, "Total"), QV_FIELD(Quota, "Quota"),
               QV_FIELD(Percent, "Percent"), QV_FIELD(RateBps, "RateBps"),
               QV_FIELD(Requests, "Requests"), QV_FIELD(Exceeded, "Exceeded"),
               QV_FIELD(Rate, "Rate"))

struct meterView {
  // Made by newMeterView from the same usage record as the summary, so the meter and the figures
  // on a page agree.
  double Percent = 0;
  std::string Class;
  // True by default: a meter that was not filled reads as having no quota, not as 0 percent of
  // one.
  bool Unlimited = true;
};
QV_JSON_FIELDS(meterView, QV_FIELD(Percent, "Percent"), QV_FIELD(Class, "Class"),
               QV_FIELD(Unlimited, "Unlimited"))

struct tokenStep {
  // Shared by the home and welcome pages, so a change to it affects both.
  std::string Token, TokenName, Command, Prefix, PrefixName;
  // A fact of its own, because an empty Token does not say whether the user has any tokens.
  bool HasTokens = false;
  std::string From;
};
QV_JSON_FIELDS(tokenStep, QV_FIELD(Token, "Token"), QV_FIELD(TokenName, "TokenName"),
               QV_FIELD(Command, "Command"), QV_FIELD(Prefix, "Prefix"),
               QV_FIELD(PrefixName, "PrefixName"), QV_FIELD(HasTokens, "HasTokens"),
               QV_FIELD(From, "From"))

struct tunnelView {
  // A row of a running tunnel, used by homeData and by tunnelsData's Live list. ID is text here,
  // where the reservation and token records below use integers.
  std::string ID, Name, Proto, PublicURL, LocalAddr, ClientIP, ClientVersion;
  // Kept beside Proto so that templates can branch on a flag instead of comparing protocol names.
  bool IsHTTP = false;
  Time StartedAt{};
  int64_t BytesIn = 0, BytesOut = 0, Total = 0, Requests = 0, ActiveConns = 0;
  std::string StopConfirm, Server;
};
QV_JSON_FIELDS(tunnelView, QV_FIELD(ID, "ID"), QV_FIELD(Name, "Name"), QV_FIELD(Proto, "Proto"),
               QV_FIELD(PublicURL, "PublicURL"), QV_FIELD(LocalAddr, "LocalAddr"),
               QV_FIELD(ClientIP, "ClientIP"), QV_FIELD(ClientVersion, "ClientVersion"),
               QV_FIELD(IsHTTP, "IsHTTP"), QV_FIELD(StartedAt, "StartedAt"),
               QV_FIELD(BytesIn, "BytesIn"), QV_FIELD(BytesOut, "BytesOut"),
               QV_FIELD(Total, "Total"), QV_FIELD(Requests, "Requests"),
               QV_FIELD(ActiveConns, "ActiveConns"), QV_FIELD(StopConfirm, "StopConfirm"),
               QV_FIELD(Server, "Server"))

struct recordView {
  // A history row. It has no ID and no stop confirmation, unlike tunnelView, so nothing in it
  // names a tunnel to act on, and it keeps the total without the split by direction.
  std::string Name, Proto, PublicURL, LocalAddr, ClientIP, ClientVersion;
  bool IsHTTP = false, Online = false;
  // A plain Time has no absent state, so Online has to tell whether the tunnel is still up; a
  // default EndedAt is not a sign to test for.
  Time StartedAt{}, EndedAt{};
  // Ready text rather than a number, so no template has to work out a time span.
  std::string Duration;
  int64_t Total = 0, Requests = 0;
  std::string Server;
  std::string StatusTitle;  // "Disconnected" or "Ended" and the time
};
QV_JSON_FIELDS(recordView, QV_FIELD(Name, "Name"), QV_FIELD(Proto, "Proto"),
               QV_FIELD(PublicURL, "PublicURL"), QV_FIELD(LocalAddr, "LocalAddr"),
               QV_FIELD(ClientIP, "ClientIP"), QV_FIELD(ClientVersion, "ClientVersion"),
               QV_FIELD(IsHTTP, "IsHTTP"), QV_FIELD(Online, "Online"),
               QV_FIELD(StartedAt, "StartedAt"), QV_FIELD(EndedAt, "EndedAt"),
               QV_FIELD(Duration, "Duration"), QV_FIELD(Total, "Total"),
               QV_FIELD(Requests, "Requests"), QV_FIELD(Server, "Server"),
               QV_FIELD(StatusTitle, "StatusTitle"))

struct homeData {
  installInfo Install;
  tokenStep Token;
  std::vector<tunnelView> Tunnels;
  // TunnelCount is not tied to Tunnels by the struct: code that changes one must keep the other in
  // step.
  int TunnelCount = 0, MaxTunnels = 0;
  // Plan, Usage and Meter have the same types as on the billing page, so their templates can read
  // the same field names.
  planView Plan;
  summaryView Usage;
  meterView Meter;
  // One switch for the whole list, while the server's name sits in each tunnel row.
  bool ShowServer = false;
};
QV_JSON_FIELDS(homeData, QV_FIELD(Install, "Install"), QV_FIELD(Token, "Token"),
               QV_FIELD(Tunnels, "Tunnels"), QV_FIELD(TunnelCount, "TunnelCount"),
               QV_FIELD(MaxTunnels, "MaxTunnels"), QV_FIELD(Plan, "Plan"),
               QV_FIELD(Usage, "Usage"), QV_FIELD(Meter, "Meter"),
               QV_FIELD(ShowServer, "ShowServer"))

struct welcomeData {
  // The install and token records are those of homeData, which lets both pages present the same
  // steps.
  std::string Name;
  installInfo Install;
  tokenStep Token;
};
QV_JSON_FIELDS(welcomeData, QV_FIELD(Name, "Name"), QV_FIELD(Install, "Install"),
               QV_FIELD(Token, "Token"))

struct tunnelsData {
  // Running and past tunnels use different row types, so a template for one list cannot serve the
  // other unchanged.
  std::vector<tunnelView> Live;
  int MaxTunnels = 0;
  std::vector<recordView> History;
  // A figure for the page. The struct does not cut History to it; the code that fills the list has
  // to keep to the same number.
  int HistoryMax = 50;
  bool ShowServer = false;
};
QV_JSON_FIELDS(tunnelsData, QV_FIELD(Live, "Live"), QV_FIELD(MaxTunnels, "MaxTunnels"),
               QV_FIELD(History, "History"), QV_FIELD(HistoryMax, "HistoryMax"),
               QV_FIELD(ShowServer, "ShowServer"))

struct domainChoice {
  // An entry of the domain lists in domainsData and tcpData. Nothing here enforces that exactly
  // one entry has Default set.
  std::string Name;
  bool Default = false;
};
QV_JSON_FIELDS(domainChoice, QV_FIELD(Name, "Name"), QV_FIELD(Default, "Default"))

struct subdomainView {
  int64_t ID = 0;
  // Host name, label and tunnel domain are separate texts, so a template need not cut a host name
  // at its dots.
  std::string Hostname, Label, URL, TunnelDomain, Command, DeleteConfirm;
  bool Online = false;
  Time CreatedAt{};
};
QV_JSON_FIELDS(subdomainView, QV_FIELD(ID, "ID"), QV_FIELD(Hostname, "Hostname"),
               QV_FIELD(Label, "Label"), QV_FIELD(URL, "URL"),
               QV_FIELD(TunnelDomain, "TunnelDomain"), QV_FIELD(Command, "Command"),
               QV_FIELD(DeleteConfirm, "DeleteConfirm"), QV_FIELD(Online, "Online"),
               QV_FIELD(CreatedAt, "CreatedAt"))

struct dnsView {
  // The CNAME makes the domain an alias of the target. DNS allows no ordinary record beside a
  // CNAME at the same name, so the TXT record needs a name of its own.
  std::string CNAMEName, CNAMETarget, TXTName, TXTValue;
};
QV_JSON_FIELDS(dnsView, QV_FIELD(CNAMEName, "CNAMEName"), QV_FIELD(CNAMETarget, "CNAMETarget"),
               QV_FIELD(TXTName, "TXTName"), QV_FIELD(TXTValue, "TXTValue"))

// A custom domain's HTTPS certificate that could not be obtained.
struct certFailureView {
  std::string Error;  // the certificate authority's
  // These defaults never stand for "no failure": customDomainView leaves the whole record absent
  // in that case.
  Time FailedAt{}, RetryAt{};
  int Failures = 0;
};
QV_JSON_FIELDS(certFailureView, QV_FIELD(Error, "Error"), QV_FIELD(FailedAt, "FailedAt"),
               QV_FIELD(RetryAt, "RetryAt"), QV_FIELD(Failures, "Failures"))

struct customDomainView {
  int64_t ID = 0;
  std::string Hostname, URL, TunnelDomain, Command, DeleteConfirm;
  // Two independent states: a verified domain may have no tunnel online at the moment.
  bool Verified = false, Online = false;
  // Verified decides whether VerifiedAt means anything, since the Time cannot be absent.
  Time CreatedAt{}, VerifiedAt{};
  dnsView DNS;
  std::optional<certFailureView> CertFailure;  // absent: none failed
};
QV_JSON_FIELDS(customDomainView, QV_FIELD(ID, "ID"), QV_FIELD(Hostname, "Hostname"),
               QV_FIELD(URL, "URL"), QV_FIELD(TunnelDomain, "TunnelDomain"),
               QV_FIELD(Command, "Command"), QV_FIELD(DeleteConfirm, "DeleteConfirm"),
               QV_FIELD(Verified, "Verified"), QV_FIELD(Online, "Online"),
               QV_FIELD(CreatedAt, "CreatedAt"), QV_FIELD(VerifiedAt, "VerifiedAt"),
               QV_FIELD(DNS, "DNS"), QV_FIELD(CertFailure, "CertFailure"))

struct domainsData {
  std::string PlanName, BaseDomain, Suffix, CNAMETarget;
  std::vector<domainChoice> Domains;
  // Permission, limit, usage and the full mark are separate values, so the template compares no
  // numbers. By default 0 of 0 is used and SubdomainsFull is false, so the code that fills the
  // record must set the flag itself.
  bool AllowSubdomains = false;
  int SubdomainLimit = 0, SubdomainsUsed = 0;
  bool SubdomainsFull = false;
  std::vector<subdomainView> Subdomains;
  // The same four values for custom domains, counted apart from the subdomains, so one kind can be
  // full while the other has room.
  bool AllowCustom = false;
  int CustomLimit = 0, CustomUsed = 0;
  bool CustomFull = false;
  std::vector<customDomainView> Custom;
  bool HTTPS = false;  // the server's public scheme is https
};
QV_JSON_FIELDS(domainsData, QV_FIELD(PlanName, "PlanName"), QV_FIELD(BaseDomain, "BaseDomain"),
               QV_FIELD(Suffix, "Suffix"), QV_FIELD(CNAMETarget, "CNAMETarget"),
               QV_FIELD(Domains, "Domains"), QV_FIELD(AllowSubdomains, "AllowSubdomains"),
               QV_FIELD(SubdomainLimit, "SubdomainLimit"),
               QV_FIELD(SubdomainsUsed, "SubdomainsUsed"),
               QV_FIELD(SubdomainsFull, "SubdomainsFull"), QV_FIELD(Subdomains, "Subdomains"),
               QV_FIELD(AllowCustom, "AllowCustom"), QV_FIELD(CustomLimit, "CustomLimit"),
               QV_FIELD(CustomUsed, "CustomUsed"), QV_FIELD(CustomFull, "CustomFull"),
               QV_FIELD(Custom, "Custom"), QV_FIELD(HTTPS, "HTTPS"))

struct portView {
  // ID names the record and Port is the number clients connect to. Both are integers, so mixing
  // them up would compile and point at a different record.
  int64_t ID = 0;
  int Port = 0;
  std::string Address, Command, ReleaseConfirm;
  bool Online = false;
  Time CreatedAt{};
};
QV_JSON_FIELDS(portView, QV_FIELD(ID, "ID"), QV_FIELD(Port, "Port"), QV_FIELD(Address, "Address"),
               QV_FIELD(Command, "Command"), QV_FIELD(ReleaseConfirm, "ReleaseConfirm"),
               QV_FIELD(Online, "Online"), QV_FIELD(CreatedAt, "CreatedAt"))

struct tcpData {
  std::string PlanName;
  std::vector<domainChoice> Domains;
  // Opening TCP tunnels and reserving a port are separate permissions, so a page may have to show
  // one without the other.
  bool AllowTCP = false;
  int MaxTCPTunnels = 0;
  bool AllowReserve = false;
  int Limit = 0, Used = 0;
  bool Full = false;
  // Numbers, where docsData's TCPRange is joined text; both are 0 until filled.
  int RangeStart = 0, RangeEnd = 0;
  std::string TCPHost, ExampleAddress;
  std::vector<portView> Ports;
};
QV_JSON_FIELDS(tcpData, QV_FIELD(PlanName, "PlanName"), QV_FIELD(Domains, "Domains"),
               QV_FIELD(AllowTCP, "AllowTCP"), QV_FIELD(MaxTCPTunnels, "MaxTCPTunnels"),
               QV_FIELD(AllowReserve, "AllowReserve"), QV_FIELD(Limit, "Limit"),
               QV_FIELD(Used, "Used"), QV_FIELD(Full, "Full"), QV_FIELD(RangeStart, "RangeStart"),
               QV_FIELD(RangeEnd, "RangeEnd"), QV_FIELD(TCPHost, "TCPHost"),
               QV_FIELD(ExampleAddress, "ExampleAddress"), QV_FIELD(Ports, "Ports"))

struct tokenView {
  int64_t ID = 0;
  // Rows carry a prefix to recognise a token by; there is no member for its full text, which
  // newTokenView holds instead.
  std::string Name, Prefix;
  Time CreatedAt{}, LastUsedAt{}, RevokedAt{};
  // Stands beside RevokedAt because a default Time cannot express "not revoked".
  bool Revoked = false;
  std::string RevokeConfirm;
};
QV_JSON_FIELDS(tokenView, QV_FIELD(ID, "ID"), QV_FIELD(Name, "Name"), QV_FIELD(Prefix, "Prefix"),
               QV_FIELD(CreatedAt, "CreatedAt"), QV_FIELD(LastUsedAt, "LastUsedAt"),
               QV_FIELD(RevokedAt, "RevokedAt"), QV_FIELD(Revoked, "Revoked"),
               QV_FIELD(RevokeConfirm, "RevokeConfirm"))

struct newTokenView {
  std::string Token, Name;
};
QV_JSON_FIELDS(newTokenView, QV_FIELD(Token, "Token"), QV_FIELD(Name, "Name"))

struct tokensData {
  // Absent when there is no new token to show. NewCommand lies outside the optional, so it is then
  // empty and not absent.
  std::optional<newTokenView> New;
  std::string NewCommand;
  std::vector<tokenView> Tokens;
  // Active is not the length of Tokens, as rows can be revoked ones: 25 rows with 6 revoked leave
  // 19 active, one below the default maximum of 20.
  int Active = 0, Max = 20;
  bool AtLimit = false;
  int MaxNameLen = 64;
};
QV_JSON_FIELDS(tokensData, QV_FIELD(New, "New"), QV_FIELD(NewCommand, "NewCommand"),
               QV_FIELD(Tokens, "Tokens"), QV_FIELD(Active, "Active"), QV_FIELD(Max, "Max"),
               QV_FIELD(AtLimit, "AtLimit"), QV_FIELD(MaxNameLen, "MaxNameLen"))

struct barView {
  // A bar has a height and a title but no raw counts; those are in dayRow.
  double Height = 0;
  std::string Title;
  // Empty is a flag of its own, so a template need not compare a floating-point height with zero.
  bool Today = false, Empty = false;
};
QV_JSON_FIELDS(barView, QV_FIELD(Height, "Height"), QV_FIELD(Title, "Title"),
               QV_FIELD(Today, "Today"), QV_FIELD(Empty, "Empty"))

struct dayRow {
  // The day is ready text, not a Time, so the row can be shown without date formatting.
  std::string Day;
  int64_t BytesIn = 0, BytesOut = 0, Total = 0, Requests = 0;
};
QV_JSON_FIELDS(dayRow, QV_FIELD(Day, "Day"), QV_FIELD(BytesIn, "BytesIn"),
               QV_FIELD(BytesOut, "BytesOut"), QV_FIELD(Total, "Total"),
               QV_FIELD(Requests, "Requests"))

struct usageData {
  summaryView Summary;
  meterView Meter;
  // A 0 alone does not tell a used-up quota from a plan without one; Meter.Unlimited makes that
  // difference.
  int64_t Remaining = 0;
  std::string MonthName;
  Time ResetsOn{};
  std::vector<barView> Bars;
  std::string AxisStart, AxisEnd;
  // Starts at 0, so code that scales by it must first rule out a period without traffic.
  int64_t Peak = 0;
  bool HasTraffic = false;
  std::vector<dayRow> Days;
  planView Plan;
};
QV_JSON_FIELDS(usageData, QV_FIELD(Summary, "Summary"), QV_FIELD(Meter, "Meter"),
               QV_FIELD(Remaining, "Remaining"), QV_FIELD(MonthName, "MonthName"),
               QV_FIELD(ResetsOn, "ResetsOn"), QV_FIELD(Bars, "Bars"),
               QV_FIELD(AxisStart, "AxisStart"), QV_FIELD(AxisEnd, "AxisEnd"),
               QV_FIELD(Peak, "Peak"), QV_FIELD(HasTraffic, "HasTraffic"),
               QV_FIELD(Days, "Days"), QV_FIELD(Plan, "Plan"))

struct accountData {
  std::string Email, Name, PlanName;
  bool IsAdmin = false;
  Time CreatedAt{}, LastLoginAt{};
  // The same limits are defaults in signupData, and the password pair in resetData too. Change
  // them together, or the forms state different rules.
  int MinPassword = 8, MaxPassword = 72, MaxName = 100;
  std::string SupportEmail;
};
QV_JSON_FIELDS(accountData, QV_FIELD(Email, "Email"), QV_FIELD(Name, "Name"),
               QV_FIELD(PlanName, "PlanName"), QV_FIELD(IsAdmin, "IsAdmin"),
               QV_FIELD(CreatedAt, "CreatedAt"), QV_FIELD(LastLoginAt, "LastLoginAt"),
               QV_FIELD(MinPassword, "MinPassword"), QV_FIELD(MaxPassword, "MaxPassword"),
               QV_FIELD(MaxName, "MaxName"), QV_FIELD(SupportEmail, "SupportEmail"))

struct signupData {
  // Has room for the address and name but none for a password, so a form shown again cannot echo
  // one.
  std::string Email, Name;
  bool Disabled = false;
  std::string PlanName;
  bool FreePlan = false;
  int MinPassword = 8, MaxPassword = 72, MaxName = 100;
  std::string SupportEmail;
};
QV_JSON_FIELDS(signupData, QV_FIELD(Email, "Email"), QV_FIELD(Name, "Name"),
               QV_FIELD(Disabled, "Disabled"), QV_FIELD(PlanName, "PlanName"),
               QV_FIELD(FreePlan, "FreePlan"), QV_FIELD(MinPassword, "MinPassword"),
               QV_FIELD(MaxPassword, "MaxPassword"), QV_FIELD(MaxName, "MaxName"),
               QV_FIELD(SupportEmail, "SupportEmail"))

struct loginData {
  std::string Email, Next;
  bool SignupAllowed = false;
  // The host is kept beside the full URL, so a template can name the portal without parsing the
  // address.
  std::string PortalURL, PortalHost, PortalName;
  bool ResetOff = false;  // no mail leaves the server: no reset link can reach anyone
};
QV_JSON_FIELDS(loginData, QV_FIELD(Email, "Email"), QV_FIELD(Next, "Next"),
               QV_FIELD(SignupAllowed, "SignupAllowed"), QV_FIELD(PortalURL, "PortalURL"),
               QV_FIELD(PortalHost, "PortalHost"), QV_FIELD(PortalName, "PortalName"),
               QV_FIELD(ResetOff, "ResetOff"))

struct logoutData {
  std::string Email;
};
QV_JSON_FIELDS(logoutData, QV_FIELD(Email, "Email"))

struct forgotData {
  std::string Email;
  // Lets one record serve both states of the page, before and after the request was sent.
  bool Sent = false;
  std::string PortalURL, PortalName;
  bool ResetOff = false;  // as loginData's
};
QV_JSON_FIELDS(forgotData, QV_FIELD(Email, "Email"), QV_FIELD(Sent, "Sent"),
               QV_FIELD(PortalURL, "PortalURL"), QV_FIELD(PortalName, "PortalName"),
               QV_FIELD(ResetOff, "ResetOff"))

struct resetData {
  std::string Token;
  // False by default, so a record nobody filled counts as a refused link. Used then narrows the
  // reason: Valid false with Used true is a spent link, both false is any other refusal.
  bool Valid = false;
  bool Used = false;  // the link is known and was used already
  int MinPassword = 8, MaxPassword = 72;
};
QV_JSON_FIELDS(resetData, QV_FIELD(Token, "Token"), QV_FIELD(Valid, "Valid"),
               QV_FIELD(Used, "Used"), QV_FIELD(MinPassword, "MinPassword"),
               QV_FIELD(MaxPassword, "MaxPassword"))

struct ssoData {
  std::string Title, Message, PortalURL, PortalName;
  // Both start false, so a record with just a title and message is a plain notice that asks for no
  // confirmation.
  bool Staff = false, Confirm = false;
  std::string Current, Target, Token;
};
QV_JSON_FIELDS(ssoData, QV_FIELD(Title, "Title"), QV_FIELD(Message, "Message"),
               QV_FIELD(PortalURL, "PortalURL"), QV_FIELD(PortalName, "PortalName"),
               QV_FIELD(Staff, "Staff"), QV_FIELD(Confirm, "Confirm"),
               QV_FIELD(Current, "Current"), QV_FIELD(Target, "Target"),
               QV_FIELD(Token, "Token"))

}  // namespace qv::web
