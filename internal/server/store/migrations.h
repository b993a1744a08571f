// The schema migrations of the control server's database, applied in order
// by the runner of StoreCore, each in one write transaction and recorded in
// schema_migrations. Existing files depend on these statements: never edit
// one that has shipped; add a new migration instead.
#pragma once

#include <string_view>
#include <vector>

namespace qv::store {

struct Migration {
  int version;
  std::string_view name;
  std::vector<std::string_view> statements;
};

// The migrations in ascending version order.
const std::vector<Migration>& migrations();

// Bookkeeping table, created by the runner before any migration.
extern const std::string_view kCreateSchemaMigrations;

}  // namespace qv::store
