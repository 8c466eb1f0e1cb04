#pragma once

#include <httplib.h>

#include "serve/ReportStore.h"
#include "serve/ServeHttp.h"

namespace zkexhand {

// The JSON API that reads what the store holds, under MayRead: GET /api/buckets (the filter of
// ReadBucketFilter), /api/buckets/ID, /api/reports/ID (the text as it was kept); and
// /healthz, open to all: whether the database answers.
void AddApiRoutes(httplib::Server& server, const ServeSettings& settings, ReportStore* store);

}  // namespace zkexhand
