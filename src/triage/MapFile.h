#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/PeImage.h"

namespace zkexhand {

// A linker map file's public symbols as RVAs: MSVC-style maps (link, lld-link /MAP) give
// section:offset, GNU ld -Map gives virtual addresses (the image base is subtracted).
class MapFile {
  public:
    // Reads text; the image gives the section table and the image base. False when no
    // symbol of a known layout was found.
    bool Read(const std::string& text, const PeImage& image);
    // The symbol nearest at or below rva in the same section; empty when none.
    std::string Nearest(uint32_t rva, const PeImage& image) const;
    size_t Size() const { return symbols_.size(); }

  private:
    struct Symbol {
        uint32_t rva;
        std::string name;
    };
    std::vector<Symbol> symbols_;  // sorted by rva
};

// A linker's decorated name for a function as a reader writes it: without the i386 C
// underscore and the stdcall and fastcall "@<bytes>",
// Itanium C++ names demangled.
std::string PlainSymbolName(const std::string& name);

}  // namespace zkexhand
