#pragma once

#include <cstddef>
#include <cstdint>

namespace zkexhand {

// What the report says of the system, the process and above all its memory at the crash.

constexpr size_t kCommandLineShown = 1024;  // characters of the command line at most

// The free part of the user address space, from a walk over its regions.
struct AddressSpaceFigures {
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;
    uint64_t largestFreeBytes = 0;
    uint32_t regions = 0;
    bool complete = false;  // false: the walk met its bound (or a query failed) before the top
};

// Walks [from, to) region by region, at most maxRegions of them: query(at, &base, &size, &isFree)
// describes the region holding at and gives false when it cannot. Each region counts from
// where the walk stands, so a region starting below from counts only from there on.
template <typename Query>
AddressSpaceFigures MeasureAddressSpace(Query query, uint64_t from, uint64_t to, uint32_t maxRegions) {
    AddressSpaceFigures figures;
    figures.totalBytes = to > from ? to - from : 0;
    uint64_t at = from;
    while (at < to) {
        if (figures.regions == maxRegions) return figures;
        uint64_t base = 0, size = 0;
        bool isFree = false;
        if (!query(at, &base, &size, &isFree) || base > at || size == 0 || base + size <= at) return figures;
        const uint64_t end = base + size < to ? base + size : to;
        if (isFree) {
            figures.freeBytes += end - at;
            if (end - at > figures.largestFreeBytes) figures.largestFreeBytes = end - at;
        }
        ++figures.regions;
        at = end;
    }
    figures.complete = true;
    return figures;
}

struct SystemFacts {
    bool hasWindows = false;
    uint32_t major = 0, minor = 0, build = 0;
    char wine[64] = {};       // the Wine version, empty on Windows
    char processor[49] = {};  // the CPUID brand string, spaces before it dropped
    uint32_t processors = 0;
    uint32_t codePage = 0;
    uint32_t processId = 0, threadId = 0;
    bool hasRunTime = false;
    uint32_t runSeconds = 0;
    char commandLine[kCommandLineShown + 1] = {};  // control characters shown as '?'
    bool hasAddressSpace = false;
    AddressSpaceFigures space;
    bool hasMemory = false;
    uint64_t commitFree = 0, commitTotal = 0, physicalFree = 0, physicalTotal = 0;
    bool hasHandles = false;
    uint32_t handles = 0;
    bool hasGuiObjects = false;
    uint32_t gdiObjects = 0, userObjects = 0;
    // Another thread held the loader lock: Wine's version and the GUI objects were left out.
    uint32_t loaderLockHolder = 0;
};

// Copies text into facts' command line, cut to kCommandLineShown characters, control
// characters (CR, LF, tabs: they would break the line) shown as '?'.
void SetCommandLine(SystemFacts& facts, const char* text, size_t length);

}  // namespace zkexhand
