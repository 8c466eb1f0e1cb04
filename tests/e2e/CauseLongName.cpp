// An exception type whose name is 2000 characters long, "abab...ab", for CauseHost. Built
// without debug information: IMAGEHLP under Wine faults reading a name this long from DWARF,
// which would cut every call stack of the host, not only this one's.
#include <exception>

namespace {

#define ZKE_TEN(x) x##x##x##x##x##x##x##x##x##x
#define ZKE_TIMES_TEN(x) ZKE_TEN(x)
#define ZKE_LONG_NAME ZKE_TIMES_TEN(ZKE_TIMES_TEN(ZKE_TIMES_TEN(ab)))
struct ZKE_LONG_NAME : std::exception {
    const char* what() const noexcept override { return "long named"; }
};

}  // namespace

// C linkage: with no debug information, the symbol table names it as written.
extern "C" __attribute__((noinline)) void ThrowLongNamed() {
    throw ZKE_LONG_NAME();
}
