// Random subdomains, tokens and prefixed identifiers from the operating
// system's cryptographic random source, and the encodings they use.
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/names/encoding.h"
#include "internal/names/names.h"
#include "internal/names/tables.h"
#include "internal/platform/errors/check.h"
#include "internal/platform/format/base64.h"
#include "internal/platform/format/format.h"

namespace qv::names {

namespace {

constexpr char kB32Lower[] = "abcdefghijklmnopqrstuvwxyz234567";

// Fills buf from getrandom(2). A failure of the source ends the process: no
// weaker source is ever used instead.
void RandBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    QV_CHECK(got >= 0, "names: read random bytes: {}", std::strerror(errno));
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

// IDs and random subdomains are made on every broker request and tunnel: a
// per-thread reserve filled from getrandom(2) 256 bytes at a time spares a
// system call per draw (a session and its tunnel drew five or six).
// Every byte comes from the operating system and is handed out once, then
// wiped in the reserve; a forked child throws its copy away (the generation
// moves), so parent and child never hand out the same bytes. Secrets
// (RandomToken) still read the source directly.
std::atomic<uint64_t> fork_generation{0};

struct idReserve {
  unsigned char buf[256];
  std::size_t pos = sizeof buf;  // bytes before pos were handed out
  uint64_t generation = 0;
};

void ReserveBytes(unsigned char* out, std::size_t n) {
  static const int registered = [] {
    return pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
  }();
  (void)registered;
  thread_local idReserve r;
  const uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  if (r.generation != gen) {
    std::memset(r.buf, 0, sizeof r.buf);
    r.pos = sizeof r.buf;
    r.generation = gen;
  }
  if (n > sizeof r.buf) {
    RandBytes(out, n);
    return;
  }
  if (sizeof r.buf - r.pos < n) {
    RandBytes(r.buf, sizeof r.buf);
    r.pos = 0;
  }
  std::memcpy(out, r.buf + r.pos, n);
  std::memset(r.buf + r.pos, 0, n);
  r.pos += n;
}

// A uniform integer in [0, n), n > 0: draws as many bits as n - 1 needs and
// draws again when the value is n or more.
uint64_t RandIntn(uint64_t n) {
  if (n <= 1) return 0;
  uint64_t max = n - 1;
  int bits = 64 - __builtin_clzll(max);
  uint64_t mask = bits == 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
  std::size_t nbytes = static_cast<std::size_t>((bits + 7) / 8);
  while (true) {
    unsigned char b[8] = {};
    ReserveBytes(b, nbytes);
    uint64_t v = 0;
    for (std::size_t i = 0; i < nbytes; ++i) v = (v << 8) | b[i];
    v &= mask;
    if (v < n) return v;
  }
}

}  // namespace

std::string Base32LowerEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int nbits = 0;
  for (char ch : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    nbits += 8;
    while (nbits >= 5) {
      nbits -= 5;
      out.push_back(kB32Lower[(acc >> nbits) & 31]);
    }
  }
  if (nbits > 0) out.push_back(kB32Lower[(acc << (5 - nbits)) & 31]);
  return out;
}

std::string RandomSubdomain() {
  const auto& adjectives = internal::Adjectives();
  const auto& nouns = internal::Nouns();
  while (true) {
    unsigned char b[2];
    ReserveBytes(b, sizeof b);
    std::string digits = HexEncode(b, sizeof b);
    const std::string& adj = adjectives[RandIntn(adjectives.size())];
    const std::string& noun = nouns[RandIntn(nouns.size())];
    std::string label = adj + "-" + noun + "-" + digits;
    if (!ValidateSubdomain(label)) return label;
  }
}

std::string RandomToken(int n) {
  if (n < 1) n = 32;
  std::string buf(static_cast<std::size_t>(n), '\0');
  RandBytes(buf.data(), buf.size());
  return base64::Encode(buf, base64::kRawURL);
}

std::string RandomID(std::string_view prefix) {
  // 13 bytes give the 100 bits of 20 base32 characters (and 4 spare bits).
  unsigned char b[13];
  ReserveBytes(b, sizeof b);
  std::string id;
  id.reserve(prefix.size() + 20);
  id.append(prefix);
  uint32_t acc = 0;
  int nbits = 0;
  for (std::size_t i = 0; i < sizeof b && id.size() < prefix.size() + 20; ++i) {
    acc = (acc << 8) | b[i];
    nbits += 8;
    while (nbits >= 5 && id.size() < prefix.size() + 20) {
      nbits -= 5;
      id.push_back(kB32Lower[(acc >> nbits) & 31]);
    }
  }
  std::memset(b, 0, sizeof b);
  return id;
}

}  // namespace qv::names
