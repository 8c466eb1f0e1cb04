/*
 * Turns application text into report text one byte at a time, so that a CR LF or a "<U+" split
 * between two Put calls comes out as if it had come whole. Bytes whose meaning depends on the next
 * one are held back as state, and Finish settles them. Output gathers in a buffer that goes to the
 * writer when room is needed and at Finish, which the destructor runs too.
 */
#include "base/EscapedTextWriter.h"

#include "base/TextEscape.h"

namespace zkexhand {

// The writer and the indent are borrowed, not copied, so both must outlive this object.
EscapedTextWriter::EscapedTextWriter(LineWriter& writer, Mode mode, const char* indent)
    : writer_(writer), mode_(mode), indent_(indent) {}

void EscapedTextWriter::Put(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) PutByte(static_cast<unsigned char>(text[i]));
}

// Each held state is cleared once written, so the destructor's second Finish adds nothing.
void EscapedTextWriter::Finish() {
    if (pendingCr_) {
        pendingCr_ = false;
        StartLine();
        EmitEscape('\r');
    }
    if (pendingOpen_ > 0) {
        StartLine();
        Emit("<U", pendingOpen_);
        pendingOpen_ = 0;
    }
    if (mode_ == kLines && !atLineStart_) {
        Emit("\r\n", 2);
        atLineStart_ = true;
    }
    Flush();
}

void EscapedTextWriter::PutByte(unsigned char byte) {
    if (pendingCr_) {
        pendingCr_ = false;
        if (byte == '\n') {
            PutByte('\n');
            return;
        }
        StartLine();
        EmitEscape('\r');
    }
    // "<Ux" holds two bytes, then releases "<U" and goes on with the x; "<U+" becomes
    // "<U+003C>U+".
    if (pendingOpen_ > 0) {
        const char expected = pendingOpen_ == 1 ? 'U' : '+';
        if (static_cast<char>(byte) == expected && pendingOpen_ == 1) {
            pendingOpen_ = 2;
            return;
        }
        if (static_cast<char>(byte) == expected) {
            EmitEscape('<');
            Emit("U+", 2);
            pendingOpen_ = 0;
            first_ = false;
            return;
        }
        Emit("<U", pendingOpen_);
        pendingOpen_ = 0;
    }
    if (mode_ == kLines && byte == '\r') {
        pendingCr_ = true;
        return;
    }
    if (mode_ == kLines && byte == '\n') {
        // An empty line gets its indent too.
        if (atLineStart_) StartLine();
        Emit("\r\n", 2);
        atLineStart_ = true;
        return;
    }
    StartLine();
    const bool first = first_;
    first_ = false;
    if (byte == '<') {
        pendingOpen_ = 1;
        return;
    }
    const bool control = byte < 0x20 || byte == 0x7F;
    // The key "(a=b" goes out as "<U+0028>a<U+003D>b"; a later '(' stays as it is.
    const bool keyMark = mode_ == kKey && (byte == '=' || (first && byte == '('));
    if (control || keyMark) {
        EmitEscape(byte);
    } else {
        const char c = static_cast<char>(byte);
        Emit(&c, 1);
    }
}

void EscapedTextWriter::StartLine() {
    if (mode_ != kLines || !atLineStart_) return;
    atLineStart_ = false;
    for (const char* p = indent_; *p != '\0'; ++p) Emit(p, 1);
}

void EscapedTextWriter::EmitEscape(unsigned char byte) {
    char escape[kMaxCodePointEscape];
    Emit(escape, FormatCodePointEscape(byte, escape, sizeof(escape)));
}

void EscapedTextWriter::Emit(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (used_ == sizeof(buffer_)) Flush();
        buffer_[used_++] = text[i];
    }
}

void EscapedTextWriter::Flush() {
    if (used_ > 0) writer_.Write(buffer_, used_);
    used_ = 0;
}

}  // namespace zkexhand
