#include "report/CauseWin.h"

#include <cstdint>
#include <cstring>

#include "base/FaultInjection.h"
#include "base/GuardedCall.h"
#include "base/LockOwnerWin.h"
#include "process/CxxException.h"
#include "process/DebugHelpWin.h"
#include "process/DemangleType.h"
#include "process/LogicalAddress.h"
#include "process/ProcessMemory.h"
#include "report/Cause.h"
#include "report/LiveFrameInspectorWin.h"
#include "report/ReportSection.h"
#include "report/RuntimeReport.h"
#include "report/StackScanWin.h"
#include "report/SymbolFrameInspectorWin.h"

namespace zkexhand {

namespace {

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;

// Everything the section says, gathered before a line is written. Too large for the little
// stack a report may have; single admission makes one enough.
struct Gathered {
    CauseFacts facts;
    char thrownType[kTypeNameCapacity];
    char what[kCauseTextCapacity];
    CodePlace thrownAt;
    CodePlace calledFrom;
    char texts[3][kCauseTextCapacity];
};
Gathered GatheredCause;

struct Parameters {
    uint32_t count;
    uint32_t values[EXCEPTION_MAXIMUM_PARAMETERS];
};

Parameters ParametersOf(const EXCEPTION_RECORD& record) {
    Parameters p = {record.NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS ? record.NumberParameters
                                                                           : EXCEPTION_MAXIMUM_PARAMETERS,
                    {}};
    for (uint32_t i = 0; i < p.count; ++i)
        p.values[i] = static_cast<uint32_t>(record.ExceptionInformation[i]);
    return p;
}

SymbolFrameInspector SymbolInspector;
LiveFrameInspector ExportInspector;

FrameInspector& Inspector(bool withSymbols) {
    return withSymbols ? static_cast<FrameInspector&>(SymbolInspector) : ExportInspector;
}

// what() of the object, called in a guarded section of its own, only when its table lies in
// an image and the slot in code; the text through the guarded read. Empty when any of it
// fails: a fault, a wild or empty result. Not called while another thread holds the heap or
// loader lock: the host's what() may allocate, and would wait for that thread.
void CallWhat(const ThrownObject& thrown, char (&text)[kCauseTextCapacity]) {
    text[0] = '\0';
    if (thrown.what == 0 || OtherOwner(ProcessHeapLockOwner()) != 0 || OtherOwner(LoaderLockOwner()) != 0)
        return;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(thrown.whatVtable)), &info,
                     sizeof(info)) == 0 ||
        info.Type != MEM_IMAGE)
        return;
    // Both runtimes call member functions with this in ECX on x86.
    using WhatFn = const char*(__attribute__((thiscall))*)(uintptr_t);
    const auto what = reinterpret_cast<WhatFn>(static_cast<uintptr_t>(thrown.what));
    const char* result = nullptr;
    if (!RunGuarded([&] { result = what(thrown.whatThis); }, nullptr)) return;
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    if (!ReadCauseText(LiveProcessMemory(), address, false, text)) text[0] = '\0';
}

// The thrown type of a Microsoft C++ exception, readable where IMAGEHLP can undecorate it.
bool FindMsvcTypeName(const Parameters& p, uint32_t code, char (&type)[kTypeNameCapacity]) {
    char decorated[kTypeNameCapacity];
    if (!FindThrownTypeName(LiveProcessMemory(), code, p.count, p.values, decorated)) return false;
    // Garbage is not handed to the undecorator.
    if (!IsTypeNameText(decorated) || !UnDecorateTypeName(decorated, type, sizeof(type))) {
        for (size_t i = 0; i < sizeof(type); ++i) type[i] = decorated[i];
    }
    type[sizeof(type) - 1] = '\0';
    return true;
}

void GatherThrow(const EXCEPTION_RECORD& record, const Parameters& p, const CONTEXT& context,
                 const CrashSite& site, bool withSymbols, Gathered& g) {
    const ProcessMemory& memory = LiveProcessMemory();
    ThrownObject thrown;
    bool found = false;
    if (record.ExceptionCode == kCxxExceptionCode) {
        if (!FindMsvcTypeName(p, record.ExceptionCode, g.thrownType)) return;
        found = FindMsvcException(memory, LearnReportCode(), context.Esp, site.stack, p.values, &thrown);
    } else {
        char mangled[kTypeNameCapacity];
        if (!FindGccException(memory, LearnReportCode(), context.Esp, site.stack, &thrown, mangled)) return;
        if (!DemangleTypeName(mangled, g.thrownType, sizeof(g.thrownType))) {
            for (size_t i = 0; i < sizeof(mangled); ++i) g.thrownType[i] = mangled[i];
        }
        found = true;
    }
    if (!IsTypeNameText(g.thrownType)) {
        static_assert(sizeof(kUnreadableTypeName) <= sizeof(g.thrownType), "room for the note");
        std::memcpy(g.thrownType, kUnreadableTypeName, sizeof(kUnreadableTypeName));
    }
    g.facts.thrownType = g.thrownType;
    if (!found) return;
    CallWhat(thrown, g.what);
    g.facts.what = g.what;
    if (thrown.throwReturn != 0 && FindCodePlace(Inspector(withSymbols), thrown.throwReturn, &g.thrownAt))
        g.facts.thrownAt = &g.thrownAt;
}

// What the record of a report made from a runtime's hook carries.
void GatherRuntimeReport(const EXCEPTION_RECORD& record, const Parameters& p, Gathered& g) {
    const ProcessMemory& memory = LiveProcessMemory();
    if (record.ExceptionCode == kStatusFatalAppExit) {
        const uint32_t kind = p.count != 0 ? p.values[0] : 0;
        g.facts.abortCalled = kind != kPureCallReport;
        g.facts.pureCall = kind == kPureCallReport;
        if ((kind == kAssertionReport || kind == kWideAssertionReport) && p.count >= kAssertionCount) {
            const bool wide = kind == kWideAssertionReport;
            if (!ReadCauseText(memory, p.values[1], wide, g.texts[0])) return;
            ReadCauseText(memory, p.values[2], wide, g.texts[1]);
            g.facts.assertion = g.texts[0];
            g.facts.assertionFile = g.texts[1];
            g.facts.assertionLine = p.values[3];
        }
    } else if (record.ExceptionCode == kStatusInvalidCRuntimeParameter && p.count >= kInvalidParameterCount) {
        for (int i = 0; i < 3; ++i) ReadCauseText(memory, p.values[i], true, g.texts[i]);
        g.facts.parameterExpression = g.texts[0];
        g.facts.parameterFunction = g.texts[1];
        g.facts.parameterFile = g.texts[2];
        g.facts.parameterLine = p.values[3];
    }
}

// The touched address of an access violation and, for code run in no module, the call that
// went there: the return address at ESP when the scan's test accepts it.
void GatherAccess(const EXCEPTION_RECORD& record, const Parameters& p, const CONTEXT& context,
                  bool withSymbols, Gathered& g) {
    if ((record.ExceptionCode != kAccessViolation && record.ExceptionCode != kInPageError) || p.count < 2)
        return;
    const uint32_t faultAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    g.facts.access = AccessKindName(p.values[0], p.values[1], faultAddress);
    g.facts.accessAddress = p.values[1];
    if (g.facts.access == nullptr || (p.values[0] != 8 && p.values[1] != faultAddress)) return;
    char module[kPathCapacity];
    SectionOffset where;
    if (FindLogicalAddress(faultAddress, module, sizeof(module), &where)) return;
    uint32_t returnAddress = 0;
    const ProcessMemory& memory = LiveProcessMemory();
    if (memory.Read(context.Esp, &returnAddress, sizeof(returnAddress)) != sizeof(returnAddress)) return;
    ReturnAddressTest test(memory, LearnReportCode());
    if (test.Check(returnAddress) == nullptr) return;
    if (!FindCodePlace(Inspector(withSymbols), returnAddress, &g.calledFrom)) return;
    g.facts.inNoModule = true;
    g.facts.noModuleAddress = faultAddress;
    g.facts.calledFrom = &g.calledFrom;
}

void Gather(const EXCEPTION_RECORD& record, const CONTEXT& context, const CrashSite& site, bool withSymbols,
            Gathered& g) {
    const Parameters p = ParametersOf(record);
    if (site.abortCalled) GatherRuntimeReport(record, p, g);
    if (record.ExceptionCode == kCxxExceptionCode || (g.facts.abortCalled && g.facts.assertion == nullptr))
        GatherThrow(record, p, context, site, withSymbols, g);
    GatherAccess(record, p, context, withSymbols, g);
    g.facts.heapCorrupted = record.ExceptionCode == kStatusHeapCorruption;
    g.facts.invalidParameter = record.ExceptionCode == kStatusInvalidCRuntimeParameter;
}

}  // namespace

void WriteCauseSection(LineWriter& writer, const EXCEPTION_RECORD& record, const CONTEXT& context,
                       const CrashSite& site, bool withSymbols) {
    // The report-cost benchmark's baseline: the same report without this section.
    if (ZKE_INJECTED_REFUSAL("cause")) return;
    Gathered& g = GatheredCause;
    g = Gathered{};
    GuardedFault fault;
    if (!RunGuarded([&] { Gather(record, context, site, withSymbols, g); }, &fault)) {
        WriteCauseHeading(writer);
        WriteCutLine(writer, fault);
        return;
    }
    RunReportSection(writer, [&] { WriteCause(writer, g.facts); });
}

}  // namespace zkexhand
