#include "process/CxxException.h"

#include <cstring>

namespace zkexhand {

namespace {

// The x86 layout of the throw information, all 32-bit words:
//   ThrowInfo           { attributes, pmfnUnwind, pForwardCompat, pCatchableTypeArray }
//   CatchableTypeArray  { nCatchableTypes, arrayOfCatchableTypes[] }
//   CatchableType       { properties, pType, ... }
//   TypeDescriptor      { pVFTable, spare, name[] }
constexpr uint32_t kCatchableTypeArrayField = 12;
constexpr uint32_t kFirstCatchableTypeField = 4;
constexpr uint32_t kTypeField = 4;
constexpr uint32_t kNameField = 8;

// The kinds of std::type_info that describe classes, by the name of their own class, which
// the type_info object's virtual table leads to (its RTTI pointer sits just below the table).
constexpr char kClassTypeInfo[] = "N10__cxxabiv117__class_type_infoE";
constexpr char kSingleBaseTypeInfo[] = "N10__cxxabiv120__si_class_type_infoE";
constexpr char kMultipleBaseTypeInfo[] = "N10__cxxabiv121__vmi_class_type_infoE";
constexpr char kGccStdException[] = "St9exception";
constexpr char kMsvcStdException[] = ".?AVexception@std@@";

// A class hierarchy is walked this deep and this wide at most.
constexpr int kMaxBaseDepth = 16;
constexpr uint32_t kMaxBases = 16;
constexpr uint32_t kMaxCatchableTypes = 64;
// __vmi_class_type_info: flags, base count, then {base type, offset and flags} per base.
constexpr uint32_t kVmiBaseCountField = 12;
constexpr uint32_t kVmiBasesField = 16;
constexpr uint32_t kBaseVirtualFlag = 1;
constexpr uint32_t kBaseOffsetShift = 8;
// Slots count in 4-byte entries. GCC's table has two destructor entries before what(), MSVC's has
// one, hence offsets 8 and 4.
constexpr uint32_t kGccWhatSlot = 2 * 4;
constexpr uint32_t kMsvcWhatSlot = 1 * 4;
// CatchableType: properties, pType, PMD {mdisp, pdisp, vdisp}.
constexpr uint32_t kMdispField = 8;
constexpr uint32_t kPdispField = 12;

enum class TypeKind { Other, Class, SingleBase, MultipleBase };

// Whether the NUL-terminated text at address equals expected.
bool TextAt(const ProcessMemory& memory, uint32_t address, const char* expected) {
    char text[64];
    const size_t length = std::strlen(expected) + 1;
    // The terminator is compared too, so a longer name that merely begins with expected does not
    // match. Reading exactly that many bytes lets a short text at the very end of readable memory
    // still be tested.
    if (length > sizeof(text) || memory.Read(address, text, length) != length) return false;
    return std::memcmp(text, expected, length) == 0;
}

TypeKind KindOf(const ProcessMemory& memory, uint32_t typeInfo) {
    uint32_t table = 0, rtti = 0, name = 0;
    if (!ReadAt(memory, typeInfo, &table) || !ReadAt(memory, table - 4, &rtti) ||
        !ReadAt(memory, rtti + 4, &name))
        return TypeKind::Other;
    if (TextAt(memory, name, kClassTypeInfo)) return TypeKind::Class;
    if (TextAt(memory, name, kSingleBaseTypeInfo)) return TypeKind::SingleBase;
    if (TextAt(memory, name, kMultipleBaseTypeInfo)) return TypeKind::MultipleBase;
    return TypeKind::Other;
}

bool NameIs(const ProcessMemory& memory, uint32_t typeInfo, const char* expected) {
    uint32_t name = 0;
    return ReadAt(memory, typeInfo + 4, &name) && TextAt(memory, name, expected);
}

// The offset of the std::exception part within an object of type typeInfo, through
// non-virtual bases only.
bool FindStdExceptionBase(const ProcessMemory& memory, uint32_t typeInfo, int depth, uint32_t* offset) {
    if (depth > kMaxBaseDepth) return false;
    if (NameIs(memory, typeInfo, kGccStdException)) {
        *offset = 0;
        return true;
    }
    switch (KindOf(memory, typeInfo)) {
        case TypeKind::SingleBase: {
            uint32_t base = 0;
            return ReadAt(memory, typeInfo + 8, &base) &&
                   FindStdExceptionBase(memory, base, depth + 1, offset);
        }
        case TypeKind::MultipleBase: {
            uint32_t count = 0;
            if (!ReadAt(memory, typeInfo + kVmiBaseCountField, &count)) return false;
            for (uint32_t i = 0; i < count && i < kMaxBases; ++i) {
                uint32_t entry[2];
                if (memory.Read(typeInfo + kVmiBasesField + i * 8, entry, sizeof(entry)) != sizeof(entry))
                    return false;
                if ((entry[1] & kBaseVirtualFlag) != 0) continue;
                uint32_t inner = 0;
                if (FindStdExceptionBase(memory, entry[0], depth + 1, &inner)) {
                    *offset = (entry[1] >> kBaseOffsetShift) + inner;
                    return true;
                }
            }
            return false;
        }
        default:
            return false;
    }
}

// what() of the std::exception part at whatThis, from the given slot of its table.
void FindWhat(const ProcessMemory& memory, const CodeMap& code, uint32_t whatThis, uint32_t slot,
              ThrownObject* found) {
    uint32_t table = 0, what = 0;
    if (!ReadAt(memory, whatThis, &table) || !ReadAt(memory, table + slot, &what)) return;
    found->whatThis = whatThis;
    found->whatVtable = table;
    if (code.Find(what) != nullptr) found->what = what;
}

// The first return address in [esp, esp + kThrowSearchBytes) followed by the two arguments.
uint32_t FindThrowCall(const ProcessMemory& memory, const CodeMap& code, uint32_t esp,
                       const StackBounds& stack, uint32_t first, uint32_t second) {
    if (esp < stack.limit || esp >= stack.base) return 0;
    // Comparing the distance first keeps esp + kThrowSearchBytes from passing the end of the
    // stack.
    const uint32_t to = stack.base - esp > kThrowSearchBytes ? esp + kThrowSearchBytes : stack.base;
    ReturnAddressTest test(memory, code);
    uint32_t previous[2] = {0, 0};  // the two words below the current one
    uint32_t found = 0, stop = 0;
    ForEachStackWord(
        memory, esp, to,
        [&](uint32_t, uint32_t word) {
            // A call leaves the return address lowest, with the first and second arguments in the
            // words above it. For stack words R, object, type, the match comes when word is type,
            // previous[1] is object and previous[0] is R. The two cheap comparisons come first, so
            // the return address test runs on few words.
            if (previous[1] == first && word == second && test.Check(previous[0]) != nullptr) {
                found = previous[0];
                return false;
            }
            previous[0] = previous[1];
            previous[1] = word;
            return true;
        },
        &stop);
    return found;
}

// The name at address up to its terminator, without a leading marker character ('.' of a
// decorated name, '*' of a GCC type local to one file), read straight into name: a report's
// stack has no room for another copy. *cut: no terminator where the name could be read.
bool ReadTypeName(const ProcessMemory& memory, uint32_t address, char marker, char (&name)[kTypeNameCapacity],
                  bool* cut) {
    const size_t got = memory.Read(address, name, sizeof(name));
    size_t length = 0;
    while (length < got && name[length] != '\0') ++length;
    *cut = length == got;
    if (length == sizeof(name)) --length;
    name[length] = '\0';
    const size_t skip = length != 0 && name[0] == marker ? 1 : 0;
    if (length == skip) {
        name[0] = '\0';
        return false;
    }
    if (skip != 0) std::memmove(name, name + 1, length);  // the terminator moves with the text
    return true;
}

}  // namespace

// Accepts only letters, digits and the listed punctuation, with at least one letter, digit or
// underscore. ".?AVError@@" passes; "@@?" and the empty string do not.
bool IsTypeNameText(const char* name) {
    constexpr char kPunctuation[] = "_$@?.:<>,*&()[]{}~-+'`=# ";
    bool named = false;
    for (const char* c = name; *c != '\0'; ++c) {
        const bool alphanumeric =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (!alphanumeric && std::strchr(kPunctuation, *c) == nullptr) return false;
        named = named || alphanumeric || *c == '_';
    }
    return named;
}

bool FindThrownTypeName(const ProcessMemory& memory, uint32_t code, uint32_t parameterCount,
                        const uint32_t* parameters, char (&name)[kTypeNameCapacity], bool* cut) {
    name[0] = '\0';
    *cut = false;
    if (code != kCxxExceptionCode || parameterCount != 3 || parameters[0] != kCxxThrowMagic) return false;
    uint32_t array = 0, count = 0, catchable = 0, type = 0;
    if (!ReadAt(memory, parameters[2] + kCatchableTypeArrayField, &array) || !ReadAt(memory, array, &count) ||
        count == 0 || !ReadAt(memory, array + kFirstCatchableTypeField, &catchable) ||
        !ReadAt(memory, catchable + kTypeField, &type)) {
        return false;
    }
    return ReadTypeName(memory, type + kNameField, '.', name, cut);
}

bool FindGccException(const ProcessMemory& memory, const CodeMap& code, uint32_t esp,
                      const StackBounds& stack, ThrownObject* found, char (&name)[kTypeNameCapacity],
                      bool* cut) {
    *found = ThrownObject{};
    name[0] = '\0';
    *cut = false;
    if (esp < stack.limit || esp >= stack.base) return false;
    const uint32_t to = stack.base - esp > kThrowSearchBytes ? esp + kThrowSearchBytes : stack.base;
    uint32_t unwind = 0, stop = 0;
    ForEachStackWord(
        memory, esp, to,
        [&](uint32_t, uint32_t word) {
            // The header comes from the heap or the runtime's own pool, 8-aligned; never from
            // the stack or code, which spares most words a read.
            if (word % 8 != 0 || (word >= stack.limit && word < stack.base) || code.Find(word) != nullptr)
                return true;
            uint64_t exceptionClass = 0;
            uint32_t references = 0;
            if (memory.Read(word, &exceptionClass, sizeof(exceptionClass)) != sizeof(exceptionClass) ||
                exceptionClass != kGccExceptionClass ||
                !ReadAt(memory, word - kGccReferenceCountBelowUnwind, &references) || references == 0 ||
                references > kGccMaxReferenceCount)
                return true;
            unwind = word;
            return false;
        },
        &stop);
    if (unwind == 0) return false;
    uint32_t typeInfo = 0, namePointer = 0;
    if (!ReadAt(memory, unwind - kGccTypeInfoBelowUnwind, &typeInfo) ||
        !ReadAt(memory, typeInfo + 4, &namePointer) || !ReadTypeName(memory, namePointer, '*', name, cut))
        return false;
    found->object = unwind + kGccObjectAboveUnwind;
    found->typeInfo = typeInfo;
    uint32_t offset = 0;
    if (FindStdExceptionBase(memory, typeInfo, 0, &offset))
        FindWhat(memory, code, found->object + offset, kGccWhatSlot, found);
    found->throwReturn = FindThrowCall(memory, code, esp, stack, found->object, typeInfo);
    return true;
}

bool FindMsvcException(const ProcessMemory& memory, const CodeMap& code, uint32_t esp,
                       const StackBounds& stack, const uint32_t* parameters, ThrownObject* found) {
    *found = ThrownObject{};
    if (parameters[0] != kCxxThrowMagic) return false;
    found->object = parameters[1];
    found->typeInfo = parameters[2];
    uint32_t array = 0, count = 0;
    if (ReadAt(memory, parameters[2] + kCatchableTypeArrayField, &array) && ReadAt(memory, array, &count)) {
        for (uint32_t i = 0; i < count && i < kMaxCatchableTypes; ++i) {
            uint32_t catchable = 0, type = 0, mdisp = 0, pdisp = 0;
            if (!ReadAt(memory, array + kFirstCatchableTypeField + i * 4, &catchable) ||
                !ReadAt(memory, catchable + kTypeField, &type))
                break;
            if (!TextAt(memory, type + kNameField, kMsvcStdException)) continue;
            if (ReadAt(memory, catchable + kMdispField, &mdisp) &&
                ReadAt(memory, catchable + kPdispField, &pdisp) && pdisp == 0xFFFFFFFF)
                FindWhat(memory, code, parameters[1] + mdisp, kMsvcWhatSlot, found);
            break;
        }
    }
    found->throwReturn = FindThrowCall(memory, code, esp, stack, parameters[1], parameters[2]);
    return true;
}

}  // namespace zkexhand
