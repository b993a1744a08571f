// The test agent's side of the CLI broker and of resume credentials: its
// Ed25519 client key (a PKCS#8 PEM file, made when missing), the resume
// proof signed over the connection's TLS exporter, and one call of the
// broker's "/api/v1/agent/connect".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/proto/messages.h"

namespace qv::testagent {

// Unpadded base64url.
std::string B64URL(std::string_view raw);

class ClientKey {
 public:
  // Reads the key at path; a missing file gets a new key (mode 0600).
  static Result<ClientKey> LoadOrCreate(const std::string& path);
  // The public key as the broker reads it: 43 characters of base64url.
  std::string PublicText() const;
  // The proof of a resume credential for server_id: Ed25519 over
  // ResumeProofPayload of the server, the time and the exporter, base64url.
  Result<std::string> Proof(std::string_view server_id, int64_t proof_time,
                            std::string_view exporter) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// The broker's answer: its status, body, and the answer or the refusal read
// from it.
struct BrokerAnswer {
  int status = 0;
  std::string body;
  proto::BrokerResponse resp;  // status 200
  proto::BrokerError refusal;  // otherwise
};

// POSTs req to the broker URL with the credential as the bearer token.
// ca_file: trusted roots for https (empty: the system's).
boost::asio::awaitable<Result<BrokerAnswer>> AskBroker(Context ctx, const std::string& url,
                                                      const std::string& credential,
                                                      const proto::BrokerRequest& req,
                                                      const std::string& ca_file);

}  // namespace qv::testagent
