#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A module file's own debug information (DWARF or a PDB), asked for the function and the
// source line at virtual addresses (image base included). One implementation per platform:
// llvm-symbolizer in one child process for the whole run (DebugInfoPosix.cpp), DbgHelp
// (DebugInfoWin.cpp).

struct SourceLine {
    bool found = false;
    std::string function;
    std::string file;  // file name without its folder; empty when there is no line
    unsigned line = 0;
};

class DebugInfo {
  public:
    virtual ~DebugInfo() = default;
    // One result per address, in order.
    virtual std::vector<SourceLine> Lookup(const std::string& modulePath, uint32_t imageBase,
                                           const std::vector<uint32_t>& addresses) = 0;
};

// Null when the platform's source cannot be started; *message then says why.
std::unique_ptr<DebugInfo> OpenDebugInfo(std::string* message);
