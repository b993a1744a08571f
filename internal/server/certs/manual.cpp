#include "internal/server/certs/manual.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/platform/format/format.h"
#include "internal/server/certs/bundle.h"

namespace qv::certs {
namespace {

struct Wiped {
  std::string s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

Error readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return {};
}

// The block written again as PEM text.
std::string toPEM(const PEMBlock& b) {
  std::string out = "-----BEGIN " + b.type + "-----\n";
  for (size_t i = 0; i < b.der.size(); i += 48) {
    size_t n = std::min<size_t>(48, b.der.size() - i);
    unsigned char line[65];
    int len = EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(b.der.data()) + i,
                              static_cast<int>(n));
    out.append(reinterpret_cast<char*>(line), static_cast<size_t>(len));
    out += '\n';
    OPENSSL_cleanse(line, sizeof line);
  }
  return out + "-----END " + b.type + "-----\n";
}

Error keyFrom(std::string_view text, std::string& key_pem) {
  size_t pos = 0;
  for (;;) {
    auto b = nextPEMBlock(text, pos);
    if (!b.ok()) return b.error();
    if (!*b) return Error::New("no private key in the key file");
    Wiped der{std::move((*b)->der)};
    if ((*b)->type == "EC PARAMETERS") continue;
    (*b)->der = der.s;
    key_pem = toPEM(**b);
    OPENSSL_cleanse((*b)->der.data(), (*b)->der.size());
    return {};
  }
}

}  // namespace

Result<loadedPair> loadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto fail = [&](const Error& cause) {
    return Wrapf(cause, "certs: loading tls.cert_file {} and tls.key_file {}", Quote(cert_path),
                 Quote(key_path));
  };
  std::string chain;
  Wiped key_file, key_pem;
  if (Error e = readFile(cert_path, chain)) return fail(e);
  if (Error e = readFile(key_path, key_file.s)) return fail(e);
  if (Error e = keyFrom(key_file.s, key_pem.s)) return fail(e);
  auto cert = platform::tls::Certificate::FromPEM(chain, key_pem.s);
  if (!cert.ok()) return fail(cert.error());
  BIO* b = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  X509* leaf = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (leaf == nullptr) {
    return Wrapf(Error::New("no certificate"), "certs: parsing certificate {}", Quote(cert_path));
  }
  return loadedPair{*cert, std::shared_ptr<X509>(leaf, X509_free)};
}

}  // namespace qv::certs
