#include "collect/ReportStore.h"

#include "collect/SqliteStore.h"

std::unique_ptr<ReportStore> OpenReportStore(const std::string& db, std::string* error) {
    if (db.rfind("sqlite:", 0) == 0) return OpenSqliteStore(db.substr(7), error);
    *error = db + ": not a database this zke knows (sqlite:PATH)";
    return nullptr;
}
