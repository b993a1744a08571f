/*
 * Holds the SQL that builds the control server's SQLite schema in three steps: base tables, then
 * columns and tables for the outside account platform, then the edge cluster. Each step is a
 * vector of single statements whose order matters, because an index, an added column or a data
 * change needs its table and columns to exist already. The function at the end wraps the vectors
 * with a version and a name and hands them to the caller; nothing here runs SQL. Many rules live
 * in the schema itself as CHECK constraints, cascading foreign keys and partial unique indexes, so
 * a changed statement also changes which writes the store accepts.
 */
#include "internal/server/store/migrations.h"

namespace qv::store {

// IF NOT EXISTS lets this run on a database that already has the table, which the plain CREATE
// TABLE statements of the migrations can't do: they fail when repeated. The primary key on version
// refuses a second row for the same migration, and applied_at has no default, so whoever records a
// migration must supply the time. The extern declaration in the header gives this constant
// external linkage; without it a const at namespace scope would be visible in this file alone.
const std::string_view kCreateSchemaMigrations = R"(CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  applied_at INTEGER NOT NULL
))";

namespace {

// Migration 1: accounts, plans, reservations, usage, tunnel history, audit.
const std::vector<std::string_view> kInitial = {
    R"(CREATE TABLE plans (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  price_cents INTEGER NOT NULL DEFAULT 0,
  currency TEXT NOT NULL DEFAULT 'USD',
  max_tunnels INTEGER NOT NULL DEFAULT 0,
  max_tcp_tunnels INTEGER NOT NULL DEFAULT 0,
  max_reserved_subdomains INTEGER NOT NULL DEFAULT 0,
  max_reserved_tcp_ports INTEGER NOT NULL DEFAULT 0,
  max_custom_domains INTEGER NOT NULL DEFAULT 0,
  bandwidth_monthly_bytes INTEGER NOT NULL DEFAULT 0,
  bandwidth_rate_bps INTEGER NOT NULL DEFAULT 0,
  requests_per_minute INTEGER NOT NULL DEFAULT 0,
  max_conns_per_tunnel INTEGER NOT NULL DEFAULT 0,
  show_interstitial INTEGER NOT NULL DEFAULT 0,
  is_default INTEGER NOT NULL DEFAULT 0,
  is_public INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))",
    "CREATE UNIQUE INDEX plans_single_default ON plans (is_default) WHERE is_default = 1",
    R"(CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL DEFAULT '',
  plan_id INTEGER NOT NULL REFERENCES plans (id),
  is_admin INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'suspended')),
  created_at INTEGER NOT NULL,
  last_login_at INTEGER
))",
    "CREATE INDEX users_plan_id ON users (plan_id)",
    "CREATE INDEX users_created_at ON users (created_at)",
    R"(CREATE TABLE auth_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  token_hash TEXT NOT NULL UNIQUE,
  prefix TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_used_at INTEGER,
  revoked_at INTEGER
))",
    "CREATE INDEX auth_tokens_user_id ON auth_tokens (user_id)",
    R"(CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  csrf_token TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT ''
))",
    "CREATE INDEX sessions_user_id ON sessions (user_id)",
    "CREATE INDEX sessions_expires_at ON sessions (expires_at)",
    R"(CREATE TABLE reserved_domains (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('subdomain', 'custom')),
  hostname TEXT NOT NULL UNIQUE COLLATE NOCASE,
  verification_token TEXT NOT NULL DEFAULT '',
  verified_at INTEGER,
  created_at INTEGER NOT NULL
))",
    "CREATE INDEX reserved_domains_user_id ON reserved_domains (user_id)",
    R"(CREATE TABLE reserved_ports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  port INTEGER NOT NULL UNIQUE CHECK (port BETWEEN 1 AND 65535),
  created_at INTEGER NOT NULL
))",
    "CREATE INDEX reserved_ports_user_id ON reserved_ports (user_id)",
    R"(CREATE TABLE usage_daily (
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  bytes_in INTEGER NOT NULL DEFAULT 0,
  bytes_out INTEGER NOT NULL DEFAULT 0,
  requests INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, day)
) WITHOUT ROWID)",
    "CREATE INDEX usage_daily_day ON usage_daily (day)",
    R"(CREATE TABLE tunnel_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tunnel_id TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  proto TEXT NOT NULL DEFAULT '',
  public_url TEXT NOT NULL DEFAULT '',
  local_addr TEXT NOT NULL DEFAULT '',
  client_ip TEXT NOT NULL DEFAULT '',
  client_version TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  bytes_in INTEGER NOT NULL DEFAULT 0,
  bytes_out INTEGER NOT NULL DEFAULT 0,
  requests INTEGER NOT NULL DEFAULT 0
))",
    "CREATE INDEX tunnel_records_user_started ON tunnel_records (user_id, started_at)",
    "CREATE INDEX tunnel_records_started ON tunnel_records (started_at)",
    "CREATE INDEX tunnel_records_open ON tunnel_records (ended_at) WHERE ended_at IS NULL",
    R"(CREATE TABLE password_resets (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
))",
    "CREATE INDEX password_resets_user_id ON password_resets (user_id)",
    "CREATE INDEX password_resets_expires_at ON password_resets (expires_at)",
    R"(CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  actor_id INTEGER NOT NULL DEFAULT 0,
  action TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
))",
    "CREATE INDEX audit_log_created_at ON audit_log (created_at)",
};

// Migration 2: the outside account platform: external ids, login links and
// the webhook queue.
const std::vector<std::string_view> kPlatformIntegration = {
    "ALTER TABLE users ADD COLUMN external_id TEXT CHECK (external_id <> '')",
    "CREATE UNIQUE INDEX users_external_id ON users (external_id)",
    R"(CREATE TABLE login_links (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  redirect TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
))",
    "CREATE INDEX login_links_user_id ON login_links (user_id)",
    "CREATE INDEX login_links_expires_at ON login_links (expires_at)",
    R"(CREATE TABLE webhook_events (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  external_id TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  next_attempt_at INTEGER NOT NULL,
  delivered_at INTEGER,
  last_error TEXT NOT NULL DEFAULT '',
  given_up_at INTEGER
))",
    "CREATE INDEX webhook_events_due ON webhook_events (next_attempt_at) WHERE delivered_at IS "
    "NULL "
    "AND given_up_at IS NULL",
    "CREATE INDEX webhook_events_created_at ON webhook_events (created_at)",
};

// Migration 3: the edge-server cluster.
const std::vector<std::string_view> kCluster = {
    // 1
    R"(CREATE TABLE servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  region TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL CHECK (role IN ('control', 'edge')),
  host TEXT NOT NULL DEFAULT '',
  ssh_port INTEGER NOT NULL DEFAULT 22 CHECK (ssh_port BETWEEN 1 AND 65535),
  ssh_user TEXT NOT NULL DEFAULT 'root',
  install_addr TEXT NOT NULL DEFAULT '',
  public_ipv4 TEXT NOT NULL DEFAULT '',
  public_ipv6 TEXT NOT NULL DEFAULT '',
  observed_ip TEXT NOT NULL DEFAULT '',
  host_key TEXT NOT NULL DEFAULT '',
  host_key_fingerprint TEXT NOT NULL DEFAULT '',
  public_key TEXT,
  pending_public_key TEXT,
  admin_state TEXT NOT NULL DEFAULT 'active' CHECK (admin_state IN ('active', 'draining', 'disabled')),
  tcp_port_range TEXT NOT NULL DEFAULT '20000-29999',
  capacity_mbps INTEGER NOT NULL DEFAULT 0,
  version TEXT NOT NULL DEFAULT '',
  os TEXT NOT NULL DEFAULT '',
  arch TEXT NOT NULL DEFAULT '',
  tls_mode TEXT NOT NULL DEFAULT '',
  agent_url TEXT NOT NULL DEFAULT '',
  public_port INTEGER NOT NULL DEFAULT 0,
  capabilities TEXT NOT NULL DEFAULT '',
  warnings TEXT NOT NULL DEFAULT '[]',
  target_version TEXT NOT NULL DEFAULT '',
  upgrade_error TEXT NOT NULL DEFAULT '',
  clock_offset_ms INTEGER NOT NULL DEFAULT 0,
  first_seen_at INTEGER,
  last_seen_at INTEGER,
  offline_notified_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))",
    "CREATE UNIQUE INDEX servers_name ON servers (name COLLATE NOCASE)",
    "CREATE UNIQUE INDEX servers_edge_host ON servers (host COLLATE NOCASE) WHERE role = 'edge'",
    "CREATE UNIQUE INDEX servers_single_control ON servers (role) WHERE role = 'control'",
    "CREATE UNIQUE INDEX servers_public_key ON servers (public_key) WHERE public_key IS NOT NULL",
    // 6
    R"(CREATE TABLE server_jobs (
  id TEXT PRIMARY KEY,
  server_id TEXT NOT NULL REFERENCES servers (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('install', 'reinstall')),
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'succeeded', 'failed')),
  step TEXT NOT NULL DEFAULT 'queued',
  error TEXT NOT NULL DEFAULT '',
  last_seq INTEGER NOT NULL DEFAULT 0,
  log_bytes INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER
))",
    "CREATE INDEX server_jobs_server ON server_jobs (server_id, created_at)",
    "CREATE UNIQUE INDEX server_jobs_one_active ON server_jobs (server_id) WHERE status IN "
    "('queued', 'running')",
    R"(CREATE TABLE server_job_logs (
  job_id TEXT NOT NULL REFERENCES server_jobs (id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  at INTEGER NOT NULL,
  source TEXT NOT NULL DEFAULT 'cp' CHECK (source IN ('cp', 'remote')),
  line TEXT NOT NULL,
  PRIMARY KEY (job_id, seq)
) WITHOUT ROWID)",
    // 10
    R"(CREATE TABLE node_sessions (
  session_id TEXT PRIMARY KEY,
  server_id TEXT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  credential_id TEXT NOT NULL,
  credential_kind TEXT NOT NULL CHECK (credential_kind IN ('ticket', 'resume')),
  issued_at INTEGER NOT NULL,
  redeemed INTEGER NOT NULL,
  client_ip TEXT NOT NULL DEFAULT '',
  client_version TEXT NOT NULL DEFAULT '',
  os TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL,
  ended_at INTEGER
) WITHOUT ROWID)",
    "CREATE INDEX node_sessions_server_user ON node_sessions (server_id, user_id, started_at)",
    "CREATE INDEX node_sessions_open ON node_sessions (server_id) WHERE ended_at IS NULL",
    "CREATE INDEX node_sessions_ended ON node_sessions (ended_at)",
    R"(CREATE TABLE tunnel_kills (
  tunnel_id TEXT PRIMARY KEY,
  server_id TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
) WITHOUT ROWID)",
    // 15
    "CREATE INDEX tunnel_kills_server ON tunnel_kills (server_id)",
    R"(CREATE TABLE verified_keys (
  key_mac TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  external_id TEXT NOT NULL,
  plan TEXT NOT NULL DEFAULT '',
  verified_at INTEGER NOT NULL,
  gen INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID)",
    "CREATE INDEX verified_keys_user ON verified_keys (user_id)",
    R"(CREATE TABLE cluster_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID)",
    "INSERT INTO cluster_meta (key, value) VALUES ('resv_version', '0')",
    // 20
    "ALTER TABLE users ADD COLUMN sessions_revoked_at INTEGER",
    "ALTER TABLE users ADD COLUMN plan_asserted TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE users ADD COLUMN plan_asserted_at INTEGER",
    "ALTER TABLE users ADD COLUMN plan_asserted_version INTEGER",
    "UPDATE users SET plan_asserted = COALESCE((SELECT p.slug FROM plans p WHERE p.id = "
    "users.plan_id), '') WHERE external_id IS NOT NULL",
    // 25
    "ALTER TABLE tunnel_records ADD COLUMN server_id TEXT DEFAULT NULL",
    "ALTER TABLE tunnel_records ADD COLUMN session_id TEXT DEFAULT NULL",
    "CREATE INDEX tunnel_records_server_open ON tunnel_records (server_id) WHERE ended_at IS NULL",
    "CREATE INDEX tunnel_records_user_open ON tunnel_records (user_id) WHERE ended_at IS NULL",
    R"(CREATE TABLE tunnel_domains (
  id TEXT PRIMARY KEY,
  domain TEXT NOT NULL,
  server_id TEXT NOT NULL REFERENCES servers (id),
  serving_server_id TEXT REFERENCES servers (id),
  move_started_at INTEGER,
  move_flipped_at INTEGER,
  dns_ok_since INTEGER,
  origin TEXT NOT NULL DEFAULT 'api' CHECK (origin IN ('config', 'api')),
  dns_provider TEXT NOT NULL CHECK (dns_provider IN ('cloudflare', 'manual')),
  cloudflare_token_enc BLOB,
  cloudflare_zone TEXT NOT NULL DEFAULT '',
  is_default INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  dns_ok INTEGER NOT NULL DEFAULT 0,
  dns_state TEXT NOT NULL DEFAULT '[]',
  dns_error TEXT NOT NULL DEFAULT '',
  dns_checked_at INTEGER,
  cert_source TEXT NOT NULL DEFAULT 'none' CHECK (cert_source IN ('none', 'acme', 'manual', 'config')),
  cert_status TEXT NOT NULL DEFAULT 'none',
  cert_issuer TEXT NOT NULL DEFAULT '',
  cert_serial TEXT NOT NULL DEFAULT '',
  cert_not_after INTEGER,
  cert_error TEXT NOT NULL DEFAULT '',
  cert_expiring_notified TEXT NOT NULL DEFAULT '',
  rotation_log TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))",
    // 30
    "CREATE UNIQUE INDEX tunnel_domains_domain ON tunnel_domains (domain COLLATE NOCASE)",
    "CREATE UNIQUE INDEX tunnel_domains_single_default ON tunnel_domains (is_default) WHERE "
    "is_default = 1",
    "CREATE UNIQUE INDEX tunnel_domains_single_config ON tunnel_domains (origin) WHERE origin = "
    "'config'",
    "CREATE INDEX tunnel_domains_server ON tunnel_domains (server_id)",
    "CREATE INDEX tunnel_domains_serving ON tunnel_domains (serving_server_id) WHERE "
    "serving_server_id IS NOT NULL",
    // 35
    R"(CREATE TABLE cert_pushes (
  domain_id TEXT NOT NULL,
  server_id TEXT NOT NULL,
  serial TEXT NOT NULL,
  pushed_at INTEGER NOT NULL,
  PRIMARY KEY (domain_id, server_id, serial)
) WITHOUT ROWID)",
    "ALTER TABLE reserved_domains ADD COLUMN tunnel_domain_id TEXT DEFAULT NULL REFERENCES "
    "tunnel_domains (id)",
    "ALTER TABLE reserved_domains ADD COLUMN resv_version INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX reserved_domains_tunnel_domain ON reserved_domains (tunnel_domain_id, "
    "resv_version)",
    "ALTER TABLE reserved_ports ADD COLUMN tunnel_domain_id TEXT DEFAULT NULL REFERENCES "
    "tunnel_domains (id)",
    // 40
    "ALTER TABLE reserved_ports ADD COLUMN resv_version INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX reserved_ports_tunnel_domain ON reserved_ports (tunnel_domain_id, resv_version)",
    R"(CREATE TABLE reservation_tombstones (
  kind TEXT NOT NULL CHECK (kind IN ('host', 'port')),
  key TEXT NOT NULL,
  tunnel_domain_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL,
  PRIMARY KEY (kind, key, version)
) WITHOUT ROWID)",
    "CREATE INDEX reservation_tombstones_domain ON reservation_tombstones (tunnel_domain_id, "
    "version)",
    R"(CREATE TABLE server_usage_daily (
  server_id TEXT NOT NULL,
  day TEXT NOT NULL,
  bytes_in INTEGER NOT NULL DEFAULT 0,
  bytes_out INTEGER NOT NULL DEFAULT 0,
  requests INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (server_id, day)
) WITHOUT ROWID)",
    // 45
    R"(CREATE TABLE server_usage_epochs (
  server_id TEXT NOT NULL,
  epoch TEXT NOT NULL,
  applied_seq INTEGER NOT NULL DEFAULT 0,
  last_applied_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (server_id, epoch)
) WITHOUT ROWID)",
    R"(CREATE TABLE usage_quarantine (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_id TEXT NOT NULL,
  epoch TEXT NOT NULL,
  seq INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  day TEXT NOT NULL,
  bytes_in INTEGER NOT NULL,
  bytes_out INTEGER NOT NULL,
  requests INTEGER NOT NULL,
  reason TEXT NOT NULL CHECK (reason IN ('no_session', 'implausible', 'too_old', 'lost')),
  created_at INTEGER NOT NULL,
  resolved_at INTEGER,
  resolution TEXT NOT NULL DEFAULT ''
))",
    "CREATE INDEX usage_quarantine_open ON usage_quarantine (server_id, created_at) WHERE "
    "resolved_at IS NULL",
};

}  // namespace

// The order is binding: step 2 adds external_id to the users table of step 1, and step 3 reads
// that column when it fills plan_asserted with the slug of each linked user's plan. To extend the
// schema, write a new statement vector and append an entry with version 4. Inside a vector, a
// comma ends a statement, while neighbouring literals without one are joined: the three pieces of
// webhook_events_due form one CREATE INDEX. The bare numbers in kCluster count statements, so
// servers is 1 and server_jobs is 6.
const std::vector<Migration>& migrations() {
  // Built once, on the first call, and C++ makes that initialisation thread-safe. The statement
  // vectors are copied into the entries, but their string views still point at literals, so no SQL
  // text is duplicated. The vectors are themselves initialised at program start, so the first call
  // must not come from another file's static initialiser, which could run earlier and copy empty
  // lists. New columns on existing tables must follow SQLite's ALTER TABLE limits: NOT NULL needs
  // a non-null default, as with resv_version, and UNIQUE needs a separate index, as with
  // users_external_id, where several NULLs may coexist.
  static const std::vector<Migration> list = {
      {1, "initial schema", kInitial},
      {2, "platform integration", kPlatformIntegration},
      {3, "cluster", kCluster},
  };
  // The caller gets a reference to the one shared list, which lives until the program exits, so
  // keeping the reference or views of its statements is fine. Partial unique indexes in those
  // statements carry the "at most one" rules: plans_single_default covers rows with is_default = 1
  // alone, so a second default plan is refused while many plans may hold 0. To move the default,
  // clear the old row before setting the new one. In the same way server_jobs_one_active allows
  // one queued or running job per server and ignores finished ones.
  return list;
}

}  // namespace qv::store
