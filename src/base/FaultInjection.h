#pragma once

// Named points where an end-to-end test can make the reporter fault or stall, to prove that
// the crash path survives its own failure. Compiled in only for the test build of the DLL
// (ZKE_FAULT_INJECTION); in the product every point is empty.
#ifdef ZKE_FAULT_INJECTION
void FaultInjectionPoint(const char* point);
#define ZKE_INJECTION_POINT(point) FaultInjectionPoint(point)
#else
#define ZKE_INJECTION_POINT(point) ((void)0)
#endif
