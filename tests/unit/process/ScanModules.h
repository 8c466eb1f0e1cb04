#pragma once

#include <cstdint>
#include <vector>

#include "FakeMemory.h"
#include "image/TestImage.h"
#include "process/CodeMap.h"

using namespace zkexhand;

// Modules and a stack laid out in fake memory for the scan and the caller search.

constexpr uint32_t kHostBase = 0x00400000;
constexpr uint32_t kLibraryBase = 0x10000000;
constexpr uint32_t kScnCode = 0x60000020;  // code, execute, read
constexpr uint32_t kScnData = 0xC0000040;  // initialised data, read, write

// Return addresses in the host's code section (at 0x401000), each after a call form, and
// words that point into code but not after a call.
constexpr uint32_t kAfterCallRel = 0x401105;   // E8 rel32
constexpr uint32_t kAfterCallEax = 0x401202;   // FF D0
constexpr uint32_t kAfterCallMem = 0x401306;   // FF 15 disp32
constexpr uint32_t kAfterCallSib = 0x401407;   // FF 14 85 disp32
constexpr uint32_t kAfterCallSeg = 0x401503;   // 3E FF D0
constexpr uint32_t kAfterJump = 0x401605;      // E9 rel32
constexpr uint32_t kAfterJumpEax = 0x401702;   // FF E0
constexpr uint32_t kFunctionStart = 0x401901;  // after a ret
constexpr uint32_t kAfterLastCall = 0x401A00;  // E8 rel32 ending the code before 0x401A00
constexpr uint32_t kHostData = 0x402010;
// The library's code section is declared at 0x10001000 but only its second page is there.
constexpr uint32_t kLibraryCall = 0x10002002;      // FF D0
constexpr uint32_t kLibraryUnmapped = 0x10001802;  // would be FF D0 too, but cannot be read

constexpr uint32_t kStackLimit = 0x00120000;
constexpr uint32_t kStackBase = 0x00130000;

// A host with a code and a data section, a library whose code is half mapped, and a stack.
class ScanModules {
  public:
    explicit ScanModules(bool mapStack = true) {
        if (mapStack) memory.Map(kStackLimit, kStackBase - kStackLimit);
        std::vector<uint8_t> code(0x1000, 0xCC);
        Put(code, 0x100, {0xE8, 0x00, 0x00, 0x00, 0x00});
        Put(code, 0x200, {0xFF, 0xD0});
        Put(code, 0x300, {0xFF, 0x15, 0x00, 0x20, 0x40, 0x00});
        Put(code, 0x400, {0xFF, 0x14, 0x85, 0x00, 0x20, 0x40, 0x00});
        Put(code, 0x500, {0x3E, 0xFF, 0xD0});
        Put(code, 0x600, {0xE9, 0x00, 0x00, 0x00, 0x00});
        Put(code, 0x700, {0xFF, 0xE0});
        Put(code, 0x900, {0xC3});
        Put(code, 0x9FB, {0xE8, 0x10, 0x00, 0x00, 0x00});
        MapImage(kHostBase, code, {{0x1000, kScnCode}, {0x2000, kScnData}});

        std::vector<uint8_t> library(0x2000, 0xCC);
        Put(library, 0x800, {0xFF, 0xD0});
        Put(library, 0x1000, {0xFF, 0xD0});
        TestImage image;
        image.AddSection(0x1000, 0x400, std::vector<uint8_t>(0x2000, 0xCC));
        image.Put32(TestImage::kSectionTable + 36, kScnCode);
        memory.Map(kLibraryBase, TestImage::kHeadersSize) =
            std::vector<uint8_t>(image.Data(), image.Data() + 0x400);
        memory.Map(kLibraryBase + 0x2000, 0x1000);
        memory.Put(kLibraryBase + 0x2000, {0xFF, 0xD0});

        EXPECT_TRUE(code_.AddModule(memory, kHostBase));
        EXPECT_TRUE(code_.AddModule(memory, kLibraryBase));
    }

    FakeMemory memory;
    const CodeMap& Code() const { return code_; }

  private:
    static void Put(std::vector<uint8_t>& bytes, size_t at, const std::vector<uint8_t>& what) {
        std::copy(what.begin(), what.end(), bytes.begin() + static_cast<long>(at));
    }
    struct SectionSpec {
        uint32_t rva, characteristics;
    };
    // The image as loaded: headers, then each section's page (the code in the first).
    void MapImage(uint32_t base, const std::vector<uint8_t>& code, const std::vector<SectionSpec>& sections) {
        TestImage image;
        for (size_t i = 0; i < sections.size(); ++i) {
            image.AddSection(sections[i].rva, 0x400, std::vector<uint8_t>(0x1000, 0));
            image.Put32(TestImage::kSectionTable + 40 * static_cast<uint32_t>(i) + 36,
                        sections[i].characteristics);
        }
        std::vector<uint8_t>& mapped = memory.Map(base, image.Get32(TestImage::kOptionalOffset + 56));
        std::copy(image.Data(), image.Data() + TestImage::kHeadersSize, mapped.begin());
        std::copy(code.begin(), code.end(), mapped.begin() + 0x1000);
    }

    CodeMap code_;
};
