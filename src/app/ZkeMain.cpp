#include <cstdio>
#include <string>
#include <vector>

#include "cli/CollectCommands.h"
#include "cli/Console.h"
#include "cli/Zke.h"

// The zke program: zke's commands and, after them, the collector's.
int main(int argc, char** argv) {
    zkexhand::UseBinaryConsole();
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = zkexhand::RunZke(
        args, [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); },
        [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); },
        zkexhand::CollectCommands());
    std::fflush(stdout);
    return status;
}
