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
    char thrownType[kCauseTypeCapacity];
    // The name as read, and its readable form: too large for the report's stack.
    char typeName[kTypeNameCapacity];
    char readableType[kTypeNameCapacity];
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

// The thrown type's name as the line gives it: its readable form where that can be had for
// the whole name (IMAGEHLP's undecorator for a Microsoft name, the demangler for GCC's), else
// as read; garbage is handed to neither.
void TakeThrownType(bool msvc, bool cut, Gathered& g) {
    const char* name = g.typeName;
    if (!cut && IsTypeNameText(g.typeName)) {
        const bool readable = msvc ? UnDecorateTypeName(g.typeName, g.readableType, sizeof(g.readableType))
                                   : DemangleTypeName(g.typeName, g.readableType, sizeof(g.readableType));
        if (readable) name = g.readableType;
    }
    g.readableType[sizeof(g.readableType) - 1] = '\0';
    if (IsTypeNameText(name)) {
        FitTypeName(name, cut, g.thrownType);
    } else {
        static_assert(sizeof(kUnreadableTypeName) <= sizeof(g.thrownType), "room for the note");
        std::memcpy(g.thrownType, kUnreadableTypeName, sizeof(kUnreadableTypeName));
    }
}

void GatherThrow(const EXCEPTION_RECORD& record, const Parameters& p, const CONTEXT& context,
                 const CrashSite& site, bool withSymbols, Gathered& g) {
    const ProcessMemory& memory = LiveProcessMemory();
    ThrownObject thrown;
    bool found = false, cut = false;
    const bool msvc = record.ExceptionCode == kCxxExceptionCode;
    if (msvc) {
        if (!FindThrownTypeName(memory, record.ExceptionCode, p.count, p.values, g.typeName, &cut)) return;
        found = FindMsvcException(memory, LearnReportCode(), context.Esp, site.stack, p.values, &thrown);
    } else {
        if (!FindGccException(memory, LearnReportCode(), context.Esp, site.stack, &thrown, g.typeName, &cut))
            return;
        found = true;
    }
    TakeThrownType(msvc, cut, g);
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

// The touched address of an access violation or in-page error.
void GatherAccess(const EXCEPTION_RECORD& record, const Parameters& p, Gathered& g) {
    if ((record.ExceptionCode != kAccessViolation && record.ExceptionCode != kInPageError) || p.count < 2)
        return;
    const uint32_t faultAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    g.facts.access = AccessKindName(p.values[0], p.values[1], faultAddress);
    g.facts.accessAddress = p.values[1];
}

// For a fault at an address in no module: how the code came there, and the call that went
// there when the word at ESP is a return address (the code pushed nothing before it failed).
void GatherNoModule(const EXCEPTION_RECORD& record, const CONTEXT& context, bool withSymbols, Gathered& g) {
    const uint32_t faultAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    char module[kPathCapacity];
    SectionOffset where;
    if (FindLogicalAddress(faultAddress, module, sizeof(module), &where)) return;
    // Not a fetch of the code's own first instruction: the code there did run.
    const bool ranThere = g.facts.access == nullptr || std::strcmp(g.facts.access, "execution") != 0 ||
                          g.facts.accessAddress != faultAddress;
    g.facts.noModuleAddress = faultAddress;
    uint32_t returnAddress = 0;
    const ProcessMemory& memory = LiveProcessMemory();
    ReturnAddressTest test(memory, LearnReportCode());
    if (memory.Read(context.Esp, &returnAddress, sizeof(returnAddress)) == sizeof(returnAddress) &&
        test.Check(returnAddress) != nullptr &&
        FindCodePlace(Inspector(withSymbols), returnAddress, &g.calledFrom))
        g.facts.calledFrom = &g.calledFrom;
    if (ranThere) {
        g.facts.noModule = NoModuleEntry::RanThere;
    } else {
        g.facts.noModule = g.facts.calledFrom != nullptr ? NoModuleEntry::BadCall : NoModuleEntry::BadJump;
    }
}

void Gather(const EXCEPTION_RECORD& record, const CONTEXT& context, const CrashSite& site, bool withSymbols,
            Gathered& g) {
    const Parameters p = ParametersOf(record);
    if (site.abortCalled) GatherRuntimeReport(record, p, g);
    if (record.ExceptionCode == kCxxExceptionCode || (g.facts.abortCalled && g.facts.assertion == nullptr))
        GatherThrow(record, p, context, site, withSymbols, g);
    GatherAccess(record, p, g);
    if (!site.abortCalled) GatherNoModule(record, context, withSymbols, g);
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
