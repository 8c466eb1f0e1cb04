// Test build only. The environment variable ZKE_INJECT chooses what happens:
//   fault-after-writes:N   the N-th piece of report text written faults inside this library
//   hang-after-lock        the report stops for two minutes once it holds the log's lock,
//                          after setting the named event ZKExHandInjectedLockHeld
//   refuse:WHAT            the step named WHAT fails as if the platform refused it
//                          (debughelp: IMAGEHLP cannot be loaded, so the frame-pointer walk runs)
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "base/FaultInjection.h"

namespace {
char g_setting[64];
bool g_read = false;
long g_writes = 0;

const char* Setting() {
    if (!g_read) {
        g_read = true;
        if (GetEnvironmentVariableA("ZKE_INJECT", g_setting, sizeof(g_setting)) >= sizeof(g_setting))
            g_setting[0] = 0;
    }
    return g_setting;
}
}  // namespace

void FaultInjectionPoint(const char* point) {
    const char* setting = Setting();
    constexpr char kFault[] = "fault-after-writes:";
    if (std::strcmp(point, "write") == 0 && std::strncmp(setting, kFault, sizeof(kFault) - 1) == 0) {
        if (++g_writes == std::atol(setting + sizeof(kFault) - 1)) *static_cast<volatile int*>(nullptr) = 1;
    }
    if (std::strcmp(point, "locked") == 0 && std::strcmp(setting, "hang-after-lock") == 0) {
        HANDLE held = CreateEventA(nullptr, TRUE, FALSE, "ZKExHandInjectedLockHeld");
        if (held != nullptr) SetEvent(held);
        Sleep(120000);
    }
}

bool FaultInjectionRefuses(const char* what) {
    const char* setting = Setting();
    constexpr char kRefuse[] = "refuse:";
    return std::strncmp(setting, kRefuse, sizeof(kRefuse) - 1) == 0 &&
           std::strcmp(setting + sizeof(kRefuse) - 1, what) == 0;
}
