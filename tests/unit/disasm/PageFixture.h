#pragma once

#include <cstddef>
#include <cstdint>

// Two pages: the first readable and writable, the second reserved with no access, so that
// code placed at the end of the first page runs into memory that cannot be read.
class ReadableThenNoAccess {
  public:
    ReadableThenNoAccess();
    ~ReadableThenNoAccess();
    ReadableThenNoAccess(const ReadableThenNoAccess&) = delete;
    ReadableThenNoAccess& operator=(const ReadableThenNoAccess&) = delete;

    bool Ok() const { return base_ != nullptr; }
    // The first byte of the no-access page.
    uint8_t* Boundary() const { return base_ + pageSize_; }

  private:
    uint8_t* base_ = nullptr;
    size_t pageSize_ = 0;
};
