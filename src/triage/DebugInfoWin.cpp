/*
 * Finds functions and source lines for module addresses on Windows, from a child process reached
 * over pipes and from DbgHelp called in this process. OpenDebugInfo starts a WindowsDebugInfo,
 * which is handed out if at least one source started. Its Lookup gives the whole address list to
 * one source and turns to the other only when not one address was answered. Each source keeps
 * state between calls without a lock (the pipe buffer, the registered modules), so it must be
 * started before it is asked, and lookups must not overlap.
 */
#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <map>

#include "base/BindExportWin.h"
#include "triage/DebugInfo.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

namespace {

// llvm-symbolizer in one child process for the run, over two pipes; the protocol is the one
// the Linux build speaks.
class LlvmSymbolizer : public DebugInfo {
  public:
    ~LlvmSymbolizer() override {
        // Closing the write end gives the child end of input, its cue to exit, so this has to come
        // before the wait. The wait is bounded: a child that stays is left running after five
        // seconds.
        if (toChild_ != nullptr) CloseHandle(toChild_);
        if (fromChild_ != nullptr) CloseHandle(fromChild_);
        if (process_ != nullptr) {
            WaitForSingleObject(process_, kExitWaitMs);
            CloseHandle(process_);
        }
    }

    bool Start(const std::string& program) {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        if (!CreatePipe(&childIn, &toChild_, &inherit, 0)) return false;
        if (!CreatePipe(&fromChild_, &childOut, &inherit, 0)) {
            // toChild_ is a member already, so the destructor closes it; only the child's end is
            // local here.
            CloseHandle(childIn);
            return false;
        }
        // The parent's ends must stay out of the child. With a copy of toChild_ of its own, the
        // child would never see its input end when the parent closes the pipe.
        SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
        // The quotes keep a program path with spaces as one argument.
        std::string commandLine = "\"" + program + "\"";
        for (const char* argument : kSymbolizerArguments) commandLine += std::string(" ") + argument;
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION info = {};
        const BOOL started = CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                            CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
        // The child holds its own copies now. If childOut stayed open here, ReadFile would not
        // report the end of output after the child died, and ReadLine would wait forever.
        CloseHandle(childIn);
        CloseHandle(childOut);
        if (!started) return false;
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        return true;
    }

    // Answers carry no address that is checked here: they are matched to questions by order alone,
    // so each question sent must have exactly one answer read. 150 addresses go out as batches of
    // 64, 64 and 22.
    std::vector<SourceAnswer> Lookup(const ModuleQuery& module,
                                     const std::vector<uint32_t>& addresses) override {
        const std::string& modulePath = module.path;
        std::vector<SourceAnswer> answers;
        // In batches small enough that the answers fit in the pipe while the questions go out.
        constexpr size_t kBatch = 64;
        for (size_t from = 0; from < addresses.size(); from += kBatch) {
            const size_t to = std::min(addresses.size(), from + kBatch);
            std::string questions;
            for (size_t i = from; i < to; ++i) questions += SymbolizerQuestion(modulePath, addresses[i]);
            DWORD written = 0;
            // A failed write ends the questions; addresses not asked get empty answers from the
            // resize below.
            if (!WriteFile(toChild_, questions.data(), static_cast<DWORD>(questions.size()), &written,
                           nullptr))
                break;
            for (size_t i = from; i < to; ++i) {
                std::vector<std::string> lines;
                // ReadLine strips only the LF, so the empty line of a child that writes CR LF
                // arrives as "\r". Ended output also reads as an empty line, which ends the loop.
                for (std::string line = ReadLine(); !line.empty() && line != "\r"; line = ReadLine())
                    lines.push_back(line);
                answers.push_back(ParseSymbolizerAnswer(lines));
            }
        }
        answers.resize(addresses.size());
        return answers;
    }

  private:
    // A block from the pipe may hold several lines or part of one, so buffered_ and at_ carry the
    // rest over to the next call. After "f\nLi" the first call returns "f" and leaves at_ at 2;
    // the next takes "Li" and reads on for its end.
    std::string ReadLine() {
        std::string line;
        for (;;) {
            if (at_ == buffered_.size()) {
                char block[4096];
                DWORD got = 0;
                if (!ReadFile(fromChild_, block, sizeof(block), &got, nullptr) || got == 0) return line;
                buffered_.assign(block, got);
                at_ = 0;
            }
            const size_t end = buffered_.find('\n', at_);
            if (end == std::string::npos) {
                line += buffered_.substr(at_);
                at_ = buffered_.size();
                continue;
            }
            line += buffered_.substr(at_, end - at_);
            at_ = end + 1;
            return line;
        }
    }

    static constexpr DWORD kExitWaitMs = 5000;
    HANDLE toChild_ = nullptr, fromChild_ = nullptr, process_ = nullptr;
    std::string buffered_;
    size_t at_ = 0;
};

// DbgHelp's inline-frame calls (DbgHelp 6.2 and later), bound at run time: the toolchain's
// import library and header do not have them.
using AddrIncludeInlineTraceFn = DWORD WINAPI(HANDLE, DWORD64);
using QueryInlineTraceFn = BOOL WINAPI(HANDLE, DWORD64, DWORD, DWORD64, DWORD64, LPDWORD, LPDWORD);
using FromInlineContextFn = BOOL WINAPI(HANDLE, DWORD64, ULONG, PDWORD64, PSYMBOL_INFO);
using GetLineFromInlineContextFn = BOOL WINAPI(HANDLE, DWORD64, ULONG, DWORD64, PDWORD, PIMAGEHLP_LINE64);

// DbgHelp over module files that are not loaded: each is registered once at an address of
// its own (its image base, unless another file already took that) and asked there.
class DbgHelpInfo : public DebugInfo {
  public:
    ~DbgHelpInfo() override {
        if (started_) SymCleanup(process_);
    }

    bool Start(std::string* message) {
        // Line lookups need SYMOPT_LOAD_LINES, and SYMOPT_UNDNAME gives undecorated names. The
        // last two keep DbgHelp from stopping the run with a dialog.
        SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
        // FALSE keeps this process's own modules out of the session; Load registers the files
        // asked about.
        started_ = SymInitialize(process_, nullptr, FALSE) != FALSE;
        if (!started_) *message = "DbgHelp cannot be initialised";
        HMODULE dbghelp = GetModuleHandleA("dbghelp.dll");
        if (dbghelp != nullptr) {
            includeInlineTrace_ = BindExport<AddrIncludeInlineTraceFn>(dbghelp, "SymAddrIncludeInlineTrace");
            queryInlineTrace_ = BindExport<QueryInlineTraceFn>(dbghelp, "SymQueryInlineTrace");
            fromInlineContext_ = BindExport<FromInlineContextFn>(dbghelp, "SymFromInlineContext");
            lineFromInlineContext_ =
                BindExport<GetLineFromInlineContextFn>(dbghelp, "SymGetLineFromInlineContext");
        }
        return started_;
    }

    std::vector<SourceAnswer> Lookup(const ModuleQuery& module,
                                     const std::vector<uint32_t>& addresses) override {
        const uint32_t imageBase = module.imageBase;
        std::vector<SourceAnswer> answers(addresses.size());
        const DWORD64 base = Load(module);
        // Zero means the file could not be registered: every address stays unanswered.
        if (base == 0) return answers;
        for (size_t i = 0; i < addresses.size(); ++i) {
            // Moves the address from the image's preferred base to the registered one: 0x401234
            // with image base 0x400000, registered at 0x44000000, is asked as 0x44001234.
            const DWORD64 address = base + (addresses[i] - imageBase);
            AddInlinedFrames(address, &answers[i]);
            SourceLine frame;
            DWORD64 displacement = 0;
            Symbol symbol;
            if (!SymFromAddr(process_, address, &displacement, symbol.Info())) {
                // The inlined frames are dropped too: an answer has to end with the function that
                // holds them.
                answers[i].frames.clear();
                continue;
            }
            frame.function = symbol.Name();
            IMAGEHLP_LINE64 line = {};
            line.SizeOfStruct = sizeof(line);
            DWORD lineDisplacement = 0;
            if (SymGetLineFromAddr64(process_, address, &lineDisplacement, &line)) SetLine(line, &frame);
            // A PDB declares no line for a function: it begins on the line of its first byte.
            IMAGEHLP_LINE64 start = {};
            start.SizeOfStruct = sizeof(start);
            // The start is of use only as the origin for a line's distance, so it is skipped when
            // the address has no line. Calling Info() again resets just the two size fields and
            // leaves the found Address in place.
            if (!frame.file.empty() &&
                SymGetLineFromAddr64(process_, symbol.Info()->Address, &lineDisplacement, &start) &&
                start.FileName != nullptr) {
                frame.functionFile = std::string(FileNameOf(start.FileName));
                frame.functionLine = start.LineNumber;
            }
            answers[i].frames.push_back(frame);
        }
        return answers;
    }

  private:
    struct Symbol {
        // DbgHelp writes the name past the end of SYMBOL_INFO, so the buffer has room for both.
        // Info() must supply the sizes before the buffer is passed on.
        alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
        SYMBOL_INFO* Info() {
            auto* info = reinterpret_cast<SYMBOL_INFO*>(buffer);
            info->SizeOfStruct = sizeof(SYMBOL_INFO);
            info->MaxNameLen = MAX_SYM_NAME;
            return info;
        }
        std::string Name() {
            auto* info = reinterpret_cast<SYMBOL_INFO*>(buffer);
            // The clamp keeps the copy within the name's room, whatever length is reported.
            return std::string(info->Name, info->NameLen < MAX_SYM_NAME ? info->NameLen : MAX_SYM_NAME);
        }
    };

    static void SetLine(const IMAGEHLP_LINE64& line, SourceLine* frame) {
        if (line.FileName == nullptr) return;
        frame->file = std::string(FileNameOf(line.FileName));
        frame->line = line.LineNumber;
    }

    // The frames inlined at address, innermost first.
    void AddInlinedFrames(DWORD64 address, SourceAnswer* answer) {
        if (includeInlineTrace_ == nullptr || queryInlineTrace_ == nullptr || fromInlineContext_ == nullptr)
            return;
        // The count is the number of functions inlined at the address. With zero, or more than
        // kMaxInlineDepth, no inlined frame is added and the caller still reports the enclosing
        // function.
        const DWORD count = includeInlineTrace_(process_, address);
        DWORD context = 0, frameIndex = 0;
        if (count == 0 || count > kMaxInlineDepth ||
            !queryInlineTrace_(process_, address, 0, address, address, &context, &frameIndex))
            return;
        for (DWORD k = 0; k < count; ++k) {
            Symbol symbol;
            DWORD64 displacement = 0;
            // The query gave the innermost frame's context; adding k steps outward. Stopping at
            // the first failure leaves no gap between the frames kept.
            if (!fromInlineContext_(process_, address, context + k, &displacement, symbol.Info())) break;
            SourceLine frame;
            frame.function = symbol.Name();
            IMAGEHLP_LINE64 line = {};
            line.SizeOfStruct = sizeof(line);
            DWORD lineDisplacement = 0;
            // Checked apart from the other three calls: without it the frames still have their
            // names.
            if (lineFromInlineContext_ != nullptr &&
                lineFromInlineContext_(process_, address, context + k, 0, &lineDisplacement, &line))
                SetLine(line, &frame);
            answer->frames.push_back(frame);
        }
    }

    DWORD64 Load(const ModuleQuery& module) {
        const std::string& path = module.path;
        // A failed load is remembered as 0, so a file is tried only once.
        const auto known = bases_.find(path);
        if (known != bases_.end()) return known->second;
        DWORD64 base = module.imageBase;
        for (const auto& entry : bases_) {
            // The map grows with each file, so each spare base differs from the earlier ones: if
            // the second file also wants 0x400000 it gets 0x44000000, and a third gets 0x48000000.
            if (entry.second == base) base = kSpareBase + bases_.size() * kSpareStep;
        }
        // The module's own folder, where its PDB lies beside it, or the PDB's own.
        const std::string& where = module.pdb.empty() ? path : module.pdb;
        const std::string folder = where.substr(0, where.find_last_of("\\/") + 1);
        // Set anew before each load, because DbgHelp looks for the PDB along this path while
        // loading.
        SymSetSearchPath(process_, folder.empty() ? nullptr : folder.c_str());
        const DWORD64 loaded = SymLoadModuleEx(process_, nullptr, path.c_str(), nullptr, base, 0, nullptr, 0);
        bases_[path] = loaded;
        return loaded;
    }

    static constexpr DWORD kMaxInlineDepth = 64;
    static constexpr DWORD64 kSpareBase = 0x40000000;
    static constexpr DWORD64 kSpareStep = 0x04000000;
    HANDLE process_ = GetCurrentProcess();
    bool started_ = false;
    std::map<std::string, DWORD64> bases_;
    AddrIncludeInlineTraceFn* includeInlineTrace_ = nullptr;
    QueryInlineTraceFn* queryInlineTrace_ = nullptr;
    FromInlineContextFn* fromInlineContext_ = nullptr;
    GetLineFromInlineContextFn* lineFromInlineContext_ = nullptr;
};

// ZKE_LLVM_SYMBOLIZER, else llvm-symbolizer.exe beside this program, else on PATH; empty
// when there is none.
std::string FindSymbolizer() {
    char path[MAX_PATH];
    const DWORD named = GetEnvironmentVariableA("ZKE_LLVM_SYMBOLIZER", path, sizeof(path));
    // The call returns 0 when the variable is not set and the size needed when the value does not
    // fit; both fall through. A named program is not checked for existence, and the other places
    // are not tried if it fails to start.
    if (named > 0 && named < sizeof(path)) return path;
    const DWORD self = GetModuleFileNameA(nullptr, path, sizeof(path));
    if (self > 0 && self < sizeof(path)) {
        std::string beside(path, self);
        beside = beside.substr(0, beside.find_last_of("\\/") + 1) + "llvm-symbolizer.exe";
        if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) return beside;
    }
    char* part = nullptr;
    const DWORD found = SearchPathA(nullptr, "llvm-symbolizer.exe", nullptr, sizeof(path), path, &part);
    if (found > 0 && found < sizeof(path)) return path;
    return std::string();
}

// DWARF through llvm-symbolizer when there is one, PDB files through DbgHelp; each is asked
// when the other has nothing, and DbgHelp is the only source when llvm-symbolizer is not there.
class WindowsDebugInfo : public DebugInfo {
  public:
    bool Start(std::string* message) {
        const std::string program = FindSymbolizer();
        if (!program.empty()) {
            auto symbolizer = std::make_unique<LlvmSymbolizer>();
            if (symbolizer->Start(program)) llvm_ = std::move(symbolizer);
        }
        auto dbgHelp = std::make_unique<DbgHelpInfo>();
        // The message may be written even when llvm_ started, so it means something only when
        // Start returns false.
        if (dbgHelp->Start(message)) dbgHelp_ = std::move(dbgHelp);
        return llvm_ || dbgHelp_;
    }

    std::vector<SourceAnswer> Lookup(const ModuleQuery& module,
                                     const std::vector<uint32_t>& addresses) override {
        // Either pointer may be null, though not both after a successful Start. If DbgHelp did not
        // start, first is null for a PDB module and second is llvm-symbolizer.
        DebugInfo* first = module.dwarf && llvm_ ? llvm_.get() : dbgHelp_.get();
        DebugInfo* second = first == llvm_.get() ? dbgHelp_.get() : llvm_.get();
        std::vector<SourceAnswer> answers(addresses.size());
        if (first != nullptr) answers = first->Lookup(module, addresses);
        bool any = false;
        for (const SourceAnswer& answer : answers) any = any || answer.Found();
        // One answer found is enough to keep the first source's list, gaps included; the two lists
        // are not merged.
        if (!any && second != nullptr) answers = second->Lookup(module, addresses);
        answers.resize(addresses.size());
        return answers;
    }

  private:
    std::unique_ptr<DebugInfo> llvm_, dbgHelp_;
};

}  // namespace

std::unique_ptr<DebugInfo> OpenDebugInfo(std::string* message) {
    auto info = std::make_unique<WindowsDebugInfo>();
    if (!info->Start(message)) return nullptr;
    return info;
}

}  // namespace zkexhand
