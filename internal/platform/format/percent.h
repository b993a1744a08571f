// Percent-encoding (RFC 3986) written once: the HTTP layer's query and path
// escapes, the template engine's urlquery function and the places that put
// a value into a URL themselves (an ID in an API path, a mailto: field).
#pragma once

#include <string>
#include <string_view>

namespace qv {

// RFC 3986's unreserved characters: ASCII letters and digits, "-", ".", "_"
// and "~".
bool IsURLUnreserved(unsigned char c);

// s with every byte that keep refuses written as "%XX" (upper-case hex);
// with space_as_plus a space becomes "+" instead.
std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char), bool space_as_plus);

// Every byte but the unreserved ones encoded, a space as "%20": a value that
// must stay one path segment or one field of a mailto: URL.
std::string EscapeURLComponent(std::string_view s);

// The same with a space as "+": one component of a query or form.
std::string EscapeQueryComponent(std::string_view s);

}  // namespace qv
