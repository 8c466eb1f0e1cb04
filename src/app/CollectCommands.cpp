/*
 * Describes two subcommands of the command line, one that uploads logs and one that runs the
 * collector, and connects each to the code that does the work. The table gives each entry its
 * name, usage line, help text and options, along with a small adapter function. When called, an
 * adapter takes what it needs from the parsed invocation, passes on the two text sinks and returns
 * the status the worker gives it.
 */
#include "cli/CollectCommands.h"

#include <cstdint>

namespace zkexhand {

namespace {

// Unlike the serve adapter, this one also passes on the logs and the status held in the
// invocation. It makes no check of its own, so whatever RunSend returns is the result.
int SendCommand(const Invocation& call, const TextSink& out, const TextSink& err) {
    return RunSend(call.args, call.logs, call.status, out, err);
}

int ServeCommand(const Invocation& call, const TextSink& out, const TextSink& err) {
    // With a stray word, as in "zke serve crash.ZKE", the command ends here with the usage status
    // before RunServe is reached, so no collector starts.
    if (!call.args.operands.empty()) {
        err("zke: serve takes no operands\n");
        return kExitUsage;
    }
    return RunServe(call.args, out, err);
}

}  // namespace

// Values match fields by position, so a new one must go in the same place in both entries. In the
// option rows a kFlag such as --dry-run has null where a kValue such as --to has the name of its
// value. Numbers in parentheses, such as the 50 of --max-per-day, are help text: the table does
// not set the default itself, so the two must be kept in step.
std::vector<ZkeCommand> CollectCommands() {
    return {
        {"send",
         "zke send LOG... --to URL [--state FILE] [--max-per-day N] [--dry-run]",
         "POSTs each report not sent before to URL/api/reports, gzip-compressed, its bytes as the\n"
         "log holds them, newest first. What was sent or refused is kept in LOG.sent beside the\n"
         "log, rewritten whole after every answer, so a stopped send loses nothing and sends\n"
         "nothing twice. A 2xx answer marks a report sent, a 4xx other than 429 refused (one line\n"
         "on standard error); network errors, 429 and 5xx leave it pending, and a Retry-After is\n"
         "kept in the state and honoured by the next run. Exit status 3 when reports stay\n"
         "pending.\n",
         {{"--to", nullptr, OptionDef::kValue, "URL", "the collector (http:// or https://)"},
          {"--state", nullptr, OptionDef::kValue, "FILE", "the state file, for one log (LOG.sent)"},
          {"--max-per-day", nullptr, OptionDef::kValue, "N", "reports this machine sends in a day (50)"},
          {"--dry-run", nullptr, OptionDef::kFlag, nullptr, "list what would be sent; send nothing"}},
         SendCommand,
         SIZE_MAX,
         "3  send: reports stay pending (the network, the server's answer, --max-per-day)"},
        {"serve",
         "zke serve [--db DB] [--listen HOST:PORT] [--token-file FILE] [--keep-days N]",
         "The collector (Linux): takes reports on POST /api/reports and keeps them, scrubbed of\n"
         "user names in paths and command-line arguments, under the SHA-256 of what was sent;\n"
         "GET /api/buckets (?version= ?module= ?since= ?until= ?q=), /api/buckets/ID and\n"
         "/api/reports/ID read them, /healthz says whether the database answers. Reading needs\n"
         "Authorization: Bearer with the token of --token-file; without one, only loopback\n"
         "clients read. With --symbols, PUT /api/symbols/NAME/KEY/NAME files a symbol file as zke\n"
         "store add would (by the same rule as reading; checked by its ids first), signatures name\n"
         "functions by the store's symbols, and the stored reports are regrouped after each file.\n"
         "Runs until SIGINT or SIGTERM.\n",
         {{"--db", nullptr, OptionDef::kValue, "DB", "sqlite:PATH (sqlite:zke.db) or postgresql://..."},
          {"--listen", nullptr, OptionDef::kValue, "HOST:PORT",
           "where to listen (127.0.0.1:8080; port 0: any)"},
          {"--token-file", nullptr, OptionDef::kValue, "FILE", "the one token that reads"},
          {"--keep-private", nullptr, OptionDef::kFlag, nullptr,
           "keep user names and command-line arguments"},
          {"--symbols", nullptr, OptionDef::kValue, "DIR", "the symbol store reports are symbolized from"},
          {"--max-symbol-size", nullptr, OptionDef::kValue, "BYTES",
           "largest symbol file taken (1073741824)"},
          {"--keep-days", nullptr, OptionDef::kValue, "N", "remove the text of older reports (counts stay)"},
          {"--max-size", nullptr, OptionDef::kValue, "BYTES", "largest report taken, inflated (4194304)"},
          {"--rate-per-address", nullptr, OptionDef::kValue, "N", "reports a minute from one address (600)"},
          {"--rate-per-bucket", nullptr, OptionDef::kValue, "N", "reports a minute of one signature (120)"},
          {"--connection-seconds", nullptr, OptionDef::kValue, "N",
           "the longest a connection stays open (30)"}},
         ServeCommand,
         0},
    };
}

}  // namespace zkexhand
