#pragma once

#include <cstdint>

#include "base/LineWriter.h"
#include "process/ProcessMemory.h"
#include "report/StackScan.h"

namespace zkexhand {

// The "Cause" section: what the exception record alone does not say.

// How code came to run at an address that no module holds.
enum class NoModuleEntry {
    None,
    BadCall,   // its first instruction could not be fetched, and a call ends at the return address at ESP
    BadJump,   // the same with no call behind it: a jump, or a return to a smashed return address
    RanThere,  // code there ran and then failed: code the process made or mapped, or a module unloaded
};

// What a report knows of why the process died. Texts are null (or empty) when unknown.
struct CauseFacts {
    bool abortCalled = false;             // the report was made from the C runtime's abort signal
    const char* thrownType = nullptr;     // a C++ exception nobody caught: its type's name
    const char* what = nullptr;           // its what() text
    const CodePlace* thrownAt = nullptr;  // the return address of the call to the throw
    // A failed assertion, as the C runtime's _assert was given it.
    const char* assertion = nullptr;
    const char* assertionFile = nullptr;
    uint32_t assertionLine = 0;
    // An access violation or in-page error with its two parameters: "read", "write" or
    // "execution", and the address touched.
    const char* access = nullptr;
    uint32_t accessAddress = 0;
    // Code run at an address in no module, how it came to run there, and the call that went
    // there when the return address on top of the stack says so.
    NoModuleEntry noModule = NoModuleEntry::None;
    uint32_t noModuleAddress = 0;
    const CodePlace* calledFrom = nullptr;
    bool heapCorrupted = false;
    // The C runtime's invalid-parameter handler was called; with what it was given, when it
    // was given anything (debug runtimes only).
    bool invalidParameter = false;
    const char* parameterExpression = nullptr;
    const char* parameterFunction = nullptr;
    const char* parameterFile = nullptr;
    uint32_t parameterLine = 0;
    bool pureCall = false;
    // A hang report: the thread that stopped answering (0 for none) and for how long.
    uint32_t hungThread = 0;
    uint32_t hungSeconds = 0;
};

// Texts are cut to this many characters, so that every line fits the line writer.
constexpr size_t kCauseTextCapacity = 257;  // the terminator included

// Room for a thrown type's name on its line, the terminator included.
constexpr size_t kCauseTypeCapacity = 512;
// What ends a type's name that was cut: too long for its line, or not terminated where it
// could be read.
constexpr char kCutTypeNameMark[] = "... (cut)";

// A thrown type's name as its line gives it: whole when it fits and was read whole (cut
// false), else as much of it as fits before kCutTypeNameMark.
void FitTypeName(const char* name, bool cut, char (&line)[kCauseTypeCapacity]);

// The section, heading and lines, when there is anything to say.
void WriteCause(LineWriter& writer, const CauseFacts& facts);

// The heading that opens the "Cause" section.
void WriteCauseHeading(LineWriter& writer);

// The access kind of an access violation's first parameter (0 read, 1 write, 8 execute);
// an instruction fetch (the touched address is the faulting one) is an execution whatever
// the first parameter says. Null for other values.
const char* AccessKindName(uint32_t kind, uint32_t touched, uint32_t faultAddress);

// The text at address through memory, narrow or UTF-16 (wide), up to kCauseTextCapacity - 1
// characters, the first NUL or the first unit that cannot be read. Control characters become
// '?', and so do wide characters outside ASCII, so that the text stays on its line. False when
// not even one character can be read.
bool ReadCauseText(const ProcessMemory& memory, uint32_t address, bool wide,
                   char (&text)[kCauseTextCapacity]);

}  // namespace zkexhand
