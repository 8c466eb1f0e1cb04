#include <cstdint>

#include "send/SendCommand.h"

namespace zkexhand {

namespace {

int Run(const Invocation& call, const TextSink& out, const TextSink& err) {
    return RunSend(call.args, call.logs, call.status, out, err);
}

}  // namespace

ZkeCommand SendCommand() {
    return {"send",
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
            Run,
            SIZE_MAX,
            "3  send: reports stay pending (the network, the server's answer, --max-per-day)"};
}

}  // namespace zkexhand
