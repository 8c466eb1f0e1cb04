/*
 * Hands the command line to RunZke with one sink for standard output and one for standard error,
 * and makes the status it returns the exit status of the process.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Console.h"
#include "send/SendCommand.h"
#include "serve/ServeCommand.h"
#include "zke/RunZke.h"

// The zke program: the desk's commands and, after them, send and serve.
int main(int argc, char** argv) {
    zkexhand::UseBinaryConsole();
    // Starts at argv + 1, so the program's own name is left out.
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = zkexhand::RunZke(
        args, [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); },
        [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); },
        {zkexhand::SendCommand(), zkexhand::ServeCommand()});
    std::fflush(stdout);
    return status;
}
