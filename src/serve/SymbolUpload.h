#pragma once

#include <httplib.h>

#include "serve/Regrouper.h"
#include "serve/ServeHttp.h"

namespace zkexhand {

// PUT /api/symbols/NAME/KEY/NAME: a file for the server's symbol store, taken from those
// MayUploadSymbols lets, streamed to a temporary file in the store within settings.maxSymbolFile,
// kept only when it is what zke store add would have filed there (VerifyStoreFile); then the
// stored reports are regrouped. GET /api/symbols: how the regrouping stands. Without a symbol
// store (regrouper null) both answer 404 with the reason.
void AddSymbolRoutes(httplib::Server& server, const ServeSettings& settings, Regrouper* regrouper);

// Any request's body within its route's bound, refused before a byte of it is read where its
// length is announced: the server's own bound is a symbol file's, which only the upload takes.
httplib::Server::HandlerResponse BoundBodies(const ServeSettings& settings, const httplib::Request& req,
                                             httplib::Response& res);

}  // namespace zkexhand
