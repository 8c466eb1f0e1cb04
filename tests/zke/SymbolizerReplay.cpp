// A Windows stand-in for llvm-symbolizer in the desk tool's tests, where no Windows build of
// llvm-symbolizer exists: it answers from a recording of the real llvm-symbolizer (run on
// Linux by the native zke on the same logs and module files), so that zke.exe's side of the
// road (finding the program, its arguments, the pipes, the answers' parsing) runs under Wine.
// It tells nothing about llvm-symbolizer.exe's own answers.
//
//   ZKE_REPLAY=<questions file>;<answers file>   as the recording tee'd them, in order
//
// A question is keyed by the last two components of its module's path (either separator) and
// the address; a question not recorded gets llvm-symbolizer's "nothing found" answer and a
// line on standard error. Its arguments must be those of the recording.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

const char* const kExpectedArguments[] = {"--functions=linkage", "--inlines", "--demangle", "--basenames",
                                          "--verbose"};

std::string Key(const std::string& question) {
    std::string line = question;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t close = line.rfind('"');
    if (line.empty() || line[0] != '"' || close == 0 || close == std::string::npos) return line;
    std::string path = line.substr(1, close - 1);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    const size_t last = path.rfind('/');
    const size_t before =
        last == std::string::npos || last == 0 ? std::string::npos : path.rfind('/', last - 1);
    return (before == std::string::npos ? path : path.substr(before + 1)) + line.substr(close + 1);
}

}  // namespace

int main(int argc, char** argv) {
    constexpr int kArguments = sizeof(kExpectedArguments) / sizeof(kExpectedArguments[0]);
    if (argc != kArguments + 1) {
        std::fprintf(stderr, "replay: %d arguments, not the recording's %d\n", argc - 1, kArguments);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kExpectedArguments[i - 1]) != 0) {
            std::fprintf(stderr, "replay: argument %s, not the recording's %s\n", argv[i],
                         kExpectedArguments[i - 1]);
            return 2;
        }
    }
    const char* files = std::getenv("ZKE_REPLAY");
    const char* split = files == nullptr ? nullptr : std::strchr(files, ';');
    if (split == nullptr) {
        std::fprintf(stderr, "replay: ZKE_REPLAY is not <questions>;<answers>\n");
        return 2;
    }
    std::ifstream questions(std::string(files, split)), answers(split + 1);
    std::map<std::string, std::string> recorded;
    for (std::string question; std::getline(questions, question);) {
        std::string block, line;
        while (std::getline(answers, line) && !line.empty()) block += line + "\n";
        recorded.emplace(Key(question), block);
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), stdin) != nullptr) {
        std::string question(buffer);
        if (!question.empty() && question.back() == '\n') question.pop_back();
        const auto found = recorded.find(Key(question));
        if (found == recorded.end()) {
            std::fprintf(stderr, "replay: no recorded answer for %s\n", question.c_str());
            std::fputs("??\n  Filename: ??\n  Line: 0\n  Column: 0\n\n", stdout);
        } else {
            // Text mode: a Windows program's "\n" goes out as CR LF.
            std::fputs((found->second + "\n").c_str(), stdout);
        }
        std::fflush(stdout);
    }
    return 0;
}
