#include "base/TextFormat.h"

#include <cstdint>

#include "base/Hex.h"

namespace zkexhand {

namespace {

class BoundedOutput {
  public:
    // capacity is at least 1: the terminator always has its place.
    BoundedOutput(char* buffer, size_t capacity) : buffer_(buffer), limit_(capacity - 1) {}
    void Put(char c) {
        if (length_ < limit_) buffer_[length_++] = c;
    }
    void Repeat(char c, size_t count) {
        // Testing the limit here too ends the loop once the buffer is full: a width of 99999 into
        // 16 bytes stops after 15 characters.
        for (size_t i = 0; i < count && length_ < limit_; ++i) Put(c);
    }
    size_t Finish() {
        buffer_[length_] = '\0';
        return length_;
    }

  private:
    char* buffer_;
    size_t limit_;
    size_t length_ = 0;
};

struct Conversion {
    bool zeroPad = false;
    bool leftAlign = false;
    size_t width = 0;
};

void PutPadded(BoundedOutput& out, const Conversion& conversion, const char* text, size_t length,
               bool negative) {
    // The sign counts towards the width, and goes before zeros but after spaces. For -5 total is
    // 2, so "%04d" gives "-005" and "%4d" gives "  -5".
    const size_t total = length + (negative ? 1 : 0);
    const size_t pad = conversion.width > total ? conversion.width - total : 0;
    if (!conversion.leftAlign && !conversion.zeroPad) out.Repeat(' ', pad);
    if (negative) out.Put('-');
    if (!conversion.leftAlign && conversion.zeroPad) out.Repeat('0', pad);
    for (size_t i = 0; i < length; ++i) out.Put(text[i]);
    if (conversion.leftAlign) out.Repeat(' ', pad);
}

void PutNumber(BoundedOutput& out, Conversion conversion, uint32_t magnitude, bool negative, unsigned base,
               bool upper) {
    const char* digits = upper ? kUpperHexDigits : kLowerHexDigits;
    char text[16];
    size_t length = 0;
    do {
        text[sizeof(text) - 1 - length++] = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    if (conversion.leftAlign) conversion.zeroPad = false;
    PutPadded(out, conversion, text + sizeof(text) - length, length, negative);
}

size_t StringLength(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

}  // namespace

size_t FormatTextV(char* buffer, size_t capacity, const char* format, va_list args) {
    if (capacity == 0 || buffer == nullptr) return 0;
    BoundedOutput out(buffer, capacity);
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out.Put(*p);
            continue;
        }
        Conversion conversion;
        ++p;
        for (;; ++p) {
            if (*p == '0')
                conversion.zeroPad = true;
            else if (*p == '-')
                conversion.leftAlign = true;
            else
                break;
        }
        // Widths beyond any line buffer are clipped by the output bound anyway.
        while (*p >= '0' && *p <= '9') {
            // Growth stops once the width has six digits, so a long run of digits cannot overflow
            // it; the remaining digits are still skipped.
            if (conversion.width < 100000)
                conversion.width = conversion.width * 10 + static_cast<size_t>(*p - '0');
            ++p;
        }
        while (*p == 'l' || *p == 'h') ++p;
        switch (*p) {
            case 'd':
            case 'i': {
                const int32_t value = va_arg(args, int32_t);
                const bool negative = value < 0;
                // Negated as unsigned because the lowest value has no positive int32_t:
                // -2147483648 becomes the magnitude 2147483648.
                const uint32_t magnitude =
                    negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
                PutNumber(out, conversion, magnitude, negative, 10, false);
                break;
            }
            case 'u':
                PutNumber(out, conversion, va_arg(args, uint32_t), false, 10, false);
                break;
            case 'x':
                PutNumber(out, conversion, va_arg(args, uint32_t), false, 16, false);
                break;
            case 'X':
                PutNumber(out, conversion, va_arg(args, uint32_t), false, 16, true);
                break;
            case 'c': {
                const char c = static_cast<char>(va_arg(args, int));
                conversion.zeroPad = false;
                PutPadded(out, conversion, &c, 1, false);
                break;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr) text = "(null)";
                // Text is padded with spaces even when the format asks for zeros.
                conversion.zeroPad = false;
                PutPadded(out, conversion, text, StringLength(text), false);
                break;
            }
            case '%':
                out.Put('%');
                break;
            case '\0':
                return out.Finish();  // a lone '%' at the end prints nothing
            // An unknown conversion prints its own letter and takes no argument: "%q" gives "q".
            default:
                out.Put(*p);
                break;
        }
    }
    return out.Finish();
}

size_t FormatText(char* buffer, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t length = FormatTextV(buffer, capacity, format, args);
    va_end(args);
    return length;
}

}  // namespace zkexhand
