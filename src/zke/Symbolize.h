#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reader/ReportReader.h"
#include "zke/DebugInfo.h"
#include "zke/Zke.h"

class ModuleFile;

// Writes reports with a "    Source:" line added under every frame's logical address line
// and every stack scan line whose module file is found under the symbol folders (by the last
// component of its name, letter case folded) and holds the code bytes the report shows.
class Symbolizer {
  public:
    Symbolizer(const std::vector<std::string>& folders, const TextSink& err);
    ~Symbolizer();

    // text: the report as it stands in the log.
    void Write(const Report& report, std::string_view text, const TextSink& out);

  private:
    struct Target;
    struct Choice;
    Choice Choose(const Report& report, const std::string& module);
    ModuleFile* Open(const std::string& path);
    void Resolve(const Choice& choice, std::vector<Target*>& targets);

    TextSink err_;
    std::map<std::string, std::vector<std::string>> files_;  // folded file name -> paths
    std::map<std::string, std::unique_ptr<ModuleFile>> opened_;
    std::unique_ptr<DebugInfo> debugInfo_;
    bool debugInfoTried_ = false;
};
