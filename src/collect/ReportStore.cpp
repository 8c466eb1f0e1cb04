/*
 * Picks the backend by the prefix of db: "sqlite:a.db" opens the path "a.db", a PostgreSQL URI is
 * passed on whole, and anything else gives null with *error.
 */
#include "collect/ReportStore.h"

#include "collect/PostgresStore.h"
#include "collect/SqliteStore.h"

namespace zkexhand {

std::unique_ptr<ReportStore> OpenReportStore(const std::string& db, std::string* error) {
    if (db.rfind("sqlite:", 0) == 0) return OpenSqliteStore(db.substr(7), error);
    if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0)
        return OpenPostgresStore(db, error);
    *error = db + ": not a database this zke knows (sqlite:PATH or postgresql://...)";
    return nullptr;
}

}  // namespace zkexhand
