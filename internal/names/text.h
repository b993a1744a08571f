// UTF-8 helpers inside package names: decoding, case mapping and the quoting
// of raw input in refusal messages.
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
bool IsPrintRune(int32_t r);
std::string QuoteText(std::string_view s);

}  // namespace qv::names::internal
