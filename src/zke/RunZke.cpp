/*
 * Turns a command line into one run of a crash-log command and its exit status. RunZke looks the
 * command up in a list that joins kCommands with the caller's additions, parses the options that
 * entry allows, expands its log operands into an Invocation and calls the entry's function. The
 * functions that read logs go through ForEachLog, which hands them one LogEntry at a time and
 * carries the exit status along. Whole entries have a parsed Report to work from; damaged ones
 * have only their place, size and problem, so each function branches on that first. Results go to
 * out or the chosen output file, messages to err.
 */
#include "zke/RunZke.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cli/CommandLine.h"
#include "triage/Buckets.h"
#include "triage/Demangle.h"
#include "triage/HtmlPage.h"
#include "triage/JsonText.h"
#include "triage/LogReports.h"
#include "triage/ReportQueries.h"
#include "triage/StoreAdd.h"
#include "triage/SymbolStore.h"
#include "triage/Symbolizer.h"
#include "triage/TextEncoding.h"

namespace zkexhand {

namespace {

// Accepts plain decimal digits only. The length limit keeps the conversion from overflowing: nine
// digits give at most 999999999, which fits a 32-bit unsigned long and the unsigned that
// ParseFrames casts it to. With signs, spaces and empty text refused as well, stoul gets nothing
// it would throw on. On false *value is left as it was, which ParseFrames and Show count on for
// their starting values.
bool ParseNumber(const std::string& text, unsigned long* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoul(text);
    return true;
}

// Appends the distance into the function in hex, so symbol foo with offset 26 becomes foo+0x1A.
// The longest suffix, +0xFFFFFFFF, takes 12 characters with its terminator and fits the buffer.
std::string SymbolText(const StackFrame& frame) {
    char offset[16];
    std::snprintf(offset, sizeof(offset), "+0x%X", frame.symbolOffset);
    return frame.symbol + offset;
}

// A path of the report as it was, for the desk's own lines.
std::string ShownPath(std::string_view path, const Report& report) {
    // The conversion goes by the code page recorded in the report itself, so one run can show
    // paths from systems that used different ones.
    return ShownText(std::string(path), report.parsed.system.codePage);
}

// One frame of a text line: module!symbol+0xN when the frame has a symbol, else the module and its
// section and offset address. The module is cut to its file name to keep the line short.
std::string FrameText(const StackFrame& frame, const Report& report) {
    const std::string module = ShownPath(FileNameOf(frame.filename), report);
    if (frame.hasSymbol) return module + "!" + SymbolText(frame);
    return module + " " + FrameAddress(frame.section, frame.offset);
}

// Shared by the JSON and the text listing, so both show the same leading frames of a report.
constexpr size_t kListFrames = 3;

// The cause line that says most: what leads the signature, else the first.
std::string Headline(const ReportBody& body) {
    const std::string lead = LeadLine(body);
    return lead.empty() ? body.cause : lead;
}

// The report as it stands, but with a mangled C++ type in its cause made readable.
std::string WithReadableType(std::string_view bytes, const Report& report) {
    // Works on a copy, since the replacement can change the length and the entry's own bytes must
    // stay as read.
    std::string text(bytes);
    for (const std::string& line : report.parsed.causeLines) {
        const std::string readable = DemangleCauseLine(line);
        // DemangleCauseLine gives back the same text when it has nothing to make readable, so
        // there is nothing to look for.
        if (readable == line) continue;
        // The line is searched for with its line ends and four-space indent, so that only a
        // complete line matches and not the same words inside a longer one. The replacement puts
        // the same line ends and indent back.
        const std::string from = "\r\n    " + line + "\r\n";
        const size_t at = text.find(from);
        // Only the first place is replaced. When the report does not hold the line in this exact
        // form, the text stays as it is.
        if (at != std::string::npos) text.replace(at, from.size(), "\r\n    " + readable + "\r\n");
    }
    return text;
}

// list --json: one object a report, or a damaged entry.
Json ListJson(const std::string& log, const LogEntry& entry) {
    // These four members come first for damaged and whole entries alike, so a reader of the output
    // can locate either kind in its log.
    Json json = {{"log", log}, {"report", entry.number}, {"offset", entry.offset}, {"size", entry.size}};
    // A damaged entry ends here: what follows reads entry.report, which is only used for whole
    // entries.
    if (!entry.whole) {
        json["damaged"] = true;
        if (entry.trailing) json["trailing"] = true;
        json["problem"] = entry.problem;
        return json;
    }
    const Report& r = entry.report;
    json["time_local"] = IsoTime(r.timeStamp);
    json["kind"] = ReportKindName(r.kind);
    // Unlike the text line, where a hang takes the place of the exception, the JSON can carry both
    // the hang members and the summary members below.
    if (r.kind == ReportKind::Hang) {
        json["hung_thread"] = r.hungThread;
        json["hang_seconds"] = r.hangSeconds;
    }
    if (r.hasSummary) {
        json["code"] = Hex8(r.summary.code);
        json["name"] = r.summary.name;
        json["module"] = ShownPath(FileNameOf(r.summary.module), r);
        json["address"] = SummaryAddress(r.summary);
    }
    if (r.parsed.hasCause) json["cause"] = Headline(r.parsed);
    AddProcessMembers(r.parsed, &json);
    const std::vector<StackFrame>& frames = BestFrames(r.parsed);
    // Starts as an explicit array so that a report without frames gives "frames": [] rather than
    // null.
    Json shown = Json::array();
    for (size_t i = 0; i < std::min(frames.size(), kListFrames); ++i) {
        const StackFrame& f = frames[i];
        Json frame = {{"module", ShownPath(FileNameOf(f.filename), r)},
                      {"address", FrameAddress(f.section, f.offset)}};
        if (f.hasSymbol) frame["symbol"] = SymbolText(f);
        shown.push_back(std::move(frame));
    }
    json["frames"] = std::move(shown);
    // This member and cut_short are present only when they apply; their absence is the normal
    // case.
    if (r.parsed.inFallback) json["meant_for"] = ShownPath(r.parsed.meantLog, r);
    if (r.cutShort) json["cut_short"] = CutShortReason(r);
    // The callback gives the paths among these members the same code page conversion as the module
    // names above.
    AddContextMembers(
        r.parsed, [&](const std::string& path) { return ShownPath(path, r); }, &json);
    return json;
}

// Writes exactly one line per entry in each of its three forms (JSON, damaged, whole), which is
// what JSON Lines needs and what lets the text be read line by line.
void ListEntry(const std::string& log, const LogEntry& entry, bool json, const TextSink& out) {
    if (json) {
        out(JsonText(ListJson(log, entry)) + "\n");
        return;
    }
    if (!entry.whole) {
        // Number 0 marks an entry that has no report number, so a dash stands in its place.
        const std::string what = entry.number == 0 ? "-" : std::to_string(entry.number);
        out(what + "  damaged at offset " + std::to_string(entry.offset) +
            (entry.trailing ? " (bytes after the report)" : "") + ": " + entry.problem + "  " +
            std::to_string(entry.size) + " bytes\n");
        return;
    }
    const Report& r = entry.report;
    const std::vector<StackFrame>& frames = BestFrames(r.parsed);
    const size_t shown = std::min(frames.size(), kListFrames);
    std::string line = std::to_string(entry.number) + "  " + IsoTime(r.timeStamp) + "  ";
    // The order of the cases matters: a hang is described by its thread and duration even if the
    // report has a summary too, then comes the exception, and a report with neither gets a
    // placeholder so the line keeps its shape.
    if (r.kind == ReportKind::Hang) {
        line +=
            "hang of thread " + std::to_string(r.hungThread) + " for " + std::to_string(r.hangSeconds) + " s";
    } else if (r.hasSummary) {
        line += Hex8(r.summary.code) + " " + r.summary.name + "  " +
                ShownPath(FileNameOf(r.summary.module), r) + " " + SummaryAddress(r.summary);
    } else {
        line += "- (in no module)";
    }
    if (r.parsed.hasCause) line += "  [" + Headline(r.parsed) + "]";
    line += "  ";
    // Joins the frames in their stored order with " < ", and the separator is left out before the
    // first. Three frames come out as a < b < c.
    for (size_t i = 0; i < shown; ++i) line += (i ? " < " : "") + FrameText(frames[i], r);
    if (shown == 0) line += "(no frames)";
    if (r.parsed.inFallback) line += "  (meant for " + ShownPath(r.parsed.meantLog, r) + ")";
    if (r.cutShort) line += std::string("  (cut short: ") + CutShortReason(r) + ")";
    line += "  " + std::to_string(entry.size) + " bytes\n";
    out(line);
}

// Reads every log with visit; the exit status. begin is called once a log could be opened,
// before its first entry.
int ForEachLog(const Invocation& call, const TextSink& err,
               const std::function<void(const std::string&, const LogEntry&)>& visit,
               const std::function<void(const std::string&)>& begin = nullptr) {
    // Starts from the status RunZke may already have set when some operand could not be expanded,
    // so a clean read of the remaining logs does not hide that failure.
    int status = call.status;
    for (const std::string& log : call.logs) {
        std::string error;
        bool begun = false;
        const bool read = ReadLog(
            log,
            [&](const LogEntry& entry) {
                // Waiting for the first entry means a log that cannot be opened, or that yields no
                // entry, gets no heading. The flag is per log, so begin runs at most once for
                // each.
                if (!begun && begin) begin(log);
                begun = true;
                visit(log, entry);
            },
            &error);
        // A failed log is reported and the loop goes on with the next one. Entries visited before
        // the failure have already been handled and are not taken back.
        if (!read) {
            err("zke: " + error + "\n");
            status = kExitBadFile;
        }
    }
    return status;
}

// With several logs, the begin callback prints the path as a heading over each log's lines. JSON
// gets no headings, as they would not be JSON lines; there the log member of each object tells the
// path.
int List(const Invocation& call, const TextSink& out, const TextSink& err) {
    const bool json = call.args.Has("--json");
    return ForEachLog(
        call, err, [&](const std::string& log, const LogEntry& entry) { ListEntry(log, entry, json, out); },
        [&](const std::string& log) {
            if (!json && call.logs.size() > 1) out(log + ":\n");
        });
}

// Copies size bytes at offset of the file at path to out, a block at a time.
bool CopyFromFile(const std::string& path, uint64_t offset, uint64_t size, const TextSink& out) {
    // Standard input has been consumed by the time an entry is copied and cannot be read a second
    // time, so "-" fails here before anything is written.
    std::FILE* file = path == "-" ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bool ok = true;
    // Reading forward keeps this free of 64-bit seeks, which differ between the platforms.
    std::vector<char> block(1 << 20);
    // Position in the file of the next block. The loop reads from the start and drops what lies
    // before offset, so the cost grows with the entry's place in the file, while memory stays at
    // one block of 1 MiB.
    uint64_t at = 0;
    while (ok && at < offset + size) {
        const size_t got = std::fread(block.data(), 1, block.size(), file);
        // The file ended, or failed, before offset + size was reached, so the range cannot be
        // completed. This also ends the loop.
        if (got == 0) ok = false;
        const uint64_t begin = at, end = at + got;
        // Passes on the part of this block that overlaps the wanted range. For offset 1500000 and
        // size 100000 the first block, 0 to 1048576, is skipped; the second starts at 1048576, so
        // 100000 bytes are taken from 451424 bytes into it, and the loop stops.
        if (end > offset && begin < offset + size) {
            const uint64_t from = std::max(begin, offset), to = std::min(end, offset + size);
            out(std::string_view(block.data() + (from - begin), static_cast<size_t>(to - from)));
        }
        at = end;
    }
    std::fclose(file);
    return ok;
}

// The entry as it stands in the log, from the file when it was too large to hold.
void CopyEntry(const std::string& log, const LogEntry& entry, const TextSink& out, const TextSink& err) {
    // Equal sizes mean the entry is held in memory in full; otherwise its bytes have to be fetched
    // again from the log by offset and size.
    if (entry.bytes.size() == entry.size) {
        out(entry.bytes);
    } else if (!CopyFromFile(log, entry.offset, entry.size, out)) {
        err("zke: " + log + ": report " + std::to_string(entry.number) + " is too large to copy from here\n");
    }
}

bool ParseFrames(const ParsedArgs& args, unsigned* frames, std::string* error) {
    // The value used when --frames is absent; it has to agree with the "(3)" in the help text of
    // kFrames.
    unsigned long k = 3;
    if (args.Has("--frames") && !ParseNumber(args.Value("--frames"), &k)) {
        *error = "--frames needs a number";
        return false;
    }
    *frames = static_cast<unsigned>(k);
    return true;
}

int Show(const Invocation& call, const TextSink& out, const TextSink& err) {
    // Zero doubles as "not a valid number", because reports are counted from 1.
    unsigned long number = 0;
    // logs is what the first operand expanded to, so a folder holding several logs is refused
    // here. The operand count is tested before operands[1] is read.
    if (call.logs.size() != 1 || call.args.operands.size() != 2 ||
        !ParseNumber(call.args.operands[1], &number) || number == 0) {
        err("zke: show takes one log and a report number\n");
        return kExitUsage;
    }
    bool found = false;
    const int status = ForEachLog(call, err, [&](const std::string& log, const LogEntry& entry) {
        // Bytes after a whole report are not part of it.
        if (entry.number != number || entry.trailing) return;
        // Reading goes on to the end of the log after the match, so a failure further on still
        // shows in the exit status.
        found = true;
        if (call.args.Has("--json")) out(JsonText(ListJson(log, entry)) + "\n");
        // A mangled C++ type in the cause is made readable; the rest stands as it is.
        else if (entry.whole && entry.bytes.size() == entry.size)
            out(ShownText(WithReadableType(entry.bytes, entry.report), entry.report.parsed.system.codePage));
        else
            CopyEntry(log, entry, out, err);
    });
    // The message is given only when the log was read without error; after a failed read the
    // report might lie in the part that was not reached, and the read error has already been
    // printed.
    if (status == kExitSuccess && !found) {
        err("zke: " + call.logs[0] + " has no report " + std::to_string(number) + "\n");
        return kExitUsage;
    }
    return status;
}

// Collects the whole reports of all logs before writing anything, as counts and order are known
// only at the end. Damaged entries have no parsed report to take a signature from and are left
// out. The groups are written even if some log failed, and the status then tells of it.
int BucketsCommand(const Invocation& call, const TextSink& out, const TextSink& err) {
    unsigned frames = 0;
    std::string error;
    if (!ParseFrames(call.args, &frames, &error)) {
        err("zke: " + error + "\n");
        return kExitUsage;
    }
    Buckets buckets(frames);
    // Stays null without --symbols, and that null is what selects the plain Add below.
    std::unique_ptr<Symbolizer> symbolizer;
    if (call.args.Has("--symbols"))
        symbolizer = std::make_unique<Symbolizer>(call.args.Values("--symbols"), err);
    const int status = ForEachLog(call, err, [&](const std::string& log, const LogEntry& entry) {
        if (!entry.whole) return;
        if (symbolizer) {
            // The annotations live only until the end of this block, so Add has to be done with
            // the pointer when it returns.
            const Annotations symbols = symbolizer->Annotate(entry.report);
            buckets.Add(log, entry.number, entry.report, &symbols);
        } else {
            buckets.Add(log, entry.number, entry.report);
        }
    });
    buckets.Write(call.args.Has("--json"), call.logs.size() > 1, out);
    return status;
}

// Folders from --symbols win; the environment is asked only when none were given. Damaged entries
// are copied through, so the output still holds the complete log. A status already set by an
// unreadable file is kept, and only an otherwise successful run is turned into a failure when no
// frame was symbolized.
int SymbolizeCommand(const Invocation& call, const TextSink& out, const TextSink& err) {
    std::vector<std::string> symbols = call.args.Values("--symbols");
    std::string error;
    if (symbols.empty() && !SymbolPathFromEnvironment(&symbols, &error)) {
        err("zke: " + error + "\n");
        return kExitUsage;
    }
    Symbolizer symbolizer(symbols, err);
    const int status = ForEachLog(call, err, [&](const std::string& log, const LogEntry& entry) {
        if (entry.whole)
            WriteAnnotated(entry.text, symbolizer.Annotate(entry.report), out);
        else
            CopyEntry(log, entry, out, err);
    });
    // Nothing at all found is a failure of the command, not of a file.
    return status == kExitSuccess && !symbolizer.SymbolizedAny() ? kExitUsage : status;
}

int HtmlCommand(const Invocation& call, const TextSink& out, const TextSink& err) {
    const std::string output = call.args.Value("--output");
    unsigned frames = 0;
    std::string error;
    // The checks share one error string, and ParseFrames runs only while it is empty, so a single
    // message is printed and the first problem wins.
    if (output.empty()) error = "html needs -o FILE.html";
    if (error.empty()) ParseFrames(call.args, &frames, &error);
    if (!error.empty()) {
        err("zke: " + error + "\n");
        return kExitUsage;
    }
    HtmlPage page(frames);
    std::unique_ptr<Symbolizer> symbolizer;
    if (call.args.Has("--symbols"))
        symbolizer = std::make_unique<Symbolizer>(call.args.Values("--symbols"), err);
    // Damaged entries go to the page too, unlike in buckets. The page gets a null symbolizer when
    // no --symbols was given.
    int status = ForEachLog(call, err, [&](const std::string& log, const LogEntry& entry) {
        page.Add(log, entry, symbolizer.get());
    });
    if (output == "-") {
        page.Write(symbolizer != nullptr, out);
        return status;
    }
    // The file is opened only after all logs were read, so a usage error leaves an existing page
    // alone. Binary mode keeps the platform from translating line ends.
    std::FILE* file = std::fopen(output.c_str(), "wb");
    bool written = file != nullptr;
    if (file != nullptr) {
        page.Write(symbolizer != nullptr, [&](std::string_view text) {
            // Once false, written stays false: a later piece that succeeds cannot cover an earlier
            // one that did not.
            written = std::fwrite(text.data(), 1, text.size(), file) == text.size() && written;
        });
        // fclose stands first so that it runs even after a failed write. Its result counts because
        // buffered data may reach the disk only now, and a full disk can show up here first.
        written = std::fclose(file) == 0 && written;
    }
    if (!written) {
        err("zke: " + output + ": cannot be written\n");
        status = kExitBadFile;
    }
    return status;
}

// Its operands are not logs: the table gives this command 0 log operands, so RunZke passes them on
// unexpanded. The first must be the word add and the rest are the files to store, hence the
// minimum of two. --for may be absent, which leaves options.shipped empty.
int StoreCommand(const Invocation& call, const TextSink& out, const TextSink& err) {
    const std::vector<std::string>& operands = call.args.operands;
    if (operands.empty() || operands[0] != "add") {
        err("zke: store takes add FILE... --store DIR\n");
        return kExitUsage;
    }
    StoreAddOptions options;
    options.store = call.args.Value("--store");
    options.shipped = call.args.Value("--for");
    if (options.store.empty() || operands.size() < 2) {
        err("zke: store add needs files and --store DIR\n");
        return kExitUsage;
    }
    return AddToStore(std::vector<std::string>(operands.begin() + 1, operands.end()), options, out, err);
}

// Options that several commands take are defined once, so their help reads the same everywhere.
// The members are the name, the short form, the kind, the placeholder for the value and the help
// text; null means there is none.
const OptionDef kJson = {"--json", nullptr, OptionDef::kFlag, nullptr, "JSON Lines: one JSON object a line"};
const OptionDef kFrames = {"--frames", nullptr, OptionDef::kValue, "K",
                           "frames in the signature after the faulting place (3)"};
const OptionDef kFollow = {"--follow", nullptr, OptionDef::kFlag, nullptr,
                           "follow symbolic links to folders in a folder's walk"};
const OptionDef kHelp = {"--help", "-h", OptionDef::kFlag, nullptr, "this command's usage"};

// zke's own commands, in the order the usage lists them, before those the program adds.
const ZkeCommand kCommands[] = {
    {"list",
     "zke list LOG... [--json] [--follow]",
     "One line per report: its number, time, exception, faulting module and logical address,\n"
     "the first three frames (symbol where the report has one) and its size. A damaged report\n"
     "is a line of its own, with its byte offset. With several logs each one's lines are headed\n"
     "by its path.\n",
     {kJson, kFollow},
     List},
    {"show",
     "zke show LOG N [--json]",
     "Report N (from 1), byte for byte as it stands in the log; with --json its fields as one\n"
     "JSON object, those of list --json.\n",
     {kJson},
     Show,
     1},
    {"buckets",
     "zke buckets LOG... [--frames K] [--symbols DIR...] [--json] [--follow]",
     "Groups the reports by signature: what the Cause section says died (the thrown type, the\n"
     "assertion, a pure virtual call), then the first K frames that say where (from the throw and\n"
     "the stack above it, past abort, raise, terminate, the throw helpers and the like), each by\n"
     "demangled function name where the report or the symbols name one (with a source line, also\n"
     "by that line's distance from the function's first), else by module and logical address;\n"
     "when no frame is named, by the exception, the faulting place and the stack scan. With\n"
     "--symbols the reports are symbolized first, so builds whose frames name the same functions\n"
     "group together. Per group the count, first and last time and one example; largest first.\n",
     {kFrames, {"--symbols", nullptr, OptionDef::kValues, "DIR", "as for symbolize"}, kJson, kFollow},
     BucketsCommand},
    {"symbolize",
     "zke symbolize LOG... [--symbols DIR|srv*CACHE*URL...] [--follow]",
     "The logs with a \"    Source: function (file:line)\" line (and \"    Inlined into:\" lines\n"
     "outwards) under every frame's logical address line and every stack scan line whose\n"
     "module is found and is the same build (by the report's code and debug ids where it has\n"
     "them); nothing else changes. Without --symbols, _NT_SYMBOL_PATH is read. Exit status 1\n"
     "when nothing at all could be symbolized.\n",
     {{"--symbols", nullptr, OptionDef::kValues, "DIR",
       "folders, files, symbol-store trees or srv*CACHE*URL servers"},
      kFollow},
     SymbolizeCommand},
    {"html",
     "zke html LOG... -o FILE.html [--symbols DIR...] [--frames K] [--follow]",
     "One self-contained page (no network): the buckets with their counts, first and last\n"
     "time, bar charts of reports per day and per version of the main module, each bucket's\n"
     "frames (with source lines from --symbols) and its example report in full.\n",
     {{"--output", "-o", OptionDef::kValue, "FILE", "the page to write (- for standard output)"},
      {"--symbols", nullptr, OptionDef::kValues, "DIR", "as for symbolize"},
      kFrames,
      kFollow},
     HtmlCommand},
    {"store",
     "zke store add FILE... --store DIR [--for SHIPPED]",
     "Files executables, DLLs, PDBs and map files under a symbol-store tree, where symbolize\n"
     "finds them: name/KEY/name, KEY the file's debug id where it has one (a PDB, a module\n"
     "linked with --build-id), else its code id; a map file goes beside its executable. With\n"
     "--for, the key (and the name) come from the shipped stripped file, once the file was\n"
     "checked to be that build. One line per file filed; exit status 2 when one was refused.\n",
     {{"--store", nullptr, OptionDef::kValue, "DIR", "the symbol-store tree"},
      {"--for", nullptr, OptionDef::kValue, "SHIPPED", "the shipped file the keys come from"}},
     StoreCommand,
     0},
};

// Both the parser and the help text take their options from here, so whatever is accepted is also
// documented, --help included.
std::vector<OptionDef> OptionsOf(const ZkeCommand& command) {
    std::vector<OptionDef> options = command.options;
    options.push_back(kHelp);
    return options;
}

// Indents every line of text by columns spaces.
std::string Indent(const std::string& text, size_t columns) {
    std::string indented;
    for (size_t at = 0; at < text.size();) {
        // For a last line without a line end, end is npos; the length then exceeds the text and
        // substr stops at its end. With two columns, "a\nb" becomes "  a\n  b\n", and a text that
        // already ends in a line end gets no extra line.
        const size_t end = text.find('\n', at);
        indented += std::string(columns, ' ') + text.substr(at, end - at) + "\n";
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return indented;
}

// The text begins with seven spaces to line up with the SYNOPSIS layout. RunZke cuts exactly those
// seven off to put "usage: " there, so the width must change in both places together.
std::string CommandHelp(const ZkeCommand& command) {
    return "       " + std::string(command.synopsis) + "\n" + Indent(command.description, 11) +
           Indent(OptionsHelp(OptionsOf(command)), 4);
}

using Commands = std::vector<ZkeCommand>;

// Each line is indented by seven spaces, the width of "usage: ", and UsageError relies on that.
std::string Synopsis(const Commands& commands) {
    std::string text;
    for (const ZkeCommand& command : commands) text += "       " + std::string(command.synopsis) + "\n";
    return text + "       zke COMMAND --help\n       zke --help | -h | --version\n";
}

std::string ToolHelp(const Commands& all) {
    std::string commands, statuses;
    for (const ZkeCommand& command : all) {
        commands += CommandHelp(command) + "\n";
        // Commands may bring a line of their own for the EXIT STATUS section, which is collected
        // here and put at its end; null means the general statuses are enough.
        if (command.exitStatus != nullptr) statuses += "       " + std::string(command.exitStatus) + "\n";
    }
    return "NAME\n"
           "       zke - list, group, symbolize and show ZKExHand crash logs\n"
           "\n"
           "SYNOPSIS\n" +
           Synopsis(all) +
           "\n"
           "COMMANDS\n" +
           commands +
           "LOGS\n"
           "       A LOG is a file, - for standard input, or a folder: its *.ZKE files (any letter\n"
           "       case), in sorted order, " +
           std::to_string(kMaxFolderDepth) +
           " levels deep, each folder once. Symbolic links to folders\n"
           "       in it are followed only with --follow. A log whose line ends became LF alone (mail,\n"
           "       a paste) reads as the CR LF it was written with; offsets are those of the file.\n"
           "\n"
           "OPTIONS\n"
           "       --name value and --name=value are the same; -- ends the options.\n"
           "\n"
           "OUTPUT\n"
           "       Times are ISO 8601 (2026-12-22T08:52:11.368): the report's local time as written,\n"
           "       in a zone the report does not give; JSON names them time_local, first_local and\n"
           "       last_local. Text that is not UTF-8 comes out in JSON as \\u00XX. Messages and\n"
           "       problems with a file go to standard error only.\n"
           "\n"
           "EXIT STATUS\n"
           "       0  every file was read (damaged reports included)\n"
           "       1  a usage error, or a report number that is not in the log\n"
           "       2  a file that cannot be opened or is not a log, or a folder with no log or that\n"
           "          cannot be read\n" +
           statuses;
}

int UsageError(const Commands& commands, const std::string& error, const TextSink& err) {
    // Replaces the first line's seven spaces with the equally wide "usage: ", so the following
    // lines stay aligned under it.
    err("zke: " + error + "\nusage: " + Synopsis(commands).substr(7));
    return kExitUsage;
}

}  // namespace

int RunZke(const std::vector<std::string>& args, const TextSink& out, const TextSink& err,
           const std::vector<ZkeCommand>& more) {
    // The caller's commands go behind the built-in ones in one list that the help, the lookup and
    // the usage errors all use. The list must not grow after the lookup, since command points into
    // it.
    Commands commands(std::begin(kCommands), std::end(kCommands));
    commands.insert(commands.end(), more.begin(), more.end());
    if (args.empty()) return UsageError(commands, "no command", err);
    const std::string& first = args[0];
    if (first == "--help" || first == "-h") {
        out(ToolHelp(commands));
        return kExitSuccess;
    }
    if (first == "--version") {
        out("zke " ZKE_VERSION "\n");
        return kExitSuccess;
    }
    const ZkeCommand* command = nullptr;
    // The search does not stop at a match, so with equal names the last one counts: a command from
    // more takes the place of a built-in one.
    for (const ZkeCommand& c : commands) {
        if (first == c.name) command = &c;
    }
    if (command == nullptr) return UsageError(commands, "unknown command " + first, err);
    Invocation call;
    std::string error;
    // The command has to be known first, because its own options decide what the parser accepts.
    if (!ParseArgs(std::vector<std::string>(args.begin() + 1, args.end()), OptionsOf(*command), &call.args,
                   &error))
        return UsageError(commands, error, err);
    // Tested before the operands, so that "zke list --help" works without naming a log.
    if (call.args.Has("--help")) {
        out("usage: " + CommandHelp(*command).substr(7));
        return kExitSuccess;
    }
    // Commands without log operands run here, before their operands could be taken for logs and
    // searched for on disk.
    if (command->logOperands == 0) return command->run(call, out, err);
    // Only the leading operands that are logs are expanded. For "show a.zke 4" the limit is 1, so
    // a.zke is looked up while 4 stays in call.args.operands, where Show reads it.
    const std::vector<std::string> operands(
        call.args.operands.begin(),
        call.args.operands.begin() +
            static_cast<long>(std::min<size_t>(call.args.operands.size(), command->logOperands)));
    if (operands.empty())
        return UsageError(commands, std::string(command->name) + " needs at least one log", err);
    std::vector<std::string> errors;
    call.logs = FindLogs(operands, call.args.Has("--follow"), &errors);
    for (const std::string& e : errors) err("zke: " + e + "\n");
    // Operands that could not be expanded do not stop the run. The logs that were found are still
    // processed, and the status set here is where ForEachLog starts.
    if (!errors.empty()) call.status = kExitBadFile;
    return command->run(call, out, err);
}

}  // namespace zkexhand
