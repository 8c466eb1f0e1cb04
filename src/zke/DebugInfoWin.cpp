#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <map>

#include "zke/DebugInfo.h"
#include "zke/ReportFields.h"

namespace {

// DbgHelp over module files that are not loaded: each is registered once at an address of
// its own (its image base, unless another file already took that) and asked there.
class DbgHelpInfo : public DebugInfo {
  public:
    ~DbgHelpInfo() override {
        if (started_) SymCleanup(process_);
    }

    bool Start(std::string* message) {
        SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
        started_ = SymInitialize(process_, nullptr, FALSE) != FALSE;
        if (!started_) *message = "DbgHelp cannot be initialised";
        return started_;
    }

    std::vector<SourceLine> Lookup(const std::string& modulePath, uint32_t imageBase,
                                   const std::vector<uint32_t>& addresses) override {
        std::vector<SourceLine> lines(addresses.size());
        const DWORD64 base = Load(modulePath, imageBase);
        if (base == 0) return lines;
        for (size_t i = 0; i < addresses.size(); ++i) {
            const DWORD64 address = base + (addresses[i] - imageBase);
            alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
            SYMBOL_INFO* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
            symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
            symbol->MaxNameLen = MAX_SYM_NAME;
            DWORD64 displacement = 0;
            if (!SymFromAddr(process_, address, &displacement, symbol)) continue;
            lines[i].found = true;
            lines[i].function.assign(symbol->Name,
                                     symbol->NameLen < MAX_SYM_NAME ? symbol->NameLen : MAX_SYM_NAME);
            IMAGEHLP_LINE64 line = {};
            line.SizeOfStruct = sizeof(line);
            DWORD lineDisplacement = 0;
            if (SymGetLineFromAddr64(process_, address, &lineDisplacement, &line) &&
                line.FileName != nullptr) {
                lines[i].file = std::string(FileNameOf(line.FileName));
                lines[i].line = line.LineNumber;
            }
        }
        return lines;
    }

  private:
    DWORD64 Load(const std::string& path, uint32_t imageBase) {
        const auto known = bases_.find(path);
        if (known != bases_.end()) return known->second;
        DWORD64 base = imageBase;
        for (const auto& entry : bases_) {
            if (entry.second == base) base = kSpareBase + bases_.size() * kSpareStep;
        }
        // The module's own folder first, where its PDB lies beside it.
        const std::string folder = path.substr(0, path.find_last_of("\\/") + 1);
        SymSetSearchPath(process_, folder.empty() ? nullptr : folder.c_str());
        const DWORD64 loaded = SymLoadModuleEx(process_, nullptr, path.c_str(), nullptr, base, 0, nullptr, 0);
        bases_[path] = loaded;
        return loaded;
    }

    static constexpr DWORD64 kSpareBase = 0x40000000;
    static constexpr DWORD64 kSpareStep = 0x04000000;
    HANDLE process_ = GetCurrentProcess();
    bool started_ = false;
    std::map<std::string, DWORD64> bases_;
};

}  // namespace

std::unique_ptr<DebugInfo> OpenDebugInfo(std::string* message) {
    auto info = std::make_unique<DbgHelpInfo>();
    if (!info->Start(message)) return nullptr;
    return info;
}
