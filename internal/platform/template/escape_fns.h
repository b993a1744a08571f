// The escaping functions that the contextual escaper appends to pipelines,
// one per output context. Each honours safe content of its own kind only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/platform/template/value.h"

namespace qv::platform::tmpl::internal {

// Names used in parse trees; none can be written in a template.
inline constexpr const char* kEscHTML = "_esc_html";
inline constexpr const char* kEscRCDATA = "_esc_rcdata";
inline constexpr const char* kEscAttr = "_esc_attr";
inline constexpr const char* kEscNospace = "_esc_nospace";
inline constexpr const char* kEscHTMLName = "_esc_htmlname";
inline constexpr const char* kEscComment = "_esc_comment";
inline constexpr const char* kEscURLFilter = "_esc_urlfilter";
inline constexpr const char* kEscURLNorm = "_esc_urlnorm";
inline constexpr const char* kEscURLEsc = "_esc_urlesc";
inline constexpr const char* kEscSrcset = "_esc_srcset";
inline constexpr const char* kEscJSVal = "_esc_jsval";
inline constexpr const char* kEscJSStr = "_esc_jsstr";
inline constexpr const char* kEscJSRegexp = "_esc_jsre";
inline constexpr const char* kEscCSS = "_esc_css";
inline constexpr const char* kEscCSSValue = "_esc_cssval";

std::vector<std::pair<std::string, Func>> EscapingFunctions();

}  // namespace qv::platform::tmpl::internal
