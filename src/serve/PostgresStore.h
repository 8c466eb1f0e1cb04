#pragma once

#include <memory>
#include <string>

#include "serve/ReportStore.h"

namespace zkexhand {

// The store in a PostgreSQL database, through libpq: a few connections shared by the
// server's workers; several servers may use one database at a time (every insert is
// idempotent on the id, the schema is created under an advisory lock).
std::unique_ptr<ReportStore> OpenPostgresStore(const std::string& uri, std::string* error);

}  // namespace zkexhand
