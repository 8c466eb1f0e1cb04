#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/TextSink.h"
#include "reader/ReportReader.h"
#include "triage/DebugInfo.h"
#include "triage/SymbolStore.h"

namespace zkexhand {

class ModuleFile;

// How the lines symbolize adds begin.
constexpr char kSourcePrefix[] = "    Source: ";
constexpr char kInlinedIntoPrefix[] = "    Inlined into: ";

// Lines added under one line of a report (a frame's logical address line or a scan line):
// "    Source: function (file:line)", then "    Inlined into: ..." outwards, or one line
// saying why there is no source.
struct Annotation {
    TextPlace place;
    std::vector<std::string> lines;
    std::vector<SourceLine> sources;  // what the lines name, innermost first; empty for a message
};
using Annotations = std::vector<Annotation>;  // in the order of their places

// The place of the fault's own address (the summary's): no line of the text, so it has no
// lines to add, only what it names (for a signature whose walk names no frame).
constexpr TextPlace kFaultPlace = {0, static_cast<size_t>(-1), static_cast<size_t>(-1)};

// Writes reports with a "    Source:" line (and "    Inlined into:" lines for the functions
// the compiler inlined there) under every frame's logical address line and every stack scan
// line whose module file is found in the symbol store (by the last component of its name,
// letter case folded) and is the report's build: the ids the report gives, else the code
// bytes it shows.
class Symbolizer {
  public:
    // entries: as SymbolStore takes them.
    Symbolizer(const std::vector<std::string>& entries, const TextSink& err);
    ~Symbolizer();

    // The lines to add to report, by their places in the text it was read from.
    Annotations Annotate(const Report& report);
    // True once any line got a source.
    bool SymbolizedAny() const { return symbolized_; }

  private:
    struct Target;
    struct Choice;
    struct ModuleIds {
        std::string codeId, debugId, pdb;
    };
    static ModuleIds IdsFor(const Report& report, const std::string& module);
    Choice Choose(const Report& report, const std::string& module);
    Choice ChooseById(const std::string& name, const ModuleIds& ids, const std::vector<ModuleFile*>& valid,
                      bool idsDecide);
    void FindPdb(const ModuleIds& ids, ModuleFile* file);
    ModuleFile* Open(const std::string& path);
    bool Resolve(const Choice& choice, std::vector<Target*>& targets);

    TextSink err_;
    SymbolStore store_;
    std::set<std::string> said_;  // messages given once a run
    bool symbolized_ = false;
    std::map<std::string, std::unique_ptr<ModuleFile>> opened_;
    std::unique_ptr<DebugInfo> debugInfo_;
    bool debugInfoTried_ = false;
};

// The report's text (as it was read) with the annotations' lines under their places, each
// ending in CR LF like the report's own.
void WriteAnnotated(std::string_view text, const Annotations& annotations, const TextSink& out);

}  // namespace zkexhand
