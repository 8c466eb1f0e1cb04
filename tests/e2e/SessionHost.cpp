// A host whose run ends in the way its first argument names, for the session file.
//
//   SessionHost <case> <appName> [--start=EVENT]
//
//   exit    installs the reporter and returns from main (the process exits in order)
//   remove  installs and removes the reporter, then returns
//   crash   installs the reporter and writes through null
//   wait    installs the reporter, sets the event <appName>-ready and sleeps (ended from outside)
#include <windows.h>

#include <cstring>
#include <string>

#include "HostReporter.h"

namespace {

volatile int* volatile g_null = nullptr;

void WaitForStart(const char* name) {
    HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (start == nullptr) ExitProcess(6);
    const std::string readyName = std::string(name) + "-ready";
    HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, readyName.c_str());
    if (ready != nullptr) ReleaseSemaphore(ready, 1, nullptr);
    WaitForSingleObject(start, 60000);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* scenario = argv[1];
    void* handle = InstallReporter(argv[2]);
    if (argc > 3 && std::strncmp(argv[3], "--start=", 8) == 0) WaitForStart(argv[3] + 8);
    if (std::strcmp(scenario, "exit") == 0) return 0;
    if (std::strcmp(scenario, "remove") == 0) {
        RemoveReporter(handle);
        return 0;
    }
    if (std::strcmp(scenario, "crash") == 0) {
        *g_null = 1;
        return 10;
    }
    if (std::strcmp(scenario, "wait") == 0) {
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (std::string(argv[2]) + "-ready").c_str());
        if (ready == nullptr) return 6;
        SetEvent(ready);
        Sleep(120000);
        return 11;
    }
    return 2;
}
