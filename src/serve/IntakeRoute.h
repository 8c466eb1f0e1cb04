#pragma once

#include <httplib.h>

#include "serve/Regrouper.h"
#include "serve/ReportStore.h"
#include "serve/ServeHttp.h"

namespace zkexhand {

// POST /api/reports: the first step of the collector. A body (gzip or none) within the report's
// bound, from an address within its rate, is prepared (PrepareReport, with the symbols of the
// regrouper when there is one), held to its signature's rate and stored: 201 for a new report,
// 200 for one the store had, 4xx or 503 with the reason.
void AddIntakeRoute(httplib::Server& server, const ServeSettings& settings, ReportStore* store,
                    Regrouper* regrouper);

}  // namespace zkexhand
