#pragma once

namespace zkexhand {

// Named points where an end-to-end test can make the reporter fault or stall, to prove that
// the crash path survives its own failure. Compiled in only for the test build of the DLL
// (ZKE_FAULT_INJECTION); in the product every point is empty.
#ifdef ZKE_FAULT_INJECTION
void FaultInjectionPoint(const char* point);
bool FaultInjectionRefuses(const char* what);
bool FaultInjectionIs(const char* setting);
#define ZKE_INJECTION_POINT(point) FaultInjectionPoint(point)
#define ZKE_INJECTED_REFUSAL(what) FaultInjectionRefuses(what)
#define ZKE_INJECTED_SETTING(setting) FaultInjectionIs(setting)
#else
#define ZKE_INJECTION_POINT(point) ((void)0)
#define ZKE_INJECTED_REFUSAL(what) false
#define ZKE_INJECTED_SETTING(setting) false
#endif

}  // namespace zkexhand
