#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <imagehlp.h>

#include <cstdint>

namespace zkexhand {

// The IMAGEHLP entry points, resolved once by LoadDebugHelp; null until then. They keep
// their values for the life of the process; the library is never freed.
struct DebugHelpEntryPoints {
    decltype(&::SymInitialize) SymInitialize;
    decltype(&::SymCleanup) SymCleanup;
    decltype(&::StackWalk) StackWalk;
    decltype(&::SymFunctionTableAccess) SymFunctionTableAccess;
    decltype(&::SymGetModuleBase) SymGetModuleBase;
    decltype(&::SymGetSymFromAddr) SymGetSymFromAddr;
    // Bound after the six, and optional: without it symbol handling starts with every module.
    decltype(&::SymLoadModule) SymLoadModule;
};
extern DebugHelpEntryPoints DebugHelp;

// Loads IMAGEHLP.DLL from the system directory by its full path (a copy planted beside a
// document or in the current directory must never run in the crashed process), binds the six
// entry points in order, stopping at the first missing one, and initialises symbol handling
// for this process without its modules: a module's symbols are loaded (SymLoadModule) the
// first time the walk or a look-up meets it. Where IMAGEHLP has no SymLoadModule, every
// module is loaded at the start, deferred where SymSetOptions allows. True when all of that
// worked; the caller then ends symbol handling with DebugHelp.SymCleanup after the walk.
bool LoadDebugHelp();

// Loads the symbols of the module holding address unless that was done before (or symbol
// handling began with every module). Every symbol look-up of the report goes through here
// first.
void LoadSymbolsFor(uint32_t address);
// LoadSymbolsFor for StackWalk, which asks about every module it passes, except a
// system-directory module with an unwind table (Wine's): the walk tried its table for the
// frame already, its names come from its exports and symbol table, and loading its symbols
// (its whole DWARF) for a thread's outermost frame was a third of a report's time. The
// system's own modules, built without tables, keep their loads: their frame data may come
// with their symbols.
void LoadSymbolsForWalk(uint32_t address);
// Whether the symbols of the module holding address are loaded (or all were at the start).
bool SymbolsLoadedFor(uint32_t address);
// Whether the module holding address was loaded from the system directory. Its names come
// from its exports and its file's own symbol table: without the system's symbol files IMAGEHLP
// knows no more of it, and under Wine, whose modules carry their whole debug information,
// loading kernel32's and ntdll's symbols was two thirds of a report's time.
bool InSystemDirectory(uint32_t address);

// The readable form of a decorated C++ type name (".?AV" dropped: "?AVorder_error@@" gives
// "class order_error"), through IMAGEHLP's UnDecorateSymbolName once LoadDebugHelp has loaded
// it. False when it cannot be had.
bool UnDecorateTypeName(const char* decorated, char* text, DWORD size);

}  // namespace zkexhand
