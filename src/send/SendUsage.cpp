/*
 * Describes the send command to the program's command table and connects it to the code that does
 * the work. The entry carries the name, the synopsis, the help text, the options and a handler;
 * when the handler is called, it unpacks the invocation and returns RunSend's exit status
 * unchanged.
 */
#include <cstdint>

#include "send/SendCommand.h"

namespace zkexhand {

namespace {

// Has the signature the table's handler field takes, so RunSend itself needs to know nothing of
// Invocation.
int Run(const Invocation& call, const TextSink& out, const TextSink& err) {
    return RunSend(call.args, call.logs, call.status, out, err);
}

}  // namespace

ZkeCommand SendCommand() {
    // The values are matched to the fields of ZkeCommand by position, so their order matters. The
    // waits, limits and defaults in the help (3 s, 20 s, 50 a day, a thousand a request) are plain
    // text here and do not follow the constants of the code that applies them; the same goes for
    // exit status 3, which is kExitPending. An option of kind kValue names its placeholder, such
    // as URL, while the kFlag option has nullptr there.
    return {"send",
            "zke send LOG... --to URL [--state FILE] [--max-per-day N] [--dry-run]",
            "POSTs each report not sent before to URL/api/reports, gzip-compressed, its bytes as the\n"
            "log holds them, newest first. Only whole reports go: zke.exe waits (3 s) for a report\n"
            "under way to end, and a last report without its closing line stays pending until no\n"
            "writer can be at it. A report is marked sent only on the collector's 200 or 201 naming\n"
            "its SHA-256 as received_sha256, refused only on the collector's own JSON error with a\n"
            "4xx other than 408 and 429 (one line on standard error); any other answer (a proxy's or\n"
            "portal's page, a 5xx, a 429, no answer) leaves it pending with one line on standard\n"
            "error. A Retry-After is obeyed up to a day and kept for the next run. The state is kept\n"
            "in LOG.sent beside the log, rewritten whole after every answer; a second zke send on the\n"
            "same log waits (20 s) for the first through LOG.sent.lock. A zke send killed at any\n"
            "point loses nothing and sends at most the one report in flight again (the collector\n"
            "keeps it once). It then sends the finished sessions of LOG's session file (the .ZKS beside\n"
            "it) to URL/api/sessions, a thousand a request, and takes them out of the file once the\n"
            "collector's answer names the request's SHA-256; a session with neither an end nor a crash\n"
            "goes as abnormal once its process is gone (zke.exe checks the process; zke on Linux takes\n"
            "one 7 days old, or one whose process id has a later session). Every request names the\n"
            "folder's installation id (zke-installation.id beside the state, made once). Exit status 3\n"
            "when reports or sessions stay pending, 2 for a log that is not there.\n",
            {{"--to", nullptr, OptionDef::kValue, "URL", "the collector (http:// or https://)"},
             {"--state", nullptr, OptionDef::kValue, "FILE", "the state file, for one log (LOG.sent)"},
             {"--max-per-day", nullptr, OptionDef::kValue, "N", "reports this machine sends in a day (50)"},
             {"--dry-run", nullptr, OptionDef::kFlag, nullptr, "list what would be sent; send nothing"}},
            Run,
            SIZE_MAX,
            "3  send: reports stay pending (the network, the server's answer, --max-per-day)"};
}

}  // namespace zkexhand
