/* Crashes in code built without frame pointers (-O2 -fomit-frame-pointer), so that only the
 * modules' unwind tables lead from one frame to the next. The same source is built as C and,
 * with the throw, as C++.
 *
 *   deep     FramelessTop calls FramelessMiddle calls FramelessLeaf, which writes through a
 *            null pointer
 *   divide   DivideTop calls DivideMiddle, whose 64-bit remainder by zero faults inside
 *            libgcc's helper
 *   throw    (C++) ThrowTop calls ThrowMiddle calls Thrower, whose exception nothing catches
 *
 * Each function does work after its call, so that no call becomes a jump and every function
 * keeps a frame on the stack. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "ZKExHand.h"

#ifdef __cplusplus
#include <stdexcept>
#endif

typedef ZKExceptionHandle(__cdecl* NewHandlerFn)(int, const char*);

volatile int* volatile g_null = 0;
volatile int g_sink = 0;
volatile uint64_t g_dividend = 17;
volatile uint64_t g_divisor = 0;

__attribute__((noinline)) void FramelessLeaf(int n) {
    *g_null = n;
}

__attribute__((noinline)) void FramelessMiddle(int n) {
    volatile int pad[8];
    pad[n & 7] = n;
    FramelessLeaf(pad[(n + 1) & 7] + n);
    g_sink = pad[0];
}

__attribute__((noinline)) void FramelessTop(int n) {
    FramelessMiddle(n * 3);
    g_sink += n;
}

__attribute__((noinline)) void DivideMiddle(int n) {
    volatile int pad[4];
    pad[n & 3] = (int)(g_dividend % g_divisor);
    g_sink = pad[n & 3] + n;
}

__attribute__((noinline)) void DivideTop(int n) {
    DivideMiddle(n + 1);
    g_sink += n;
}

#ifdef __cplusplus
__attribute__((noinline)) void Thrower(int n) {
    if (n > 0) throw std::runtime_error("nobody catches this");
    g_sink = n;
}

__attribute__((noinline)) void ThrowMiddle(int n) {
    volatile int pad[8];
    pad[n & 7] = n;
    Thrower(pad[n & 7] + 1);
    g_sink = pad[0];
}

__attribute__((noinline)) void ThrowTop(int n) {
    ThrowMiddle(n * 2);
    g_sink += n;
}
#endif

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    HMODULE module = LoadLibraryA("ZKExHand.dll");
    if (module == NULL) return 3;
    NewHandlerFn install = (NewHandlerFn)(void*)GetProcAddress(module, "NewExceptionHandler");
    if (install == NULL || install(0, argv[2]) == NULL) return 4;
    const int n = argc;
    if (strcmp(argv[1], "deep") == 0)
        FramelessTop(n);
    else if (strcmp(argv[1], "divide") == 0)
        DivideTop(n);
#ifdef __cplusplus
    else if (strcmp(argv[1], "throw") == 0)
        ThrowTop(n);
#endif
    else {
        fprintf(stderr, "FramelessHost: unknown scenario %s\n", argv[1]);
        return 2;
    }
    g_sink += n;
    return 0;
}
