#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zke/DebugInfo.h"
#include "zke/ReportFields.h"

extern char** environ;

namespace {

// llvm-symbolizer reads "<file> <address>" lines and answers each with the function's
// line, the "file:line:column" line and an empty line (one frame: no inlined frames).
class LlvmSymbolizer : public DebugInfo {
  public:
    ~LlvmSymbolizer() override {
        if (in_ != nullptr) std::fclose(in_);
        if (out_ != nullptr) std::fclose(out_);
        if (child_ > 0) waitpid(child_, nullptr, 0);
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
        const char* program = std::getenv("ZKE_LLVM_SYMBOLIZER");
        if (program == nullptr || *program == '\0') program = "llvm-symbolizer";
        char* argv[] = {const_cast<char*>(program),        const_cast<char*>("--functions=short"),
                        const_cast<char*>("--no-inlines"), const_cast<char*>("--demangle"),
                        const_cast<char*>("--basenames"),  nullptr};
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

    std::vector<SourceLine> Lookup(const std::string& modulePath, uint32_t,
                                   const std::vector<uint32_t>& addresses) override {
        std::vector<SourceLine> lines;
        // In batches small enough that the answers fit in the pipe while the questions go out.
        constexpr size_t kBatch = 64;
        for (size_t from = 0; from < addresses.size(); from += kBatch) {
            const size_t to = std::min(addresses.size(), from + kBatch);
            for (size_t i = from; i < to; ++i)
                std::fprintf(in_, "\"%s\" 0x%08X\n", modulePath.c_str(), addresses[i]);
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

    SourceLine ReadAnswer() {
        SourceLine answer;
        std::string function = ReadLine();
        std::string place = ReadLine();
        // Anything up to the empty line that ends the answer.
        for (std::string more = place; !more.empty() && !std::feof(out_);) {
            more = ReadLine();
        }
        if (function.empty() || function == "??") return answer;
        answer.found = true;
        answer.function = function;
        // "file:line:column", "??:0:0" when there is no line.
        const size_t column = place.rfind(':');
        const size_t line =
            column == std::string::npos || column == 0 ? std::string::npos : place.rfind(':', column - 1);
        if (line != std::string::npos) {
            const std::string file = place.substr(0, line);
            const unsigned number =
                static_cast<unsigned>(std::strtoul(place.c_str() + line + 1, nullptr, 10));
            if (file != "??" && number != 0) {
                answer.file = std::string(FileNameOf(file));
                answer.line = number;
            }
        }
        return answer;
    }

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
