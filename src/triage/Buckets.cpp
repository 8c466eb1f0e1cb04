#include "triage/Buckets.h"

#include <algorithm>
#include <cstdlib>

#include "triage/Demangle.h"
#include "triage/JsonText.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

namespace {

// Functions that only say how the process died: frames in them lead a walk and are skipped.
// Names as the report gives them (symbols or exports), mangled and demangled.
const char* const kSkippedFunctions[] = {
    "abort",
    "raise",
    "_assert",
    "_wassert",
    "__assert_func",
    "std::__glibcxx_assert_fail",
    "__stack_chk_fail",
    "__chk_fail",
    "__report_gsfailure",
    "_invoke_watson",
    "_amsg_exit",
    "_invalid_parameter",
    "_invalid_parameter_noinfo",
    "_invalid_parameter_noinfo_noreturn",
    "_purecall",
    "__cxa_pure_virtual",
    "__cxa_deleted_virtual",
    "terminate",
    "std::terminate",
    "_ZSt9terminatev",
    "__cxxabiv1::__terminate",
    "_ZN10__cxxabiv111__terminateEPFvvE",
    "__gnu_cxx::__verbose_terminate_handler",
    "_ZN9__gnu_cxx27__verbose_terminate_handlerEv",
    "__cxa_throw",
    "__cxa_rethrow",
    "__cxa_bad_cast",
    "__cxa_bad_typeid",
    "__cxa_throw_bad_array_new_length",
    "std::rethrow_exception",
    "__cxa_call_terminate",
    "_Unwind_RaiseException",
    "_Unwind_Resume",
    "_CxxThrowException",
    "RaiseException",
    "RtlRaiseException",
    "KiUserExceptionDispatcher",
    "RtlReportCriticalFailure",
    "RtlpHeapHandleError",
    "RtlpLogHeapFailure",
};

// Name beginnings of the same: the C++ runtime's helpers that build and throw its exceptions
// (std::__throw_out_of_range, ...), demangled.
const char* const kSkippedPrefixes[] = {
    "std::__throw_",
    "__gnu_cxx::__throw_",
};

// Modules whose frames only say how the process died.
const char* const kSkippedModules[] = {
    "zkexhand.dll",
};

// Routines that say little alone: a frame in one joins the frame after it.
const char* const kFoldedFunctions[] = {
    "memcpy",
    "memmove",
    "memset",
    "memcmp",
    "strlen",
    "strcpy",
    "strncpy",
    "strcmp",
    "strcat",
    "wcslen",
    "wcscpy",
    "malloc",
    "calloc",
    "realloc",
    "free",
    "operator new(unsigned int)",
    "_Znwj",
    "operator delete(void*)",
    "_ZdlPv",
    "HeapAlloc",
    "HeapReAlloc",
    "HeapFree",
    "RtlAllocateHeap",
    "RtlReAllocateHeap",
    "RtlFreeHeap",
    // 64-bit arithmetic of the compilers' runtimes, called where a division or a shift is
    "__divdi3",
    "__moddi3",
    "__udivdi3",
    "__umoddi3",
    "__udivmoddi4",
    "_alldiv",
    "_allrem",
    "_aulldiv",
    "_aullrem",
    // the system's wait stubs, where every wait of a thread that hangs ends
    "NtWaitForSingleObject",
    "NtWaitForMultipleObjects",
    "ZwWaitForSingleObject",
    "ZwWaitForMultipleObjects",
    "NtDelayExecution",
};

template <size_t N>
bool IsOneOf(const std::string& name, const char* const (&list)[N]) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// "f(int, char const*)" without its parameters: "f". Names without a closing parenthesis
// stay as they are.
std::string WithoutParameters(const std::string& name) {
    if (name.empty() || name.back() != ')') return name;
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) return name.substr(0, i);
    }
    return name;
}

// Whether a name, as written or demangled, with or without its parameters, is in the list.
template <size_t N>
bool Listed(const std::string& name, const char* const (&list)[N]) {
    if (name.empty()) return false;
    const std::string demangled = DemangledName(name);
    return IsOneOf(name, list) || IsOneOf(demangled, list) || IsOneOf(WithoutParameters(demangled), list);
}

// One place the signature may take: a walk frame, a scan line or the throw place.
struct Candidate {
    std::string module;  // as the report writes it
    uint32_t section = 0, offset = 0;
    std::string listName;  // the report's symbol, else its export: what the lists are asked
    std::string symbol;    // the report's symbol only
    TextPlace place;       // the line symbolization annotates
};

Candidate FromFrame(const StackFrame& frame) {
    return {frame.filename,
            frame.section,
            frame.offset,
            frame.hasSymbol   ? frame.symbol
            : frame.hasExport ? frame.exportName
                              : std::string(),
            frame.hasSymbol ? frame.symbol : std::string(),
            frame.logicalAddressLine};
}

Candidate FromScan(const ScanLine& line) {
    const std::string name = line.hasName ? line.name : std::string();
    return {line.module, line.section, line.offset, name, name, line.place};
}

// The name a frame's function goes by in the lists: symbolization's, else the report's.
std::string ListName(const Candidate& c, const SourceLine* source) {
    return source != nullptr ? source->function : c.listName;
}

bool Skipped(const Candidate& c, const SourceLine* source) {
    const std::string name = DemangledName(ListName(c, source));
    return IsOneOf(FoldCase(FileNameOf(c.module)), kSkippedModules) ||
           Listed(ListName(c, source), kSkippedFunctions) ||
           std::any_of(std::begin(kSkippedPrefixes), std::end(kSkippedPrefixes),
                       [&](const char* prefix) { return name.rfind(prefix, 0) == 0; });
}

// Where in its function a frame's line is: its distance from the line the function begins on
// (" (a.c:+3)"), so that lines added above the function, or in another one, keep the signature
// while two places in one function stay two; the line itself where the beginning is not known.
std::string LineText(const SourceLine* source) {
    if (source == nullptr || source->file.empty()) return std::string();
    if (source->functionLine != 0 && source->functionFile == source->file &&
        source->line >= source->functionLine)
        return " (" + source->file + ":+" + std::to_string(source->line - source->functionLine) + ")";
    return " (" + source->file + ":" + std::to_string(source->line) + ")";
}

// The function symbolization found at a candidate's line: the outermost of its chain, the
// function the code lies in. Null when there is none.
const SourceLine* SourceOf(const Candidate& c, const Annotations* symbols) {
    if (symbols == nullptr) return nullptr;
    for (const Annotation& a : *symbols) {
        if (a.place.begin == c.place.begin && a.place.end == c.place.end && !a.sources.empty())
            return &a.sources.back();
    }
    return nullptr;
}

// The scan's return addresses, each once where one word is copied beside itself (an argument
// next to a return address).
std::vector<Candidate> ScanCandidates(const std::vector<ScanLine>& scan, size_t from) {
    std::vector<Candidate> candidates;
    for (size_t k = from; k < scan.size(); ++k) {
        if (k > 0 && scan[k].value == scan[k - 1].value) continue;
        candidates.push_back(FromScan(scan[k]));
    }
    return candidates;
}

// The candidates after the throw place: the walk's past it when the walk holds it, else the
// scan's above the word that holds it (*fromScan). Empty when neither holds it.
std::vector<Candidate> AfterThrow(const ReportBody& body, bool* fromScan) {
    const std::vector<StackFrame>& frames = BestFrames(body);
    std::vector<Candidate> after;
    *fromScan = false;
    // Past its last place in the walk (a recursion may pass the throw's return address twice).
    for (size_t i = frames.size(); i-- > 0;) {
        if (frames[i].address != body.thrownAt.value) continue;
        for (size_t k = i + 1; k < frames.size(); ++k) after.push_back(FromFrame(frames[k]));
        return after;
    }
    const std::vector<ScanLine>& scan = body.scan.lines;
    size_t at = 0;
    while (at < scan.size() && scan[at].value != body.thrownAt.value) ++at;
    *fromScan = true;
    return ScanCandidates(scan, at + 1);
}

// The fault's own place, as the summary gives it; symbols name it at kFaultPlace.
Candidate FaultCandidate(const ReportSummary& summary) {
    Candidate c;
    c.module = summary.module;
    c.section = static_cast<uint32_t>(std::strtoul(summary.section.c_str(), nullptr, 16));
    c.offset = summary.offset;
    c.place = kFaultPlace;
    return c;
}

Buckets::Part PartOf(const Candidate& c, const SourceLine* source, std::vector<std::string> joined) {
    return {std::string(FileNameOf(c.module)), FrameAddress(c.section, c.offset),
            source != nullptr ? source->function : DemangledName(c.symbol), LineText(source),
            std::move(joined)};
}

// 1. Past the frames that only say how it died: those that lead, and with anywhere, every one.
// 2. The folded routines join the frame after them (never the throw place, when keepFirst);
// 3. the names. Until parts holds frames.
void AddParts(const std::vector<Candidate>& candidates, bool anywhere, bool keepFirst,
              const Annotations* symbols, unsigned frames, std::vector<Buckets::Part>* parts) {
    std::vector<std::pair<const Candidate*, const SourceLine*>> kept;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const SourceLine* source = SourceOf(candidates[i], symbols);
        if ((kept.empty() || anywhere) && Skipped(candidates[i], source)) continue;
        if (kept.empty() && i != 0) keepFirst = false;
        kept.push_back({&candidates[i], source});
    }
    std::vector<std::string> joined;
    for (size_t i = 0; i < kept.size() && parts->size() < frames; ++i) {
        const auto [c, source] = kept[i];
        const std::string name = ListName(*c, source);
        if (Listed(name, kFoldedFunctions) && i + 1 < kept.size() && !(keepFirst && i == 0)) {
            joined.push_back(DemangledName(name));
            continue;
        }
        parts->push_back(PartOf(*c, source, std::move(joined)));
        joined.clear();
    }
}

// A frame as a title names it: "lua.exe!math_fmod", or the module and its logical address.
std::string PartTitle(const Buckets::Part& where) {
    return where.module + (where.function.empty() ? " " + where.address : "!" + where.function);
}

std::string ExceptionName(const ReportSummary& summary) {
    return summary.name.empty() ? Hex8(summary.code) : summary.name;
}

}  // namespace

Signature SignatureOf(const Report& report, unsigned frames, const Annotations* symbols) {
    const ReportBody& body = report.parsed;
    Signature signature;
    signature.hang = report.kind == ReportKind::Hang;
    signature.lead = SignatureLead(body);
    std::vector<Candidate> candidates;
    bool anywhere = false;
    if (body.hasThrownAt) {
        candidates.push_back(FromScan(body.thrownAt));
        std::vector<Candidate> after = AfterThrow(body, &anywhere);
        candidates.insert(candidates.end(), after.begin(), after.end());
    } else {
        for (const StackFrame& frame : BestFrames(body)) candidates.push_back(FromFrame(frame));
    }
    AddParts(candidates, anywhere, body.hasThrownAt, symbols, frames, &signature.parts);
    // A walk that named no frame (frameless code, a fault in a runtime helper): the exception, the
    // fault's place and the scan's return addresses; the fault's place alone where all of those
    // only say how it died.
    if (signature.parts.empty() && report.hasSummary) {
        signature.fault = ExceptionName(report.summary);
        std::vector<Candidate> fallback = {FaultCandidate(report.summary)};
        const std::vector<Candidate> scan = ScanCandidates(body.scan.lines, 0);
        fallback.insert(fallback.end(), scan.begin(), scan.end());
        AddParts(fallback, true, false, symbols, frames, &signature.parts);
        if (signature.parts.empty())
            signature.parts.push_back(PartOf(fallback[0], SourceOf(fallback[0], symbols), {}));
    }
    if (signature.hang) {
        const std::vector<Buckets::Part>& parts = signature.parts;
        signature.title = parts.empty() ? "hang" : "hang in " + PartTitle(parts[0]);
        if (parts.size() > 1) signature.title += " under " + PartTitle(parts[1]);
        return signature;
    }
    signature.title = !signature.lead.empty() ? signature.lead : body.cause;
    if (signature.title.empty() && report.hasSummary && !signature.parts.empty()) {
        const Buckets::Part& where = signature.parts[0];
        signature.title = ExceptionName(report.summary) + " in " + PartTitle(where);
    }
    return signature;
}

namespace {

// A frame as buckets prints it; folded: the module name as the key holds it.
std::string PartText(const Buckets::Part& part, bool folded = false) {
    std::string text;
    for (const std::string& name : part.joined) text += name + " > ";
    return text + (folded ? FoldCase(part.module) : part.module) +
           (part.function.empty() ? " " + part.address : "!" + part.function + part.line);
}

Json PartJson(const Buckets::Part& part) {
    Json json = {{"module", part.module}, {"address", part.address}};
    if (!part.function.empty()) json["function"] = part.function + part.line;
    if (!part.joined.empty()) json["joined"] = part.joined;
    return json;
}

// A group in buckets --json.
Json GroupJson(const Buckets::Group& g) {
    Json example = {{"log", g.exampleLog}, {"report", g.exampleNumber}};
    example.update(g.exampleProcess);
    Json json = {{"count", g.count},
                 {"first_local", IsoTime(g.first)},
                 {"last_local", IsoTime(g.last)},
                 {"example", std::move(example)},
                 {"module", g.place.module},
                 {"address", g.place.address},
                 {"kind", g.hang ? "hang" : "crash"}};
    if (!g.lead.empty()) json["cause"] = g.lead;
    if (!g.fault.empty()) json["fault"] = g.fault;
    Json frames = Json::array();
    for (const Buckets::Part& part : g.parts) frames.push_back(PartJson(part));
    json["frames"] = std::move(frames);
    return json;
}

// "assertion failed: <expression> (<file>:<line>)" as "assertion failed: <expression>
// (<file's base name>)": build folders and lines differ between builds of one assertion. The
// file begins at the last " (" that is not inside a folder's name ("Program Files (x86)\");
// the expression may hold " (" too.
std::string AssertionLead(const std::string& line) {
    const size_t colon = line.rfind(':');
    if (line.size() < 2 || line.back() != ')' || colon == std::string::npos || colon + 2 >= line.size() ||
        line.find_first_not_of("0123456789", colon + 1) != line.size() - 1)
        return line;
    for (size_t open = line.rfind(" (", colon); open != std::string::npos && open > 0;
         open = line.rfind(" (", open - 1)) {
        const std::string file = line.substr(open + 2, colon - open - 2);
        // "(x86)\": a parenthesis without a separator inside, a separator after it.
        const size_t close = file.find(')');
        if (close != std::string::npos && close + 1 < file.size() &&
            (file[close + 1] == '\\' || file[close + 1] == '/') && file.find_first_of("\\/") > close)
            continue;
        return line.substr(0, open) + " (" + std::string(FileNameOf(file)) + ")";
    }
    return line;
}

}  // namespace

std::string LeadLine(const ReportBody& body) {
    for (const std::string& line : body.causeLines) {
        if (line.rfind("C++ exception: ", 0) == 0 || line.rfind("assertion failed: ", 0) == 0)
            return DemangleCauseLine(line);
        if (line == "pure virtual function call") return "pure virtual call";
    }
    return std::string();
}

std::string SignatureLead(const ReportBody& body) {
    const std::string line = LeadLine(body);
    return line.rfind("assertion failed: ", 0) == 0 ? AssertionLead(line) : line;
}

std::vector<std::string> Signature::FrameKeys() const {
    std::vector<std::string> keys;
    for (const Buckets::Part& part : parts) keys.push_back(PartText(part, true));
    return keys;
}

std::vector<std::string> Signature::FrameTexts() const {
    std::vector<std::string> texts;
    for (const Buckets::Part& part : parts) texts.push_back(PartText(part));
    return texts;
}

std::string Signature::Key() const {
    std::string key = (hang ? "hang\n" : "") + lead + '\n';
    if (!fault.empty()) key += "fault " + fault + '\n';
    for (const std::string& frame : FrameKeys()) key += frame + '\n';
    return key;
}

std::string SignatureKey(const Report& report, unsigned frames, const Annotations* symbols) {
    return SignatureOf(report, frames, symbols).Key();
}

bool Buckets::Add(const std::string& log, size_t number, const Report& report, const Annotations* symbols) {
    Part place{"-", "-", {}, {}, {}};
    if (report.hasSummary)
        place = {std::string(FileNameOf(report.summary.module)), SummaryAddress(report.summary), {}, {}, {}};
    Signature signature = SignatureOf(report, frames_, symbols);
    // A crash is counted once, as the collector keeps it: a cut copy beside another copy is not
    // counted, and a whole copy takes the place of a cut one (which may have been signed into
    // another group, for want of the frames it lost).
    const std::string crash = CrashKey(report, report.summaryLine);
    if (!crash.empty()) {
        const auto seen = crashes_.find(crash);
        if (seen != crashes_.end()) {
            if (report.cutShort) return false;
            if (seen->second.cutOnly) {
                const auto held = groups_.find(seen->second.group);
                if (held != groups_.end() && --held->second.count == 0) groups_.erase(held);
            }
        }
        crashes_[crash] = Counted{signature.Key(), report.cutShort};
    }
    const uint64_t time = TimeKey(report.timeStamp);
    auto [it, added] = groups_.try_emplace(signature.Key());
    Group& group = it->second;
    if (added) {
        group.hang = signature.hang;
        group.lead = std::move(signature.lead);
        group.title = std::move(signature.title);
        group.fault = std::move(signature.fault);
        group.place = place;
        group.parts = std::move(signature.parts);
        group.order = groups_.size();
        group.exampleLog = log;
        group.exampleNumber = number;
        AddProcessMembers(report.parsed, &group.exampleProcess);
        group.firstKey = group.lastKey = time;
        group.first = group.last = report.timeStamp;
    }
    ++group.count;
    if (time < group.firstKey) {
        group.firstKey = time;
        group.first = report.timeStamp;
    }
    if (time > group.lastKey) {
        group.lastKey = time;
        group.last = report.timeStamp;
    }
    return added;
}

std::vector<const Buckets::Group*> Buckets::Sorted() const {
    std::vector<const Group*> order;
    for (const auto& entry : groups_) order.push_back(&entry.second);
    std::sort(order.begin(), order.end(), [](const Group* a, const Group* b) {
        return a->count != b->count ? a->count > b->count : a->order < b->order;
    });
    return order;
}

void Buckets::Write(bool json, bool nameLogs, const TextSink& out) const {
    for (const Group* g : Sorted()) {
        const std::string first = IsoTime(g->first), last = IsoTime(g->last);
        std::string line;
        if (json) {
            line = JsonText(GroupJson(*g)) + "\n";
        } else {
            line = std::to_string(g->count) + "  " + first + " .. " + last + "  example " +
                   (nameLogs ? g->exampleLog : std::string()) + "#" + std::to_string(g->exampleNumber) +
                   "  " + (g->hang ? std::string("hang") : g->place.module + " " + g->place.address) +
                   "  frames ";
            for (size_t i = 0; i < g->parts.size(); ++i) line += (i ? " < " : "") + PartText(g->parts[i]);
            if (!g->lead.empty()) line += "  [" + g->lead + "]";
            line += "\n";
        }
        out(line);
    }
}

}  // namespace zkexhand
