/*
 * Folds reports that died the same way into groups and writes the groups as text or JSON. Add
 * builds a key from the cause and the chosen frames and looks it up in groups_: a new key makes
 * the report the group's example, a known one changes only the count and the time range. Sorted
 * and Write only read groups_. PartKey decides which frames count as equal, while PartText and
 * PartJson show the same parts with the module name's case kept.
 */
#include "zke/Buckets.h"

#include <algorithm>

#include "zke/DeskDemangle.h"
#include "zke/JsonText.h"
#include "zke/ReportFields.h"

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

// N comes from the array itself, so a list can grow without a count to keep in step. The match is
// exact, letter case included.
template <size_t N>
bool IsOneOf(const std::string& name, const char* const (&list)[N]) {
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The name a frame's function goes by in the lists: its symbol, else its export.
std::string ListName(const StackFrame& frame) {
    return frame.hasSymbol ? frame.symbol : frame.hasExport ? frame.exportName : std::string();
}

// The module is folded before the lookup, so the names in kSkippedModules must be lower case.
// Function names are compared as the report spells them.
bool Skipped(const StackFrame& frame) {
    return IsOneOf(FoldCase(FileNameOf(frame.filename)), kSkippedModules) ||
           IsOneOf(ListName(frame), kSkippedFunctions);
}

// Only a symbol becomes the part's function. A frame known just by its export can still be skipped
// or folded through ListName, but goes into the signature by address.
Buckets::Part PartOf(const StackFrame& frame) {
    return {std::string(FileNameOf(frame.filename)),
            FrameAddress(frame.section, frame.offset),
            frame.hasSymbol ? frame.symbol : std::string(),
            {}};
}

// The signature's frames: from the throw when there is one, else after the skipped ones, with
// the folded routines joined to the frame after them; at most count.
std::vector<Buckets::Part> SignatureFrames(const ReportBody& body, size_t count) {
    const std::vector<StackFrame>& frames = BestFrames(body);
    std::vector<Buckets::Part> parts;
    size_t next = 0;
    if (body.hasThrownAt) {
        const ScanLine& at = body.thrownAt;
        parts.push_back({std::string(FileNameOf(at.module)),
                         FrameAddress(at.section, at.offset),
                         at.hasName ? at.name : std::string(),
                         {}});
        // If no frame has the throw's address, next stays at the end and the throw is the whole
        // signature. If several have it, the last one wins, as the loop does not stop at the
        // first.
        next = frames.size();
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].address == at.value) next = i + 1;
        }
    } else {
        while (next < frames.size() && Skipped(frames[next])) ++next;
    }
    std::vector<std::string> joined;
    for (; next < frames.size() && parts.size() < count; ++next) {
        const std::string name = ListName(frames[next]);
        // A folded frame adds no part, so it does not use up count: with count 1, memcpy followed
        // by Copy gives the single part "memcpy > Copy". The last frame has nothing after it to
        // join, so it stands as a part of its own even when its name is in the list.
        if (IsOneOf(name, kFoldedFunctions) && next + 1 < frames.size()) {
            joined.push_back(name);
            continue;
        }
        parts.push_back(PartOf(frames[next]));
        parts.back().joined = std::move(joined);
        // A moved-from vector has no specified content, so it is cleared before the next run of
        // folded names.
        joined.clear();
    }
    // Only a count of 0 with a throw leaves too many parts here, since the throw is added before
    // count is tested.
    if (parts.size() > count) parts.resize(count);
    return parts;
}

// The address enters the key only when there is no function, so a named frame matches across
// builds that place it elsewhere. For module App.exe, function Load and a joined memcpy the key is
// "memcpy > app.exe!Load" and a line end, which keeps neighbouring parts apart.
std::string PartKey(const Buckets::Part& part) {
    std::string key;
    for (const std::string& name : part.joined) key += name + " > ";
    key += FoldCase(part.module) + (part.function.empty() ? " " + part.address : "!" + part.function);
    return key + '\n';
}

std::string PartText(const Buckets::Part& part) {
    std::string text;
    for (const std::string& name : part.joined) text += name + " > ";
    return text + part.module + (part.function.empty() ? " " + part.address : "!" + part.function);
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
    // The process members go in flat beside "log" and "report", not as an object of their own.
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

// The first cause line that matches wins, in the report's order. When none does, the lead is empty
// and the signature rests on the frames alone.
std::string SignatureLead(const ReportBody& body) {
    for (const std::string& line : body.causeLines) {
        if (line.rfind("C++ exception: ", 0) == 0 || line.rfind("assertion failed: ", 0) == 0)
            return DemangleCauseLine(line);
        if (line == "pure virtual function call") return "pure virtual call";
    }
    return std::string();
}

std::string SignatureKey(const std::string& lead, const std::vector<Buckets::Part>& parts) {
    std::string key = lead + '\n';
    for (const Buckets::Part& part : parts) key += PartKey(part);
    return key;
}

// Gives the key that Add would file the report under, provided frames is the number the Buckets
// was made with.
std::string SignatureKey(const ReportBody& body, unsigned frames) {
    return SignatureKey(SignatureLead(body), SignatureFrames(body, frames));
}

bool Buckets::Add(const std::string& log, size_t number, const Report& report) {
    // Dashes keep both columns filled in the text output when the report has no summary. The place
    // is shown but is not part of the key.
    Part place{"-", "-", {}, {}};
    if (report.hasSummary)
        place = {std::string(FileNameOf(report.summary.module)), SummaryAddress(report.summary), {}, {}};
    const std::string lead = SignatureLead(report.parsed);
    const std::vector<Part> parts = SignatureFrames(report.parsed, frames_);
    const std::string key = SignatureKey(lead, parts);
    const uint64_t time = TimeKey(report.timeStamp);
    auto [it, added] = groups_.try_emplace(key);
    Group& group = it->second;
    if (added) {
        group.lead = lead;
        group.place = place;
        group.parts = parts;
        // The new group is already counted in size(), so orders run 1, 2, 3 and no two groups
        // share one.
        group.order = groups_.size();
        group.exampleLog = log;
        group.exampleNumber = number;
        AddProcessMembers(report.parsed, &group.exampleProcess);
        // Both ends start at this report's time, so the two comparisons below change nothing for a
        // group's first report. Later reports may arrive in any time order.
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

// The pointers lead into groups_ and are good only as long as this object is. Since order is
// unique, ties in count always sort the same way, though std::sort is not stable.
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
            // Parts run from the innermost frame outwards, as in "memcpy > a.dll!Copy <
            // a.exe!main": ">" joins a folded routine to its frame, "<" leads on to the next part.
            for (size_t i = 0; i < g->parts.size(); ++i) line += (i ? " < " : "") + PartText(g->parts[i]);
            if (!g->lead.empty()) line += "  [" + g->lead + "]";
            line += "\n";
        }
        out(line);
    }
}

}  // namespace zkexhand
