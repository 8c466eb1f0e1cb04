#include "triage/Buckets.h"

#include <algorithm>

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
    "_amsg_exit",
    "_invalid_parameter",
    "_invalid_parameter_noinfo",
    "_invalid_parameter_noinfo_noreturn",
    "_purecall",
    "std::terminate",
    "_ZSt9terminatev",
    "__cxxabiv1::__terminate",
    "_ZN10__cxxabiv111__terminateEPFvvE",
    "__gnu_cxx::__verbose_terminate_handler",
    "_ZN9__gnu_cxx27__verbose_terminate_handlerEv",
    "__cxa_throw",
    "__cxa_rethrow",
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
    return IsOneOf(FoldCase(FileNameOf(c.module)), kSkippedModules) ||
           Listed(ListName(c, source), kSkippedFunctions);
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
    for (size_t k = at + 1; k < scan.size(); ++k) {
        // One word copied twice (an argument beside a return address) says nothing new.
        if (scan[k].value == scan[k - 1].value) continue;
        after.push_back(FromScan(scan[k]));
    }
    return after;
}

}  // namespace

Signature SignatureOf(const Report& report, unsigned frames, const Annotations* symbols) {
    const ReportBody& body = report.parsed;
    Signature signature;
    signature.lead = SignatureLead(body);
    std::vector<Candidate> candidates;
    bool skip = false;  // anywhere, not only leading
    if (body.hasThrownAt) {
        candidates.push_back(FromScan(body.thrownAt));
        bool fromScan = false;
        std::vector<Candidate> after = AfterThrow(body, &fromScan);
        skip = fromScan;
        candidates.insert(candidates.end(), after.begin(), after.end());
    } else {
        for (const StackFrame& frame : BestFrames(body)) candidates.push_back(FromFrame(frame));
    }
    // 1. Past the frames that only say how it died: at the start of a walk, anywhere in the scan.
    std::vector<std::pair<const Candidate*, const SourceLine*>> kept;
    bool leading = !body.hasThrownAt;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const SourceLine* source = SourceOf(candidates[i], symbols);
        const bool thrownAt = body.hasThrownAt && i == 0;
        if (!thrownAt && (leading || skip) && Skipped(candidates[i], source)) continue;
        if (!thrownAt && !body.hasThrownAt) leading = false;
        kept.push_back({&candidates[i], source});
    }
    // 2. The folded routines join the frame after them; 3. the names.
    std::vector<std::string> joined;
    for (size_t i = 0; i < kept.size() && signature.parts.size() < frames; ++i) {
        const auto [c, source] = kept[i];
        const std::string name = ListName(*c, source);
        if (Listed(name, kFoldedFunctions) && i + 1 < kept.size() && !(body.hasThrownAt && i == 0)) {
            joined.push_back(DemangledName(name));
            continue;
        }
        Buckets::Part part{std::string(FileNameOf(c->module)), FrameAddress(c->section, c->offset),
                           source != nullptr ? source->function : DemangledName(c->symbol),
                           std::move(joined)};
        joined.clear();
        if (source != nullptr && !source->file.empty())
            part.function += " (" + source->file + ":" + std::to_string(source->line) + ")";
        signature.parts.push_back(std::move(part));
    }
    return signature;
}

namespace {

// A frame as buckets prints it; folded: the module name as the key holds it.
std::string PartText(const Buckets::Part& part, bool folded = false) {
    std::string text;
    for (const std::string& name : part.joined) text += name + " > ";
    return text + (folded ? FoldCase(part.module) : part.module) +
           (part.function.empty() ? " " + part.address : "!" + part.function);
}

Json PartJson(const Buckets::Part& part) {
    Json json = {{"module", part.module}, {"address", part.address}};
    if (!part.function.empty()) json["function"] = part.function;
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
                 {"address", g.place.address}};
    if (!g.lead.empty()) json["cause"] = g.lead;
    Json frames = Json::array();
    for (const Buckets::Part& part : g.parts) frames.push_back(PartJson(part));
    json["frames"] = std::move(frames);
    return json;
}

}  // namespace

std::string SignatureLead(const ReportBody& body) {
    for (const std::string& line : body.causeLines) {
        if (line.rfind("C++ exception: ", 0) == 0 || line.rfind("assertion failed: ", 0) == 0)
            return DemangleCauseLine(line);
        if (line == "pure virtual function call") return "pure virtual call";
    }
    return std::string();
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
    std::string key = lead + '\n';
    for (const std::string& frame : FrameKeys()) key += frame + '\n';
    return key;
}

std::string SignatureKey(const Report& report, unsigned frames, const Annotations* symbols) {
    return SignatureOf(report, frames, symbols).Key();
}

bool Buckets::Add(const std::string& log, size_t number, const Report& report, const Annotations* symbols) {
    Part place{"-", "-", {}, {}};
    if (report.hasSummary)
        place = {std::string(FileNameOf(report.summary.module)), SummaryAddress(report.summary), {}, {}};
    Signature signature = SignatureOf(report, frames_, symbols);
    const uint64_t time = TimeKey(report.timeStamp);
    auto [it, added] = groups_.try_emplace(signature.Key());
    Group& group = it->second;
    if (added) {
        group.lead = std::move(signature.lead);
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
                   "  " + g->place.module + " " + g->place.address + "  frames ";
            for (size_t i = 0; i < g->parts.size(); ++i) line += (i ? " < " : "") + PartText(g->parts[i]);
            if (!g->lead.empty()) line += "  [" + g->lead + "]";
            line += "\n";
        }
        out(line);
    }
}

}  // namespace zkexhand
