#pragma once

#include <cstdint>

#include "base/LineWriter.h"
#include "process/CodeMap.h"
#include "process/FindCaller.h"
#include "report/StackScan.h"

namespace zkexhand {

// Learns the executable sections of every image loaded in this process, walking the address
// space region by region (so neither the loader's lists, which the crash may have damaged,
// nor the process heap are touched).
void LearnLoadedCode(CodeMap& code);

// The code map of the report, learnt anew (with the modules loaded since the last time): the
// one the scan, the caller search, the cause and the other threads' scans use.
const CodeMap& LearnReportCode();

// FindCaller over this process's memory and loaded modules. Uses the same code map as the
// scan: one caller at a time, which the crash entry's admission guarantees.
bool FindCallerInProcess(uint32_t esp, uint32_t ebp, const StackBounds& stack, const EntryPoints& excluded,
                         const EntryPoints& entries, CallerReturn* found);

// The "Stack Scan" section for the crashed thread's stack; withSymbols when IMAGEHLP's
// symbol handling is live, else names come from the module files' own symbol tables and
// from exports.
void WriteStackScan(LineWriter& writer, uint32_t esp, const StackBounds& stack, bool withSymbols);

// One other thread's lines for the "Threads" section (WriteThreadScanLines) over this
// process's memory and the code map LearnReportCode learnt. With symbols, only modules whose
// symbols are loaded already are named by them; the others by their exports.
void WriteThreadScan(LineWriter& writer, uint32_t eip, uint32_t esp, const StackBounds* stack,
                     bool withSymbols);

}  // namespace zkexhand
