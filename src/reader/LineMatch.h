#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Hex.h"

namespace zkexhand {

// A cursor over one line for the reader's hand-written matchers: each step either consumes
// what it asks for and says true, or says false (the position is then of no further use).
class LineMatch {
  public:
    explicit LineMatch(std::string_view line) : line_(line) {}

    bool Literal(std::string_view text) {
        if (line_.substr(at_, text.size()) != text) return false;
        at_ += text.size();
        return true;
    }
    // minDigits to maxDigits upper-case hex digits, as many as there are.
    bool Hex(size_t minDigits, size_t maxDigits, uint32_t* value) {
        return Digits(16, false, minDigits, maxDigits, value);
    }
    bool Hex8(uint32_t* value) { return Hex(8, 8, value); }
    // Exactly count lower-case hex digits.
    bool LowerHex(size_t count, uint32_t* value) { return Digits(16, true, count, count, value); }
    // A decimal number of 1 to maxDigits digits without a leading zero.
    bool Decimal(size_t maxDigits, uint32_t* value) {
        if (at_ >= line_.size() || line_[at_] == '0') return false;
        return Digits(10, false, 1, maxDigits, value);
    }
    bool End() const { return at_ == line_.size(); }
    std::string_view Rest() const { return line_.substr(at_); }
    size_t Position() const { return at_; }

  private:
    static int DigitValue(char c, int base, bool lower) {
        if (base == 16) return HexDigitValue(c, lower ? HexLetters::Lower : HexLetters::Upper);
        return c >= '0' && c <= '9' ? c - '0' : -1;
    }
    bool Digits(int base, bool lower, size_t minDigits, size_t maxDigits, uint32_t* value) {
        uint64_t result = 0;
        size_t count = 0;
        while (at_ < line_.size() && count < maxDigits) {
            const int digit = DigitValue(line_[at_], base, lower);
            if (digit < 0) break;
            result = result * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
            ++at_;
            ++count;
        }
        if (count < minDigits || result > UINT32_MAX) return false;
        // More digits than allowed: not this field.
        if (at_ < line_.size() && DigitValue(line_[at_], base, lower) >= 0) return false;
        *value = static_cast<uint32_t>(result);
        return true;
    }

    std::string_view line_;
    size_t at_ = 0;
};

// The words of a hang, as kHangFormat writes them: "thread <id> has not responded for <n> s".
inline bool ReadHangWords(LineMatch& m, uint32_t* thread, uint32_t* seconds) {
    return m.Literal("thread ") && m.Decimal(10, thread) && m.Literal(" has not responded for ") &&
           m.Decimal(10, seconds) && m.Literal(" s");
}

// A line quoted for a message, cut after 120 characters (a damaged line can be megabytes long).
inline std::string QuoteLine(std::string_view line) {
    constexpr size_t kShown = 120;
    return "\"" + std::string(line.substr(0, kShown)) + (line.size() > kShown ? "\"..." : "\"");
}

// "<name>+0x<upper hex>" at the end of text, the name not empty: the name runs to the last "+0x".
inline bool SplitNameOffset(std::string_view text, std::string_view* name, uint32_t* offset) {
    const size_t plus = text.rfind("+0x");
    if (plus == std::string_view::npos || plus == 0) return false;
    LineMatch hex(text.substr(plus + 3));
    if (!hex.Hex(1, 8, offset) || !hex.End()) return false;
    *name = text.substr(0, plus);
    return true;
}

}  // namespace zkexhand
