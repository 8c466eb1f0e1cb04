// Test build only. The environment variable ZKE_INJECT chooses what happens:
//   fault-after-writes:N   the N-th piece of report text written faults inside this library
//   fault-at-version:N     the version data of the N-th module faults inside this library
//   hang-after-writes:N    the N-th piece of report text written takes the loader lock, as
//                          a thread inside LoadLibrary holds it, and never returns
//   hang-after-lock        the report stops for two minutes once it holds the log's lock,
//                          after setting the named event ZKExHandInjectedLockHeld
//   abort-after-writes:N   the N-th piece of report text written calls abort()
//   fault-after-report     the way out faults once the report is written, outside the
//                          guards of its steps
//   refuse:WHAT            the step named WHAT fails as if the platform refused it
//                          (debughelp: IMAGEHLP cannot be loaded, so the frame-pointer walk runs)
//   mark-hung              the session begun at installation is marked hung at once
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "base/BindExportWin.h"
#include "base/FaultInjection.h"

namespace zkexhand {

namespace {
char InjectionSetting[64];
bool InjectionSettingRead = false;
long InjectedWriteCount = 0;
long InjectedVersionCount = 0;

const char* Setting() {
    if (!InjectionSettingRead) {
        InjectionSettingRead = true;
        if (GetEnvironmentVariableA("ZKE_INJECT", InjectionSetting, sizeof(InjectionSetting)) >=
            sizeof(InjectionSetting))
            InjectionSetting[0] = 0;
    }
    return InjectionSetting;
}

// The number after prefix when the setting starts with it, else 0.
long CountAfter(const char* setting, const char* prefix) {
    const size_t length = std::strlen(prefix);
    return std::strncmp(setting, prefix, length) == 0 ? std::atol(setting + length) : 0;
}

void HangHoldingLoaderLock() {
    using LockLoaderLock = LONG NTAPI(ULONG flags, ULONG * disposition, ULONG_PTR * cookie);
    auto* lock = BindExport<LockLoaderLock>(GetModuleHandleA("ntdll.dll"), "LdrLockLoaderLock");
    ULONG_PTR cookie = 0;
    if (lock != nullptr) lock(0, nullptr, &cookie);
    Sleep(INFINITE);
}
}  // namespace

void FaultInjectionPoint(const char* point) {
    const char* setting = Setting();
    if (std::strcmp(point, "write") == 0) {
        const long faultAt = CountAfter(setting, "fault-after-writes:");
        const long hangAt = CountAfter(setting, "hang-after-writes:");
        const long abortAt = CountAfter(setting, "abort-after-writes:");
        ++InjectedWriteCount;
        if (InjectedWriteCount == faultAt) *static_cast<volatile int*>(nullptr) = 1;
        if (InjectedWriteCount == abortAt) std::abort();
        if (InjectedWriteCount == hangAt) HangHoldingLoaderLock();
    }
    if (std::strcmp(point, "version") == 0 &&
        ++InjectedVersionCount == CountAfter(setting, "fault-at-version:"))
        *static_cast<volatile int*>(nullptr) = 1;
    if (std::strcmp(point, "reported") == 0 && std::strcmp(setting, "fault-after-report") == 0)
        *static_cast<volatile int*>(nullptr) = 1;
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

bool FaultInjectionIs(const char* setting) {
    return std::strcmp(Setting(), setting) == 0;
}

}  // namespace zkexhand
