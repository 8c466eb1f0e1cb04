#pragma once

#include <memory>
#include <string>

#include "serve/ReportStore.h"

namespace zkexhand {

// The store in one SQLite file: WAL, one writer thread that takes the reports waiting and
// commits them in one transaction, readers on a connection of their own.
std::unique_ptr<ReportStore> OpenSqliteStore(const std::string& path, std::string* error);

}  // namespace zkexhand
