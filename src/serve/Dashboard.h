#pragma once

#include <httplib.h>

#include "serve/ReportStore.h"
#include "serve/ServeHttp.h"

namespace zkexhand {

// The collector's pages, rendered by the server, under the read rule of the JSON API:
//   /             the buckets, largest first, with the API's filters in the page's URL
//   /buckets/ID   one bucket: its reports, charts per version and per day, its example report
//   /reports/ID   one report's text
// Reports are symbolized from the settings' symbol store when it is given. Everything taken
// from a report is HTML-escaped; the pages load nothing but themselves.
void AddDashboardRoutes(httplib::Server& server, const ServeSettings& settings, ReportStore* store);

}  // namespace zkexhand
