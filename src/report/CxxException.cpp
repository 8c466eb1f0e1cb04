#include "report/CxxException.h"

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
constexpr uint32_t kMaxNameBytes = 512;  // the terminator included

bool ReadWord(const ProcessMemory& memory, uint32_t address, uint32_t* value) {
    return memory.Read(address, value, sizeof(*value)) == sizeof(*value);
}

}  // namespace

bool FindThrownTypeName(const ProcessMemory& memory, uint32_t code, uint32_t parameterCount,
                        const uint32_t* parameters, char (&name)[kTypeNameCapacity]) {
    name[0] = '\0';
    if (code != kCxxExceptionCode || parameterCount != 3 || parameters[0] != kCxxThrowMagic) return false;
    uint32_t array = 0, count = 0, catchable = 0, type = 0;
    if (!ReadWord(memory, parameters[2] + kCatchableTypeArrayField, &array) ||
        !ReadWord(memory, array, &count) || count == 0 ||
        !ReadWord(memory, array + kFirstCatchableTypeField, &catchable) ||
        !ReadWord(memory, catchable + kTypeField, &type)) {
        return false;
    }
    char text[kMaxNameBytes];
    const size_t got = memory.Read(type + kNameField, text, sizeof(text));
    size_t length = 0;
    while (length < got && text[length] != '\0') ++length;
    if (length == got || length == 0) return false;  // not terminated where it could be read
    const size_t skip = text[0] == '.' ? 1 : 0;
    if (length == skip) return false;
    for (size_t i = skip; i <= length; ++i) name[i - skip] = text[i];
    return true;
}
