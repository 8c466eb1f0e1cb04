// What our readers see in one module, for the peer comparison (PeerCheck.py):
//   ImagePeerDump <module> <probe file>
// The module is mapped as an image, as the loader lays it out, without running any of it;
// for each RVA of the probe file (one hex number a line) the nearest export below it is
// printed; then the module file's version record.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "base/CrashHeap.h"
#include "image/PeImage.h"
#include "image/ReadModuleVersion.h"

using namespace zkexhand;

namespace {

void DumpExports(const char* path, const char* probes) {
    HMODULE module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    FILE* file = std::fopen(probes, "r");
    if (module == nullptr || file == nullptr) {
        std::printf("error cannot map %s or read %s\n", path, probes);
        std::exit(2);
    }
    // The low bits of such a handle mark it as a resource mapping.
    const auto* base =
        reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(module) & ~uintptr_t(3));
    const PeImage image(static_cast<const void*>(base));
    std::printf("image %d\n", image.NtHeaders() != nullptr ? 1 : 0);
    unsigned long rva = 0;
    while (std::fscanf(file, "%lx", &rva) == 1) {
        const char* name = nullptr;
        const void* entry = nullptr;
        const uintptr_t address = reinterpret_cast<uintptr_t>(base) + rva;
        if (image.FindNearestExport(address, &name, &entry)) {
            std::printf("probe %lx %s %lx\n", rva, name,
                        static_cast<unsigned long>(address - reinterpret_cast<uintptr_t>(entry)));
        } else {
            std::printf("probe %lx - 0\n", rva);
        }
    }
    std::fclose(file);
    FreeLibrary(module);
}

void DumpVersion(const char* path) {
    VersionRecord* record = nullptr;
    if (!ReadModuleVersion(path, &record)) {
        std::printf("version none\n");
        return;
    }
    const PeFixedFileInfo& f = record->FixedInfo();
    std::printf("version %d %08lX %08lX %08lX %08lX %08lX %08lX %08lX %08lX %08lX\n",
                record->HasFixedInfo() ? 1 : 0, static_cast<unsigned long>(f.dwSignature),
                static_cast<unsigned long>(f.dwFileVersionMS), static_cast<unsigned long>(f.dwFileVersionLS),
                static_cast<unsigned long>(f.dwProductVersionMS),
                static_cast<unsigned long>(f.dwProductVersionLS),
                static_cast<unsigned long>(f.dwFileFlagsMask), static_cast<unsigned long>(f.dwFileFlags),
                static_cast<unsigned long>(f.dwFileOS), static_cast<unsigned long>(f.dwFileType));
    for (uint32_t i = 0; i + 1 < record->StringCount(); i += 2) {
        std::printf("string %s\t%s\n", record->String(i), record->String(i + 1));
    }
    ReleaseVersionRecord(record);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || !CrashHeapCreate()) {
        std::fprintf(stderr, "usage: ImagePeerDump <module> <probe file>\n");
        return 2;
    }
    DumpExports(argv[1], argv[2]);
    DumpVersion(argv[1]);
    return 0;
}
