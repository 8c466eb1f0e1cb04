// A host that faults on SIMD and later two-byte instructions, each written out in assembly so
// that the faulting bytes are known: a misaligned movaps, ud2, and an SSE divide by zero with
// the zero-divide exception unmasked in MXCSR. The instructions after each are known too.
//
//   SimdHost <movaps|ud2|divss> <appName>
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "HostReporter.h"

namespace {

alignas(16) unsigned char g_buffer[64];

__attribute__((noinline)) void MisalignedMovaps() {
    // movaps xmm0,[eax] with eax one byte past a 16-byte boundary, then the bytes after it.
    __asm__ volatile(
        "lea 1+%0, %%eax\n\t"
        "movaps (%%eax), %%xmm0\n\t"
        "xorps %%xmm1, %%xmm1\n\t"
        "movsd %%xmm0, (%%eax)\n\t"
        :
        : "m"(g_buffer)
        : "eax", "xmm0", "xmm1", "memory");
}

__attribute__((noinline)) void Ud2() {
    __asm__ volatile(
        "pxor %%xmm0, %%xmm0\n\t"
        "ud2\n\t"
        "cmovz %%ecx, %%eax\n\t" ::
            : "eax", "ecx", "xmm0");
}

__attribute__((noinline)) void UnmaskedDivide() {
    // MXCSR with the zero-divide mask (bit 9) cleared; 1.0f / 0.0f then traps at divss.
    uint32_t mxcsr = 0;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    mxcsr &= ~0x200u;
    const float one = 1.0f;
    __asm__ volatile(
        "ldmxcsr %0\n\t"
        "movss %1, %%xmm0\n\t"
        "xorps %%xmm1, %%xmm1\n\t"
        "divss %%xmm1, %%xmm0\n\t"
        "cvttss2si %%xmm0, %%eax\n\t"
        :
        : "m"(mxcsr), "m"(one)
        : "eax", "xmm0", "xmm1");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* scenario = argv[1];
    InstallReporter(argv[2]);
    if (std::strcmp(scenario, "movaps") == 0)
        MisalignedMovaps();
    else if (std::strcmp(scenario, "ud2") == 0)
        Ud2();
    else if (std::strcmp(scenario, "divss") == 0)
        UnmaskedDivide();
    else
        return 2;
    return 0;
}
