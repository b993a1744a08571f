// The fixed word tables of the package: reserved labels, special-use top
// labels and the word lists of random subdomains. Built once during static
// initialisation and only read afterwards.
#include "internal/names/tables.h"

#include <sstream>

namespace qv::names::internal {

namespace {

// Turns three blocks of whitespace-separated words into lookup tables and hands them out by const
// reference. Each accessor owns a function-local static that is filled on its first call:
// SplitWords cuts the text into a vector, and for the reserved labels ToSet then turns that into a
// hash set. The special-use labels skip this path and come from an initialiser list. The language
// makes the first call safe against concurrent callers, and after it the tables are only read, so
// no lock is needed. Everything between the raw string delimiters is data, so a remark or a comma
// put there would become part of a word.
constexpr const char* kReservedText = R"(
www www1 www2 api apis app apps admin administrator admins dashboard dash console panel cpanel
whm plesk webmin connect tunnel tunnels tcp udp custom edge relay agent agents gateway proxy
origin lb loadbalancer node nodes cluster server servers install installer download downloads
mail mail1 mail2 email webmail smtp smtps imap imaps pop pop3 pops mx mx1 mx2 mx3 postmaster
hostmaster webmaster abuse noreply no-reply mailer newsletter autodiscover autoconfig mta-sts
dmarc dkim spf bimi ftp ftps sftp ssh rdp vnc telnet vpn ns ns0 ns1 ns2 ns3 ns4 ns5 ns6 dns dns1
dns2 ntp time ldap ldaps kerberos radius wpad isatap status uptime health healthz healthcheck
ping metrics monitor monitoring grafana prometheus kibana elastic logs sentry alerts docs doc
documentation blog help support helpdesk billing invoice invoices pay payment payments checkout
subscribe subscription pricing plans plan upgrade static assets asset cdn upload uploads storage
s3 quorvane login logout signin signout signup register auth oauth oauth2 oidc sso saml id
identity account accounts user users profile password passwords reset verify verification
security secure ssl tls cert certs certificate pki ocsp crl ca acme root localhost local
localdomain broadcasthost internal intranet private public corp lan test staging stage stg dev
development prod production preview demo beta alpha qa git gitlab github bitbucket svn registry
docker k8s kubernetes jenkins ci legal privacy terms tos dmca staff official system sysadmin ops
noc soc ws wss invalid example
)";

// Words here are plain lower-case ASCII letters, so each one passes IsLDHLabel by itself. A new
// word should keep to that: one that starts or ends with a hyphen, or is longer than 63 bytes,
// would be refused there.
constexpr const char* kAdjectivesText = R"(
able agile airy amber amiable ample animated apt arctic artful astute avid azure balmy blissful
blithe bold bouncy brave breezy bright brisk bubbly buoyant busy calm candid capable carefree
caring cheerful cheery chipper civil classic clean clever cobalt comfy cool coral cosmic cozy
crimson crisp curious dandy dapper daring dazzling deft dynamic eager early elated electric
elegant emerald epic even exact fabulous fair faithful famous fancy fast fearless festive fine
fluffy flying focused fond frank free fresh friendly frosty fuzzy genial gentle gifted giddy glad
gleaming glossy glowing golden good graceful grand great green groovy handy happy hardy hazel
hearty helpful heroic honest hopeful humble icy ideal indigo jazzy jolly jovial joyful keen kind
kindly laughing leafy lemon light lilac limber little lively loyal lucid lucky lunar magic
majestic marble mellow merry mighty mint misty modest mossy musical mystic natural nautical navy
neat nifty nimble noble nordic novel oaken olive open optimal orange pastel patient peaceful
pearly peppy placid playful plucky poised polished polite prime prompt proud purple quaint quick
quiet quirky radiant rapid rare ready regal relaxed robust rocky rosy royal rugged rustic sage
sandy savvy scarlet serene sharp shiny simple sincere sleek smart smiling smooth snappy snowy snug
social solar solid sonic sparkly speedy spry stable starry steady stellar sterling sturdy sublime
sunlit sunny super superb sweet swift tactful teal thrifty tidy timely tiny tough tranquil trendy
tropical true trusty twinkly unique upbeat urban useful valiant vast velvet verdant vibrant
violet vital vivid wacky warm wavy windy winning wise witty woolly worthy young zany zealous zen
zesty zippy
)";

// The same rules hold as for the adjectives. The order of the words is the order of the vector, so
// "alpaca" is element 0 and "anteater" element 1; a word inserted in the middle moves the index of
// every word after it.
constexpr const char* kNounsText = R"(
alpaca anteater antelope axolotl badger bear bison bluebird buffalo camel capybara cardinal
cheetah chipmunk condor coyote crane cricket cub deer dingo dolphin duckling eagle egret elk emu
ermine falcon fawn ferret finch firefly flamingo fox gazelle gecko giraffe goose hare hawk
hedgehog heron hippo ibex ibis iguana jaguar kangaroo kestrel kitten kiwi koala ladybug lamb lemur
lion llama lobster lynx magpie manatee marlin marmot meerkat minnow mongoose moose narwhal ocelot
octopus orca osprey otter owl panda parrot pelican penguin pheasant platypus pony puffin puppy
quail rabbit raven robin salmon seahorse seal sparrow squirrel starfish stork swan tapir tiger
tortoise toucan trout turtle walrus wallaby whale wombat wren yak zebra acorn aspen aurora bamboo
birch blossom boulder breeze brook cactus canyon cedar cliff cloud clover comet cove creek crystal
cypress daisy desert dune fern forest galaxy garnet glacier glade grove harbor island jasper
lagoon lake lotus maple meadow mesa meteor moonbeam nebula nova oasis opal orbit orchid pebble
petal pine planet pond poppy prairie pulsar quartz quasar rainbow reef ridge river sapling
sapphire sequoia spruce summit sunbeam sunrise sunset thunder topaz tulip tundra valley volcano
willow anchor atlas bagel balloon banjo beacon biscuit bridge cabin canoe castle cello compass
cookie cottage cupcake dumpling feather flute gadget garden glider globe guitar harp kayak kettle
kite lantern latte mango mocha noodle pancake papaya piano pilot pioneer pixel pretzel prism
pudding quill ranger robot rocket rover sailboat scout sprout teapot tower trumpet violin voyager
waffle whistle widget windmill wizard zeppelin
)";

// Splits on whitespace alone: the newline after the opening delimiter and the line breaks vanish,
// while "no-reply" stays one word. Order and repeats are kept, and a text of nothing but
// whitespace gives an empty vector.
std::vector<std::string> SplitWords(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Copies the words; a word listed twice in the text collapses to one entry, and the order of the
// text is lost.
std::unordered_set<std::string> ToSet(const std::vector<std::string>& words) {
  return std::unordered_set<std::string>(words.begin(), words.end());
}

}  // namespace

// Lookups compare bytes exactly and the entries are lower case, so "www" is found and "WWW" is
// not; a caller has to fold case first.
const std::unordered_set<std::string>& ReservedLabels() {
  static const std::unordered_set<std::string> set = ToSet(SplitWords(kReservedText));
  return set;
}

const std::unordered_set<std::string>& SpecialUseTopLabels() {
  // Bare labels without a dot, matched exactly. "onion" and "arpa" stand only here, while the
  // other four are also in the reserved text; the two sets are independent, so a change to one
  // does not reach the other.
  static const std::unordered_set<std::string> set = {"localhost", "local", "invalid",
                                                      "onion",     "arpa",  "internal"};
  return set;
}

// A vector rather than a set, so that a word can be picked by index. The reference stays valid
// until static destruction at exit.
const std::vector<std::string>& Adjectives() {
  static const std::vector<std::string> list = SplitWords(kAdjectivesText);
  return list;
}

const std::vector<std::string>& Nouns() {
  // Separate from the adjectives' static, so calling one accessor does not build the other's list.
  static const std::vector<std::string> list = SplitWords(kNounsText);
  return list;
}

}  // namespace qv::names::internal
