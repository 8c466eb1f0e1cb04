#include "serve/ServeCommand.h"

namespace zkexhand {

namespace {

int Run(const Invocation& call, const TextSink& out, const TextSink& err) {
    if (!call.args.operands.empty()) {
        err("zke: serve takes no operands\n");
        return kExitUsage;
    }
    return RunServe(call.args, out, err);
}

}  // namespace

ZkeCommand ServeCommand() {
    return {
        "serve",
        "zke serve [--db DB] [--listen HOST:PORT] [--token-file FILE] [--keep-days N]",
        "The collector (Linux): takes reports on POST /api/reports and keeps them, scrubbed of\n"
        "user names in paths and command-line arguments, under the SHA-256 of what was sent;\n"
        "GET /api/buckets (?version= ?module= ?since= ?until= ?q=), /api/buckets/ID and\n"
        "/api/reports/ID read them, /healthz says whether a write succeeds now. Reading needs\n"
        "Authorization: Bearer with the token of --token-file; without one, only loopback\n"
        "clients read. With --symbols, PUT /api/symbols/NAME/KEY/NAME files a symbol file as zke\n"
        "store add would (by the same rule as reading; checked by its ids first), signatures name\n"
        "functions by the store's symbols, and the stored reports are regrouped after each file.\n"
        "Runs until SIGINT or SIGTERM.\n",
        {{"--db", nullptr, OptionDef::kValue, "DB", "sqlite:PATH (sqlite:zke.db) or postgresql://..."},
         {"--listen", nullptr, OptionDef::kValue, "HOST:PORT",
          "where to listen (127.0.0.1:8080; port 0: any)"},
         {"--token-file", nullptr, OptionDef::kValue, "FILE", "the one token that reads"},
         {"--keep-private", nullptr, OptionDef::kFlag, nullptr, "keep user names and command-line arguments"},
         {"--symbols", nullptr, OptionDef::kValue, "DIR", "the symbol store reports are symbolized from"},
         {"--max-symbol-size", nullptr, OptionDef::kValue, "BYTES", "largest symbol file taken (1073741824)"},
         {"--keep-days", nullptr, OptionDef::kValue, "N", "remove the text of older reports (counts stay)"},
         {"--max-size", nullptr, OptionDef::kValue, "BYTES", "largest report taken, inflated (4194304)"},
         {"--rate-per-address", nullptr, OptionDef::kValue, "N", "reports a minute from one address (600)"},
         {"--rate-per-bucket", nullptr, OptionDef::kValue, "N", "reports a minute of one signature (120)"},
         {"--connection-seconds", nullptr, OptionDef::kValue, "N",
          "the longest a connection waits unserved (30)"},
         {"--address-requests", nullptr, OptionDef::kValue, "N",
          "requests served at once for one address (32; 0: any)"}},
        Run,
        0};
}

}  // namespace zkexhand
