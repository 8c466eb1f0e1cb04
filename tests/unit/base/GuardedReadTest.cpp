/*
 * Checks the memory probes at the border between a readable and an inaccessible page. TwoPages
 * builds that border with the system's own calls on Windows and POSIX, and the tests ask for
 * ranges that end at it, cross it or start behind it. TryReadMemory answers with the count of
 * bytes copied, while IsReadableMemory and IsWritableMemory give one answer for the whole range.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/GuardedRead.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

using namespace zkexhand;

namespace {

// Two pages: the first readable and filled with a pattern, the second inaccessible.
class TwoPages {
  public:
    TwoPages() {
#ifdef _WIN32
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
        base_ = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, 2 * page_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        // The fill has to come before the protection change: it covers both pages, and a write to
        // the second would fault once that page is inaccessible.
        std::memset(base_, 0x5A, 2 * page_);
        DWORD old;
        VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old);
#else
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<unsigned char*>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(base_, 0x5A, 2 * page_);
        mprotect(base_ + page_, page_, PROT_NONE);
#endif
    }
    ~TwoPages() {
#ifdef _WIN32
        // MEM_RELEASE takes a size of 0 and frees the whole reservation, both pages together.
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, 2 * page_);
#endif
    }
    uintptr_t At(size_t offset) const {
        return reinterpret_cast<uintptr_t>(base_) + offset;
    }
    size_t Page() const {
        return page_;
    }
    // Changes the first page only; the second stays inaccessible.
    void MakeReadOnly() {
#ifdef _WIN32
        DWORD old;
        VirtualProtect(base_, page_, PAGE_READONLY, &old);
#else
        mprotect(base_, page_, PROT_READ);
#endif
    }

  private:
    unsigned char* base_;
    size_t page_;
};

}  // namespace

TEST(TryReadMemory, StopsAtTheFirstUnreadableByte) {
    TwoPages pages;
    unsigned char buffer[64];
    std::memset(buffer, 0, sizeof(buffer));
    // The read starts 16 bytes before the border and asks for 64, so 16 are copied. The buffer was
    // zeroed first, which lets the check of buffer[16] show that nothing was stored beyond them.
    EXPECT_EQ(TryReadMemory(pages.At(pages.Page() - 16), buffer, sizeof(buffer)), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], 0x5A);
    EXPECT_EQ(buffer[16], 0);
    EXPECT_EQ(TryReadMemory(pages.At(pages.Page()), buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(TryReadMemory(0, buffer, sizeof(buffer)), 0u);
    // A range that would run past the top of the address space is cut there, not wrapped.
    EXPECT_EQ(TryReadMemory(UINTPTR_MAX - 3, buffer, sizeof(buffer)), 0u);
}

TEST(IsReadableMemory, AnswersForWholeRanges) {
    TwoPages pages;
    EXPECT_TRUE(IsReadableMemory(pages.At(0), pages.Page()));
    // One readable byte and one inaccessible byte: a single bad byte makes the whole range
    // unreadable.
    EXPECT_FALSE(IsReadableMemory(pages.At(pages.Page() - 1), 2));
    EXPECT_FALSE(IsReadableMemory(0, 4));
    EXPECT_TRUE(IsWritableMemory(pages.At(0), pages.Page()));
    EXPECT_FALSE(IsWritableMemory(pages.At(pages.Page() - 4), 8));
    pages.MakeReadOnly();
    EXPECT_TRUE(IsReadableMemory(pages.At(0), 16));
    EXPECT_FALSE(IsWritableMemory(pages.At(0), 16));
}

#ifdef _WIN32
// A guard page is what a thread's stack keeps below its committed part; touching it would
// raise STATUS_GUARD_PAGE_VIOLATION, which during a crash re-enters the crash entry.
TEST(TryReadMemory, LeavesGuardPagesUntouched) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    auto* page = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, info.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE | PAGE_GUARD));
    ASSERT_NE(page, nullptr);
    unsigned char buffer[8];
    EXPECT_EQ(TryReadMemory(reinterpret_cast<uintptr_t>(page), buffer, sizeof(buffer)), 0u);
    EXPECT_FALSE(IsReadableMemory(reinterpret_cast<uintptr_t>(page), 1));
    MEMORY_BASIC_INFORMATION after;
    VirtualQuery(page, &after, sizeof(after));
    // Windows clears PAGE_GUARD on the first access to such a page, so the flag has to be read
    // after both probes.
    EXPECT_NE(after.Protect & PAGE_GUARD, 0u) << "the guard is still armed, so nothing touched the page";
    VirtualFree(page, 0, MEM_RELEASE);
}
#endif
