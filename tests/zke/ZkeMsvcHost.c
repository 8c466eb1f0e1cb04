/* An MSVC-style host (clang for the MSVC target, lld-link, no C run-time) for the desk tool's
 * PDB and link-map tests. Marks of the form "line: Name" name lines for the test. */
#include "ZKExHand.h"

volatile int* volatile g_null = 0;
volatile int g_sink = 0;

__declspec(noinline) void MsvcLevel2(int value) {
    *g_null = value; /* line: MsvcLevel2-write */
}
__declspec(noinline) void MsvcLevel1(int value) {
    MsvcLevel2(value); /* line: MsvcLevel1-call */
    g_sink = 1;
}

int __cdecl start(void) {
    NewExceptionHandler(0, "ZkeMsvcHost");
    MsvcLevel1(9); /* line: start-call */
    return 0;
}
