// UTF-8 helpers inside package names: decoding and case mapping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qv::names::internal {

std::pair<int32_t, int> DecodeRune(std::string_view s, std::size_t i);
void AppendRune(std::string& out, int32_t r);
bool IsUnicodeSpace(int32_t r);
int32_t LowerRune(int32_t r);

}  // namespace qv::names::internal
