#include <gtest/gtest.h>

#include <string>

#include "FakeMemory.h"
#include "ScanModules.h"
#include "process/CxxException.h"

using namespace zkexhand;

namespace {

// Throw information at 0x5000: ThrowInfo, CatchableTypeArray at 0x5100, CatchableType at
// 0x5200, TypeDescriptor at 0x5300 with its name at 0x5308.
struct Thrown {
    FakeMemory memory;
    uint32_t parameters[3] = {kCxxThrowMagic, 0x7000, 0x5000};
    explicit Thrown(const std::string& name, size_t mapped = 0x1000) {
        memory.Map(0x5000, mapped);
        memory.PutWord(0x5000 + 12, 0x5100);
        memory.PutWord(0x5100, 1);
        memory.PutWord(0x5104, 0x5200);
        memory.PutWord(0x5204, 0x5300);
        if (0x308 + name.size() <= mapped) memory.Put(0x5308, std::vector<uint8_t>(name.begin(), name.end()));
    }
    bool Find(char (&name)[kTypeNameCapacity], uint32_t code = kCxxExceptionCode, uint32_t count = 3) {
        bool cut = false;
        return FindThrownTypeName(memory, code, count, parameters, name, &cut);
    }
};

}  // namespace

TEST(ThrownTypeName, ReadsTheFirstCatchableTypeWithoutItsDot) {
    Thrown thrown(std::string(".?AVorder_error@@") + '\0');
    char name[kTypeNameCapacity];
    ASSERT_TRUE(thrown.Find(name));
    EXPECT_STREQ(name, "?AVorder_error@@");
}

TEST(ThrownTypeName, SaysNothingForAnythingElse) {
    char name[kTypeNameCapacity];
    {
        Thrown thrown(std::string(".?AVx@@") + '\0');
        EXPECT_FALSE(thrown.Find(name, 0xC0000005));
        EXPECT_FALSE(thrown.Find(name, kCxxExceptionCode, 4));
        thrown.parameters[0] = 0x19930521;
        EXPECT_FALSE(thrown.Find(name));
    }
    {
        Thrown thrown(std::string(".?AVx@@") + '\0');
        thrown.parameters[2] = 0x10;  // unreadable throw information
        EXPECT_FALSE(thrown.Find(name));
    }
    {
        Thrown thrown(std::string(".?AVx@@") + '\0');
        thrown.memory.PutWord(0x5100, 0);  // no catchable type
        EXPECT_FALSE(thrown.Find(name));
        thrown.memory.PutWord(0x5100, 1);
        thrown.memory.PutWord(0x5104, 0x9000);  // catchable type unreadable
        EXPECT_FALSE(thrown.Find(name));
    }
}

// A name of any length is kept up to what the buffer holds; one without a terminator where it
// can be read is kept as far as it goes, and said to be cut.
TEST(ThrownTypeName, KeepsLongAndUnterminatedNamesAndSaysWhenCut) {
    struct NameCase {
        const char* what;
        std::string bytes;  // at the name's place, with the terminator when it has one
        size_t mapped;      // bytes mapped from the throw information on
        std::string name;
        bool cut;
    };
    const std::string longName = "?AV" + std::string(2000, 'L') + "@@";
    const NameCase cases[] = {
        {"a 2000-character name", "." + longName + '\0', 0x1000, longName, false},
        {"the longest that fits", std::string(kTypeNameCapacity - 1, 'A') + '\0', 0x2000,
         std::string(kTypeNameCapacity - 1, 'A'), false},
        {"longer than the buffer", std::string(kTypeNameCapacity + 100, 'A') + '\0', 0x2000,
         std::string(kTypeNameCapacity - 1, 'A'), true},
        {"runs into unmapped memory", ".?AVorder_error@@", 0x308 + 17, "?AVorder_error@@", true},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        Thrown thrown(c.bytes, c.mapped);
        char name[kTypeNameCapacity];
        bool cut = !c.cut;
        ASSERT_TRUE(FindThrownTypeName(thrown.memory, kCxxExceptionCode, 3, thrown.parameters, name, &cut));
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(cut, c.cut);
    }
}

namespace {

// A GCC exception in fake memory, in the layout of the i686 runtime: the _Unwind_Exception at
// 0x600050 in a heap block, the thrown object after it, its type_info chain in the host's data
// (order_error : runtime_error : exception), the object's table with what() in the host's
// code, and on the stack a pointer to the header and a call to the throw with its arguments.
constexpr uint32_t kHeap = 0x00600000;
constexpr uint32_t kUnwind = kHeap + 0x50;
constexpr uint32_t kObject = kUnwind + kGccObjectAboveUnwind;
constexpr uint32_t kTypes = 0x00700000;  // type_info objects, their names and tables
constexpr uint32_t kOrderType = kTypes + 0x100, kRuntimeType = kTypes + 0x200,
                   kExceptionType = kTypes + 0x300;
constexpr uint32_t kSiTable = kTypes + 0x404, kClassTable = kTypes + 0x504;
constexpr uint32_t kObjectTable = kTypes + 0x600;
constexpr uint32_t kEsp = kStackLimit + 0x1000;

struct GccThrow : ScanModules {
    GccThrow() {
        memory.Map(kHeap, 0x100);
        memory.Map(kTypes, 0x1000);
        const uint8_t cls[8] = {0x00, '+', '+', 'C', 'C', 'U', 'N', 'G'};
        memory.Put(kUnwind, std::vector<uint8_t>(cls, cls + 8));
        memory.PutWord(kUnwind - kGccReferenceCountBelowUnwind, 1);
        memory.PutWord(kUnwind - kGccTypeInfoBelowUnwind, kOrderType);
        Class(kOrderType, kSiTable, "11order_error", kRuntimeType);
        Class(kRuntimeType, kSiTable, "St13runtime_error", kExceptionType);
        Class(kExceptionType, kClassTable, "St9exception", 0);
        // The tables' RTTI pointers lead to the names of the type_info classes.
        TypeInfoClass(kSiTable, "N10__cxxabiv120__si_class_type_infoE");
        TypeInfoClass(kClassTable, "N10__cxxabiv117__class_type_infoE");
        memory.PutWord(kObject, kObjectTable);
        memory.PutWord(kObjectTable + 8, kAfterCallEax);  // what(), in code
        memory.PutWord(kEsp + 0x40, kUnwind);
        memory.PutWord(kEsp + 0x100, kAfterCallRel);
        memory.PutWord(kEsp + 0x104, kObject);
        memory.PutWord(kEsp + 0x108, kOrderType);
    }
    void Class(uint32_t at, uint32_t table, const std::string& name, uint32_t base) {
        memory.PutWord(at, table);
        memory.PutWord(at + 4, at + 0x40);
        memory.Put(at + 0x40, std::vector<uint8_t>(name.begin(), name.end() + 1));
        if (base != 0) memory.PutWord(at + 8, base);
    }
    void TypeInfoClass(uint32_t table, const std::string& name) {
        const uint32_t rtti = table + 0x20;
        memory.PutWord(table - 4, rtti);
        memory.PutWord(rtti + 4, rtti + 0x10);
        memory.Put(rtti + 0x10, std::vector<uint8_t>(name.begin(), name.end() + 1));
    }
    bool Find(ThrownObject* found, char (&name)[kTypeNameCapacity]) {
        bool cut = false;
        return FindGccException(memory, Code(), kEsp, StackBounds{kStackLimit, kStackBase}, found, name,
                                &cut);
    }
};

}  // namespace

TEST(GccException, FindsTheHeaderItsTypeWhatAndThrow) {
    GccThrow thrown;
    ThrownObject found;
    char name[kTypeNameCapacity];
    ASSERT_TRUE(thrown.Find(&found, name));
    EXPECT_STREQ(name, "11order_error");
    EXPECT_EQ(found.object, kObject);
    EXPECT_EQ(found.typeInfo, kOrderType);
    EXPECT_EQ(found.whatThis, kObject);
    EXPECT_EQ(found.whatVtable, kObjectTable);
    EXPECT_EQ(found.what, kAfterCallEax);
    EXPECT_EQ(found.throwReturn, kAfterCallRel);
}

TEST(GccException, SaysOnlyWhatItCanRead) {
    ThrownObject found;
    char name[kTypeNameCapacity];
    {
        GccThrow thrown;  // no header: the class is not GCC's
        thrown.memory.Put(kUnwind, {'M', 'O', 'Z', 0, 'C', '+', '+', 0});
        EXPECT_FALSE(thrown.Find(&found, name));
    }
    {
        GccThrow thrown;  // the header of an exception already freed
        thrown.memory.PutWord(kUnwind - kGccReferenceCountBelowUnwind, 0);
        EXPECT_FALSE(thrown.Find(&found, name));
        thrown.memory.PutWord(kUnwind - kGccReferenceCountBelowUnwind, 0x00B70158);  // the heap's own words
        EXPECT_FALSE(thrown.Find(&found, name));
    }
    {
        GccThrow thrown;  // the type's name pointer is wild
        thrown.memory.PutWord(kOrderType + 4, 0x10);
        EXPECT_FALSE(thrown.Find(&found, name));
    }
    {
        GccThrow thrown;  // the slot is no code: no what() to call
        thrown.memory.PutWord(kObjectTable + 8, kHostData);
        ASSERT_TRUE(thrown.Find(&found, name));
        EXPECT_EQ(found.what, 0u);
    }
    {
        GccThrow thrown;  // a class not derived from std::exception (its chain ends elsewhere)
        thrown.memory.Put(kExceptionType + 0x40, {'3', 'f', 'o', 'o', 0});
        ASSERT_TRUE(thrown.Find(&found, name));
        EXPECT_EQ(found.whatThis, 0u);
        EXPECT_EQ(found.what, 0u);
    }
    {
        GccThrow thrown;  // a hierarchy that loops ends at its bound
        thrown.memory.PutWord(kRuntimeType + 8, kOrderType);
        ASSERT_TRUE(thrown.Find(&found, name));
        EXPECT_EQ(found.what, 0u);
    }
    {
        GccThrow thrown;  // the throw's arguments are not on the stack
        thrown.memory.PutWord(kEsp + 0x108, 0);
        ASSERT_TRUE(thrown.Find(&found, name));
        EXPECT_EQ(found.throwReturn, 0u);
    }
}

TEST(ThrownTypeName, IsTextOnlyWhatATypeNameCanHold) {
    // Mangled and readable names of both runtimes, as the report meets them.
    for (const char* name :
         {"AVorder_error@@", "?AVlocal@?A0x1b2c3d4e@@", "St12out_of_range", "N12_GLOBAL__N_15localE",
          "std::out_of_range", "class std::basic_string<char,struct std::char_traits<char> >",
          "(anonymous namespace)::local", "class `anonymous namespace'::local", "char const*", "int [4]",
          "void (*)(int, long&)", "main::{lambda()#1}", "operator~", "x$y", "unsigned int"}) {
        EXPECT_TRUE(IsTypeNameText(name)) << name;
    }
    // Bytes of garbage throw information; and a name of punctuation or nothing.
    for (const char* name : {"\377\377\377\177\024\346@", "Abc\tdef", "a\"b", "a\\b", "a;b", "caf\303\251",
                             "", "::*", "<>", "  "}) {
        EXPECT_FALSE(IsTypeNameText(name)) << name;
    }
}
