#include "serve/ReportStore.h"

#include "serve/PostgresStore.h"
#include "serve/SqliteStore.h"

namespace zkexhand {

std::unique_ptr<ReportStore> OpenReportStore(const std::string& db, std::string* error) {
    if (db.rfind("sqlite:", 0) == 0) return OpenSqliteStore(db.substr(7), error);
    if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0)
        return OpenPostgresStore(db, error);
    *error = db + ": not a database this zke knows (sqlite:PATH or postgresql://...)";
    return nullptr;
}

}  // namespace zkexhand
