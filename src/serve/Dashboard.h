#pragma once

#include <httplib.h>

#include "serve/Regrouper.h"
#include "serve/ReportStore.h"
#include "serve/ServeHttp.h"

namespace zkexhand {

// The collector's pages, rendered by the server, under the read rule of the JSON API:
//   /             the buckets, largest first, with the API's filters in the page's URL
//   /buckets/ID   one bucket: its reports, charts per version and per day, its example report
//   /reports/ID   one report's text
// Reports are symbolized by the regrouper's symbolizer when there is a symbol store (regrouper
// not null). Everything taken from a report is HTML-escaped; the pages load nothing but
// themselves.
void AddDashboardRoutes(httplib::Server& server, const ServeSettings& settings, ReportStore* store,
                        Regrouper* regrouper);

}  // namespace zkexhand
