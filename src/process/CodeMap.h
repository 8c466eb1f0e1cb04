#pragma once

#include <cstddef>
#include <cstdint>

#include "image/PeImage.h"
#include "process/ProcessMemory.h"

namespace zkexhand {

// The executable sections of the modules loaded in the process, learnt once per report, so
// that the stack scan can ask of every stack word whether it points into code without asking
// the system about each one.
class CodeMap {
  public:
    // Far more than a process loads: each module brings one or two executable sections.
    static constexpr size_t kMaxRanges = 2048;

    struct Range {
        uint32_t start;       // first byte of the section in memory
        uint32_t end;         // one past its last byte
        uint32_t moduleBase;  // the image it belongs to
    };

    // Adds the executable sections of the image whose headers are at moduleBase, read
    // through memory, as far as they lie inside the image's SizeOfImage. False when the
    // headers cannot be read or hold no such section. Images must not overlap (loaded ones
    // never do).
    bool AddModule(const ProcessMemory& memory, uint32_t moduleBase);
    // The same from the headers of the image's file in view, for an image whose header in
    // memory is gone (the caller has checked the file to be the loaded image).
    bool AddModuleFromFile(const PeImage& file, uint32_t moduleBase);

    void Clear() { size_ = 0; }

    // The range holding address, or null.
    const Range* Find(uint32_t address) const;

    size_t Size() const { return size_; }

  private:
    bool AddSection(const PeSectionHeader& section, uint32_t moduleBase, uint32_t imageSize);
    bool Add(uint32_t start, uint32_t end, uint32_t moduleBase);
    Range ranges_[kMaxRanges];
    size_t size_ = 0;
};

}  // namespace zkexhand
