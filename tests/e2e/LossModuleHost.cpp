// A host that installs the reporter, takes from its own process what the loader and the system
// know of its executable in the way its first argument names, then writes through a null
// pointer three calls deep (CrashThreeDeep -> CallerOfFault -> FaultThroughNull). Built with
// DWARF symbols and frame pointers kept, and with a section alignment of 0x2000, so that its
// header region spans two pages.
//
//   LossModuleHost <loss> <appName>
//   LossModuleHost facts               prints what the loader's entry of the executable holds
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "HostReporter.h"
#include "ThreeDeepFault.h"

namespace {

unsigned char* ImageBase() {
    return reinterpret_cast<unsigned char*>(GetModuleHandleA(nullptr));
}

// The header region (the pages before the first section) made writable, changed, then given
// the protection asked for.
template <typename Change>
void ChangeHeaderRegion(Change change, DWORD protection) {
    unsigned char* base = ImageBase();
    MEMORY_BASIC_INFORMATION info;
    VirtualQuery(base, &info, sizeof(info));
    DWORD old = 0;
    VirtualProtect(base, info.RegionSize, PAGE_READWRITE, &old);
    change(base, info.RegionSize);
    VirtualProtect(base, info.RegionSize, protection, &old);
}

// Packers and anti-tamper code wipe the header: the whole header region zeroed.
void ZeroHeader() {
    ChangeHeaderRegion([](unsigned char* base, SIZE_T size) { std::memset(base, 0, size); }, PAGE_READONLY);
}

// Or take it away: the header region made no-access.
void HideHeader() {
    ChangeHeaderRegion([](unsigned char*, SIZE_T) {}, PAGE_NOACCESS);
}

// A header that can be read only in part: the PE headers moved to just before the second page
// of the region (e_lfanew changed to match) and that page made no-access, so that the DOS
// header, the PE signature and the first bytes of the file header can be read and the rest
// cannot. The section alignment gives the region its second page.
void HalveHeader() {
    unsigned char* base = ImageBase();
    DWORD old = 0;
    if (!VirtualProtect(base, 0x2000, PAGE_READWRITE, &old)) return;
    uint32_t newHeader = 0;
    std::memcpy(&newHeader, base + 0x3C, 4);
    const uint32_t moved = 0x1000 - 8;
    std::memmove(base + moved, base + newHeader, 0x400);
    std::memcpy(base + 0x3C, &moved, 4);
    VirtualProtect(base, 0x1000, PAGE_READONLY, &old);
    VirtualProtect(base + 0x1000, 0x1000, PAGE_NOACCESS, &old);
}

// The loader's entry of the executable: the first of the load-order list.
unsigned char* ExecutableEntry() {
    unsigned char* peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    auto* ldr = *reinterpret_cast<unsigned char**>(peb + 0x0C);
    return *reinterpret_cast<unsigned char**>(ldr + 0x0C);
}

// Heap damage's way with the loader's copy of the executable's path: one character of the
// folder's name (the one before the last backslash) replaced by another.
void RuinPath() {
    unsigned char* entry = ExecutableEntry();
    const USHORT bytes = *reinterpret_cast<USHORT*>(entry + 0x24);
    WCHAR* text = *reinterpret_cast<WCHAR**>(entry + 0x28);
    int last = -1;
    for (int i = 0; i < bytes / 2; ++i) {
        if (text[i] == L'\\') last = i;
    }
    if (last > 0) text[last - 1] = text[last - 1] == L'x' ? L'y' : L'x';
}

// The loader's copy of the executable's path made to name another module's file, one that
// exists: the reporter's own DLL beside the host.
void PointPathElsewhere() {
    static WCHAR other[MAX_PATH];
    const DWORD length = GetModuleFileNameW(GetModuleHandleA("ZKExHand.dll"), other, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    unsigned char* entry = ExecutableEntry();
    *reinterpret_cast<USHORT*>(entry + 0x24) = static_cast<USHORT>(2 * length);
    *reinterpret_cast<USHORT*>(entry + 0x26) = static_cast<USHORT>(2 * length + 2);
    *reinterpret_cast<WCHAR**>(entry + 0x28) = other;
}

int PrintFacts() {
    unsigned char* entry = ExecutableEntry();
    const unsigned char* base = ImageBase();
    uint32_t newHeader = 0, stamp = 0, size = 0;
    std::memcpy(&newHeader, base + 0x3C, 4);
    std::memcpy(&stamp, base + newHeader + 8, 4);
    std::memcpy(&size, base + newHeader + 24 + 56, 4);
    std::printf("entry: base %08X size %08X stamp %08X\nimage: size %08X stamp %08X\n",
                *reinterpret_cast<uint32_t*>(entry + 0x18), *reinterpret_cast<uint32_t*>(entry + 0x20),
                *reinterpret_cast<uint32_t*>(entry + 0x44), size, stamp);
    return 0;
}

struct Loss {
    const char* name;
    void (*run)();
};

// clang-format off
// name             loss
constexpr Loss kLosses[] = {
    {"none",          [] {}},
    {"header-zeroed", [] { ZeroHeader(); }},
    {"header-hidden", [] { HideHeader(); }},
    {"header-halved", [] { HalveHeader(); }},
    {"path-ruined",   [] { RuinPath(); }},
    {"path-elsewhere", [] { PointPathElsewhere(); }},
    {"path-and-header", [] { RuinPath(); HideHeader(); }},
};
// clang-format on

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "facts") == 0) return PrintFacts();
    if (argc < 3) return 2;
    InstallReporter(argv[2]);
    for (const Loss& loss : kLosses) {
        if (std::strcmp(loss.name, argv[1]) == 0) {
            loss.run();
            CrashThreeDeep();
            return 10;  // the fault did not happen
        }
    }
    return 2;
}
