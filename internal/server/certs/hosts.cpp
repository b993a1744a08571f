#include "internal/server/certs/hosts.h"

#include <arpa/inet.h>

namespace qv::certs {

std::string normKeyword(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  std::string out(s.substr(b, e - b + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string normHost(std::string_view s) {
  std::string h = normKeyword(s);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool isIP(std::string_view s) {
  std::string t(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

}  // namespace qv::certs
