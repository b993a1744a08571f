#include "internal/server/certs/bundle.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>

#include "internal/names/names.h"
#include "internal/platform/json/json.h"
#include "internal/platform/memory/wipe.h"
#include "internal/platform/net/host.h"
#include "internal/platform/format/format.h"
#include "internal/server/netguard/netguard.h"

namespace qv::certs {

const Error ErrInvalidCertificate = Error::New("invalid certificate");

namespace {

constexpr size_t kMaxPEM = 262144;
constexpr int kMaxCerts = 10;

template <class... Args>
Error certError(fmt::format_string<Args...> f, Args&&... args) {
  return Error::WithCauses(fmt::format(f, std::forward<Args>(args)...), {ErrInvalidCertificate});
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> b64decode(std::string_view s) {
  std::string out;
  unsigned buf = 0;
  int bits = 0, pad = 0;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = b64val(c);
    if (v < 0 || pad > 0) return std::nullopt;
    buf = buf << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(buf >> bits & 0xff);
    }
  }
  if (pad > 2 || (pad > 0 && (bits + pad * 6) % 8 != 0)) return std::nullopt;
  return out;
}

Time asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return Time::FromUnix(timegm(&tm));
}

using PKey = std::shared_ptr<EVP_PKEY>;

Result<PKey> parseKey(std::string_view key_pem) {
  if (key_pem.size() > kMaxPEM) return certError("key_pem is too large.");
  size_t pos = 0;
  auto first = nextPEMBlock(key_pem, pos);
  if (!first.ok() || !*first) return certError("key_pem does not contain a PEM private key.");
  PEMBlock& b = **first;
  WipeOnExit wipe(b.der);
  auto second = nextPEMBlock(key_pem, pos);
  if (!second.ok() || *second) return certError("key_pem must contain exactly one private key.");
  bool proc = false;
  for (const auto& [k, v] : b.headers) proc = proc || k == "Proc-Type";
  if (b.type.find("ENCRYPTED") != std::string::npos || proc) {
    return certError("key_pem must not be encrypted.");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
  long n = static_cast<long>(b.der.size());
  EVP_PKEY* k = nullptr;
  if (b.type == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
    if (info) k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
  } else if (b.type == "EC PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n);
  } else if (b.type == "RSA PRIVATE KEY") {
    k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n);
  } else {
    return certError("key_pem must contain a PRIVATE KEY block (found {}).", Quote(b.type));
  }
  if (k == nullptr) return certError("key_pem contains a private key that cannot be parsed.");
  PKey key(k, EVP_PKEY_free);
  int id = EVP_PKEY_get_base_id(k);
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
    return certError("key_pem contains an unsupported key type.");
  }
  return key;
}

bool publicKeyMatches(EVP_PKEY* priv, X509* cert) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  return pub != nullptr && EVP_PKEY_eq(priv, pub) == 1;
}

std::string encodeChain(const std::vector<std::shared_ptr<X509>>& chain) {
  std::string out;
  for (const auto& c : chain) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c.get());
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    out.append(d, n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(b);
  }
  return out;
}

Error checkKeyStrength(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: {
      int bits = EVP_PKEY_get_bits(k);
      if (bits < 2048) return certError("RSA keys must have at least 2048 bits (this one has {}).", bits);
      return {};
    }
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t len = 0;
      EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len);
      std::string_view g(group);
      if (g != "prime256v1" && g != "secp384r1") {
        return certError("ECDSA keys must use the P-256 or P-384 curve.");
      }
      return {};
    }
    case EVP_PKEY_ED25519:
      return {};
    default:
      return certError(
          "Unsupported private key type: use RSA (2048 bits or more), ECDSA P-256/P-384 or "
          "Ed25519.");
  }
}

std::string nameEntry(const X509_NAME* n, int nid) {
  int at = X509_NAME_get_index_by_NID(n, nid, -1);
  if (at < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, at));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

Result<std::optional<PEMBlock>> nextPEMBlock(std::string_view text, size_t& pos) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  // A block starts at the beginning of a line.
  size_t at = pos;
  for (;;) {
    at = text.find(kBegin, at);
    if (at == std::string_view::npos) return std::optional<PEMBlock>{};
    if (at == 0 || text[at - 1] == '\n') break;
    at += kBegin.size();
  }
  size_t type_end = text.find("-----", at + kBegin.size());
  size_t line_end = text.find('\n', at);
  if (type_end == std::string_view::npos || (line_end != std::string_view::npos && type_end > line_end)) {
    return Error::New("pem: malformed BEGIN line");
  }
  PEMBlock b;
  b.type = std::string(text.substr(at + kBegin.size(), type_end - at - kBegin.size()));
  std::string end_line = "-----END " + b.type + "-----";
  size_t body = line_end == std::string_view::npos ? text.size() : line_end + 1;
  size_t end = text.find(end_line, body);
  if (end == std::string_view::npos) return Error::New("pem: block without END line");
  std::string_view inner = text.substr(body, end - body);
  // RFC 1421 headers: "Name: value" lines before a blank line.
  if (inner.find(':') != std::string_view::npos) {
    size_t blank = inner.find("\n\n");
    if (blank == std::string_view::npos) blank = inner.find("\r\n\r\n");
    std::string_view head = blank == std::string_view::npos ? inner : inner.substr(0, blank);
    size_t p = 0;
    while (p < head.size()) {
      size_t nl = head.find('\n', p);
      std::string_view line = head.substr(p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
      if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        b.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      }
      if (nl == std::string_view::npos) break;
      p = nl + 1;
    }
    inner = blank == std::string_view::npos ? std::string_view{} : inner.substr(blank);
  }
  auto der = b64decode(inner);
  if (!der) return Error::New("pem: body is not base64");
  b.der = std::move(*der);
  pos = end + end_line.size();
  return std::optional<PEMBlock>(std::move(b));
}

Result<std::vector<std::shared_ptr<X509>>> parseChain(std::string_view cert_pem) {
  if (cert_pem.size() > kMaxPEM) return certError("cert_pem is too large.");
  std::vector<std::shared_ptr<X509>> chain;
  size_t pos = 0;
  for (;;) {
    auto b = nextPEMBlock(cert_pem, pos);
    if (!b.ok()) return certError("cert_pem contains a certificate that cannot be parsed.");
    if (!*b) break;
    if ((*b)->type != "CERTIFICATE") {
      return certError("cert_pem must contain only CERTIFICATE blocks (found {}).", Quote((*b)->type));
    }
    if (static_cast<int>(chain.size()) == kMaxCerts) {
      return certError("cert_pem contains more than {} certificates.", kMaxCerts);
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>((*b)->der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>((*b)->der.size()));
    if (x == nullptr || p != reinterpret_cast<const unsigned char*>((*b)->der.data()) + (*b)->der.size()) {
      X509_free(x);
      return certError("cert_pem contains a certificate that cannot be parsed.");
    }
    chain.emplace_back(x, X509_free);
  }
  if (chain.empty()) return certError("cert_pem does not contain a PEM certificate.");
  if (!trim(cert_pem.substr(pos)).empty()) {
    return certError("cert_pem contains data after the last certificate.");
  }
  return chain;
}

Result<parsedBundle> parseBundle(std::string_view domain, std::string_view cert_pem,
                                 std::string_view key_pem) {
  auto d = normalizeDomain(domain);
  if (!d.ok()) return certError("{} is not a valid domain name.", trim(domain));
  auto chain = parseChain(cert_pem);
  if (!chain.ok()) return chain.error();
  auto key = parseKey(key_pem);
  if (!key.ok()) return key.error();
  X509* leaf = (*chain)[0].get();
  if (!publicKeyMatches(key->get(), leaf)) {
    for (size_t i = 1; i < chain->size(); ++i) {
      if (publicKeyMatches(key->get(), (*chain)[i].get())) {
        return certError(
            "The certificate chain is not in order: put the leaf certificate (the one that "
            "belongs to the private key) first, then its intermediates.");
      }
    }
    return certError("The private key does not belong to the certificate.");
  }
  std::string probe = "qvcheck." + *d;
  if (X509_check_host(leaf, d->c_str(), d->size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) != 1 ||
      X509_check_host(leaf, probe.c_str(), probe.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                      nullptr) != 1) {
    return certError("The certificate must cover both {} and *.{}.", *d, *d);
  }
  parsedBundle out;
  out.chain = std::move(*chain);
  out.bundle.CertPEM = encodeChain(out.chain);
  out.bundle.KeyPEM = trim(key_pem) + "\n";
  out.bundle.NotAfter = asnTime(X509_get0_notAfter(leaf));
  out.bundle.Issuer = IssuerName(leaf);
  out.bundle.Serial = CertSerial(leaf);
  int n = i2d_X509(leaf, nullptr);
  std::string der(n > 0 ? n : 0, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(leaf, &p);
  unsigned char md[32];
  EVP_Digest(der.data(), der.size(), md, nullptr, EVP_sha256(), nullptr);
  out.bundle.LeafSHA256.assign(reinterpret_cast<char*>(md), 32);
  auto served = platform::tls::Certificate::FromPEM(out.bundle.CertPEM, out.bundle.KeyPEM);
  if (!served.ok()) return certError("key_pem contains a private key that cannot be parsed.");
  out.cert = *served;
  return out;
}

Result<DomainBundle> ParseBundle(std::string_view domain, std::string_view cert_pem,
                                 std::string_view key_pem) {
  auto p = parseBundle(domain, cert_pem, key_pem);
  if (!p.ok()) return p.error();
  return std::move(p->bundle);
}

Result<DomainBundle> ValidateManualCertificate(std::string_view domain, std::string_view cert_pem,
                                               std::string_view key_pem, Time now) {
  if (now.IsZero()) now = std::chrono::system_clock::now();
  auto p = parseBundle(domain, cert_pem, key_pem);
  if (!p.ok()) return p.error();
  std::string d = *normalizeDomain(domain);
  std::string wild = "*." + d;
  for (size_t k = 0; k + 1 < p->chain.size(); ++k) {
    X509* child = p->chain[k].get();
    X509* parent = p->chain[k + 1].get();
    EVP_PKEY* pk = X509_get0_pubkey(parent);
    if (pk == nullptr || X509_verify(child, pk) != 1 || X509_check_ca(parent) < 1) {
      return certError(
          "The certificate chain is not in order: certificate {} is not signed by certificate "
          "{}. Put the leaf certificate first, then its intermediates.",
          k + 1, k + 2);
    }
  }
  auto key = parseKey(key_pem);
  if (!key.ok()) return key.error();
  QV_RETURN_IF_ERROR(checkKeyStrength(key->get()));

  X509* leaf = p->chain[0].get();
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  bool has_d = false, has_wild = false, other_kind = false;
  std::string extra;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      std::string n = platform::net::LowerHost(std::string_view(
          reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
          static_cast<size_t>(ASN1_STRING_length(g->d.dNSName))));
      if (n == d) {
        has_d = true;
      } else if (n == wild) {
        has_wild = true;
      } else if (extra.empty()) {
        extra = n;
      }
    } else if (g->type == GEN_IPADD || g->type == GEN_EMAIL || g->type == GEN_URI) {
      other_kind = true;
    }
  }
  GENERAL_NAMES_free(sans);
  if (!extra.empty()) {
    return certError(
        "The certificate must contain exactly the names {} and *.{}, but it also contains {}. Use "
        "a certificate issued for this tunnel domain only.",
        d, d, extra);
  }
  if (!has_d || !has_wild) {
    return certError("The certificate must contain exactly the names {} and *.{}; {} is missing.",
                     d, d, has_d ? wild : d);
  }
  if (other_kind) {
    return certError(
        "The certificate must contain only the names {} and *.{}, but it also contains IP, email "
        "or URI names.",
        d, d);
  }
  // The subject's common name is not checked: clients match host names
  // against the alternative names alone when a certificate has them, and
  // the names above are exactly the domain and its wildcard.
  Time not_after = asnTime(X509_get0_notAfter(leaf));
  if (!(not_after > now + std::chrono::hours(24))) {
    if (not_after < now) {
      return certError("The certificate expired on {}.", json::FormatTime(not_after));
    }
    return certError("The certificate expires on {}; upload one that is valid for more than 24 hours.",
                     json::FormatTime(not_after));
  }
  Time not_before = asnTime(X509_get0_notBefore(leaf));
  if (not_before > now + std::chrono::hours(1)) {
    return certError("The certificate is not valid before {}.", json::FormatTime(not_before));
  }
  return std::move(p->bundle);
}

std::string CertSerial(const X509* cert) {
  if (cert == nullptr) return "";
  const ASN1_INTEGER* s = X509_get0_serialNumber(cert);
  if (s == nullptr) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(s, nullptr);
  if (bn == nullptr) return "";
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  bool neg = !out.empty() && out[0] == '-';
  std::string digits = neg ? out.substr(1) : out;
  size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  for (char& c : digits) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
  }
  return neg ? "-" + digits : digits;
}

std::string IssuerName(const X509* cert) {
  if (cert == nullptr) return "";
  const X509_NAME* n = X509_get_issuer_name(cert);
  std::string o = trim(nameEntry(n, NID_organizationName));
  std::string cn = trim(nameEntry(n, NID_commonName));
  if (!o.empty() && !cn.empty() && cn.find(o) == std::string::npos) return o + " " + cn;
  return cn.empty() ? o : cn;
}

Result<std::string> normalizeDomain(std::string_view raw) {
  auto n = names::NormalizeHostname(raw);
  if (!n.ok() || n->empty()) return Errorf("certs: invalid domain {}", Quote(raw));
  if (netguard::IsIP(*n)) return Errorf("certs: {} is an IP address, not a domain", *n);
  if (n->find('.') == std::string::npos || n->find('*') != std::string::npos) {
    return Errorf("certs: {} is not a fully qualified domain name", Quote(*n));
  }
  return *n;
}

}  // namespace qv::certs
