// The admin panel's handler, its page records and the helpers every page
// shares. Internal to the package (and its tests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/format/text.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/request.h"
#include "internal/platform/http/response.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/log/log.h"
#include "internal/platform/template/record.h"
#include "internal/platform/template/value.h"
#include "internal/server/admin/admin.h"
#include "internal/server/admin/flash.h"
#include "internal/server/config/config.h"
#include "internal/server/service/admin_service.h"
#include "internal/server/store/store.h"
#include "internal/server/types/interfaces.h"
#include "internal/server/types/records.h"
#include "internal/server/ui/labels.h"
#include "internal/server/ui/renderer.h"

namespace qv::admin {

namespace http = ::qv::platform::http;
namespace tmpl = ::qv::platform::tmpl;

// A counter that prints with a comma between groups of three digits and
// compares and computes as its integer in templates.
struct count {
  int64_t v = 0;
  // The converting constructor below suppresses the implicit default one, so this must be declared
  // for members such as `count Total, From, To;` to compile. They then start at 0.
  count() = default;
  // The conversion is implicit so that a plain integer can be assigned to, or passed for, a count
  // without a cast at each place that fills a record.
  count(int64_t x) : v(x) {}  // NOLINT: a count is its number
  std::string String() const;
  // Compares the integer, not the printed text. Because int64_t converts to count, an integer may
  // stand on either side, as in `row.Requests == 0`.
  friend bool operator==(const count&, const count&) = default;
};

// The decimal text of v with thousands separators ("-1,234,567").
std::string commas(int64_t v);

}  // namespace qv::admin

namespace qv::platform::tmpl {
// A specialisation has to be declared in the namespace of its template, which is why qv::admin is
// closed above and reopened below. It must also come before the first use that would instantiate
// the general ValueTraits for count, so keep it ahead of the records and their field lists.
template <>
struct ValueTraits<::qv::admin::count> {
  static Value Convert(const ::qv::admin::count& c);
};
}  // namespace qv::platform::tmpl

namespace qv::admin {

// Hands the member and its exact spelling to QV_FIELD: QV_ADMIN_F(Status) becomes QV_FIELD(Status,
// "Status"). Renaming a member therefore changes its field name too, and whatever refers to the
// old name as text, such as a page template, must be changed with it; the compiler will not point
// those places out.
#define QV_ADMIN_F(m) QV_FIELD(m, #m)

// The fields match the last arguments of handler::renderError in the same order: status, title,
// message and back address.
struct errorView {
  int Status = 0;
  std::string Title;
  std::string Message;
  std::string Back;
};
// The list is written by hand next to the struct, and nothing here ties the two together. A member
// added to a record has to be added to its list as well, or it is left out of what the list
// describes. The same goes for each record below.
QV_JSON_FIELDS(errorView, QV_ADMIN_F(Status), QV_ADMIN_F(Title), QV_ADMIN_F(Message),
               QV_ADMIN_F(Back))

struct pager {
  // Pages count from 1, and the defaults describe an empty list: page 1 of 1, with Total, From and
  // To at 0 and no links either way.
  int64_t Page = 1;
  int64_t Pages = 1;
  count Total, From, To;
  std::string Noun;
  std::string PrevURL;
  std::string NextURL;
};
QV_JSON_FIELDS(pager, QV_ADMIN_F(Page), QV_ADMIN_F(Pages), QV_ADMIN_F(Total), QV_ADMIN_F(From),
               QV_ADMIN_F(To), QV_ADMIN_F(Noun), QV_ADMIN_F(PrevURL), QV_ADMIN_F(NextURL))

struct usageTotals {
  // These stay plain integers while Requests is a count, so in a template 1234567 requests print
  // as "1,234,567" but the same figure here does not get commas. Choose the type of a new figure
  // with that in mind.
  int64_t In = 0, Out = 0, Total = 0;
  count Requests;
};
QV_JSON_FIELDS(usageTotals, QV_ADMIN_F(In), QV_ADMIN_F(Out), QV_ADMIN_F(Total),
               QV_ADMIN_F(Requests))

struct topUserRow {
  int64_t Rank = 0;
  int64_t UserID = 0;
  std::string Email;
  std::string PlanName;
  int64_t In = 0, Out = 0, Total = 0, Quota = 0;
  double Percent = 0;
  count Requests;
};
QV_JSON_FIELDS(topUserRow, QV_ADMIN_F(Rank), QV_ADMIN_F(UserID), QV_ADMIN_F(Email),
               QV_ADMIN_F(PlanName), QV_ADMIN_F(In), QV_ADMIN_F(Out), QV_ADMIN_F(Total),
               QV_ADMIN_F(Quota), QV_ADMIN_F(Percent), QV_ADMIN_F(Requests))

// A store User with the plan and month figures of the lists.
struct userRow {
  int64_t ID = 0;
  std::string Email, Name;
  int64_t PlanID = 0;
  bool IsAdmin = false;
  std::string Status;
  // The braces value-initialise both times, so a row whose times were never set holds the zero
  // value of Time and not an indeterminate one. The other records do the same.
  Time CreatedAt{}, LastLoginAt{};
  std::string ExternalID;
  // userRowOf is given the User alone, with neither plans nor usage, so a page that shows the plan
  // and month figures has to supply them itself.
  std::string PlanName;
  bool PlanPublic = false;
  int64_t Quota = 0, MonthTotal = 0;
  double Percent = 0;
};
QV_JSON_FIELDS(userRow, QV_ADMIN_F(ID), QV_ADMIN_F(Email), QV_ADMIN_F(Name), QV_ADMIN_F(PlanID),
               QV_ADMIN_F(IsAdmin), QV_ADMIN_F(Status), QV_ADMIN_F(CreatedAt),
               QV_ADMIN_F(LastLoginAt), QV_ADMIN_F(ExternalID), QV_ADMIN_F(PlanName),
               QV_ADMIN_F(PlanPublic), QV_ADMIN_F(Quota), QV_ADMIN_F(MonthTotal),
               QV_ADMIN_F(Percent))
userRow userRowOf(const store::User& u);

struct auditRow {
  int64_t ID = 0, ActorID = 0;
  std::string ActorEmail, Action, Target, Detail;
  Time CreatedAt{};
  // This and the names, address and tone below are for display, beside the entry's own data above.
  // handler::auditRows builds whole rows from store entries, and auditTone derives a tone from the
  // action text.
  bool System = false;
  std::string ActorName, ActorURL, Tone;
};
QV_JSON_FIELDS(auditRow, QV_ADMIN_F(ID), QV_ADMIN_F(ActorID), QV_ADMIN_F(ActorEmail),
               QV_ADMIN_F(Action), QV_ADMIN_F(Target), QV_ADMIN_F(Detail), QV_ADMIN_F(CreatedAt),
               QV_ADMIN_F(System), QV_ADMIN_F(ActorName), QV_ADMIN_F(ActorURL), QV_ADMIN_F(Tone))

struct serverCard {
  std::string ID, Name, Region, Role, Status, Tone, Version, PublicIP;
  Time LastSeen{};
  int64_t Sessions = 0, Tunnels = 0, BytesToday = 0;
  std::vector<std::string> Domains, Warnings;
};
QV_JSON_FIELDS(serverCard, QV_ADMIN_F(ID), QV_ADMIN_F(Name), QV_ADMIN_F(Region), QV_ADMIN_F(Role),
               QV_ADMIN_F(Status), QV_ADMIN_F(Tone), QV_ADMIN_F(Version), QV_ADMIN_F(PublicIP),
               QV_ADMIN_F(LastSeen), QV_ADMIN_F(Sessions), QV_ADMIN_F(Tunnels),
               QV_ADMIN_F(BytesToday), QV_ADMIN_F(Domains), QV_ADMIN_F(Warnings))

struct domainCard {
  std::string ID, Domain, Server;
  bool Default = false, Config = false;
  std::string Status, Tone, CertStatus;
  Time CertExpires{};
  std::string DNSProvider;
  std::vector<std::string> Warnings;
  bool ServingElsewhere = false;
  std::string ServingServerName;
  // Two separate numbers, so a page can show a partial result such as 3 of 4 records.
  int64_t RecordsOK = 0, Records = 0;
  bool ShowDNS = false;
  Time DNSCheckedAt{};
  std::string DNSError, CertError;
};
QV_JSON_FIELDS(domainCard, QV_ADMIN_F(ID), QV_ADMIN_F(Domain), QV_ADMIN_F(Server),
               QV_ADMIN_F(Default), QV_ADMIN_F(Config), QV_ADMIN_F(Status), QV_ADMIN_F(Tone),
               QV_ADMIN_F(CertStatus), QV_ADMIN_F(CertExpires), QV_ADMIN_F(DNSProvider),
               QV_ADMIN_F(Warnings), QV_ADMIN_F(ServingElsewhere), QV_ADMIN_F(ServingServerName),
               QV_ADMIN_F(RecordsOK), QV_ADMIN_F(Records), QV_ADMIN_F(ShowDNS),
               QV_ADMIN_F(DNSCheckedAt), QV_ADMIN_F(DNSError), QV_ADMIN_F(CertError))

struct clusterOverview {
  std::vector<serverCard> Servers;
  std::vector<domainCard> Domains;
  // clusterOverviewOf returns this record and not a Result, so trouble in gathering it can only be
  // told through this text. The rest of the overview page can still be shown beside it.
  std::string Error;
  int64_t Quarantined = 0;
  std::string QuarantineN;
  int64_t Warnings = 0;
};
QV_JSON_FIELDS(clusterOverview, QV_ADMIN_F(Servers), QV_ADMIN_F(Domains), QV_ADMIN_F(Error),
               QV_ADMIN_F(Quarantined), QV_ADMIN_F(QuarantineN), QV_ADMIN_F(Warnings))

// A custom domain whose on-demand certificate could not be obtained.
struct certFailureRow {
  std::string Host;
  int64_t UserID = 0;  // its owner; 0 when nobody holds it any more
  std::string UserEmail;
  std::string Error;
  Time FailedAt{}, RetryAt{};
  int Failures = 0;
};
QV_JSON_FIELDS(certFailureRow, QV_ADMIN_F(Host), QV_ADMIN_F(UserID), QV_ADMIN_F(UserEmail),
               QV_ADMIN_F(Error), QV_ADMIN_F(FailedAt), QV_ADMIN_F(RetryAt), QV_ADMIN_F(Failures))

struct overviewView {
  count Users;
  types::DirectoryStats Live;
  // Live is a plain value with no empty state. This flag is what lets the page tell a server
  // without a directory from one where nothing is connected.
  bool HasDir = false;
  usageTotals Today, Month;
  std::string MonthLabel;
  std::vector<topUserRow> TopUsers;
  std::vector<auditRow> Audit;
  // Kept apart from Audit because the list may hold only some of the entries; do not replace it
  // with the size of the vector.
  count AuditTotal;
  std::vector<userRow> Newest;
  clusterOverview Cluster;
  // Why no mail can be sent and what turns it on; empty when mail works.
  std::string MailOff;
  // The latest failed on-demand certificates (at most 10) and how many fail.
  std::vector<certFailureRow> CertFailures;
  // With 25 hosts failing, CertFailures holds 10 rows and this is 25.
  count CertFailuresTotal;
  // Why random tunnel hosts have no valid certificate; empty when they do.
  std::string TLSNotice;
};
QV_JSON_FIELDS(overviewView, QV_ADMIN_F(Users), QV_ADMIN_F(Live), QV_ADMIN_F(HasDir),
               QV_ADMIN_F(Today), QV_ADMIN_F(Month), QV_ADMIN_F(MonthLabel), QV_ADMIN_F(TopUsers),
               QV_ADMIN_F(Audit), QV_ADMIN_F(AuditTotal), QV_ADMIN_F(Newest), QV_ADMIN_F(Cluster),
               QV_ADMIN_F(MailOff), QV_ADMIN_F(CertFailures), QV_ADMIN_F(CertFailuresTotal),
               QV_ADMIN_F(TLSNotice))

struct quarantineRow {
  int64_t ID = 0;
  std::string ServerID, Epoch;
  uint64_t Seq = 0;
  int64_t UserID = 0;
  std::string Day;
  int64_t BytesIn = 0, BytesOut = 0;
  count Requests;
  // Holds the code, while ReasonText holds the wording for people. quarantineReasons supplies the
  // pairs of code and text.
  std::string Reason;
  Time CreatedAt{};
  std::string ServerLabel, UserEmail;
  int64_t Total = 0;
  std::string ReasonText;
};
QV_JSON_FIELDS(quarantineRow, QV_ADMIN_F(ID), QV_ADMIN_F(ServerID), QV_ADMIN_F(Epoch),
               QV_ADMIN_F(Seq), QV_ADMIN_F(UserID), QV_ADMIN_F(Day), QV_ADMIN_F(BytesIn),
               QV_ADMIN_F(BytesOut), QV_ADMIN_F(Requests), QV_ADMIN_F(Reason),
               QV_ADMIN_F(CreatedAt), QV_ADMIN_F(ServerLabel), QV_ADMIN_F(UserEmail),
               QV_ADMIN_F(Total), QV_ADMIN_F(ReasonText))

struct serverOption {
  std::string ID, Label;
  bool Selected = false;
};
QV_JSON_FIELDS(serverOption, QV_ADMIN_F(ID), QV_ADMIN_F(Label), QV_ADMIN_F(Selected))

struct reasonEntry {
  std::string Code, Text;
};
QV_JSON_FIELDS(reasonEntry, QV_ADMIN_F(Code), QV_ADMIN_F(Text))

struct quarantineView {
  std::vector<quarantineRow> Rows;
  std::vector<serverOption> Servers;
  std::string Server;
  // This view has no pager, unlike auditView, so Limit and Full are what the page has for telling
  // the reader about a list that was cut. Keep the value in step with the limit used for the
  // query, or the page states a wrong number.
  int64_t Limit = 500;
  bool Full = false;
  std::string Self;
  std::vector<reasonEntry> Reasons;
};
QV_JSON_FIELDS(quarantineView, QV_ADMIN_F(Rows), QV_ADMIN_F(Servers), QV_ADMIN_F(Server),
               QV_ADMIN_F(Limit), QV_ADMIN_F(Full), QV_ADMIN_F(Self), QV_ADMIN_F(Reasons))

struct auditView {
  std::vector<auditRow> Rows;
  pager Pager;
};
QV_JSON_FIELDS(auditView, QV_ADMIN_F(Rows), QV_ADMIN_F(Pager))

struct tunnelRow {
  std::string ID, SessionID;
  int64_t UserID = 0;
  std::string UserEmail, Name, Proto, PublicURL, Hostname;
  int Port = 0;
  std::string LocalAddr, ClientIP, ClientVersion;
  Time StartedAt{};
  int64_t BytesIn = 0, BytesOut = 0;
  // The raw server ID; Server below is the readable label. tunnelRowOf takes the labels as an
  // argument, so one load of them can serve a whole list of rows.
  std::string ServerID;
  bool IsHTTP = false;
  count Requests, ActiveConns;
  std::string Server;
};
QV_JSON_FIELDS(tunnelRow, QV_ADMIN_F(ID), QV_ADMIN_F(SessionID), QV_ADMIN_F(UserID),
               QV_ADMIN_F(UserEmail), QV_ADMIN_F(Name), QV_ADMIN_F(Proto), QV_ADMIN_F(PublicURL),
               QV_ADMIN_F(Hostname), QV_ADMIN_F(Port), QV_ADMIN_F(LocalAddr), QV_ADMIN_F(ClientIP),
               QV_ADMIN_F(ClientVersion), QV_ADMIN_F(StartedAt), QV_ADMIN_F(BytesIn),
               QV_ADMIN_F(BytesOut), QV_ADMIN_F(ServerID), QV_ADMIN_F(IsHTTP),
               QV_ADMIN_F(Requests), QV_ADMIN_F(ActiveConns), QV_ADMIN_F(Server))
tunnelRow tunnelRowOf(const types::TunnelInfo& t, const ui::ServerLabels& labels);

struct sessionRow {
  std::string ID;
  int64_t UserID = 0;
  std::string UserEmail, ClientIP, ClientVersion, OS;
  Time ConnectedAt{};
  int Tunnels = 0;
  // sessionRowOf takes no labels, unlike tunnelRowOf, so the row carries the server only by its
  // ID.
  std::string ServerID, ShortID;
};
QV_JSON_FIELDS(sessionRow, QV_ADMIN_F(ID), QV_ADMIN_F(UserID), QV_ADMIN_F(UserEmail),
               QV_ADMIN_F(ClientIP), QV_ADMIN_F(ClientVersion), QV_ADMIN_F(OS),
               QV_ADMIN_F(ConnectedAt), QV_ADMIN_F(Tunnels), QV_ADMIN_F(ServerID),
               QV_ADMIN_F(ShortID))
sessionRow sessionRowOf(const types::SessionInfo& s);

struct tunnelsView {
  std::string Query;
  bool HasDir = false;
  types::DirectoryStats Stats;
  std::vector<tunnelRow> Tunnels;
  // Stated separately from the rows, since the list can be shorter than the total: with Cap at 500
  // and 1200 tunnels, the total can still read "1,200".
  count TunnelsTotal;
  std::vector<sessionRow> Sessions;
  count SessionsTotal;
  int64_t Cap = 500;
  std::string Self;
};
QV_JSON_FIELDS(tunnelsView, QV_ADMIN_F(Query), QV_ADMIN_F(HasDir), QV_ADMIN_F(Stats),
               QV_ADMIN_F(Tunnels), QV_ADMIN_F(TunnelsTotal), QV_ADMIN_F(Sessions),
               QV_ADMIN_F(SessionsTotal), QV_ADMIN_F(Cap), QV_ADMIN_F(Self))

struct domainRow {
  int64_t ID = 0, UserID = 0;
  std::string Kind, Hostname;
  Time VerifiedAt{}, CreatedAt{};
  std::string TunnelDomainID;
  // IsVerified spares templates from comparing VerifiedAt with a zero time. Online is live state
  // and domainRowOf sees only the stored domain, so the caller has to set it from the directory.
  bool IsVerified = false, Online = false;
  std::string OwnerEmail;
};
QV_JSON_FIELDS(domainRow, QV_ADMIN_F(ID), QV_ADMIN_F(UserID), QV_ADMIN_F(Kind),
               QV_ADMIN_F(Hostname), QV_ADMIN_F(VerifiedAt), QV_ADMIN_F(CreatedAt),
               QV_ADMIN_F(TunnelDomainID), QV_ADMIN_F(IsVerified), QV_ADMIN_F(Online),
               QV_ADMIN_F(OwnerEmail))
domainRow domainRowOf(const store::ReservedDomain& d);

struct domainTab {
  std::string Label, URL;
  bool Active = false;
};
QV_JSON_FIELDS(domainTab, QV_ADMIN_F(Label), QV_ADMIN_F(URL), QV_ADMIN_F(Active))

struct domainsView {
  std::string Kind;
  std::vector<domainTab> Tabs;
  std::vector<domainRow> Rows;
  pager Pager;
  std::string Self;
};
QV_JSON_FIELDS(domainsView, QV_ADMIN_F(Kind), QV_ADMIN_F(Tabs), QV_ADMIN_F(Rows),
               QV_ADMIN_F(Pager), QV_ADMIN_F(Self))

struct usersView {
  std::string Query;
  std::vector<userRow> Rows;
  pager Pager;
  std::string Month;
};
QV_JSON_FIELDS(usersView, QV_ADMIN_F(Query), QV_ADMIN_F(Rows), QV_ADMIN_F(Pager),
               QV_ADMIN_F(Month))

// The plan as the pages read it (a store Plan's fields).
struct planView {
  int64_t ID = 0;
  std::string Slug, Name, Description;
  // Whole cents, so 19.99 is held as 1999 and no floating-point rounding enters the price.
  // formatPrice and parsePrice convert at the edges.
  int64_t PriceCents = 0;
  std::string Currency;
  // Sizes and rates are in bytes and bits per second here, whereas planValues holds them as texts
  // in GB and Mbit. Do not copy between the two without parseGB, parseMbit and their format
  // counterparts.
  int64_t MaxTunnels = 0, MaxTCPTunnels = 0, MaxReservedSubdomains = 0, MaxReservedTCPPorts = 0,
          MaxCustomDomains = 0, BandwidthMonthlyBytes = 0, BandwidthRateBps = 0,
          RequestsPerMinute = 0, MaxConnsPerTunnel = 0;
  bool ShowInterstitial = false, IsDefault = false, IsPublic = false;
  int64_t SortOrder = 0;
  Time CreatedAt{}, UpdatedAt{};
};
QV_JSON_FIELDS(planView, QV_ADMIN_F(ID), QV_ADMIN_F(Slug), QV_ADMIN_F(Name),
               QV_ADMIN_F(Description), QV_ADMIN_F(PriceCents), QV_ADMIN_F(Currency),
               QV_ADMIN_F(MaxTunnels), QV_ADMIN_F(MaxTCPTunnels), QV_ADMIN_F(MaxReservedSubdomains),
               QV_ADMIN_F(MaxReservedTCPPorts), QV_ADMIN_F(MaxCustomDomains),
               QV_ADMIN_F(BandwidthMonthlyBytes), QV_ADMIN_F(BandwidthRateBps),
               QV_ADMIN_F(RequestsPerMinute), QV_ADMIN_F(MaxConnsPerTunnel),
               QV_ADMIN_F(ShowInterstitial), QV_ADMIN_F(IsDefault), QV_ADMIN_F(IsPublic),
               QV_ADMIN_F(SortOrder), QV_ADMIN_F(CreatedAt), QV_ADMIN_F(UpdatedAt))
planView planViewOf(const store::Plan& p);

struct tokenRow {
  int64_t ID = 0, UserID = 0;
  // The row has a field for the prefix and none for the whole token, so a page built from it can
  // identify a token but not reveal it.
  std::string Name, Prefix;
  Time CreatedAt{}, LastUsedAt{}, RevokedAt{};
  bool IsRevoked = false;
};
QV_JSON_FIELDS(tokenRow, QV_ADMIN_F(ID), QV_ADMIN_F(UserID), QV_ADMIN_F(Name), QV_ADMIN_F(Prefix),
               QV_ADMIN_F(CreatedAt), QV_ADMIN_F(LastUsedAt), QV_ADMIN_F(RevokedAt),
               QV_ADMIN_F(IsRevoked))

struct portRow {
  int64_t ID = 0, UserID = 0;
  int Port = 0;
  Time CreatedAt{};
  std::string TunnelDomainID;
  bool Online = false;
  std::string URL;
};
QV_JSON_FIELDS(portRow, QV_ADMIN_F(ID), QV_ADMIN_F(UserID), QV_ADMIN_F(Port),
               QV_ADMIN_F(CreatedAt), QV_ADMIN_F(TunnelDomainID), QV_ADMIN_F(Online),
               QV_ADMIN_F(URL))

struct historyRow {
  std::string TunnelID, Name, Proto, PublicURL, LocalAddr, ClientIP, ClientVersion;
  Time StartedAt{}, EndedAt{};
  int64_t BytesIn = 0, BytesOut = 0;
  std::string ServerID;
  // A flag of its own, so that templates need not read a zero EndedAt as meaning that the tunnel
  // is still up.
  bool Open = false;
  std::string Duration;
  count Requests;
  std::string Server;
};
QV_JSON_FIELDS(historyRow, QV_ADMIN_F(TunnelID), QV_ADMIN_F(Name), QV_ADMIN_F(Proto),
               QV_ADMIN_F(PublicURL), QV_ADMIN_F(LocalAddr), QV_ADMIN_F(ClientIP),
               QV_ADMIN_F(ClientVersion), QV_ADMIN_F(StartedAt), QV_ADMIN_F(EndedAt),
               QV_ADMIN_F(BytesIn), QV_ADMIN_F(BytesOut), QV_ADMIN_F(ServerID), QV_ADMIN_F(Open),
               QV_ADMIN_F(Duration), QV_ADMIN_F(Requests), QV_ADMIN_F(Server))

struct chartBar {
  std::string Day;
  int64_t In = 0, Out = 0, Total = 0;
  count Requests;
  double Height = 0;
  bool Today = false;
};
QV_JSON_FIELDS(chartBar, QV_ADMIN_F(Day), QV_ADMIN_F(In), QV_ADMIN_F(Out), QV_ADMIN_F(Total),
               QV_ADMIN_F(Requests), QV_ADMIN_F(Height), QV_ADMIN_F(Today))

struct usageChart {
  std::vector<chartBar> Bars;
  int64_t Total = 0;
  count Requests;
  int64_t Peak = 0;
  std::string From, To;
};
QV_JSON_FIELDS(usageChart, QV_ADMIN_F(Bars), QV_ADMIN_F(Total), QV_ADMIN_F(Requests),
               QV_ADMIN_F(Peak), QV_ADMIN_F(From), QV_ADMIN_F(To))

struct usageSummaryView {
  int64_t BytesIn = 0, BytesOut = 0, Total = 0, Quota = 0;
  double Percent = 0;
  int64_t RateBps = 0;
  count Requests;
  bool Exceeded = false;
};
QV_JSON_FIELDS(usageSummaryView, QV_ADMIN_F(BytesIn), QV_ADMIN_F(BytesOut), QV_ADMIN_F(Total),
               QV_ADMIN_F(Quota), QV_ADMIN_F(Percent), QV_ADMIN_F(RateBps), QV_ADMIN_F(Requests),
               QV_ADMIN_F(Exceeded))

struct userDetailView {
  userRow User;
  bool Active = false;
  // Optional so that a plan that could not be supplied differs from one whose limits are all 0.
  // Code and templates must test for it before reading a field.
  std::optional<planView> Plan;
  std::vector<planView> Plans;
  bool IsSelf = false;
  // The password is plain text in this record and part of its field list, so logging or dumping
  // the view would write it out as well.
  std::string TempPassword;
  std::vector<tokenRow> Tokens;
  // Tokens can include revoked rows, so its size is not the number of tokens that still work.
  int64_t ActiveTokens = 0;
  std::vector<domainRow> Domains;
  std::vector<portRow> Ports;
  std::vector<tunnelRow> Tunnels;
  std::vector<sessionRow> Sessions;
  // Without a directory the Tunnels and Sessions lists are empty too; this flag separates that
  // case from a user who has nothing running.
  bool HasDir = false;
  std::optional<usageSummaryView> Usage;
  std::string UsageClass;
  usageChart Chart;
  std::vector<historyRow> History;
  std::string Self;
  bool PlanManaged = false;
};
QV_JSON_FIELDS(userDetailView, QV_ADMIN_F(User), QV_ADMIN_F(Active), QV_ADMIN_F(Plan),
               QV_ADMIN_F(Plans), QV_ADMIN_F(IsSelf), QV_ADMIN_F(TempPassword), QV_ADMIN_F(Tokens),
               QV_ADMIN_F(ActiveTokens), QV_ADMIN_F(Domains), QV_ADMIN_F(Ports),
               QV_ADMIN_F(Tunnels), QV_ADMIN_F(Sessions), QV_ADMIN_F(HasDir), QV_ADMIN_F(Usage),
               QV_ADMIN_F(UsageClass), QV_ADMIN_F(Chart), QV_ADMIN_F(History), QV_ADMIN_F(Self),
               QV_ADMIN_F(PlanManaged))

struct planRow {
  planView Plan;
  count Users;
};
QV_JSON_FIELDS(planRow, QV_ADMIN_F(Plan), QV_ADMIN_F(Users))

struct plansView {
  std::vector<planRow> Rows;
};
QV_JSON_FIELDS(plansView, QV_ADMIN_F(Rows))

// The texts of the plan form.
struct planValues {
  // Numbers are kept as text so that a refused form can be shown again exactly as typed, even
  // where an entry such as "abc" has no numeric value.
  std::string Name, Slug, Description, Price, Currency, SortOrder, MaxTunnels, MaxTCPTunnels,
      MaxReservedSubdomains, MaxReservedTCPPorts, MaxCustomDomains, BandwidthGB, RateMbit,
      RequestsPerMinute, MaxConnsPerTunnel;
  bool ShowInterstitial = false, IsPublic = false, IsDefault = false;
  // Compares every member, and a member added later joins in without a change here. The texts are
  // compared as typed, so "1" and "1.0" count as different although they are the same number.
  friend bool operator==(const planValues&, const planValues&) = default;
};
QV_JSON_FIELDS(planValues, QV_ADMIN_F(Name), QV_ADMIN_F(Slug), QV_ADMIN_F(Description),
               QV_ADMIN_F(Price), QV_ADMIN_F(Currency), QV_ADMIN_F(SortOrder),
               QV_ADMIN_F(MaxTunnels), QV_ADMIN_F(MaxTCPTunnels),
               QV_ADMIN_F(MaxReservedSubdomains), QV_ADMIN_F(MaxReservedTCPPorts),
               QV_ADMIN_F(MaxCustomDomains), QV_ADMIN_F(BandwidthGB), QV_ADMIN_F(RateMbit),
               QV_ADMIN_F(RequestsPerMinute), QV_ADMIN_F(MaxConnsPerTunnel),
               QV_ADMIN_F(ShowInterstitial), QV_ADMIN_F(IsPublic), QV_ADMIN_F(IsDefault))

struct planFormView {
  bool IsNew = false;
  std::string Action;
  planValues V;
  // Messages about single fields, keyed by a string. Error below is one message for the form as a
  // whole. A key has to be spelled the same way in parsePlanForm and in the template, or its
  // message never appears.
  std::map<std::string, std::string> Errors;
  std::string Error;
  // Absent when there is no saved plan to show, so test it before use.
  std::optional<planView> Stored;
  count Users;
  std::string FromName;
  std::string BaseDomain;
  // A text taken from planRevision stands for the state of the plan the form was opened on.
  // Comparing it with the plan's current revision on saving shows whether someone changed the plan
  // in between, the case renderPlanChanged reports.
  std::string Rev;
  // Counts, so the saved limits print as exact grouped numbers, for example 50,000,000,000, next
  // to the GB and Mbit texts.
  count SavedBandwidthBytes, SavedRateBps;
};
QV_JSON_FIELDS(planFormView, QV_ADMIN_F(IsNew), QV_ADMIN_F(Action), QV_ADMIN_F(V),
               QV_ADMIN_F(Errors), QV_ADMIN_F(Error), QV_ADMIN_F(Stored), QV_ADMIN_F(Users),
               QV_ADMIN_F(FromName), QV_ADMIN_F(BaseDomain), QV_ADMIN_F(Rev),
               QV_ADMIN_F(SavedBandwidthBytes), QV_ADMIN_F(SavedRateBps))

// ---- Pure helpers (tested on their own) ----

// The submitted path when it is a safe path inside the panel, else fallback.
std::string safeAdminNext(std::string_view submitted, std::string_view fallback);
// Returns a bare number with no way to report a failure, so a missing or malformed page value has
// to be turned into a usable page here.
int64_t pageParam(const http::Request& r);
std::string searchParam(const http::Request& r);
// Takes shown as well as size because the last page may hold fewer rows: with 120 entries and 50
// to a page, page 3 shows only 20.
pager newPager(std::string_view base, const http::QueryValues& query, int64_t page, int64_t size,
               int64_t total, int64_t shown, std::string noun);
// Takes the whole current query and not just the number, so filters such as a search text can be
// carried over to the next page.
std::string pageQuery(const http::QueryValues& query, int64_t page);
std::string clipText(std::string_view text, std::size_t limit);
std::string formatBytes(int64_t n);
// The present time is an argument, not read from a clock inside, so a test can fix both times and
// expect one text.
std::string expiryText(Time t, Time now);
std::string toneOf(std::string_view status);
std::string auditTone(std::string_view action);
serverCard newServerCard(const service::ServerView& v);
domainCard newDomainCard(const service::TunnelDomainView& v,
                         const std::map<std::string, std::string>& names, Time now);
// The fields are views and own nothing. Temporary strings in the braces live until the end of the
// calling expression, which is long enough for the call, but no view may be kept after it.
bool matchesAny(std::string_view needle, std::initializer_list<std::string_view> fields);
// The full English month name and the year ("March 2026"), in UTC.
std::string monthLabel(Time t);
std::string monthName(Time t);

// The plan form.
struct parsedPlanForm {
  // All three parts come back together: the texts for showing the form again, the plan made from
  // them and the messages. There is no Result around them, so callers must look at errors before
  // they store plan.
  planValues values;
  store::Plan plan;
  std::map<std::string, std::string> errors;
};
parsedPlanForm parsePlanForm(const http::QueryValues& form);
// The opposite direction to parsePlanForm. The two must agree on units and wording, so that
// opening a plan and saving it untouched does not alter it.
planValues valuesFromPlan(const store::Plan& p);
bool checked(std::string_view v);
// The upper bound matters to callers that turn the result into an integer: converting a double
// that is too large for int64_t is undefined behaviour in C++, so the check has to come before the
// conversion.
Result<double> parseDecimal(std::string_view t, std::string_view zero_word, double max);
// Must use the same number of bytes per GB as formatGB; otherwise saving an unchanged form would
// shift the stored limit. parseMbit and formatMbit are bound to each other in the same way.
Result<int64_t> parseGB(std::string_view t);
Result<int64_t> parseMbit(std::string_view t);
std::string formatGB(int64_t bytes);
std::string formatMbit(int64_t bps);
std::string trimDecimal(std::string s);
Result<int64_t> parsePrice(std::string_view t);
std::string formatPrice(int64_t cents);
// Two digits are needed for the cents of a price: 1905 cents must read 19.05, and without the
// leading zero it would become 19.5.
std::string leftPad2(int64_t n);
Result<int64_t> parseCount(std::string_view t, std::string_view zero_word);
// Yields an int, the type nextSortOrder also returns, although planView holds the order as an
// int64_t. A number outside the range of int must be refused, not cut down to fit.
Result<int> parseSortOrder(std::string_view t);
std::string planRevision(const store::Plan& p);
// Given all the existing plans so that the new slug can avoid those already taken. It works only
// from that list, so a plan created after the list was loaded is not considered.
std::string copySlug(std::string_view slug, const std::vector<store::Plan>& plans);
int nextSortOrder(const std::vector<store::Plan>& plans);

// The whole text as a base-10 signed 64-bit integer, nothing else around it.
std::optional<int64_t> parseInt(std::string_view t);

// ---- The handler ----

class handler;
using pageFn = void (handler::*)(http::ResponseWriter&, const http::Request&);

// shared_from_this works only while a shared_ptr owns the object and otherwise throws
// std::bad_weak_ptr. Create handlers through newHandler, or with std::make_shared, and never on
// the stack if that call may be reached.
class handler : public std::enable_shared_from_this<handler> {
 public:
  // Points to const, so pages can read the configuration but not change it through this pointer.
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<store::Store> st;
  // The member has the same name as the namespace. `auth::` still finds the namespace inside the
  // class, because lookup before `::` ignores data members; the log member relies on the same
  // rule.
  std::shared_ptr<auth::Manager> auth;
  std::shared_ptr<service::AdminService> svc;
  std::shared_ptr<types::Directory> dirPtr;
  // Calling an empty std::function throws std::bad_function_call, so test it before each call.
  std::function<std::string()> tlsNotice;  // may be empty
  log::Logger log;
  std::shared_ptr<ui::Renderer> rd;
  // The handler is the sole owner, and this member makes it impossible to copy a handler.
  std::unique_ptr<flashStore> flashes;

  // The frame.
  const store::User* actor(const http::Request& r) const;
  std::string flashKey(const http::Request& r) const;
  Time now() const;
  // A plain pointer that passes on no ownership; it must not be kept beyond the life of the
  // handler's dirPtr.
  types::Directory* dir() const;
  // Returned by value, as a snapshot: a tunnel listed here may be gone before the page is read or
  // a close request arrives. The result has no error part either, so an empty list alone does not
  // say whether a directory exists.
  std::vector<types::TunnelInfo> liveTunnels() const;
  std::vector<types::SessionInfo> liveSessions() const;
  std::vector<types::TunnelInfo> userTunnels(int64_t user_id) const;
  types::DirectoryStats stats() const;
  ui::Page page(const http::Request& r, std::string title, std::string active, tmpl::Value data);
  void render(http::ResponseWriter& w, const http::Request& r, int status, std::string_view file,
              std::string title, std::string active, tmpl::Value data);
  void renderError(http::ResponseWriter& w, const http::Request& r, int status, std::string title,
                   std::string message, std::string back);
  // For an administrator inside the panel. Using it for other visitors in place of hidden would
  // tell them that the panel exists.
  void notFound(http::ResponseWriter& w, const http::Request& r);
  // What a visitor who is not an administrator gets for any panel address:
  // the website's own not-found page, which does not tell that a panel is
  // there.
  void hidden(http::ResponseWriter& w, const http::Request& r);
  void fail(http::ResponseWriter& w, const http::Request& r, std::string_view what,
            const Error& err);
  // Has no ResponseWriter and so cannot answer the request. The message is only put aside under
  // the request's key, and the caller must still send a response, typically a redirect. The same
  // holds for flashErr.
  void flash(const http::Request& r, std::string_view kind, std::string_view message);
  void flashErr(const http::Request& r, const Error& err);
  // A target that came from a form should first pass through safeAdminNext, which confines it to
  // the panel.
  void redirect(http::ResponseWriter& w, const http::Request& r, std::string_view to);
  // The value of "next" in the posted form, when there is one.
  std::string formValue(const http::Request& r, std::string_view key) const;
  // For a key sent several times, as with a group of checkboxes, where formValue gives back just
  // one string.
  std::vector<std::string> formValues(const http::Request& r, std::string_view key) const;
  // The labels of every server (none when the store fails); ids, when given,
  // receives the servers' IDs.
  ui::ServerLabels serverLabels(const http::Request& r, std::vector<std::string>* ids = nullptr);

  // Overview and lists.
  void overview(http::ResponseWriter& w, const http::Request& r);
  Result<usageTotals> totals(const http::Request& r, std::string_view first, std::string_view last);
  // Loads the plans once into a map, so that a list of users can look up each plan without a store
  // query per row.
  Result<std::map<int64_t, store::Plan>> planMap(const http::Request& r);
  // Returns plain rows and no Result, so a failure while preparing them cannot reach the caller.
  std::vector<auditRow> auditRows(const std::vector<store::AuditEntry>& entries);
  clusterOverview clusterOverviewOf(const http::Request& r);
  // The failed on-demand certificates of the overview; never fails it.
  void certFailuresOf(const http::Request& r, overviewView* v);
  void quarantine(http::ResponseWriter& w, const http::Request& r);
  // Handlers for posted forms have the same signature as those that show pages, so either kind
  // fits pageFn and can stand in one route table. An extra parameter would break that.
  void quarantineResolve(http::ResponseWriter& w, const http::Request& r);
  void audit(http::ResponseWriter& w, const http::Request& r);
  void tunnels(http::ResponseWriter& w, const http::Request& r);
  void tunnelClose(http::ResponseWriter& w, const http::Request& r);
  void domains(http::ResponseWriter& w, const http::Request& r);
  void domainDelete(http::ResponseWriter& w, const http::Request& r);

  // Users.
  void users(http::ResponseWriter& w, const http::Request& r);
  void user(http::ResponseWriter& w, const http::Request& r);
  void userSetPlan(http::ResponseWriter& w, const http::Request& r);
  void userSetStatus(http::ResponseWriter& w, const http::Request& r);
  void userSetAdmin(http::ResponseWriter& w, const http::Request& r);
  void userResetPassword(http::ResponseWriter& w, const http::Request& r);
  void userSetExternal(http::ResponseWriter& w, const http::Request& r);
  void userRevokeToken(http::ResponseWriter& w, const http::Request& r);
  void userReleasePort(http::ResponseWriter& w, const http::Request& r);
  Result<usageChart> usageChartOf(const http::Request& r, int64_t user_id, int days);
  // Takes no ResponseWriter, so it only deals with the error; the caller must go on to answer the
  // request itself. The text for a missing row is passed in because each action names a different
  // thing.
  void storeErr(const http::Request& r, std::string_view op, const Error& err,
                std::string_view not_found);

  // Plans.
  void plans(http::ResponseWriter& w, const http::Request& r);
  void planNew(http::ResponseWriter& w, const http::Request& r);
  void planCreate(http::ResponseWriter& w, const http::Request& r);
  void planEdit(http::ResponseWriter& w, const http::Request& r);
  void planUpdate(http::ResponseWriter& w, const http::Request& r);
  void planSetDefault(http::ResponseWriter& w, const http::Request& r);
  void planDelete(http::ResponseWriter& w, const http::Request& r);
  // Takes the view by value, so it can complete fields before rendering without touching the
  // caller's copy. The status is a parameter because the same form is shown both fresh and after a
  // refused save.
  void renderPlanForm(http::ResponseWriter& w, const http::Request& r, int status,
                      planFormView v);
  void renderPlanChanged(http::ResponseWriter& w, const http::Request& r, const store::Plan& p,
                         int64_t users);
  // Receives the form along with the error, so the administrator's entries can be shown again and
  // are not lost when the store refuses them.
  void planSaveFailed(http::ResponseWriter& w, const http::Request& r, const Error& err,
                      planFormView v);
  struct loadedPlan {
    store::Plan plan;
    int64_t users = 0;
  };
  // An empty optional gives no reason for the failure. The writer is passed in so that the error
  // page can be sent from here, and a caller that gets nothing back must return without writing a
  // second response.
  std::optional<loadedPlan> loadPlan(http::ResponseWriter& w, const http::Request& r);
};

// A path value as an ID of 1 or more.
std::optional<int64_t> pathID(const http::Request& r, std::string_view name);

// Builds the handler without the middleware, for tests that drive the pages.
Result<std::shared_ptr<handler>> newHandler(Deps deps, const Clock* flash_clock = nullptr);
// The route table as a synchronous handler (no middleware).
std::shared_ptr<http::SyncHandler> newRouter(std::shared_ptr<handler> h);
// The security headers and the chain in front of the router.
std::shared_ptr<http::SyncHandler> secure(std::shared_ptr<http::SyncHandler> next);
// Puts the middleware in front of the routes. newRouter alone has none, so anything that serves
// real requests must go through this function.
std::shared_ptr<http::SyncHandler> chain(const std::shared_ptr<handler>& h);

// Returns a reference, so the list must outlive the call and callers do not own it.
// quarantineView::Reasons holds its own copy.
const std::vector<reasonEntry>& quarantineReasons();

}  // namespace qv::admin
