// Mail on the wire: RFC 5322 addresses (our own parser and formatter), the
// MIME encodings of a plain-text message (RFC 2047 encoded words,
// quoted-printable) and one SMTP session on libcurl that delivers one message
// with implicit TLS or STARTTLS and PLAIN authentication.
//
// Credentials never cross a connection without TLS unless the server is
// this machine ("localhost" or a loopback address); the session refuses a
// server that announces no AUTH when a user name is configured, before the
// message leaves. Send blocks: run it on the blocking pool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace qv::platform::smtp {

// ---- Addresses ----

struct Address {
  std::string name;     // the display name (decoded), may be empty
  std::string address;  // local@domain
};

// Parses one address, with or without a display name, comments allowed.
Result<Address> ParseAddress(std::string_view s);
// "<a@b>" without a name; a printable ASCII name in double quotes before it;
// any other name as an encoded word.
std::string FormatAddress(const Address& a);

// ---- Encodings ----

// True when s holds a character outside printable ASCII other than a tab.
bool NeedsEncoding(std::string_view s);
// RFC 2047 "Q" encoded words in the "utf-8" charset, each at most 75
// characters, joined by spaces; runes are never split.
std::string QEncode(std::string_view s);
// RFC 2047 "B" encoded words in the "utf-8" charset.
std::string BEncode(std::string_view s);
// Quoted-printable (RFC 2045): CR LF line ends, soft breaks keep every
// encoded line within 76 characters, trailing blanks of a line encoded.
std::string QuotedPrintable(std::string_view text);

// ---- One session ----

// "smtp: authenticate: unencrypted connection"'s cause.
extern const Error ErrUnencrypted;

struct Message {
  std::string host;  // the server; "localhost" or a loopback address allows AUTH without TLS
  int port = 587;
  bool implicit_tls = false;  // TLS from the first byte (port 465)
  std::string username;       // empty: no authentication
  std::string password;
  std::string helo_name = "localhost";
  std::string from;  // bare envelope addresses
  std::string to;
  std::string data;  // the whole message, CR LF line ends
  std::chrono::nanoseconds timeout{std::chrono::seconds(15)};
  std::string ca_pem;                // trusted roots instead of the system's
  std::vector<std::string> resolve;  // libcurl "host:port:address" pins
};

// True for "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

// Delivers the message in one session, within the message's time limit and
// until ctx ends. Failures carry the stage in their text: "smtp: connect %s",
// "smtp: TLS handshake with %s", "smtp: greeting from %s", "smtp: STARTTLS
// with %s", "smtp: %s does not offer authentication but smtp.username is
// set", "smtp: authenticate", "smtp: MAIL FROM", "smtp: RCPT TO", "smtp:
// DATA", "smtp: write message", "smtp: message rejected"; when the time limit
// or ctx ended the failure, its error follows in brackets.
Error Send(const Context& ctx, const Message& m);

}  // namespace qv::platform::smtp
