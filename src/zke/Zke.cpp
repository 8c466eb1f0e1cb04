/*
 * Parses the command line into Options and runs one of four commands over crash logs: list, show,
 * buckets or symbolize. ParseOptions does the checking up front, so the command functions can rely
 * on complete options. Each of them reads its logs through ForEachLog, which passes on one
 * LogEntry at a time, prints read errors and gives back the exit status. Whole entries carry a
 * parsed report; damaged ones are listed by their place, copied as they are or left out of the
 * groups.
 */
#include "zke/Zke.h"

#include <algorithm>
#include <cstdio>

#include "zke/Buckets.h"
#include "zke/DeskDemangle.h"
#include "zke/LogReports.h"
#include "zke/ReportFields.h"
#include "zke/Symbolize.h"

namespace {

// Printed after the message of a usage error, or alone when there were no arguments at all.
const char kUsage[] =
    "usage: zke list LOG... [--json]\n"
    "       zke show LOG N\n"
    "       zke buckets LOG... [--frames K] [--json]\n"
    "       zke symbolize LOG... --symbols DIR...\n";

// What ParseOptions hands to the commands. The defaults hold for options that were not given;
// number is used by show alone, and 0 means none, as reports count from 1.
struct Options {
    std::string command;
    std::vector<std::string> logs;
    std::vector<std::string> symbols;
    bool json = false;
    unsigned frames = 3;
    unsigned long number = 0;
};

// Digits only, at most nine of them: 999999999 fits a 32-bit unsigned long, so the conversion can
// neither overflow nor throw. *value is set only on success.
bool ParseNumber(const std::string& text, unsigned long* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoul(text);
    return true;
}

// Returns false with *error filled for a wrong command line, and false with *error still empty
// when there are no arguments; RunZke tells the two apart by that. An option is recognized only
// together with a command that takes it, so --json after show ends up as an unknown option.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
    if (args.empty()) return false;
    options->command = args[0];
    // Set by --symbols and not cleared again: the operands after it are symbol folders, those
    // before it are logs. "symbolize a.zke --symbols d1 d2" gives one log and two folders.
    bool symbols = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--json" && (options->command == "list" || options->command == "buckets")) {
            options->json = true;
        } else if (arg == "--frames" && options->command == "buckets") {
            unsigned long k = 0;
            // The test for a following argument has to come first, as it guards the access to
            // args[i + 1].
            if (i + 1 == args.size() || !ParseNumber(args[i + 1], &k)) {
                *error = "--frames needs a number";
                return false;
            }
            options->frames = static_cast<unsigned>(k);
            // Steps over the number, which would otherwise be taken for a log.
            ++i;
        } else if (arg == "--symbols" && options->command == "symbolize") {
            symbols = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            *error = "unknown option " + arg;
            return false;
        } else {
            (symbols ? options->symbols : options->logs).push_back(arg);
        }
    }
    // The loop has put the report number among the logs, as it looks like any other operand. Here
    // it is parsed out of second place and removed, so that logs holds just the one file to read.
    if (options->command == "show") {
        if (options->logs.size() != 2 || !ParseNumber(options->logs[1], &options->number) ||
            options->number == 0) {
            *error = "show takes one log and a report number";
            return false;
        }
        options->logs.pop_back();
        return true;
    }
    if (options->command == "symbolize" && options->symbols.empty()) {
        *error = "symbolize needs --symbols DIR...";
        return false;
    }
    // An unknown command is refused before the missing logs are, so a mistyped command without
    // operands gets the message that helps.
    if (options->command != "list" && options->command != "buckets" && options->command != "symbolize") {
        *error = "unknown command " + options->command;
        return false;
    }
    if (options->logs.empty()) {
        *error = options->command + " needs at least one log";
        return false;
    }
    return true;
}

// Symbol main with offset 26 gives main+0x1A. The longest suffix, +0xFFFFFFFF, needs 12 characters
// with its terminator.
std::string SymbolText(const StackFrame& frame) {
    char offset[16];
    std::snprintf(offset, sizeof(offset), "+0x%X", frame.symbolOffset);
    return frame.symbol + offset;
}

std::string FrameText(const StackFrame& frame) {
    const std::string module(FileNameOf(frame.filename));
    if (frame.hasSymbol) return module + "!" + SymbolText(frame);
    return module + " " + FrameAddress(frame.section, frame.offset);
}

// The limit for both output forms of ListEntry.
constexpr size_t kListFrames = 3;

// The cause line that says most: what leads the signature, else the first.
std::string Headline(const ReportBody& body) {
    const std::string lead = SignatureLead(body);
    return lead.empty() ? body.cause : lead;
}

// The report as it stands, but with a mangled C++ type in its cause made readable.
std::string WithReadableType(std::string_view bytes, const Report& report) {
    std::string text(bytes);
    for (const std::string& line : report.parsed.causeLines) {
        const std::string readable = DemangleCauseLine(line);
        if (readable == line) continue;
        // Line ends and indent are part of the search text, so only a complete cause line is
        // replaced and not the same words within a longer line.
        const std::string from = "\r\n    " + line + "\r\n";
        const size_t at = text.find(from);
        // A line that is not found in this form is left alone, and of several equal ones only the
        // first is changed.
        if (at != std::string::npos) text.replace(at, from.size(), "\r\n    " + readable + "\r\n");
    }
    return text;
}

// Builds the complete line before it calls out once, for damaged and whole entries in JSON or
// text. The JSON is put together by hand: free text goes through JsonString, which has to supply
// the quotes and escapes, while numbers and hex codes are inserted directly.
void ListEntry(const std::string& log, const LogEntry& entry, bool json, const TextSink& out) {
    std::string line;
    if (!entry.whole) {
        if (json) {
            line = "{\"log\":" + JsonString(log) + ",\"report\":" + std::to_string(entry.number) +
                   ",\"offset\":" + std::to_string(entry.offset) + ",\"size\":" + std::to_string(entry.size) +
                   ",\"damaged\":true" + (entry.trailing ? ",\"trailing\":true" : "") +
                   ",\"problem\":" + JsonString(entry.problem) + "}\n";
        } else {
            // Number 0 stands for an entry without a report number and is shown as a dash.
            const std::string what = entry.number == 0 ? "-" : std::to_string(entry.number);
            line = what + "  damaged at offset " + std::to_string(entry.offset) +
                   (entry.trailing ? " (bytes after the report)" : "") + ": " + entry.problem + "  " +
                   std::to_string(entry.size) + " bytes\n";
        }
        out(line);
        return;
    }
    const Report& r = entry.report;
    const std::vector<StackFrame>& frames = BestFrames(r.parsed);
    const size_t shown = std::min(frames.size(), kListFrames);
    if (json) {
        line = "{\"log\":" + JsonString(log) + ",\"report\":" + std::to_string(entry.number) +
               ",\"offset\":" + std::to_string(entry.offset) + ",\"size\":" + std::to_string(entry.size) +
               ",\"time\":" + JsonString(r.timeStamp);
        if (r.hasSummary) {
            line += ",\"code\":\"" + Hex8(r.summary.code) + "\",\"name\":" + JsonString(r.summary.name) +
                    ",\"module\":" + JsonString(FileNameOf(r.summary.module)) + ",\"address\":\"" +
                    SummaryAddress(r.summary) + "\"";
        }
        if (r.parsed.hasCause) line += ",\"cause\":" + JsonString(Headline(r.parsed));
        line += ",\"frames\":[";
        for (size_t i = 0; i < shown; ++i) {
            const StackFrame& f = frames[i];
            // The comma goes before each frame but the first, and the closing brace comes after
            // the optional symbol, so the array is valid with or without symbols and also when it
            // is empty.
            line += std::string(i ? "," : "") + "{\"module\":" + JsonString(FileNameOf(f.filename)) +
                    ",\"address\":\"" + FrameAddress(f.section, f.offset) + "\"";
            if (f.hasSymbol) line += ",\"symbol\":" + JsonString(SymbolText(f));
            line += "}";
        }
        line += "]}\n";
        out(line);
        return;
    }
    line = std::to_string(entry.number) + "  " + r.timeStamp + "  ";
    if (r.hasSummary) {
        line += Hex8(r.summary.code) + " " + r.summary.name + "  " +
                std::string(FileNameOf(r.summary.module)) + " " + SummaryAddress(r.summary);
    } else {
        line += "- (in no module)";
    }
    if (r.parsed.hasCause) line += "  [" + Headline(r.parsed) + "]";
    line += "  ";
    for (size_t i = 0; i < shown; ++i) line += (i ? " < " : "") + FrameText(frames[i]);
    if (shown == 0) line += "(no frames)";
    line += "  " + std::to_string(entry.size) + " bytes\n";
    out(line);
}

// Reads every log with visit; the exit status.
int ForEachLog(const std::vector<std::string>& logs, const TextSink& err,
               const std::function<void(const std::string&, const LogEntry&)>& visit,
               const std::function<void(const std::string&)>& begin = nullptr) {
    // The status gets worse but never better again: one bad log marks the run, while the remaining
    // logs are still read.
    int status = kExitRead;
    for (const std::string& log : logs) {
        // Called before the log is opened, so List prints a heading even for a log that turns out
        // to be unreadable.
        if (begin) begin(log);
        std::string error;
        if (!ReadLog(
                log, [&](const LogEntry& entry) { visit(log, entry); }, &error)) {
            err("zke: " + error + "\n");
            status = kExitBadFile;
        }
    }
    return status;
}

int List(const Options& o, const TextSink& out, const TextSink& err) {
    return ForEachLog(
        o.logs, err,
        [&](const std::string& log, const LogEntry& entry) { ListEntry(log, entry, o.json, out); },
        [&](const std::string& log) {
            // Headings are needed only to tell several logs apart, and they would break the
            // one-object-a-line form of JSON.
            if (!o.json && o.logs.size() > 1) out(log + ":\n");
        });
}

// Copies size bytes at offset of the file at path to out, a block at a time.
bool CopyFromFile(const std::string& path, uint64_t offset, uint64_t size, const TextSink& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bool ok = true;
    // Reading forward keeps this free of 64-bit seeks, which differ between the platforms.
    std::vector<char> block(1 << 20);
    uint64_t at = 0;
    while (ok && at < offset + size) {
        const size_t got = std::fread(block.data(), 1, block.size(), file);
        if (got == 0) ok = false;
        const uint64_t begin = at, end = at + got;
        // Cuts the wanted range out of the current block. With offset 3000000 and size 2000000,
        // the first two blocks of 1048576 bytes are skipped, the third gives its last 145728
        // bytes, the fourth is used in full and the fifth gives its first 805696, together
        // 2000000.
        if (end > offset && begin < offset + size) {
            const uint64_t from = std::max(begin, offset), to = std::min(end, offset + size);
            out(std::string_view(block.data() + (from - begin), static_cast<size_t>(to - from)));
        }
        at = end;
    }
    std::fclose(file);
    return ok;
}

// Relies on ParseOptions having left exactly one log and a number above zero. A damaged report is
// written byte for byte, while a whole one held in memory first has the mangled type in its cause
// made readable.
int Show(const Options& o, const TextSink& out, const TextSink& err) {
    bool found = false;
    const int status = ForEachLog(o.logs, err, [&](const std::string& log, const LogEntry& entry) {
        // Bytes after a whole report are not part of it.
        if (entry.number != o.number || entry.trailing) return;
        found = true;
        if (entry.bytes.size() == entry.size)
            out(entry.whole ? WithReadableType(entry.bytes, entry.report) : std::string(entry.bytes));
        else
            CopyFromFile(log, entry.offset, entry.size, out);
    });
    // A missing report is claimed only after a read without errors; otherwise the report could lie
    // beyond the point of failure.
    if (status == kExitRead && !found) {
        err("zke: " + o.logs[0] + " has no report " + std::to_string(o.number) + "\n");
        return kExitUsage;
    }
    return status;
}

// Only whole reports are grouped, since a signature needs the parsed report. Nothing is written
// until the last log was read, because the counts are not final before that.
int BucketsCommand(const Options& o, const TextSink& out, const TextSink& err) {
    Buckets buckets(o.frames);
    const int status = ForEachLog(o.logs, err, [&](const std::string& log, const LogEntry& entry) {
        if (entry.whole) buckets.Add(log, entry.number, entry.report);
    });
    buckets.Write(o.json, o.logs.size() > 1, out);
    return status;
}

// One Symbolizer serves all logs of the run. Damaged entries are passed through without added
// lines, so that they are not lost from the output.
int SymbolizeCommand(const Options& o, const TextSink& out, const TextSink& err) {
    Symbolizer symbolizer(o.symbols, err);
    return ForEachLog(o.logs, err, [&](const std::string& log, const LogEntry& entry) {
        if (entry.whole) {
            symbolizer.Write(entry.report, entry.bytes, out);
        } else if (entry.bytes.size() == entry.size) {
            out(entry.bytes);
        } else {
            CopyFromFile(log, entry.offset, entry.size, out);
        }
    });
}

}  // namespace

// Dispatches on the command name. The last return needs no test of its own: ParseOptions lets only
// four commands through, and three of them have been handled by then.
int RunZke(const std::vector<std::string>& args, const TextSink& out, const TextSink& err) {
    Options options;
    std::string error;
    if (!ParseOptions(args, &options, &error)) {
        err((error.empty() ? std::string() : "zke: " + error + "\n") + kUsage);
        return kExitUsage;
    }
    if (options.command == "list") return List(options, out, err);
    if (options.command == "show") return Show(options, out, err);
    if (options.command == "buckets") return BucketsCommand(options, out, err);
    return SymbolizeCommand(options, out, err);
}
