// Custom domains: the DNS records a user creates for one (a CNAME to the
// tunnel domain's target and a TXT record with the verification token), and
// the plain functions that read TXT answers.
#pragma once

#include <string>
#include <vector>

namespace qv::service {

struct DNSInstructions {
  std::string CNAMEName;
  std::string CNAMETarget;
  std::string TXTName;
  std::string TXTValue;
  bool operator==(const DNSInstructions&) const = default;
};

// Whether the expected value is found in the records, possibly split over
// consecutive ones, spaces, line breaks and double quotes ignored.
bool txtMatches(const std::vector<std::string>& records, const std::string& expected);
// At most three records, quoted, each cut to 80 bytes, "and N more" after.
std::string describeTXT(const std::vector<std::string>& records);
// What a user typed or pasted (a URL included) reduced to its host.
std::string cleanHostInput(std::string_view input);

}  // namespace qv::service
