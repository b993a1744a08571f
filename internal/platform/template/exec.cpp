// Execution of parsed trees and the Set's life cycle.

#include <fmt/format.h>

#include "internal/platform/template/funcs.h"
#include "internal/platform/template/parse.h"
#include "internal/platform/template/template.h"

namespace qv::platform::tmpl {

using internal::Arg;
using internal::ArgType;
using internal::Command;
using internal::FuncEntry;
using internal::Node;
using internal::NodeType;
using internal::Pipe;
using internal::Tree;

namespace {
// Runs parsed templates against a data value and manages the set that owns them. A Set keeps named
// trees and a function table; Execute picks a tree and hands it to a fresh Executor, which walks
// the nodes, evaluates their pipelines and appends to the caller's string as it goes, so an error
// can leave partial output there. In text mode the parsed trees run directly. In HTML mode Prepare
// has to process a name first, and from then on Parse and Clone return errors, so loading and
// cloning come before the first Execute.
constexpr int kMaxDepth = 1000;
const Value kNull;
}  // namespace

// Interprets one tree. Walk and WalkNode handle the nodes, EvalPipe and the other Eval methods
// compute values, and both sides share the variable stack, the current line and the loop state. A
// nested template call gets an Executor of its own.
class Executor {
 public:
  // The set, the output and the tree map are held by reference, so they must outlive the Executor.
  Executor(const Set& set, std::string& out,
           const std::map<std::string, std::shared_ptr<Tree>, std::less<>>& trees)
      : set_(set), out_(out), trees_(trees) {}

  // The variable stack starts with "$" bound to the data passed in, and that entry stays at index
  // 0 for the whole run because scopes only cut back to marks taken later.
  Error Run(const Tree& t, const Value& dot, int depth) {
    tree_ = &t;
    depth_ = depth;
    vars_.clear();
    vars_.push_back({"$", dot});
    return Walk(dot, t.root);
  }

 private:
  // Break and continue travel through flow_ rather than as errors, so the nodes in between still
  // get to drop their variables on the way out to the loop.
  enum class Flow { kNormal, kBreak, kContinue };
  struct Var {
    std::string name;
    Value v;
  };

  Error Fail(int line, std::string_view at, std::string_view msg, Error cause = {}) const {
    std::string text = fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}",
                                   tree_->parse_name, line, tree_->name, at, msg);
    if (cause) return Error::WithCauses(std::move(text), {cause});
    return Error::New(std::move(text));
  }

  Error Walk(const Value& dot, const std::vector<Node>& list) {
    for (const auto& n : list) {
      QV_RETURN_IF_ERROR(WalkNode(dot, n));
      // A pending break or continue skips the rest of this list. The state is left set so that the
      // enclosing lists stop too, until WalkRange clears it.
      if (flow_ != Flow::kNormal) return {};
    }
    return {};
  }

  Error WalkNode(const Value& dot, const Node& n) {
    switch (n.type) {
      case NodeType::kText:
        out_ += n.text;
        return {};
      case NodeType::kAction: {
        // The Eval methods report errors with line_ and are not given the node, so each case that
        // evaluates a pipeline has to set it first.
        line_ = n.line;
        QV_ASSIGN_OR_RETURN(Value v, EvalPipe(dot, n.pipe));
        // A pipeline that declares or assigns variables prints nothing. Its variables stay on the
        // stack until the enclosing if, with or range ends, or until the tree does.
        if (n.pipe.decls.empty()) Print(v, n);
        return {};
      }
      case NodeType::kIf:
      case NodeType::kWith: {
        // The mark is taken before the pipeline runs, so a variable declared in the condition is
        // visible in both branches and is gone after the node.
        size_t mark = vars_.size();
        line_ = n.line;
        auto r = EvalPipe(dot, n.pipe);
        if (!r.ok()) return r.error();
        Error e;
        if (r->Truth()) {
          // Only the true branch of a with moves dot to the pipeline's value; its else branch
          // keeps the outer dot, as an if does in both branches.
          e = Walk(n.type == NodeType::kWith ? *r : dot, n.list);
        } else {
          e = Walk(dot, n.else_list);
        }
        vars_.resize(mark);
        return e;
      }
      case NodeType::kRange:
        return WalkRange(dot, n);
      case NodeType::kTemplate: {
        line_ = n.line;
        auto it = trees_.find(n.text);
        if (it == trees_.end())
          return Fail(n.line, "template " + Quote(n.text), "no such template " + Quote(n.text));
        // Without a pipeline the called template gets a null dot rather than the caller's.
        Value newdot;
        if (n.has_pipe) {
          QV_ASSIGN_OR_RETURN(newdot, EvalPipe(dot, n.pipe));
        }
        // The top-level run has depth 0, so depth 999 is the deepest allowed. This turns endless
        // template recursion into an error before it can exhaust the C++ stack.
        if (depth_ + 1 >= kMaxDepth)
          return Fail(n.line, "template " + Quote(n.text),
                      fmt::format("exceeded maximum template depth ({})", kMaxDepth));
        // The new Executor has its own variables and loop state, so the callee cannot see the
        // caller's variables, and its "$" is newdot. Output and tree map are shared.
        Executor sub(set_, out_, trees_);
        return sub.Run(*it->second, newdot, depth_ + 1);
      }
      case NodeType::kBreak:
        flow_ = Flow::kBreak;
        return {};
      case NodeType::kContinue:
        flow_ = Flow::kContinue;
        return {};
    }
    return {};
  }

  static std::string Quote(std::string_view s) { return internal::Quote(s); }

  // Strings are appended verbatim. A null value prints as "<no value>" in text mode unless it has
  // a stringer, and as nothing in HTML mode. Other values use their own text form.
  void Print(const Value& v, const Node& n) {
    if (v.kind() == Kind::kString) {
      out_ += v.AsString();
    } else if (v.is_null() && set_.mode_ == Mode::kText && !v.HasStringer()) {
      out_ += "<no value>";
    } else if (v.is_null() && set_.mode_ == Mode::kHTML) {
      // nothing: absent values print empty in HTML output
    } else {
      v.AppendText(out_);
    }
  }

  Error WalkRange(const Value& dot, const Node& n) {
    line_ = n.line;
    // The declarations name the loop variables, so the pipeline is
    // evaluated without them.
    const std::vector<std::string>& decls = n.pipe.decls;
    // val stays alive in this frame for the whole loop, which the references into its list or map
    // below depend on.
    QV_ASSIGN_OR_RETURN(Value val, EvalPipe(dot, n.pipe, /*declare=*/false));
    size_t mark = vars_.size();
    // Runs the body once with dot set to the element. A single variable receives the element, not
    // the key; two receive key and element. For the list ["a", "b"] and two variables, the first
    // pass pushes 0 and "a", and the resize removes both before the second pass pushes 1 and "b".
    auto one = [&](const Value& key, const Value& elem) -> Error {
      if (decls.size() == 1) {
        vars_.push_back({decls[0], elem});
      } else if (decls.size() == 2) {
        vars_.push_back({decls[0], key});
        vars_.push_back({decls[1], elem});
      }
      Error e = Walk(elem, n.list);
      vars_.resize(mark);
      return e;
    };
    bool any = false;
    // Clearing flow_ here keeps a break or continue from reaching an outer loop. A continue needs
    // nothing more, since Walk has already left the body early.
    auto loop_flow = [&]() -> bool {  // true: stop the loop
      Flow f = flow_;
      flow_ = Flow::kNormal;
      return f == Flow::kBreak;
    };
    switch (val.kind()) {
      case Kind::kList: {
        const List& l = val.AsList();
        for (size_t i = 0; i < l.size(); ++i) {
          // Set before the body runs, so a break in the first pass still counts as an iteration
          // and the else list is skipped.
          any = true;
          QV_RETURN_IF_ERROR(one(Value(static_cast<int64_t>(i)), l[i]));
          if (loop_flow()) break;
        }
        break;
      }
      case Kind::kMap: {
        for (const auto& [k, e] : val.AsMap()) {
          any = true;
          QV_RETURN_IF_ERROR(one(Value(k), e));
          if (loop_flow()) break;
        }
        break;
      }
      case Kind::kInt:
      case Kind::kUint: {
        int64_t cnt = val.kind() == Kind::kInt ? val.AsInt() : static_cast<int64_t>(val.AsUint());
        // Checked before counting, so two variables are refused even when the count is zero.
        if (decls.size() == 2)
          return Fail(n.line, internal::PipeText(n.pipe),
                      "can't use a second variable when ranging over an int");
        // A count of 3 gives 0, 1 and 2 as both dot and variable. Zero or a negative count makes
        // no pass and falls through to the else list.
        for (int64_t i = 0; i < cnt; ++i) {
          any = true;
          QV_RETURN_IF_ERROR(one(Value(i), Value(i)));
          if (loop_flow()) break;
        }
        break;
      }
      // Null counts as an empty collection and leads to the else list, whereas other kinds that
      // cannot be iterated are errors.
      case Kind::kNull:
        break;
      default:
        return Fail(n.line, internal::PipeText(n.pipe), "range can't iterate over " + val.ToText());
    }
    if (!any) {
      // The else list is not part of the loop, so a break or continue in it stays in flow_ and
      // acts on the range around this one.
      Error e = Walk(dot, n.else_list);
      vars_.resize(mark);
      return e;
    }
    return {};
  }

  // Runs the commands from left to right, each receiving the previous result as its last argument,
  // and then binds the final value to the declared names. For 3 | printf "%d" the literal yields 3
  // and printf is called with "%d" and 3. WalkRange passes declare as false because it binds the
  // loop variables itself on each pass.
  Result<Value> EvalPipe(const Value& dot, const Pipe& p, bool declare = true) {
    Value v;
    bool have = false;
    for (const auto& c : p.cmds) {
      // have records that an earlier command ran. Testing v for null instead would lose a null
      // result that has to be passed on as an argument.
      auto r = EvalCommand(dot, c, have ? &v : nullptr);
      if (!r.ok()) return r.error();
      v = std::move(r).value();
      have = true;
    }
    if (!declare) return v;
    for (const auto& d : p.decls) {
      if (p.is_assign) {
        // Assignment searches from the top of the stack, so the innermost variable of that name
        // changes, and the new value outlives the current scope if the variable was declared
        // outside it.
        for (size_t i = vars_.size(); i-- > 0;) {
          if (vars_[i].name == d) {
            vars_[i].v = v;
            break;
          }
        }
      } else {
        vars_.push_back({d, v});
      }
    }
    return v;
  }

  // Searches backwards so that inner declarations hide outer ones. The pointer goes into vars_ and
  // is valid only until the stack next grows or shrinks; callers copy the value before evaluating
  // anything else.
  const Value* LookupVar(const std::string& name) const {
    for (size_t i = vars_.size(); i-- > 0;)
      if (vars_[i].name == name) return &vars_[i].v;
    return nullptr;
  }

  // The first argument decides what the command is, so the command must have at least one. final
  // is the piped-in value, or null for the first command; anything that cannot be called must
  // reject both it and extra arguments.
  Result<Value> EvalCommand(const Value& dot, const Command& c, const Value* final) {
    const Arg& first = c.args[0];
    std::span<const Arg> rest(c.args.data() + 1, c.args.size() - 1);
    switch (first.type) {
      case ArgType::kField:
        return EvalChain(dot, dot, first.idents, 0, rest, final, first);
      case ArgType::kChain: {
        QV_ASSIGN_OR_RETURN(Value recv, EvalPipe(dot, first.pipe[0]));
        return EvalChain(dot, recv, first.idents, 0, rest, final, first);
      }
      case ArgType::kVariable: {
        const Value* v = LookupVar(first.idents[0]);
        if (!v) return Fail(line_, first.idents[0], "undefined variable: " + first.idents[0]);
        // Index 0 holds the variable's name, so the field chain starts at 1.
        if (first.idents.size() > 1) return EvalChain(dot, *v, first.idents, 1, rest, final, first);
        if (!rest.empty() || final)
          return Fail(line_, internal::CommandText(c),
                      "can't give argument to non-function " + first.idents[0]);
        return *v;
      }
      case ArgType::kIdent:
        return EvalFunction(dot, first, rest, final, c);
      case ArgType::kNil:
        return Fail(line_, "nil", "nil is not a command");
      default: {
        if (!rest.empty() || final)
          return Fail(line_, internal::CommandText(c),
                      "can't give argument to non-function " + first.text);
        return EvalArg(dot, first);
      }
    }
  }

  // Follows the names one by one, each result becoming the next receiver. The arguments and the
  // piped value go to the last name only: for .A.B 1, A is evaluated without arguments and B
  // receives the 1. recv is a copy, so evaluating arguments may change vars_ without affecting it.
  Result<Value> EvalChain(const Value& dot, Value recv, const std::vector<std::string>& ids,
                          size_t from, std::span<const Arg> args, const Value* final,
                          const Arg& node) {
    for (size_t i = from; i < ids.size(); ++i) {
      bool last = i + 1 == ids.size();
      auto r = EvalField(dot, recv, ids[i], last ? args : std::span<const Arg>{},
                         last ? final : nullptr, node);
      if (!r.ok()) return r.error();
      recv = std::move(r).value();
    }
    return recv;
  }

  std::string ArgSource(const Arg& a) const {
    Command c;
    c.args.push_back(a);
    return internal::CommandText(c);
  }

  // Resolves one name on one receiver. Records must have the field, whatever the missing-key
  // option says, and a function field is called at once, even without arguments. Maps return what
  // they hold uncalled and refuse arguments.
  Result<Value> EvalField(const Value& dot, const Value& recv, const std::string& name,
                          std::span<const Arg> args, const Value* final, const Arg& node) {
    bool has_args = !args.empty() || final;
    if (recv.kind() == Kind::kRecord) {
      const Value* f = recv.AsRecord().Find(name);
      if (!f)
        return Fail(line_, ArgSource(node),
                    "can't evaluate field " + name + " in type " + recv.TypeName());
      if (f->kind() == Kind::kFunc) return CallFunc(dot, name, f->AsFunc(), args, final, node);
      if (has_args)
        return Fail(line_, ArgSource(node),
                    name + " has arguments but cannot be invoked as function");
      return *f;
    }
    if (recv.kind() == Kind::kMap) {
      if (has_args)
        return Fail(line_, ArgSource(node), name + " is not a method but has arguments");
      const Value* f = recv.FindField(name);
      if (f) return *f;
      // The option decides between an error and a null value, and with null the next name in a
      // chain then fails in the null case below.
      if (set_.missing_key_error_)
        return Fail(line_, ArgSource(node), "map has no entry for key " + Quote(name));
      return Value();
    }
    if (recv.is_null()) {
      std::string tn = recv.TypeName();
      // An untyped null gets a message about the missing entry, while a null that knows its type
      // names that type.
      if (tn == "<nil>")
        return Fail(line_, ArgSource(node), "nil data; no entry for key " + Quote(name));
      return Fail(line_, ArgSource(node), "nil pointer evaluating " + tn + "." + name);
    }
    return Fail(line_, ArgSource(node),
                "can't evaluate field " + name + " in type " + recv.TypeName());
  }

  // The arguments of a call, evaluated in order, then the piped-in value.
  Result<std::vector<Value>> EvalArgs(const Value& dot, std::span<const Arg> args,
                                      const Value* final) {
    std::vector<Value> argv;
    argv.reserve(args.size() + (final ? 1 : 0));
    for (const auto& a : args) {
      auto r = EvalArg(dot, a);
      if (!r.ok()) return r.error();
      argv.push_back(std::move(r).value());
    }
    if (final) argv.push_back(*final);
    return argv;
  }

  // dot serves only to evaluate the arguments and is not handed to the function. Argument errors
  // already carry their position and pass through unchanged; an error from the function itself is
  // wrapped with the position and kept as the cause.
  Result<Value> CallFunc(const Value& dot, const std::string& name, const Func& fn,
                         std::span<const Arg> args, const Value* final, const Arg& node) {
    auto argv = EvalArgs(dot, args, final);
    if (!argv.ok()) return argv.error();
    auto r = fn(*argv);
    if (!r.ok())
      return Fail(line_, ArgSource(node), "error calling " + name + ": " + r.error().Message(),
                  r.error());
    return r;
  }

  Result<Value> EvalFunction(const Value& dot, const Arg& fa, std::span<const Arg> args,
                             const Value* final, const Command& c) {
    const FuncEntry& fe = *fa.func;
    // These two stop at the first deciding argument, so arguments are evaluated one at a time here
    // instead of through EvalArgs. The result is the deciding value itself, or the last one: and
    // true false .X returns false without evaluating .X. This branch must come before the general
    // call, because the built-in entries carry no function.
    if (fe.special == FuncEntry::kAnd || fe.special == FuncEntry::kOr) {
      size_t n = args.size() + (final ? 1 : 0);
      if (n == 0)
        return Fail(line_, internal::CommandText(c),
                    "error calling " + fe.name + ": wrong number of args for " + fe.name +
                        ": want at least 1 got 0");
      Value v;
      for (size_t i = 0; i < n; ++i) {
        if (i < args.size()) {
          auto r = EvalArg(dot, args[i]);
          if (!r.ok()) return r.error();
          v = std::move(r).value();
        } else {
          // The piped value comes last, as in other calls, but it has already been evaluated by
          // then.
          v = *final;
        }
        bool t = v.Truth();
        if (fe.special == FuncEntry::kAnd ? !t : t) return v;
      }
      return v;
    }
    auto argv = EvalArgs(dot, args, final);
    if (!argv.ok()) return argv.error();
    auto r = fe.fn(*argv);
    if (!r.ok()) {
      return Fail(line_, internal::CommandText(c),
                  "error calling " + fe.name + ": " + r.error().Message(), r.error());
    }
    return r;
  }

  // Evaluates one argument, which never receives arguments or a piped value of its own. Nil is
  // allowed here although EvalCommand rejects it as a command.
  Result<Value> EvalArg(const Value& dot, const Arg& a) {
    switch (a.type) {
      case ArgType::kDot:
        return dot;
      case ArgType::kNil:
        return Value();
      case ArgType::kLiteral:
        return a.literal;
      case ArgType::kField:
        return EvalChain(dot, dot, a.idents, 0, {}, nullptr, a);
      case ArgType::kVariable: {
        const Value* v = LookupVar(a.idents[0]);
        if (!v) return Fail(line_, a.idents[0], "undefined variable: " + a.idents[0]);
        if (a.idents.size() > 1) return EvalChain(dot, *v, a.idents, 1, {}, nullptr, a);
        return *v;
      }
      case ArgType::kPipe:
        return EvalPipe(dot, a.pipe[0]);
      case ArgType::kChain: {
        QV_ASSIGN_OR_RETURN(Value recv, EvalPipe(dot, a.pipe[0]));
        return EvalChain(dot, recv, a.idents, 0, {}, nullptr, a);
      }
      case ArgType::kIdent: {
        // A bare function name used as an argument is called with no arguments; the one-element
        // command exists to give EvalFunction source text for its messages.
        Command c;
        c.args.push_back(a);
        return EvalFunction(dot, a, {}, nullptr, c);
      }
    }
    return Value();
  }

  const Set& set_;
  std::string& out_;
  // Either the parsed trees or the escaped ones, as chosen by Execute; nested template calls look
  // names up in the same map.
  const std::map<std::string, std::shared_ptr<Tree>, std::less<>>& trees_;
  const Tree* tree_ = nullptr;
  // A stack of scopes in one vector: a block notes the size on entry and cuts back to it on exit.
  std::vector<Var> vars_;
  int depth_ = 0;
  int line_ = 0;
  Flow flow_ = Flow::kNormal;
};

// ---- Set -----------------------------------------------------------------

Set::Set(std::string name, Mode mode)
    : name_(std::move(name)), mode_(mode), missing_key_error_(mode == Mode::kText) {
  funcs_ = std::make_shared<internal::FuncTable>(internal::Builtins());
  // Escapers are added after the built-ins and replace any of the same name. The missing-key
  // default also follows the mode: an error in text mode, a null value in HTML mode.
  if (mode_ == Mode::kHTML) {
    for (auto& [k, v] : internal::EscaperFuncs()) (*funcs_)[k] = v;
  }
}

Set::~Set() = default;

// Execution calls the entry stored in the parsed argument and does not search this table, so a
// function replaced here affects only texts parsed afterwards.
Set& Set::Funcs(const FuncMap& funcs) {
  // Copy on write: clones share the table until one of them adds functions.
  auto copy = std::make_shared<internal::FuncTable>(*funcs_);
  for (const auto& [name, fn] : funcs) {
    auto e = std::make_shared<FuncEntry>();
    e->name = name;
    e->fn = fn;
    (*copy)[name] = std::move(e);
  }
  funcs_ = std::move(copy);
  return *this;
}

Error Set::Option(std::string_view opt) {
  if (opt == "missingkey=error") {
    missing_key_error_ = true;
  } else if (opt == "missingkey=zero" || opt == "missingkey=default" ||
             opt == "missingkey=invalid") {
    missing_key_error_ = false;
  } else {
    return Errorf("template: unrecognized option: {}", opt);
  }
  return {};
}

Error Set::Parse(std::string_view name, std::string_view text) {
  {
    std::shared_lock l(mu_);
    if (frozen_) return Errorf("template: {}: cannot Parse after Execute", internal::Quote(name_));
  }
  // Nothing is stored until the whole text has parsed, so a syntax error leaves the set as it was.
  auto parsed = internal::ParseText(name, text, *funcs_);
  if (!parsed.ok()) return parsed.error();
  for (auto& t : parsed.value()) {
    auto it = trees_.find(t.name);
    // An empty body does not replace an existing definition, so a file that
    // only holds define sections leaves a same-named template alone.
    if (it != trees_.end() && internal::IsEmptyList(t.root)) continue;
    // Copied first because the next statement moves the tree away together with its name.
    std::string n = t.name;
    trees_[n] = std::make_shared<Tree>(std::move(t));
  }
  return {};
}

// The clone gets its own tree objects but shares the function table. The escaped results and the
// frozen flag are not carried over.
Result<std::shared_ptr<Set>> Set::Clone() const {
  std::shared_lock l(mu_);
  if (frozen_)
    return Errorf("html/template: cannot Clone {} after it has executed", internal::Quote(name_));
  auto c = std::make_shared<Set>(name_, mode_);
  // The constructor derives this from the mode, so a change made through Option has to be copied
  // separately.
  c->missing_key_error_ = missing_key_error_;
  c->funcs_ = funcs_;
  for (const auto& [k, t] : trees_) c->trees_[k] = std::make_shared<Tree>(*t);
  return c;
}

bool Set::Has(std::string_view name) const { return trees_.find(name) != trees_.end(); }

// Counts top-level nodes only, not those nested in blocks. An unknown name gives -1, which keeps
// it apart from an empty body with 0.
int Set::BodySize(std::string_view name) const {
  auto it = trees_.find(name);
  if (it == trees_.end()) return -1;
  return static_cast<int>(it->second->root.size());
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> out;
  for (const auto& [k, t] : trees_) out.push_back(k);
  return out;
}

Error Set::Prepare(std::string_view name) const {
  if (mode_ != Mode::kHTML) return {};
  std::unique_lock l(mu_);
  // Set before escaping is attempted, so the set stays frozen even if that fails. Text mode
  // returns earlier and never freezes.
  frozen_ = true;
  if (prepared_.count(name)) return {};
  return EscapeLocked(std::string(name));
}

Error Set::Execute(std::string& out, std::string_view name, const Value& data) const {
  if (mode_ == Mode::kText) {
    auto it = trees_.find(name);
    if (it == trees_.end())
      return Errorf("template: no template {} associated with template {}", internal::Quote(name),
                    internal::Quote(name_));
    Executor ex(*this, out, trees_);
    return ex.Run(*it->second, data, 0);
  }
  // Looks the name up under a shared lock and, if it is not prepared yet, releases that lock
  // before Prepare takes the exclusive one, then looks again. The loop ends only when the name is
  // in prepared_ or Prepare fails, so a successful EscapeLocked has to record the name.
  while (true) {
    {
      std::shared_lock l(mu_);
      if (prepared_.count(name)) {
        auto it = escaped_.find(name);
        if (it == escaped_.end())
          return Errorf("html/template: {} is undefined", internal::Quote(name));
        // The shared lock is held for the whole run, so escaping another template waits until
        // running executions are done.
        Executor ex(*this, out, escaped_);
        return ex.Run(*it->second, data, 0);
      }
    }
    QV_RETURN_IF_ERROR(Prepare(name));
  }
}

}  // namespace qv::platform::tmpl
