#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "triage/DebugInfo.h"
#include "triage/ReportQueries.h"

namespace zkexhand {

namespace {

// llvm-symbolizer reads "<file> <address>" lines and answers each with a function line and a
// "file:line:column" line for every frame, innermost first, and an empty line.
class LlvmSymbolizer : public DebugInfo {
  public:
    ~LlvmSymbolizer() override {
        if (in_ != nullptr) std::fclose(in_);
        if (out_ != nullptr) std::fclose(out_);
        if (child_ > 0) waitpid(child_, nullptr, 0);
        std::error_code ec;
        if (!staging_.empty()) std::filesystem::remove_all(staging_, ec);  // links only
    }

    bool Start(std::string* message) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
            *message = "cannot make pipes for llvm-symbolizer";
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        const std::string found = SymbolizerProgram();
        const char* program = found.c_str();
        char* argv[] = {const_cast<char*>(program),
                        const_cast<char*>(kSymbolizerArguments[0]),
                        const_cast<char*>(kSymbolizerArguments[1]),
                        const_cast<char*>(kSymbolizerArguments[2]),
                        const_cast<char*>(kSymbolizerArguments[3]),
                        const_cast<char*>(kSymbolizerArguments[4]),
                        nullptr};
        const int spawned = posix_spawnp(&child_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        if (spawned != 0) {
            close(toChild[1]);
            close(fromChild[0]);
            child_ = -1;
            *message = std::string("cannot start ") + program;
            return false;
        }
        signal(SIGPIPE, SIG_IGN);
        in_ = fdopen(toChild[1], "w");
        out_ = fdopen(fromChild[0], "r");
        return in_ != nullptr && out_ != nullptr;
    }

    std::vector<SourceAnswer> Lookup(const ModuleQuery& module,
                                     const std::vector<uint32_t>& addresses) override {
        const std::string modulePath = module.pdb.empty() ? module.path : Staged(module);
        std::vector<SourceAnswer> lines;
        // In batches small enough that the answers fit in the pipe while the questions go out.
        constexpr size_t kBatch = 64;
        for (size_t from = 0; from < addresses.size(); from += kBatch) {
            const size_t to = std::min(addresses.size(), from + kBatch);
            for (size_t i = from; i < to; ++i)
                std::fputs(SymbolizerQuestion(modulePath, addresses[i]).c_str(), in_);
            std::fflush(in_);
            for (size_t i = from; i < to; ++i) lines.push_back(ReadAnswer());
        }
        return lines;
    }

  private:
    std::string ReadLine() {
        std::string line;
        char buffer[4096];
        while (std::fgets(buffer, sizeof(buffer), out_) != nullptr) {
            line += buffer;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                return line;
            }
        }
        return line;
    }

    // llvm-symbolizer finds a PDB beside its module or where the CodeView record says, never in
    // a store of its own: a module whose PDB lies elsewhere is asked through a folder of links
    // to both, made once for the run under the temporary folder.
    std::string Staged(const ModuleQuery& module) {
        namespace fs = std::filesystem;
        const auto known = staged_.find(module.path);
        if (known != staged_.end()) return known->second;
        std::error_code ec;
        if (staging_.empty()) {
            std::string pattern = (fs::temp_directory_path(ec) / "zke-pdb.XXXXXX").string();
            if (!ec && mkdtemp(&pattern[0]) != nullptr) staging_ = pattern;
        }
        std::string path = module.path;
        const fs::path folder = fs::path(staging_) / std::to_string(staged_.size());
        const fs::path link = folder / fs::path(module.path).filename();
        if (!staging_.empty() && fs::create_directory(folder, ec) && !module.pdbName.empty()) {
            fs::create_symlink(fs::absolute(module.path, ec), link, ec);
            if (!ec) fs::create_symlink(fs::absolute(module.pdb, ec), folder / module.pdbName, ec);
            if (!ec) path = link.string();
        }
        return staged_[module.path] = path;
    }

    // Up to the empty line that ends the answer (or the end of the output).
    SourceAnswer ReadAnswer() {
        std::vector<std::string> lines;
        for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) lines.push_back(line);
        return ParseSymbolizerAnswer(lines);
    }

    // ZKE_LLVM_SYMBOLIZER, else the one beside this program, else the one on PATH.
    static std::string SymbolizerProgram() {
        const char* named = std::getenv("ZKE_LLVM_SYMBOLIZER");
        if (named != nullptr && *named != '\0') return named;
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length > 0) {
            std::string beside(self, static_cast<size_t>(length));
            beside = beside.substr(0, beside.rfind('/') + 1) + "llvm-symbolizer";
            if (access(beside.c_str(), X_OK) == 0) return beside;
        }
        return "llvm-symbolizer";
    }

    std::string staging_;                        // the folder of links, once made
    std::map<std::string, std::string> staged_;  // module path -> the path asked
    pid_t child_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
};

}  // namespace

std::unique_ptr<DebugInfo> OpenDebugInfo(std::string* message) {
    auto symbolizer = std::make_unique<LlvmSymbolizer>();
    if (!symbolizer->Start(message)) return nullptr;
    return symbolizer;
}

}  // namespace zkexhand
