// The JSON body of a refused node-channel request: the error, and the
// protocol ranges of both sides when versions did not match.
#pragma once

#include <string>

#include "internal/platform/json/fields.h"

namespace qv::clusterproto {

struct RejectionError {
  std::string Code;
  std::string Message;
  bool operator==(const RejectionError&) const = default;
};
QV_JSON_FIELDS(RejectionError, QV_FIELD(Code, "code"), QV_FIELD(Message, "message"))

struct Rejection {
  RejectionError Error;
  std::string NodeRange;
  std::string CPRange;
  bool operator==(const Rejection&) const = default;
};
QV_JSON_FIELDS(Rejection, QV_FIELD(Error, "error"), QV_FIELD_OMITEMPTY(NodeRange, "node_range"),
               QV_FIELD_OMITEMPTY(CPRange, "cp_range"))

}  // namespace qv::clusterproto
