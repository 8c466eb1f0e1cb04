#include "process/DemangleType.h"

#include <cstring>

namespace zkexhand {

namespace {

struct Builtin {
    const char* code;
    const char* name;
};
// clang-format off
// code  readable name (the one-letter builtin types and decltype(nullptr))
constexpr Builtin kBuiltins[] = {
    {"v",  "void"},
    {"w",  "wchar_t"},
    {"b",  "bool"},
    {"c",  "char"},
    {"a",  "signed char"},
    {"h",  "unsigned char"},
    {"s",  "short"},
    {"t",  "unsigned short"},
    {"i",  "int"},
    {"j",  "unsigned int"},
    {"l",  "long"},
    {"m",  "unsigned long"},
    {"x",  "long long"},
    {"y",  "unsigned long long"},
    {"n",  "__int128"},
    {"o",  "unsigned __int128"},
    {"f",  "float"},
    {"d",  "double"},
    {"e",  "long double"},
    {"g",  "__float128"},
    {"Dn", "decltype(nullptr)"},
};
// clang-format on

// Pointers and const nest one level each; no exception type needs more than a few.
constexpr int kMaxDepth = 16;
// A source name's length as written in the mangling; longer ones are not worth reading.
constexpr size_t kMaxNameLength = 4096;

class Demangler {
  public:
    Demangler(const char* in, char* out, size_t capacity) : in_(in), out_(out), capacity_(capacity) {}

    bool Run() {
        if (capacity_ == 0 || !Type(0) || *in_ != '\0') return false;
        out_[length_] = '\0';
        return true;
    }

  private:
    bool Append(const char* text, size_t length) {
        if (length >= capacity_ - length_) return false;  // the terminator needs its byte
        std::memcpy(out_ + length_, text, length);
        length_ += length;
        return true;
    }
    bool Append(const char* text) { return Append(text, std::strlen(text)); }

    // <number> <identifier>
    bool SourceName() {
        if (*in_ < '1' || *in_ > '9') return false;
        size_t length = 0;
        while (*in_ >= '0' && *in_ <= '9') {
            length = length * 10 + static_cast<size_t>(*in_++ - '0');
            if (length > kMaxNameLength) return false;
        }
        for (size_t i = 0; i < length; ++i) {
            if (in_[i] == '\0') return false;
        }
        // The name GCC gives an anonymous namespace, as its demangler shows it.
        static constexpr char kAnonymous[] = "_GLOBAL__N_1";
        const bool ok = length == sizeof(kAnonymous) - 1 && std::strncmp(in_, kAnonymous, length) == 0
                            ? Append("(anonymous namespace)")
                            : Append(in_, length);
        in_ += length;
        return ok;
    }

    // N [K] <prefix: St or source names> E, as "a::b::c".
    bool NestedName() {
        ++in_;  // 'N'
        bool first = true;
        if (in_[0] == 'S' && in_[1] == 't') {
            in_ += 2;
            if (!Append("std")) return false;
            first = false;
        }
        for (int part = 0; *in_ != 'E'; ++part) {
            if (part >= kMaxDepth * 4) return false;
            if (!first && !Append("::")) return false;
            if (!SourceName()) return false;
            first = false;
        }
        ++in_;  // 'E'
        return !first;
    }

    bool Type(int depth) {
        if (depth > kMaxDepth) return false;
        const char c = *in_;
        if (c == 'P' || c == 'K') {
            ++in_;
            if (!Type(depth + 1)) return false;
            return Append(c == 'P' ? "*" : " const");
        }
        if (c == 'N') return NestedName();
        if (c == 'S' && in_[1] == 't') {
            in_ += 2;
            return Append("std::") && SourceName();
        }
        if (c >= '1' && c <= '9') return SourceName();
        for (const Builtin& builtin : kBuiltins) {
            const size_t length = std::strlen(builtin.code);
            if (std::strncmp(in_, builtin.code, length) == 0) {
                in_ += length;
                return Append(builtin.name);
            }
        }
        return false;
    }

    const char* in_;
    char* out_;
    size_t capacity_;
    size_t length_ = 0;
};

}  // namespace

bool DemangleTypeName(const char* mangled, char* out, size_t capacity) {
    if (capacity != 0) out[0] = '\0';
    if (mangled == nullptr || out == nullptr) return false;
    Demangler demangler(mangled, out, capacity);
    if (demangler.Run()) return true;
    if (capacity != 0) out[0] = '\0';
    return false;
}

}  // namespace zkexhand
