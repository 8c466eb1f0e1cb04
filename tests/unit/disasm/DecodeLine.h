#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "disasm/DecodeInstruction.h"

using namespace zkexhand;

// Test helpers: bytes written as "8B 45 08", and expected lines built from the columns at
// which each piece of text starts.

inline std::vector<uint8_t> ParseBytes(const char* hex) {
    std::vector<uint8_t> bytes;
    const char* at = hex;
    while (*at != '\0') {
        char* end = nullptr;
        const unsigned long value = std::strtoul(at, &end, 16);
        if (end == at) break;
        bytes.push_back(static_cast<uint8_t>(value));
        at = end;
    }
    return bytes;
}

struct Piece {
    int column;
    const char* text;
};

// "address bytes" then every piece at its column; a piece that cannot start at its column
// (the line is already past it) yields a marker that no decoded line contains.
inline std::string ExpectedLine(uint32_t address, const std::vector<uint8_t>& bytes,
                                std::initializer_list<Piece> pieces) {
    char head[16];
    std::snprintf(head, sizeof(head), "%08x ", address);
    std::string line = head;
    for (uint8_t b : bytes) {
        std::snprintf(head, sizeof(head), "%02x", b);
        line += head;
    }
    for (const Piece& piece : pieces) {
        if (static_cast<int>(line.size()) >= piece.column)
            return line + "<column " + std::to_string(piece.column) + " passed>";
        line.append(piece.column - line.size(), ' ');
        line += piece.text;
    }
    return line;
}

struct DecodedLine {
    bool ok;
    uint32_t length;
    uint32_t position;
    std::string text;
};

// Decodes the first instruction of a window that holds exactly the bytes given.
inline DecodedLine DecodeAt(uint32_t address, const std::vector<uint8_t>& bytes) {
    DecodeWindow window{address, static_cast<uint32_t>(bytes.size()), 0};
    char text[kDecodeTextSize];
    uint32_t decodedAddress = 0;
    uint32_t length = 0;
    const uint32_t available =
        bytes.size() < kMaxInstructionBytes ? static_cast<uint32_t>(bytes.size()) : kMaxInstructionBytes;
    const bool ok = DecodeInstruction(window, bytes.data(), available, text, decodedAddress, length);
    return {ok && decodedAddress == address, length, window.position, text};
}
