#pragma once

#include <cstddef>

#include "base/LineWriter.h"

namespace zkexhand {

// Text the application handed over (an annotation, a breadcrumb, the tail of a file) as report
// text: each control byte (below 0x20, and 0x7F) is written as its code-point escape
// ("<U+000A>"), as is the '<' of a "<U+" in the text, so that every escape reads back as what
// it was; other bytes go out as they are. A key also escapes '=' (the line's divider) and a
// '(' it begins with (a line in parentheses is a note). Kept lines start with the indent and
// end in CR LF; a CR just before a LF is part of the line end. Output goes out in pieces of a
// fixed buffer, so any length of input fits.
class EscapedTextWriter {
  public:
    enum Mode { kValue, kKey, kLines };
    EscapedTextWriter(LineWriter& writer, Mode mode, const char* indent = "");
    EscapedTextWriter(const EscapedTextWriter&) = delete;
    EscapedTextWriter& operator=(const EscapedTextWriter&) = delete;
    ~EscapedTextWriter() { Finish(); }

    void Put(const char* text, size_t length);
    // Writes what is held back; a kLines text's last line gets its line end when it has bytes.
    void Finish();

  private:
    void PutByte(unsigned char byte);
    void Emit(const char* text, size_t length);
    void EmitEscape(unsigned char byte);
    void StartLine();
    void Flush();

    LineWriter& writer_;
    const Mode mode_;
    const char* indent_;
    bool atLineStart_ = true;
    bool first_ = true;
    size_t pendingOpen_ = 0;  // bytes of "<U" seen and held back
    bool pendingCr_ = false;
    size_t used_ = 0;
    char buffer_[256];
};

}  // namespace zkexhand
