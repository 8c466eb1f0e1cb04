/*
 * Maps two adjacent pages in one mmap call, then takes all access from the second.
 */
#include <sys/mman.h>
#include <unistd.h>

#include "PageFixture.h"

ReadableThenNoAccess::ReadableThenNoAccess() {
    pageSize_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* pages = mmap(nullptr, 2 * pageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(pages);
    if (mprotect(base_ + pageSize_, pageSize_, PROT_NONE) != 0) {
        // Leaves no half-made pair: with base_ null, Ok() is false and the destructor unmaps
        // nothing.
        munmap(base_, 2 * pageSize_);
        base_ = nullptr;
    }
}

ReadableThenNoAccess::~ReadableThenNoAccess() {
    if (base_ != nullptr) munmap(base_, 2 * pageSize_);
}
