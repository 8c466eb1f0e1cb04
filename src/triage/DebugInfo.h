#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zkexhand {

// A module file's own debug information (DWARF or a PDB), asked for the functions and the
// source lines at virtual addresses (image base included). One implementation per platform:
// llvm-symbolizer in one child process for the whole run (DebugInfoPosix.cpp; DebugInfoWin.cpp
// for DWARF when one is found), DbgHelp (DebugInfoWin.cpp) for PDB files and when there is no
// llvm-symbolizer.

struct SourceLine {
    std::string function;  // demangled, with its classes and namespaces
    std::string file;      // file name without its folder; empty when there is no line
    unsigned line = 0;
    // Where the function begins (the line its debug information declares it on), so that a
    // line can be told as its distance from there; 0 when not known.
    std::string functionFile;  // without its folder
    unsigned functionLine = 0;
};

// The answer for one address: the function it lies in and, before it, the functions inlined
// there, innermost first. Empty when nothing was found.
struct SourceAnswer {
    std::vector<SourceLine> frames;
    bool Found() const { return !frames.empty(); }
};

// The module file asked about.
struct ModuleQuery {
    std::string path;
    uint32_t imageBase = 0;
    bool dwarf = false;   // it has DWARF sections (else its debug information, if any, is a PDB)
    std::string pdb;      // its PDB when that was found elsewhere than beside it; else empty
    std::string pdbName;  // the name its CodeView record gives the PDB (file name only)
};

class DebugInfo {
  public:
    virtual ~DebugInfo() = default;
    // One answer per address, in order.
    virtual std::vector<SourceAnswer> Lookup(const ModuleQuery& module,
                                             const std::vector<uint32_t>& addresses) = 0;
};

// Null when no source can be started; *message then says why.
std::unique_ptr<DebugInfo> OpenDebugInfo(std::string* message);

// llvm-symbolizer's protocol, shared by both platforms: the question for one address, and
// the answer from its lines up to an empty line (--verbose: for each frame a function line,
// then indented "Key: value" lines; a line may end in CR LF).
std::string SymbolizerQuestion(const std::string& modulePath, uint32_t address);
SourceAnswer ParseSymbolizerAnswer(const std::vector<std::string>& lines);
// The arguments it is started with, after the program's name.
extern const char* const kSymbolizerArguments[5];

}  // namespace zkexhand
