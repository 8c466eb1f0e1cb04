#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "process/DemangleType.h"

using namespace zkexhand;

namespace {

// The C++ runtime's own demangler, the oracle for every name the small one reads.
std::string RuntimeDemangle(const char* mangled) {
    int status = 0;
    char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string result = status == 0 && text != nullptr ? text : "";
    std::free(text);
    return result;
}

}  // namespace

TEST(DemangleType, ReadsTheCommonTypesAsTheRuntimeDoes) {
    const char* const names[] = {
        "i",
        "j",
        "c",
        "y",
        "Dn",
        "PKc",
        "KPc",
        "PPv",
        "11order_error",
        "St12out_of_range",
        "St9exception",
        "N2ns5errorE",
        "NSt6chrono10time_errorE",
        "N12_GLOBAL__N_111order_errorE",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        char out[256];
        ASSERT_TRUE(DemangleTypeName(name, out, sizeof(out)));
        EXPECT_EQ(out, RuntimeDemangle(name));
    }
}

TEST(DemangleType, RefusesWhatItDoesNotKnowAndWhatDoesNotFit) {
    const char* const refused[] = {
        "",                   // nothing
        "St6vectorIiSaIiEE",  // a template
        "NS_5errorE",         // a substitution
        "PFvvE",              // a function type
        "20short",            // the length runs past the end
        "0x",                 // no name has length 0
        "iX",                 // something after the type
        "N5errorE3x",         // likewise
        "NE",                 // an empty nested name
    };
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        char out[64] = "untouched";
        EXPECT_FALSE(DemangleTypeName(name, out, sizeof(out)));
        EXPECT_STREQ(out, "");
    }
    char exact[15];  // "std::exception" and its terminator
    EXPECT_TRUE(DemangleTypeName("St9exception", exact, sizeof(exact)));
    EXPECT_FALSE(DemangleTypeName("St9exception", exact, sizeof(exact) - 1));
    EXPECT_FALSE(DemangleTypeName("i", exact, 0));
    std::string deep(100, 'P');
    deep += 'i';
    char out[256];
    EXPECT_FALSE(DemangleTypeName(deep.c_str(), out, sizeof(out))) << "the depth is bounded";
}
