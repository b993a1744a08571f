// Loading: presets, one YAML file (environment references, known keys, zero
// durations, decoding, given key paths) and the environment overrides.
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "internal/platform/format/format.h"
#include "internal/platform/format/text.h"
#include "internal/server/config/config.h"
#include "internal/server/config/internal.h"

namespace qv::config {

// Builds the configuration record from presets, at most one YAML text and a set of variables, with
// later sources overriding earlier ones. The text is copied into a bounded tree of nodes, has its
// variable references expanded, is checked for unknown keys and is then decoded into a copy of the
// record, which replaces the caller's record only when nothing failed. The section tables drive
// the key check, the decoding and the zero test alike, so a setting has to be described there once
// for all three. The order of steps matters: expansion comes before typing, and the paths given in
// the file or the environment are marked on the record as they are applied. Overrides from
// variables follow the file, then defaults are filled in, and validation comes last.
EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // A variable set to empty text comes back as an empty string, not as nullopt. Both callers of
    // the lookup treat the two alike: expandEnv inserts nothing, and applyEnvOverrides skips the
    // row.
    return std::string(v);
  };
}

namespace {

// ---- the record's layout, as the file names it ----

enum class Kind { Text, Int, Bool, OptBool, OptDuration, List, Section };

struct Section;
// One key of a section. `kind` fixes the type behind the pointer that `get` returns: std::string
// for Text, int64_t for Int, bool, the two optionals, or a vector of strings for List. DecodeField
// and SectionIsZero cast by it, and since `get` returns void* the compiler cannot notice a row
// whose kind does not fit its member.
struct Field {
  const char* key;
  Kind kind;
  void* (*get)(void*);
  // Has to be set on rows of Kind::Section, because DecodeField and SectionIsZero follow it
  // without a null test. Other rows leave it null.
  const Section* section = nullptr;
};
struct Section {
  // Shown in the error when the file gives something other than a mapping for the section.
  const char* type_name;
  std::vector<Field> fields;
  // Exact, case-sensitive match by linear search; null means the section has no such key. The
  // result points into `fields`, so it lasts as long as the table does.
  const Field* Find(std::string_view key) const {
    for (const auto& f : fields) {
      if (key == f.key) return &f;
    }
    return nullptr;
  }
};

template <auto M>
struct MemberOf;
// Takes the class and the member type out of a pointer to member, so that a table row names just
// the member.
template <class P, class T, T P::*M>
struct MemberOf<M> {
  // `p` must point to an object of exactly the class that owns the member. Passing, say, the whole
  // Config to a getter of kTCP would compile and yield a wrong address.
  static void* Get(void* p) { return &(static_cast<P*>(p)->*M); }
};
// A plain function pointer with the same signature for each member, which lets rows for different
// classes share one Field type.
template <auto M>
constexpr void* (*At)(void*) = &MemberOf<M>::Get;

const Section kListen{"config.ListenConfig",
                      {{"http", Kind::Text, At<&ListenConfig::HTTP>},
                       {"https", Kind::Text, At<&ListenConfig::HTTPS>}}};
const Section kTCP{"config.TCPConfig",
                   {{"bind_addr", Kind::Text, At<&TCPConfig::BindAddr>},
                    {"port_range", Kind::Text, At<&TCPConfig::PortRange>}}};
const Section kTLS{"config.TLSConfig",
                   {{"mode", Kind::Text, At<&TLSConfig::Mode>},
                    {"email", Kind::Text, At<&TLSConfig::Email>},
                    {"ca", Kind::Text, At<&TLSConfig::CA>},
                    {"storage", Kind::Text, At<&TLSConfig::Storage>},
                    {"dns_provider", Kind::Text, At<&TLSConfig::DNSProvider>},
                    {"cloudflare_api_token", Kind::Text, At<&TLSConfig::CloudflareAPIToken>},
                    {"cert_file", Kind::Text, At<&TLSConfig::CertFile>},
                    {"key_file", Kind::Text, At<&TLSConfig::KeyFile>},
                    {"on_demand", Kind::OptBool, At<&TLSConfig::OnDemand>}}};
const Section kCustomDomains{"config.CustomDomainsConfig",
                             {{"cname_target", Kind::Text, At<&CustomDomainsConfig::CNAMETarget>}}};
const Section kAdmin{"config.AdminConfig",
                     {{"email", Kind::Text, At<&AdminConfig::Email>},
                      {"password", Kind::Text, At<&AdminConfig::Password>}}};
const Section kSMTP{"config.SMTPConfig",
                    {{"host", Kind::Text, At<&SMTPConfig::Host>},
                     {"port", Kind::Int, At<&SMTPConfig::Port>},
                     {"username", Kind::Text, At<&SMTPConfig::Username>},
                     {"password", Kind::Text, At<&SMTPConfig::Password>},
                     {"from", Kind::Text, At<&SMTPConfig::From>}}};
// verify_grace is the one OptDuration row, so it is what zeroDurations acts on.
const Section kIntegration{
    "config.IntegrationConfig",
    {{"api_key", Kind::Text, At<&IntegrationConfig::APIKey>},
     {"allowed_ips", Kind::List, At<&IntegrationConfig::AllowedIPs>},
     {"webhook_url", Kind::Text, At<&IntegrationConfig::WebhookURL>},
     {"webhook_secret", Kind::Text, At<&IntegrationConfig::WebhookSecret>},
     {"portal_url", Kind::Text, At<&IntegrationConfig::PortalURL>},
     {"verify_url", Kind::Text, At<&IntegrationConfig::VerifyURL>},
     {"verify_secret", Kind::Text, At<&IntegrationConfig::VerifySecret>},
     {"verify_grace", Kind::OptDuration, At<&IntegrationConfig::VerifyGrace>},
     {"verify_key_pattern", Kind::Text, At<&IntegrationConfig::VerifyKeyPattern>},
     {"verify_require_response_signature", Kind::Bool,
      At<&IntegrationConfig::VerifyRequireResponseSignature>},
     {"verify_rate_per_second", Kind::Int, At<&IntegrationConfig::VerifyRatePerSecond>},
     {"staff_api_key", Kind::Text, At<&IntegrationConfig::StaffAPIKey>},
     {"staff_allowed_ips", Kind::List, At<&IntegrationConfig::StaffAllowedIPs>}}};
const Section kCluster{
    "config.ClusterConfig",
    {{"public_ipv4", Kind::Text, At<&ClusterConfig::PublicIPv4>},
     {"public_ipv6", Kind::Text, At<&ClusterConfig::PublicIPv6>},
     {"node_binaries_dir", Kind::Text, At<&ClusterConfig::NodeBinariesDir>},
     {"secrets_key", Kind::Text, At<&ClusterConfig::SecretsKey>},
     {"secrets_key_prev", Kind::Text, At<&ClusterConfig::SecretsKeyPrev>},
     {"require_secrets_key", Kind::Bool, At<&ClusterConfig::RequireSecretsKey>},
     {"allow_private_targets", Kind::Bool, At<&ClusterConfig::AllowPrivateTargets>},
     {"host_key_policy", Kind::Text, At<&ClusterConfig::HostKeyPolicy>},
     {"max_install_jobs", Kind::Int, At<&ClusterConfig::MaxInstallJobs>},
     {"max_server_creates_per_hour", Kind::Int, At<&ClusterConfig::MaxServerCreatesPerHour>},
     {"protected_hosts", Kind::List, At<&ClusterConfig::ProtectedHosts>},
     {"allow_infra_without_ip_allowlist", Kind::Bool,
      At<&ClusterConfig::AllowInfraWithoutIPAllowlist>},
     {"node_capacity_mbps", Kind::Int, At<&ClusterConfig::NodeCapacityMbps>},
     {"node_auto_upgrade", Kind::OptBool, At<&ClusterConfig::NodeAutoUpgrade>},
     {"channel_binding", Kind::Text, At<&ClusterConfig::ChannelBinding>},
     {"alert_email", Kind::Text, At<&ClusterConfig::AlertEmail>},
     {"dev_allow_advertise_agent_url", Kind::Bool, At<&ClusterConfig::DevAllowAdvertiseAgentURL>}}};
const Section kNode{
    "config.NodeConfig",
    {{"id", Kind::Text, At<&NodeConfig::ID>},
     {"control_url", Kind::Text, At<&NodeConfig::ControlURL>},
     {"control_key", Kind::Text, At<&NodeConfig::ControlKey>},
     {"key_file", Kind::Text, At<&NodeConfig::KeyFile>},
     {"control_channel_binding", Kind::OptBool, At<&NodeConfig::ControlChannelBinding>},
     {"control_ca_file", Kind::Text, At<&NodeConfig::ControlCAFile>},
     {"insecure_control", Kind::Bool, At<&NodeConfig::InsecureControl>},
     {"advertise_agent_url", Kind::Text, At<&NodeConfig::AdvertiseAgentURL>}}};
// The root table. It takes the addresses of the section tables, which therefore have to be
// declared above it. A key without a row, here or in a section table, is refused by
// checkKnownFields.
const Section kConfig{
    "config.Config",
    {{"base_domain", Kind::Text, At<&Config::BaseDomain>},
     {"dashboard_host", Kind::Text, At<&Config::DashboardHost>},
     {"tcp_host", Kind::Text, At<&Config::TCPHost>},
     {"public_scheme", Kind::Text, At<&Config::PublicScheme>},
     {"public_port", Kind::Int, At<&Config::PublicPort>},
     {"listen", Kind::Section, At<&Config::Listen>, &kListen},
     {"tcp", Kind::Section, At<&Config::TCP>, &kTCP},
     {"database", Kind::Text, At<&Config::Database>},
     {"data_dir", Kind::Text, At<&Config::DataDir>},
     {"tls", Kind::Section, At<&Config::TLS>, &kTLS},
     {"custom_domains", Kind::Section, At<&Config::CustomDomains>, &kCustomDomains},
     {"admin", Kind::Section, At<&Config::Admin>, &kAdmin},
     {"smtp", Kind::Section, At<&Config::SMTP>, &kSMTP},
     {"downloads_dir", Kind::Text, At<&Config::DownloadsDir>},
     {"signup_enabled", Kind::OptBool, At<&Config::SignupEnabled>},
     {"redirect_https", Kind::OptBool, At<&Config::RedirectHTTPS>},
     {"log_level", Kind::Text, At<&Config::LogLevel>},
     {"log_format", Kind::Text, At<&Config::LogFormat>},
     {"integration", Kind::Section, At<&Config::Integration>, &kIntegration},
     {"mode", Kind::Text, At<&Config::Mode>},
     {"cluster", Kind::Section, At<&Config::Cluster>, &kCluster},
     {"node", Kind::Section, At<&Config::Node>, &kNode}}};

// ---- the document tree ----

struct Node {
  // Tells which member holds the content: `value` for Scalar, `items` for Seq, `pairs` for Map,
  // none for Null. Pairs stay in a vector, so file order and repeated keys survive for the
  // duplicate check.
  enum Type { Null, Scalar, Seq, Map } type = Null;
  int line = 0;     // 1-based
  std::string tag;  // "?" plain, "!" quoted or block, else the explicit tag
  std::string value;
  // Empty means that expansion changed nothing. TypeError prefers this text, so that a variable's
  // value does not end up in a message.
  std::string written;  // the text before environment expansion, when it changed
  std::vector<Node> items;
  std::vector<std::pair<Node, Node>> pairs;
};

// The root has depth 0, so a node at depth 64 still passes and one at 65 is refused.
constexpr int kMaxDepth = 64;
// Aliases share nodes in the reader's tree; copying them out is bounded so a
// file of nested aliases cannot exhaust memory.
constexpr size_t kMaxNodes = 10000;

// Copies the reader's tree into `out`; false means a bound was passed and `out` is only partly
// filled. `count` is shared by the whole recursion and also counts mapping keys: `{a: 1}` costs
// three nodes. An aliased node is counted again at each place it is used, which is what bounds the
// copying.
bool Convert(const YAML::Node& in, Node& out, int depth, size_t& count) {
  if (depth > kMaxDepth || ++count > kMaxNodes) return false;
  // The reader counts lines from 0, messages count from 1.
  out.line = in.Mark().line + 1;
  out.tag = in.Tag();
  switch (in.Type()) {
    case YAML::NodeType::Scalar:
      out.type = Node::Scalar;
      out.value = in.Scalar();
      break;
    case YAML::NodeType::Sequence:
      out.type = Node::Seq;
      for (const auto& item : in) {
        out.items.emplace_back();
        if (!Convert(item, out.items.back(), depth + 1, count)) return false;
      }
      break;
    case YAML::NodeType::Map:
      out.type = Node::Map;
      for (const auto& kv : in) {
        out.pairs.emplace_back();
        if (!Convert(kv.first, out.pairs.back().first, depth + 1, count)) return false;
        if (!Convert(kv.second, out.pairs.back().second, depth + 1, count)) return false;
      }
      break;
    default:
      out.type = Node::Null;
  }
  return true;
}

// Resolved type of a scalar, as the reader types it.
enum class Res { Null, Bool, Int, Float, Str };

// The reader expands the `!!` shorthand to this prefix, so `!!int` arrives as the prefix followed
// by `int`.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Empty text counts as null here, but Resolve asks this only for untagged plain scalars. A quoted
// "" remains a text.
bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
std::optional<bool> BoolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}
// The older yes/no forms, accepted for yes/no fields when written plain.
std::optional<bool> LegacyBoolText(std::string_view s) {
  for (std::string_view t : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Reads an optional sign, an optional 0x, 0o or 0b prefix and digits, giving nullopt for anything
// else or for a value outside int64. "0x1F" gives 31 and "-0b101" gives -5, while "017" has no
// prefix letter and is decimal 17.
std::optional<int64_t> IntText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  // The size test asks for at least one character after the prefix. A bare "0x" stays in base 10
  // and then fails on the "x".
  if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16, i += 2;
  } else if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8, i += 2;
  } else if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2, i += 2;
  }
  // Reached with nothing left when the text is a lone sign.
  if (i >= s.size()) return std::nullopt;
  unsigned __int128 v = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Letters were accepted above whatever the base, so this refuses them in decimal. "1e3" fails
    // here, as "e" is 14, and is left for FloatText.
    if (d >= base) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
    // Tested after each digit, so a long run of digits cannot wrap the 128-bit value. The bound is
    // 2^63 itself, which is still needed as the magnitude of the smallest int64.
    if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  // Without a minus sign 2^63 does not fit, so the positive limit is one lower.
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  // Negated in 128 bits, because 2^63 cannot be held as a positive int64 first.
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

// Whether a plain text is a YAML float. It also accepts whole numbers such as "12", so a caller
// that tells the two apart has to try IntText first, as Resolve does.
bool FloatText(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "-.inf" || s == ".nan" ||
      s == ".NaN" || s == ".NAN") {
    return true;
  }
  if (s.empty()) return false;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  std::strtod(t.c_str(), &end);
  // The whole text must be consumed. "1.5s" stops at the "s" and so remains a text, which is what
  // the duration field needs.
  if (end != t.c_str() + t.size()) return false;
  // Hex floats and bare words like "inf" are not YAML floats.
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return false;
    }
  }
  return t.find_first_of("0123456789") != std::string::npos;
}

// Types a scalar from its current text and tag, so it gives a new answer once expandNode has
// changed the text. A plain `port: ${P}` with P set to 25 becomes an Int, and with P unset it
// becomes Null. Quoted scalars are texts whatever they hold.
Res Resolve(const Node& n) {
  if (n.type == Node::Null) return Res::Null;
  if (n.tag == "?" || n.tag.empty()) {
    if (IsNullText(n.value)) return Res::Null;
    // The order decides between overlapping forms: integer before float, as FloatText accepts
    // integers too, and text when nothing else fits.
    if (BoolText(n.value)) return Res::Bool;
    if (IntText(n.value)) return Res::Int;
    if (FloatText(n.value)) return Res::Float;
    return Res::Str;
  }
  std::string_view tag = n.tag;
  if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) {
    std::string_view t = tag.substr(kTagPrefix.size());
    if (t == "null") return Res::Null;
    // An explicit tag counts only if the text fits it. `!!bool maybe` falls through to Str and is
    // then refused by a field that wants a bool.
    if (t == "bool" && BoolText(n.value)) return Res::Bool;
    if (t == "int" && IntText(n.value)) return Res::Int;
    if (t == "float" && (FloatText(n.value) || IntText(n.value))) return Res::Float;
  }
  return Res::Str;
}

// True for a missing value, for a plain empty, `~` or null spelling, and for a scalar tagged as
// null. The decoder and collectSetPaths both rely on it to decide that a key was not really given.
bool IsNull(const Node& n) {
  return n.type == Node::Null || (n.type == Node::Scalar && Resolve(n) == Res::Null);
}

// The tag as messages show it. For scalars it is the resolved type, so after expansion it
// describes the new text.
std::string ShortTag(const Node& n) {
  switch (n.type) {
    case Node::Seq:
      return "!!seq";
    case Node::Map:
      return "!!map";
    case Node::Null:
      return "!!null";
    case Node::Scalar:
      break;
  }
  switch (Resolve(n)) {
    case Res::Null:
      return "!!null";
    case Res::Bool:
      return "!!bool";
    case Res::Int:
      return "!!int";
    case Res::Float:
      return "!!float";
    case Res::Str:
      return "!!str";
  }
  return "!!str";
}

// ---- environment references ----

bool NameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

// Length of "{NAME}" at s[i], or 0.
size_t BracedName(std::string_view s, size_t i) {
  // Callers pass the position after a "$" or "$$", which can lie past the end of the text, hence
  // the bounds test first.
  if (i >= s.size() || s[i] != '{') return 0;
  size_t j = i + 1;
  if (j >= s.size() || !NameStart(s[j])) return 0;
  while (j < s.size() && NameChar(s[j])) j++;
  // A name is letters, digits and underscores up to the closing brace. "{A-B}" and an unclosed
  // "{A" give 0 and are then copied as ordinary text.
  if (j >= s.size() || s[j] != '}') return 0;
  // The length counts both braces: "{A1}" gives 4, and the name is the 2 characters between them.
  return j - i + 1;
}

// Replaces "${NAME}" by the variable's value, or by nothing when it is unset. A bare "$NAME" stays
// as it is. The text is passed over once, so a reference inside a variable's value is not expanded
// again.
std::string expandEnv(std::string_view s, const EnvLookup& env) {
  if (s.find("${") == std::string_view::npos) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '$') {
      // "$${NAME}" is the escape for a literal "${NAME}". It has to be tested before the plain
      // reference, or the first "$" would be copied and the rest expanded.
      if (i + 1 < s.size() && s[i + 1] == '$') {
        if (size_t n = BracedName(s, i + 2)) {
          out += "$";
          out.append(s.substr(i + 2, n));
          // Skips both dollar signs and the braced name: for "$${A}", n is 3 and i moves by 5, the
          // whole length.
          i += 2 + n;
          continue;
        }
      }
      if (size_t n = BracedName(s, i + 1)) {
        std::string name(s.substr(i + 2, n - 2));
        if (auto v = env(name)) out += *v;
        i += 1 + n;
        continue;
      }
    }
    out.push_back(s[i]);
    i++;
  }
  return out;
}

void expandNode(Node& n, const EnvLookup& env) {
  switch (n.type) {
    case Node::Scalar: {
      std::string v = expandEnv(n.value, env);
      if (v != n.value) {
        // Kept before the move below overwrites it; TypeError needs the reference as the file had
        // it.
        n.written = n.value;
        n.value = std::move(v);
        // A plain scalar is typed again from its new text; quoted, block and
        // tagged scalars keep their tag.
      }
      break;
    }
    case Node::Seq:
      for (auto& item : n.items) expandNode(item, env);
      break;
    case Node::Map:
      // Keys are left as written, so a variable cannot change which setting a line is for.
      for (auto& kv : n.pairs) expandNode(kv.second, env);
      break;
    case Node::Null:
      break;
  }
}

// ---- known keys ----

bool IsMergeKey(const Node& k) { return k.type == Node::Scalar && k.value == "<<" && k.tag == "?"; }

// Walks the tree beside the section tables and gathers all unknown keys it meets, so that one run
// reports them together. `path` is the dotted path of the enclosing section, empty at the root.
// Values of the wrong shape are not its concern; the decoder reports those.
void checkKnownFields(const Node& n, const Field* field, const Section* section,
                      const std::string& path, std::vector<std::string>& problems) {
  if (n.type == Node::Seq && field != nullptr && field->kind == Kind::List) {
    // Items of a list of texts hold no keys.
    return;
  }
  if (n.type != Node::Map || section == nullptr) return;
  for (const auto& [k, v] : n.pairs) {
    // "<<" is no setting and has no row in the tables, so without this skip a merge would be
    // reported as an unknown field.
    if (k.type != Node::Scalar || IsMergeKey(k)) continue;
    const Field* f = section->Find(k.value);
    if (f == nullptr) {
      problems.push_back(fmt::format("line {}: unknown field {}{}", k.line, Quote(k.value),
                                     path.empty() ? "" : " in " + Quote(path)));
      // Nothing below an unknown key is looked at, so it yields a single message.
      continue;
    }
    std::string child = path.empty() ? k.value : path + "." + k.value;
    // A null section ends the descent for keys that are not sections. A mapping given for a text
    // field then passes here and fails in DecodeField.
    checkKnownFields(v, f, f->kind == Kind::Section ? f->section : nullptr, child, problems);
  }
}

// ---- zero durations ----

void zeroDurations(Node& n, const Section* section) {
  // Runs after expansion, so a plain reference whose variable holds 0 is covered as well.
  if (n.type != Node::Map || section == nullptr) return;
  for (auto& [k, v] : n.pairs) {
    if (k.type != Node::Scalar) continue;
    const Field* f = section->Find(k.value);
    if (f == nullptr) continue;
    if (f->kind == Kind::Section) {
      zeroDurations(v, f->section);
    } else if (f->kind == Kind::OptDuration && v.type == Node::Scalar && Resolve(v) == Res::Int &&
               v.value.find_first_not_of("+-0") == std::string::npos) {
      // A bare 0 resolves to Int, while DecodeField takes durations only from texts, so zero is
      // given a unit here. Forms made of signs and zeros, such as "0" or "-0", qualify; a bare 30
      // stays an Int and is refused later for lack of a unit.
      v.value = "0s";
      v.tag = "?";
    }
  }
}

// ---- decoding ----

class Decoder {
 public:
  // Decoding goes on after an error, so several can be reported at once. The target may by then be
  // partly written, and the caller must discard it whenever this is not empty.
  std::vector<std::string> errors;

  // Writes the mapping into `target`, which must be the struct that `section` describes. Keys that
  // are absent leave their fields as they were, which is how presets survive a partial file.
  void DecodeSection(const Node& n, const Section& section, void* target) {
    // A section name with nothing after it changes nothing.
    if (IsNull(n)) return;
    if (n.type != Node::Map) {
      TypeError(n, section.type_name);
      return;
    }
    // Merged mappings come first, so that the mapping's own keys win.
    for (const auto& [k, v] : n.pairs) {
      if (!IsMergeKey(k)) continue;
      if (v.type == Node::Map) {
        DecodeMerged(v, section, target);
      } else if (v.type == Node::Seq) {
        for (const auto& item : v.items) {
          if (item.type == Node::Map) DecodeMerged(item, section, target);
        }
      }
    }
    std::map<std::string, int, std::less<>> seen;
    for (const auto& [k, v] : n.pairs) {
      if (k.type != Node::Scalar || IsMergeKey(k)) continue;
      // emplace does not replace an entry, so `it` refers to the first occurrence and the message
      // can name its line. The later value is not decoded.
      auto [it, fresh] = seen.emplace(k.value, k.line);
      if (!fresh) {
        errors.push_back(fmt::format("line {}: mapping key {} already defined at line {}", k.line,
                                     Quote(k.value), it->second));
        continue;
      }
      const Field* f = section.Find(k.value);
      if (f == nullptr) continue;
      DecodeField(v, *f, f->get(target));
    }
  }

 private:
  void DecodeMerged(const Node& m, const Section& section, void* target) {
    for (const auto& [k, v] : m.pairs) {
      if (k.type != Node::Scalar) continue;
      // A nested section is written field by field. With a merged `smtp` that gives host and an
      // own `smtp` that gives port, both values stay.
      if (const Field* f = section.Find(k.value)) DecodeField(v, *f, f->get(target));
    }
  }

  void TypeError(const Node& n, std::string_view into) {
    if (n.type == Node::Scalar) {
      // The text as written in the file: an expanded reference is shown as
      // the reference, never as the variable's value.
      const std::string& shown = n.written.empty() ? n.value : n.written;
      errors.push_back(fmt::format("line {}: cannot unmarshal {} `{}` into {}", n.line, ShortTag(n),
                                   Shorten(shown), into));
    } else {
      errors.push_back(
          fmt::format("line {}: cannot unmarshal {} into {}", n.line, ShortTag(n), into));
    }
  }

  static std::string Shorten(const std::string& s) {
    if (s.size() <= 40) return s;
    // 37 characters and three dots make 40, the same limit that an uncut text may reach.
    return s.substr(0, 37) + "...";
  }

  // Takes true and false, and the older words only from plain scalars: `on` gives true, while a
  // quoted "on" gives nullopt and so a type error.
  std::optional<bool> AsBool(const Node& n) {
    if (n.type != Node::Scalar) return std::nullopt;
    Res r = Resolve(n);
    if (r == Res::Bool) return BoolText(n.value);
    if (r == Res::Str && n.tag == "?") return LegacyBoolText(n.value);
    return std::nullopt;
  }

  // Stores one value through `p`, whose real type follows from f.kind. Null is treated in two
  // ways: Text, Int and Bool keep what they hold, while the optionals and lists go back to empty,
  // dropping a preset or merged value.
  void DecodeField(const Node& n, const Field& f, void* p) {
    switch (f.kind) {
      case Kind::Section:
        DecodeSection(n, *f.section, p);
        return;
      case Kind::Text:
        if (IsNull(n)) return;
        // Any scalar will do, since its text is taken as it stands: `password: 12345` gives
        // "12345" without quotes.
        if (n.type != Node::Scalar) return TypeError(n, "string");
        *static_cast<std::string*>(p) = n.value;
        return;
      case Kind::Int: {
        if (IsNull(n)) return;
        std::optional<int64_t> v;
        // The resolved type has to be Int, so a quoted "25" and 25.0 are both refused, though
        // their texts look numeric.
        if (n.type == Node::Scalar && Resolve(n) == Res::Int) v = IntText(n.value);
        if (!v) return TypeError(n, "int");
        *static_cast<int64_t*>(p) = *v;
        return;
      }
      case Kind::Bool: {
        if (IsNull(n)) return;
        auto v = AsBool(n);
        if (!v) return TypeError(n, "bool");
        *static_cast<bool*>(p) = *v;
        return;
      }
      case Kind::OptBool: {
        auto* out = static_cast<std::optional<bool>*>(p);
        if (IsNull(n)) {
          out->reset();
          return;
        }
        auto v = AsBool(n);
        if (!v) return TypeError(n, "bool");
        *out = *v;
        return;
      }
      case Kind::OptDuration: {
        auto* out = static_cast<std::optional<Duration>*>(p);
        if (IsNull(n)) {
          out->reset();
          return;
        }
        std::optional<Duration> d;
        // Only texts such as 24h are parsed. A plain zero has already become "0s" in
        // zeroDurations, which has to run before the decoder.
        if (n.type == Node::Scalar && Resolve(n) == Res::Str) {
          if (auto parsed = ParseDuration(n.value); parsed.ok()) d = *parsed;
        }
        if (!d) return TypeError(n, "time.Duration");
        *out = *d;
        return;
      }
      case Kind::List: {
        auto* out = static_cast<std::vector<std::string>*>(p);
        if (IsNull(n)) {
          out->clear();
          return;
        }
        // A single value is not taken as a list of one; it has to be written as a sequence.
        if (n.type != Node::Seq) return TypeError(n, "[]string");
        // Built apart and moved in at the end, so a list in the file replaces the earlier one
        // instead of adding to it.
        std::vector<std::string> list;
        for (const auto& item : n.items) {
          if (IsNull(item)) {
            // A null item becomes an empty text, so the items after it keep their positions.
            list.emplace_back();
          } else if (item.type == Node::Scalar) {
            list.push_back(item.value);
          } else {
            TypeError(item, "string");
            list.emplace_back();
          }
        }
        *out = std::move(list);
        return;
      }
    }
  }
};

// ---- given key paths ----

void collectSetPaths(const Node& n, const std::string& parent, std::vector<std::string>& out) {
  if (n.type != Node::Map) return;
  for (const auto& [k, v] : n.pairs) {
    if (k.type != Node::Scalar || IsMergeKey(k)) continue;
    // A key without a value does not count as given.
    if (IsNull(v)) continue;
    std::string path = parent.empty() ? k.value : parent + "." + k.value;
    if (v.type == Node::Map) {
      collectSetPaths(v, path, out);
    } else {
      // Records the dotted path of a leaf, such as "smtp.host". An empty list or a quoted "" is
      // recorded too, which tells a value given as empty from one left out. An empty mapping adds
      // nothing.
      out.push_back(path);
    }
  }
}

// ---- environment overrides ----

struct Override {
  const char* variable;
  // When true the value is taken exactly as the variable holds it; otherwise surrounding white
  // space is trimmed.
  bool raw;
  // Must be spelled as collectSetPaths would build it from the file, so that both sources mark a
  // setting under the same path.
  const char* path;
  // Returns a string reference, so only Text settings can be overridden this way.
  std::string& (*field)(Config&);
};

const Override kOverrides[] = {
    {"QUORVANE_BASE_DOMAIN", false, "base_domain",
     [](Config& c) -> std::string& { return c.BaseDomain; }},
    {"QUORVANE_DASHBOARD_HOST", false, "dashboard_host",
     [](Config& c) -> std::string& { return c.DashboardHost; }},
    {"QUORVANE_TCP_HOST", false, "tcp_host", [](Config& c) -> std::string& { return c.TCPHost; }},
    {"QUORVANE_PUBLIC_SCHEME", false, "public_scheme",
     [](Config& c) -> std::string& { return c.PublicScheme; }},
    {"QUORVANE_DATABASE", false, "database", [](Config& c) -> std::string& { return c.Database; }},
    {"QUORVANE_DATA_DIR", false, "data_dir", [](Config& c) -> std::string& { return c.DataDir; }},
    {"QUORVANE_TLS_MODE", false, "tls.mode", [](Config& c) -> std::string& { return c.TLS.Mode; }},
    {"QUORVANE_TLS_EMAIL", false, "tls.email",
     [](Config& c) -> std::string& { return c.TLS.Email; }},
    {"QUORVANE_ADMIN_EMAIL", false, "admin.email",
     [](Config& c) -> std::string& { return c.Admin.Email; }},
    {"QUORVANE_ADMIN_PASSWORD", true, "admin.password",
     [](Config& c) -> std::string& { return c.Admin.Password; }},
    {"QUORVANE_CLOUDFLARE_API_TOKEN", false, "tls.cloudflare_api_token",
     [](Config& c) -> std::string& { return c.TLS.CloudflareAPIToken; }},
    {"QUORVANE_SMTP_PASSWORD", true, "smtp.password",
     [](Config& c) -> std::string& { return c.SMTP.Password; }},
    {"QUORVANE_LISTEN_HTTP", false, "listen.http",
     [](Config& c) -> std::string& { return c.Listen.HTTP; }},
    {"QUORVANE_LISTEN_HTTPS", false, "listen.https",
     [](Config& c) -> std::string& { return c.Listen.HTTPS; }},
    {"QUORVANE_LOG_LEVEL", false, "log_level",
     [](Config& c) -> std::string& { return c.LogLevel; }},
    {"QUORVANE_LOG_FORMAT", false, "log_format",
     [](Config& c) -> std::string& { return c.LogFormat; }},
    {"QUORVANE_INTEGRATION_API_KEY", false, "integration.api_key",
     [](Config& c) -> std::string& { return c.Integration.APIKey; }},
    {"QUORVANE_WEBHOOK_SECRET", false, "integration.webhook_secret",
     [](Config& c) -> std::string& { return c.Integration.WebhookSecret; }},
    {"QUORVANE_WEBHOOK_URL", false, "integration.webhook_url",
     [](Config& c) -> std::string& { return c.Integration.WebhookURL; }},
    {"QUORVANE_PORTAL_URL", false, "integration.portal_url",
     [](Config& c) -> std::string& { return c.Integration.PortalURL; }},
    {"QUORVANE_MODE", false, "mode", [](Config& c) -> std::string& { return c.Mode; }},
    {"QUORVANE_SECRETS_KEY", true, "cluster.secrets_key",
     [](Config& c) -> std::string& { return c.Cluster.SecretsKey; }},
    {"QUORVANE_SECRETS_KEY_PREV", true, "cluster.secrets_key_prev",
     [](Config& c) -> std::string& { return c.Cluster.SecretsKeyPrev; }},
    {"QUORVANE_PUBLIC_IPV4", false, "cluster.public_ipv4",
     [](Config& c) -> std::string& { return c.Cluster.PublicIPv4; }},
    {"QUORVANE_PUBLIC_IPV6", false, "cluster.public_ipv6",
     [](Config& c) -> std::string& { return c.Cluster.PublicIPv6; }},
    {"QUORVANE_VERIFY_URL", false, "integration.verify_url",
     [](Config& c) -> std::string& { return c.Integration.VerifyURL; }},
    {"QUORVANE_VERIFY_SECRET", true, "integration.verify_secret",
     [](Config& c) -> std::string& { return c.Integration.VerifySecret; }},
    {"QUORVANE_STAFF_API_KEY", true, "integration.staff_api_key",
     [](Config& c) -> std::string& { return c.Integration.StaffAPIKey; }},
    {"QUORVANE_NODE_ID", false, "node.id", [](Config& c) -> std::string& { return c.Node.ID; }},
    {"QUORVANE_CONTROL_URL", false, "node.control_url",
     [](Config& c) -> std::string& { return c.Node.ControlURL; }},
    // A local server keeps its TCP tunnels on loopback as it keeps HTTP there.
    {"QUORVANE_TCP_BIND_ADDR", false, "tcp.bind_addr",
     [](Config& c) -> std::string& { return c.TCP.BindAddr; }},
};
// Adding or removing a row stops the build until this count is changed along with it.
static_assert(sizeof(kOverrides) / sizeof(kOverrides[0]) == 31);

// Reads the whole file into memory. Errors name the operation and the path.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto os_error = [&path](std::string_view op, int e) {
    std::string msg = std::strerror(e);
    // Lowers the first letter of the system's text so that it reads on after the prefix: "open
    // x.yaml: no such file or directory".
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] + 32);
    return Errorf("{} {}: {}", op, path, msg);
  };
  if (fd < 0) return os_error("open", errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has not failed and is tried again.
      if (errno == EINTR) continue;
      // Saved before the close, which may itself change errno.
      int e = errno;
      ::close(fd);
      return os_error("read", e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Puts the problems on one line, separated by "; ". Callers check that the list is not empty,
// since the result is meant as a failure.
Error Joined(const std::vector<std::string>& problems) {
  std::string text;
  for (size_t i = 0; i < problems.size(); i++) {
    if (i > 0) text += "; ";
    text += problems[i];
  }
  return Error::New(std::move(text));
}

// The 1-based line of the "---" that opens the document whose content
// starts at the 0-based content_line (that line itself when none precedes it).
int documentStartLine(std::string_view text, int content_line) {
  std::vector<std::string_view> lines;
  // The bound includes text.size(), so text that ends in a newline yields a last empty line and
  // empty text yields one line. The list is therefore never empty.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Content can be reported past the last line, so the starting index is clamped to the list.
  int last = std::min<int>(content_line, static_cast<int>(lines.size()) - 1);
  for (int i = last; i >= 0; --i) {
    std::string_view l = lines[static_cast<size_t>(i)];
    // The marker must stand alone or be followed by white space, so "----" does not match. For "a:
    // 1", "---", "b: 2" with content at index 2, the search goes up to index 1 and returns 2.
    if (l.starts_with("---") && (l.size() == 3 || l[3] == ' ' || l[3] == '\t' || l[3] == '\r')) {
      return i + 1;
    }
  }
  return content_line + 1;
}

}  // namespace

// Has to run after the file is decoded, as each value found here replaces the file's.
void applyEnvOverrides(Config& cfg, const EnvLookup& env) {
  for (const auto& o : kOverrides) {
    auto v = env(o.variable);
    if (!v) continue;
    std::string value = o.raw ? *v : std::string(qv::TrimSpace(*v));
    // An empty variable is ignored and cannot clear a setting. For a raw row a value made of
    // spaces still counts; for the others trimming has already emptied it.
    if (value.empty()) continue;
    o.field(cfg) = std::move(value);
    // Marks the setting as given, just as if the file had named it.
    cfg.markSet(o.path);
  }
}

// Applies one YAML text on top of `cfg`. On any error `cfg` is left as it was.
Error decode(std::string_view text, Config& cfg, const EnvLookup& env) {
  static constexpr const char* kTooDeep = "yaml: document too large or nested too deeply";
  Node doc;
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    // Only the first document would be read: settings after a "---" would
    // be dropped without a word, so a file that holds more is refused.
    for (size_t i = 1; i < docs.size(); ++i) {
      // A closing "---" with nothing after it yields an empty document, which loses no settings
      // and is let through.
      if (docs[i].IsNull()) continue;
      return Errorf("line {}: a second YAML document starts here; a configuration file holds one "
                    "document (remove the \"---\" line and merge the settings)",
                    documentStartLine(text, docs[i].Mark().line));
    }
    // Empty text may hold no document at all; a null root then leads to the early success below.
    YAML::Node root = docs.empty() ? YAML::Node() : docs[0];
    size_t count = 0;
    // Stays inside the try block, because walking the reader's nodes can throw as well.
    if (!Convert(root, doc, 0, count)) return Error::New(kTooDeep);
  } catch (const YAML::DeepRecursion&) {
    // The reader's own depth guard says only "bad file": give the text of
    // our guard, which is what happened.
    return Error::New(kTooDeep);
  } catch (const YAML::Exception& e) {
    // DeepRecursion derives from YAML::Exception, so its handler has to stay above this one to be
    // reached.
    return Error::New(e.what());
  }
  if (doc.type == Node::Null) return {};
  // Comes before the steps that look at types, since a plain scalar's type depends on its expanded
  // text.
  expandNode(doc, env);
  std::vector<std::string> problems;
  checkKnownFields(doc, nullptr, &kConfig, "", problems);
  // Unknown keys end the work here, so type errors are reported only once the key names are right.
  if (!problems.empty()) return Joined(problems);
  zeroDurations(doc, &kConfig);
  // Starts from the caller's values so that keys missing from the file keep them, and takes the
  // partial writes if decoding fails.
  Config decoded = cfg;
  Decoder d;
  d.DecodeSection(doc, kConfig, &decoded);
  if (!d.errors.empty()) return Joined(d.errors);
  std::vector<std::string> paths;
  collectSetPaths(doc, "", paths);
  // Marked on the copy, so the marks and the values reach the caller together.
  for (const auto& p : paths) decoded.markSet(p);
  cfg = std::move(decoded);
  return {};
}

// Everything but validation. An empty path means no file: presets, variables and defaults alone
// make up the result.
Result<Config> loadUnvalidated(const std::string& path, const EnvLookup& env) {
  Config cfg = DefaultConfig();
  if (!path.empty()) {
    auto text = ReadFile(path);
    if (!text.ok()) return Wrap(text.error(), "config");
    if (Error err = decode(*text, cfg, env)) return Wrapf(err, "config {}", path);
  }
  applyEnvOverrides(cfg, env);
  // Last, so that defaults are worked out from the settings after both the file and the variables
  // have been applied.
  cfg.ApplyDefaults();
  return cfg;
}

// Adds validation and names the file in its errors. The lookup is a parameter, so a caller can
// supply variables other than those of the process.
Result<Config> load(const std::string& path, const EnvLookup& env) {
  auto cfg = loadUnvalidated(path, env);
  if (!cfg.ok()) return cfg.error();
  if (Error err = cfg->Validate()) {
    if (path.empty()) return Wrap(err, "config");
    return Wrapf(err, "config {}", path);
  }
  return cfg;
}

Result<Config> Load(const std::string& path) { return load(path, ProcessEnv()); }

// ---- zero values (validation asks whether a section was given at all) ----

namespace internal {

// True when each field listed in the table is empty, zero or unset. `p` must point to the struct
// that `s` describes. A member without a row in the table does not influence the answer.
bool SectionIsZero(const Section& s, void* p) {
  for (const auto& f : s.fields) {
    void* v = f.get(p);
    switch (f.kind) {
      case Kind::Text:
        if (!static_cast<std::string*>(v)->empty()) return false;
        break;
      case Kind::Int:
        if (*static_cast<int64_t*>(v) != 0) return false;
        break;
      case Kind::Bool:
        if (*static_cast<bool*>(v)) return false;
        break;
      case Kind::OptBool:
        // Asks whether a value is present, not what it is: an explicit false makes the section
        // count as given.
        if (static_cast<std::optional<bool>*>(v)->has_value()) return false;
        break;
      case Kind::OptDuration:
        if (static_cast<std::optional<Duration>*>(v)->has_value()) return false;
        break;
      case Kind::List:
        if (!static_cast<std::vector<std::string>*>(v)->empty()) return false;
        break;
      case Kind::Section:
        if (!SectionIsZero(*f.section, v)) return false;
        break;
    }
  }
  return true;
}

bool isZeroValue(const CustomDomainsConfig& c) {
  // The getters take a plain void*, so const has to be cast away; SectionIsZero only reads through
  // the pointer.
  return SectionIsZero(kCustomDomains, const_cast<CustomDomainsConfig*>(&c));
}
bool isZeroValue(const IntegrationConfig& c) {
  return SectionIsZero(kIntegration, const_cast<IntegrationConfig*>(&c));
}
bool isZeroValue(const ClusterConfig& c) {
  return SectionIsZero(kCluster, const_cast<ClusterConfig*>(&c));
}
bool isZeroValue(const NodeConfig& c) { return SectionIsZero(kNode, const_cast<NodeConfig*>(&c)); }

}  // namespace internal

}  // namespace qv::config
