#include "serve/ServeCommand.h"

namespace zkexhand {

// The collector needs the native build's HTTP server and database clients.
int RunServe(const ParsedArgs&, const TextSink&, const TextSink& err) {
    err("zke serve: the collector runs in the Linux build of zke\n");
    return kExitUsage;
}

}  // namespace zkexhand
