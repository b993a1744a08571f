// Parse trees of the template engine: the nodes that the parser builds, the
// escaper rewrites and the executor walks. Internal to the engine; trees are
// plain values so a set can be cloned by copying them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/template/value.h"

namespace qv::platform::tmpl::internal {

// A function known to a set. `special` marks the built-ins whose arguments
// are evaluated lazily (and, or) by the executor itself.
struct FuncEntry {
  enum Special : uint8_t { kNone, kAnd, kOr };
  std::string name;
  Func fn;
  Special special = kNone;
  bool escaper = false;  // inserted by the contextual escaper
};
using FuncTable = std::map<std::string, std::shared_ptr<const FuncEntry>, std::less<>>;

struct Pipe;

enum class ArgType : uint8_t {
  kField,     // .A.B
  kVariable,  // $x.A.B ($ alone included)
  kDot,       // .
  kNil,       // nil
  kLiteral,   // true, 12, 1.5, "s"
  kIdent,     // a function name
  kPipe,      // ( pipeline )
  kChain,     // ( pipeline ).A.B
};

struct Arg {
  ArgType type = ArgType::kDot;
  std::vector<std::string> idents;  // field names; for kVariable idents[0] is the variable
  Value literal;
  std::vector<Pipe> pipe;  // one element for kPipe and kChain
  std::shared_ptr<const FuncEntry> func;
  std::string text;  // source form for error texts
};

struct Command {
  std::vector<Arg> args;
};

struct Pipe {
  int line = 0;
  bool is_assign = false;
  std::vector<std::string> decls;
  std::vector<Command> cmds;
};

enum class NodeType : uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };

struct Node {
  NodeType type = NodeType::kText;
  int line = 0;
  std::string text;  // kText: the text; kTemplate: the called name
  bool has_pipe = false;
  Pipe pipe;
  std::vector<Node> list;
  std::vector<Node> else_list;
};

struct Tree {
  std::string name;
  std::string parse_name;  // the top-level name of the text it came from
  std::vector<Node> root;
};

// True when the list holds nothing but white space text.
bool IsEmptyList(const std::vector<Node>& list);

// Source form of a pipeline or command, for error texts ("<bytes .X>").
std::string PipeText(const Pipe& p);
std::string CommandText(const Command& c);

}  // namespace qv::platform::tmpl::internal
