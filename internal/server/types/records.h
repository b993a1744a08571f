// Plain records that the subsystems exchange without importing one another:
// views of live tunnels, agent sessions and edge servers, reservation and
// domain changes for the cluster, and the one-time SSH login material of an
// installation. The views list their fields for JSON and templates; the SSH
// credentials deliberately do not.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/fields.h"
#include "internal/platform/tasks/clock.h"

namespace qv::types {

// The login material of one installation over SSH. Whoever holds it last
// wipes it: Wipe overwrites every byte with zero (in a way the compiler may
// not drop) and then empties the three fields. The destructor wipes too, and
// copies are not allowed, so no stray copy of a secret outlives its use.
struct SSHCredentials {
  std::vector<unsigned char> Password;
  std::vector<unsigned char> PrivateKey;
  std::vector<unsigned char> Passphrase;

  SSHCredentials() = default;
  SSHCredentials(std::string_view password, std::string_view private_key,
                 std::string_view passphrase);
  SSHCredentials(SSHCredentials&& other) noexcept;
  SSHCredentials& operator=(SSHCredentials&& other) noexcept;
  SSHCredentials(const SSHCredentials&) = delete;
  SSHCredentials& operator=(const SSHCredentials&) = delete;
  ~SSHCredentials() { Wipe(); }

  void Wipe();
};

// Wipe on a possibly missing record.
inline void Wipe(SSHCredentials* creds) {
  if (creds != nullptr) creds->Wipe();
}

// The reservations that just changed, so that the edges refresh them.
struct ReservationChange {
  std::vector<std::string> Hosts;
  std::vector<int> Ports;

  bool operator==(const ReservationChange&) const = default;
};
QV_JSON_FIELDS(ReservationChange, QV_FIELD(Hosts, "hosts"), QV_FIELD(Ports, "ports"))

// What the cluster cleans up after a tunnel domain was deleted.
struct DeletedDomain {
  std::string ID;
  std::string Name;
  std::string ServerID;
  std::string DNSProvider;         // "cloudflare" or "manual"
  std::string Zone;                // the provider's zone identifier
  std::string CloudflareTokenEnc;  // sealed with "tunnel_domain:" + ID
  std::string ManagedRecords;      // the domain's DNS state text

  bool operator==(const DeletedDomain&) const = default;
};
QV_JSON_FIELDS(DeletedDomain, QV_FIELD(ID, "id"), QV_FIELD(Name, "name"),
               QV_FIELD(ServerID, "server_id"), QV_FIELD(DNSProvider, "dns_provider"),
               QV_FIELD(Zone, "zone"), QV_FIELD(CloudflareTokenEnc, "cloudflare_token_enc"),
               QV_FIELD(ManagedRecords, "managed_records"))

// The view of one live tunnel.
struct TunnelInfo {
  std::string ID;  // "tn_..."
  std::string SessionID;
  int64_t UserID = 0;
  std::string UserEmail;
  std::string Name;   // the tunnel's name given by the agent
  std::string Proto;  // "http" or "tcp"
  std::string PublicURL;
  std::string Hostname;  // empty for TCP tunnels
  int Port = 0;          // public TCP port; 0 for HTTP tunnels
  std::string LocalAddr;
  std::string ClientIP;
  std::string ClientVersion;
  Time StartedAt{};
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Requests = 0;
  int64_t ActiveConns = 0;
  std::string ServerID;  // "srv_main" for the control server's own edge

  bool operator==(const TunnelInfo&) const = default;
};
QV_JSON_FIELDS(TunnelInfo, QV_FIELD(ID, "id"), QV_FIELD(SessionID, "session_id"),
               QV_FIELD(UserID, "user_id"), QV_FIELD(UserEmail, "user_email"),
               QV_FIELD(Name, "name"), QV_FIELD(Proto, "proto"), QV_FIELD(PublicURL, "public_url"),
               QV_FIELD(Hostname, "hostname"), QV_FIELD(Port, "port"),
               QV_FIELD(LocalAddr, "local_addr"), QV_FIELD(ClientIP, "client_ip"),
               QV_FIELD(ClientVersion, "client_version"), QV_FIELD(StartedAt, "started_at"),
               QV_FIELD(BytesIn, "bytes_in"), QV_FIELD(BytesOut, "bytes_out"),
               QV_FIELD(Requests, "requests"), QV_FIELD(ActiveConns, "active_conns"),
               QV_FIELD(ServerID, "server_id"))

// The view of one agent session.
struct SessionInfo {
  std::string ID;  // "ses_..."
  int64_t UserID = 0;
  std::string UserEmail;
  std::string ClientIP;
  std::string ClientVersion;
  std::string OS;
  Time ConnectedAt{};
  int Tunnels = 0;
  std::string ServerID;

  bool operator==(const SessionInfo&) const = default;
};
QV_JSON_FIELDS(SessionInfo, QV_FIELD(ID, "id"), QV_FIELD(UserID, "user_id"),
               QV_FIELD(UserEmail, "user_email"), QV_FIELD(ClientIP, "client_ip"),
               QV_FIELD(ClientVersion, "client_version"), QV_FIELD(OS, "os"),
               QV_FIELD(ConnectedAt, "connected_at"), QV_FIELD(Tunnels, "tunnels"),
               QV_FIELD(ServerID, "server_id"))

struct DirectoryStats {
  int Sessions = 0;
  int HTTPTunnels = 0;
  int TCPTunnels = 0;

  bool operator==(const DirectoryStats&) const = default;
};
QV_JSON_FIELDS(DirectoryStats, QV_FIELD(Sessions, "sessions"),
               QV_FIELD(HTTPTunnels, "http_tunnels"), QV_FIELD(TCPTunnels, "tcp_tunnels"))

// The live state of an edge server as the hub knows it; the zero record for
// a server that is not connected and was never seen.
struct ServerRuntime {
  bool Connected = false;
  bool Synced = false;
  Time LastSeen{};
  std::string Version;
  int Sessions = 0;
  int HTTPTunnels = 0;
  int TCPTunnels = 0;
  std::string ObservedIP;
  std::string TLSMode;
  std::chrono::nanoseconds ClockOffset{0};

  bool operator==(const ServerRuntime&) const = default;
};
QV_JSON_FIELDS(ServerRuntime, QV_FIELD(Connected, "connected"), QV_FIELD(Synced, "synced"),
               QV_FIELD(LastSeen, "last_seen"), QV_FIELD(Version, "version"),
               QV_FIELD(Sessions, "sessions"), QV_FIELD(HTTPTunnels, "http_tunnels"),
               QV_FIELD(TCPTunnels, "tcp_tunnels"), QV_FIELD(ObservedIP, "observed_ip"),
               QV_FIELD(TLSMode, "tls_mode"), QV_FIELD(ClockOffset, "clock_offset"))

}  // namespace qv::types
