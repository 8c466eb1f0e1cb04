/*
 * Commits two adjacent pages in one VirtualAlloc block, then makes the second inaccessible.
 */
#include <windows.h>

#include "PageFixture.h"

ReadableThenNoAccess::ReadableThenNoAccess() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    pageSize_ = info.dwPageSize;
    void* pages = VirtualAlloc(nullptr, 2 * pageSize_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (pages == nullptr) return;
    base_ = static_cast<uint8_t*>(pages);
    // VirtualProtect fails without a place for the old protection, so this is passed although
    // nothing reads it.
    DWORD old = 0;
    if (!VirtualProtect(base_ + pageSize_, pageSize_, PAGE_NOACCESS, &old)) {
        VirtualFree(base_, 0, MEM_RELEASE);
        base_ = nullptr;
    }
}

ReadableThenNoAccess::~ReadableThenNoAccess() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
}
