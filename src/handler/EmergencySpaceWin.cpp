#include "handler/EmergencySpaceWin.h"

#include <windows.h>

namespace zkexhand {

namespace {
constexpr SIZE_T kEmergencySize = 16 * 1024 * 1024;
void* volatile EmergencyBlock = nullptr;
}  // namespace

void ReserveEmergencySpace() {
    if (EmergencyBlock == nullptr)
        EmergencyBlock = VirtualAlloc(nullptr, kEmergencySize, MEM_RESERVE, PAGE_NOACCESS);
}

void ReleaseEmergencySpace() {
    // The exchange hands the pointer to one caller alone, so the block is freed once.
    void* block = InterlockedExchangePointer(const_cast<void**>(&EmergencyBlock), nullptr);
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace zkexhand
