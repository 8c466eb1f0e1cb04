/*
 * Describes the serve command as data for the program's command table and passes a call of it on.
 * ServeCommand returns the name, the usage lines, the long help, the option rows and Run as the
 * function to call; Run turns operands away and hands the parsed arguments unchanged to RunServe.
 * No option's value is read or checked here, so the same description serves a build that has the
 * collector and one that only says where it runs.
 */
#include "serve/ServeCommand.h"

namespace zkexhand {

namespace {

// Its name is local to this file through the unnamed namespace, so ServeCommand's record is the
// way to reach it. The result of RunServe is returned as it is.
int Run(const Invocation& call, const TextSink& out, const TextSink& err) {
    // Settings come only as options. Without this check a call such as zke serve reports.db would
    // go on with the operand unmentioned, and the database would still be the one of --db or its
    // default. The check comes before RunServe, so such a call fails the same way in both builds.
    if (!call.args.operands.empty()) {
        err("zke: serve takes no operands\n");
        return kExitUsage;
    }
    // On Linux this call lasts as long as the server runs; elsewhere RunServe writes one message
    // and returns kExitUsage at once.
    return RunServe(call.args, out, err);
}

}  // namespace

// An option's row only declares it and gives its help; the code behind RunServe has to act on it.
// The defaults in parentheses are plain text too, and several repeat initial values of
// ServeSettings: 4194304 is 4u << 20 and 1073741824 is uint64_t(1) << 30. A default changed there
// must be changed here as well, or the help tells users the old one.
ZkeCommand ServeCommand() {
    // The fields go by position. Neighbouring string literals join into one, so a comma put
    // between two lines of the usage or the help would end that field early and shift those after
    // it. In the option rows kValue goes with the name shown for the value, and kFlag with nullptr
    // in that place. That an option may be repeated is said only in its text, as "again for more".
    return {
        "serve",
        "zke serve [--db DB] [--listen HOST:PORT] [--token-file FILE] [--users-file FILE] [--keep-days N]\n"
        "       zke serve --config FILE [OPTION...]   (the file's options, the command line's over them)\n"
        "       zke serve --add-user NAME --users-file FILE   (the password on standard input)",
        "The collector (Linux): takes reports on POST /api/reports and keeps them, scrubbed of\n"
        "user names in paths and command-line arguments, under the SHA-256 of what is kept, and\n"
        "each installation's runs on POST /api/sessions; GET /api/buckets (?version= ?module=\n"
        "?since= ?until= ?q=), /api/buckets/ID and /api/reports/ID read them, /api/versions gives\n"
        "each version's crash-free rates, /healthz says whether a write succeeds now. Reading needs\n"
        "Authorization: Bearer with the token of --token-file (16 characters at least), or a\n"
        "browser's session from the login page (/login: the token, or with --users-file a name\n"
        "and password); without either file only loopback clients that are not forwarded read,\n"
        "and a server listening on another address does not start unless --open-read lets anyone\n"
        "read. A request with Forwarded, X-Forwarded-For or X-Real-IP is never a loopback client;\n"
        "from a --trusted-proxy the address it names counts for the limits. With --symbols,\n"
        "PUT /api/symbols/NAME/KEY/NAME files a symbol file as zke store add would (by the same\n"
        "rule as reading; checked by its ids first), signatures name functions by the store's\n"
        "symbols, and the stored reports are regrouped after each file. Each --webhook is sent a\n"
        "JSON POST for a new bucket, a regression and a spike, from a queue in the database.\n"
        "--config FILE gives options as lines of name = value (the name without its dashes; a\n"
        "flag true or false; # comments); the command line's override the file's, and a\n"
        "repeatable option's file lines are replaced by the command line's when it gives any.\n"
        "POST /api/buckets/ID/state, /merge and /unmerge resolve, ignore or merge a bucket, by\n"
        "the rule of reading.\n"
        "Runs until SIGINT or SIGTERM.\n",
        {{"--config", nullptr, OptionDef::kValue, "FILE", "read options from FILE, lines of name = value"},
         {"--db", nullptr, OptionDef::kValue, "DB", "sqlite:PATH (sqlite:zke.db) or postgresql://..."},
         {"--listen", nullptr, OptionDef::kValue, "HOST:PORT",
          "where to listen (127.0.0.1:8080; port 0: any)"},
         {"--token-file", nullptr, OptionDef::kValue, "FILE", "the one token that reads"},
         {"--users-file", nullptr, OptionDef::kValue, "FILE",
          "names and password hashes that log in to the pages"},
         {"--add-user", nullptr, OptionDef::kValue, "NAME",
          "add NAME to --users-file (or change its password)"},
         {"--open-read", nullptr, OptionDef::kFlag, nullptr, "anyone may read (no token file, any address)"},
         {"--trusted-proxy", nullptr, OptionDef::kValue, "ADDR",
          "a proxy whose forwarding headers name the client (again for more)"},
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
          "requests served at once for one address (32; 0: any)"},
         {"--webhook", nullptr, OptionDef::kValue, "URL",
          "POST a JSON alert on a new, regressed or spiking bucket (again for more)"},
         {"--public-url", nullptr, OptionDef::kValue, "URL",
          "the dashboard's address, for the alerts' links (else they are paths)"},
         {"--spike-factor", nullptr, OptionDef::kValue, "N",
          "a bucket spikes above N times its hourly rate of the week (10)"},
         {"--webhook-retry", nullptr, OptionDef::kValue, "N",
          "seconds to the first retry of an alert, doubling to an hour (10)"},
         {"--webhook-give-up", nullptr, OptionDef::kValue, "N",
          "seconds before an unsent alert is dropped (86400)"},
         {"--webhook-timeout", nullptr, OptionDef::kValue, "N",
          "the bound in seconds of an alert's connect, each write and read (10)"}},
        Run,
        0};
}

}  // namespace zkexhand
