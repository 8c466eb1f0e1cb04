#include "report/MemoryDump.h"

#include <cstddef>

#include "base/Hex.h"

namespace zkexhand {

namespace {

constexpr uint32_t kBytesPerLine = 16;
// Six spaces, eight digits, two spaces, 16 cells of 3, "  |  ", up to 2 characters per byte,
// CR LF: 103 at most (every byte '%').
constexpr size_t kDumpLineCapacity = 6 + 8 + 2 + 3 * kBytesPerLine + 5 + 2 * kBytesPerLine + 2;

class DumpLine {
  public:
    void Append(char c) { text_[length_++] = c; }
    void Append(const char* s) {
        while (*s != '\0') Append(*s++);
    }
    void AppendHex(uint32_t value, uint32_t digits) {
        length_ = static_cast<size_t>(WriteHex(text_ + length_, value, digits) - text_);
    }
    const char* Text() const { return text_; }
    size_t Length() const { return length_; }

  private:
    char text_[kDumpLineCapacity];
    size_t length_ = 0;
};

void AppendCharacter(char* column, size_t& length, uint8_t byte) {
    if (byte == '%') {
        column[length++] = '\\';
        column[length++] = '%';
    } else {
        column[length++] = (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
    }
}

void WriteDumpLine(LineWriter& writer, const ProcessMemory& memory, uint32_t line, uint32_t start,
                   uint32_t last) {
    // The shown positions of one line are contiguous; a line never crosses a page, so one
    // guarded read tells which of them are there.
    uint8_t bytes[kBytesPerLine] = {};
    uint32_t first = kBytesPerLine;
    uint32_t shown = 0;
    for (uint32_t i = 0; i < kBytesPerLine; ++i) {
        const uint32_t a = line + i;
        if (start <= a && a <= last) {
            if (first == kBytesPerLine) first = i;
            ++shown;
        }
    }
    size_t readable = 0;
    if (shown != 0) readable = memory.Read(line + first, bytes + first, shown);

    DumpLine out;
    out.Append("      ");
    out.AppendHex(line, 8);
    out.Append("  ");
    char column[2 * kBytesPerLine];
    size_t columnLength = 0;
    for (uint32_t i = 0; i < kBytesPerLine; ++i) {
        if (i < first || i >= first + shown) {
            out.Append("   ");
            column[columnLength++] = ' ';
        } else if (i - first >= readable) {
            out.Append("?? ");
            column[columnLength++] = '?';
        } else {
            out.AppendHex(bytes[i], 2);
            out.Append(' ');
            AppendCharacter(column, columnLength, bytes[i]);
        }
    }
    out.Append("  |  ");
    for (size_t i = 0; i < columnLength; ++i) out.Append(column[i]);
    out.Append("\r\n");
    writer.Write(out.Text(), out.Length());
}

}  // namespace

void WriteMemoryDump(LineWriter& writer, const ProcessMemory& memory, uint32_t start, uint32_t count) {
    const uint32_t last = start + count;
    uint32_t line = start & ~(kBytesPerLine - 1);
    // Each pass moves line up by 16 and stops once it is no longer below last, so the loop
    // runs at most (last - line) / 16 + 1 times and cannot wrap past the top.
    while (line < last) {
        WriteDumpLine(writer, memory, line, start, last);
        const uint32_t next = line + kBytesPerLine;
        if (next < line) break;
        line = next;
    }
}

}  // namespace zkexhand
