// Lexical cleaning of slash-separated paths, shared by URL routing, static
// file lookup and configuration paths so that all of them agree on what
// "/a/./b/../c" names.
#pragma once

#include <string>
#include <string_view>

namespace qv::path {

// The shortest path naming the same place by lexical processing alone:
// repeated slashes fold into one, "." elements go, each ".." removes the
// element before it, and a ".." that would climb above the root of a rooted
// path is dropped; a trailing slash is removed. An empty result is "." ("/"
// for a rooted path).
std::string Clean(std::string_view p);

}  // namespace qv::path
