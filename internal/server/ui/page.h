// The records every page of the page kit renders from: the page itself, its
// flash messages and the signed-in user as the chrome shows it. Their field
// lists serve both the JSON codec and the templates.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/fields.h"
#include "internal/platform/template/record.h"
#include "internal/platform/template/value.h"

namespace qv::ui {

namespace tmpl = ::qv::platform::tmpl;

struct NavUser {
  std::string Email;
  std::string Name;
  std::string PlanName;
  bool IsAdmin = false;
};
QV_JSON_FIELDS(NavUser, QV_FIELD(Email, "Email"), QV_FIELD(Name, "Name"),
               QV_FIELD(PlanName, "PlanName"), QV_FIELD(IsAdmin, "IsAdmin"))

struct Flash {
  std::string Kind;  // "info", "success", "warning", "error" ("warn", "danger" accepted)
  std::string Message;
};
QV_JSON_FIELDS(Flash, QV_FIELD(Kind, "Kind"), QV_FIELD(Message, "Message"))

struct Page {
  std::string Title;
  std::string Section;  // "dashboard", "admin", "auth" or the public site
  std::string Active;
  std::optional<NavUser> User;
  std::string CSRF;
  std::vector<Flash> Flashes;
  std::string BrandURL;
  tmpl::Value Data;  // the page's own data, built with tmpl::ToValue
};
// Pages are never sent as JSON; the list gives the templates their view.
QV_JSON_FIELDS(Page, QV_FIELD(Title, "Title"), QV_FIELD(Section, "Section"),
               QV_FIELD(Active, "Active"), QV_FIELD(User, "User"), QV_FIELD(CSRF, "CSRF"),
               QV_FIELD(Flashes, "Flashes"), QV_FIELD(BrandURL, "BrandURL"), QV_FIELD(Data, "Data"))

struct navItem {
  std::string Key;
  std::string Label;
  std::string Href;
  std::string Icon;
};
QV_JSON_FIELDS(navItem, QV_FIELD(Key, "Key"), QV_FIELD(Label, "Label"), QV_FIELD(Href, "Href"),
               QV_FIELD(Icon, "Icon"))

struct navGroup {
  std::string Title;
  std::vector<navItem> Items;
};
QV_JSON_FIELDS(navGroup, QV_FIELD(Title, "Title"), QV_FIELD(Items, "Items"))

}  // namespace qv::ui
