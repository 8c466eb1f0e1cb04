/*
 * Exercises the calls that store annotations, breadcrumbs and attached files, and the Copy
 * functions that read the stored slots back. PageEnd puts text against a page that faults, to show
 * how far a call reads into its caller's memory. The tables are shared by the whole process, so
 * the tests remove the annotations and files they add; the one that fills the tables depends on
 * finding them empty. The last test has threads write while the main thread copies, and accepts
 * only whole entries.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "report/CrashContext.h"

using namespace zkexhand;

namespace {

// A readable page followed by one that faults on any touch: text placed against the boundary
// shows whether a call reads a byte past what it was given.
class PageEnd {
  public:
    // Commits two adjacent pages and takes away access to the second. Protection works on whole
    // pages, so kPage has to match the system's page size for the boundary to fall at base_ +
    // kPage.
    PageEnd() {
        base_ =
            static_cast<char*>(VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(base_ + kPage, kPage, PAGE_NOACCESS, &old);
    }
    // MEM_RELEASE demands the original base address and a size of 0, and frees both pages at once.
    ~PageEnd() { VirtualFree(base_, 0, MEM_RELEASE); }
    // bytes (their own terminator included, when they have one) ending at the last readable byte.
    const char* Place(const std::string& bytes) {
        char* at = base_ + kPage - bytes.size();
        std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }
    const char* Unreadable() const { return base_ + kPage; }

  private:
    static constexpr size_t kPage = 4096;
    char* base_;
};

// Makes the NUL part of the string's size, so that Place copies it and it becomes the last
// readable byte.
std::string Zeroed(const std::string& text) {
    return text + std::string(1, '\0');
}

// Looks through the whole table, since a key may sit in any slot. A slot that is not kStable is
// passed over, and the stored length marks the key's end. On success the annotation is left in
// found; on failure found may hold some other entry.
bool FindAnnotation(const std::string& key, CrashAnnotation* found) {
    for (size_t i = 0; i < kMaxAnnotations; ++i) {
        if (CopyAnnotation(i, found) == SlotState::kStable &&
            std::string(found->key, found->keyLength) == key)
            return true;
    }
    return false;
}

TEST(CrashContext, CallerTextIsReadUpToItsEndAndNoFurther) {
    PageEnd page;
    struct Case {
        const char* name;
        std::string key;    // placed at the page's end
        bool valueAtEnd;    // else the key is; the other is "v"
        std::string value;  // placed at the page's end when valueAtEnd
        int expected;
        size_t keptLength;
    };
    const std::string longKey(kAnnotationKeyBytes, 'k');
    // A value of exactly the bound is kept whole only if its NUL can be read. To tell it from a
    // longer one the call must look at the byte after the bound, so the same value without a NUL
    // is unreadable, not kept. An overlong value is cut, whereas an overlong key is refused.
    const Case cases[] = {
        {"short value at the end", "pe1", true, Zeroed("abc"), kContextKept, 3},
        {"value of the bound at the end", "pe2", true, Zeroed(std::string(kAnnotationValueBytes, 'x')),
         kContextKept, kAnnotationValueBytes},
        {"value one past the bound", "pe3", true, Zeroed(std::string(kAnnotationValueBytes + 1, 'x')),
         kContextCut, kAnnotationValueBytes},
        {"value of the bound, no NUL before the fault", "pe4", true, std::string(kAnnotationValueBytes, 'x'),
         kContextUnreadable, 0},
        {"key of the bound at the end", Zeroed(longKey), false, "", kContextKept, 1},
        {"key past the bound", Zeroed(longKey + "k"), false, "", kContextRefused, 0},
        {"key running into the fault", "nul-less", false, "", kContextUnreadable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* key = c.valueAtEnd ? c.key.c_str() : page.Place(c.key);
        const char* value = c.valueAtEnd ? page.Place(c.value) : "v";
        EXPECT_EQ(SetAnnotation(key, value), c.expected);
        // Keys made by Zeroed carry their NUL inside the string, so the last byte is dropped
        // before comparing with the stored key.
        const std::string keyText = c.valueAtEnd ? c.key : c.key.substr(0, c.key.size() - 1);
        CrashAnnotation found;
        // Result codes of zero or more mean that an entry was stored, whole or cut; after a
        // negative one the key must not be in the table.
        const bool kept = c.expected >= 0;
        ASSERT_EQ(FindAnnotation(keyText, &found), kept);
        if (!kept) continue;
        EXPECT_EQ(found.valueLength, c.keptLength);
        EXPECT_EQ(found.cut, c.expected == kContextCut);
        // A null value removes the key, which keeps the slot free for the later cases and tests.
        EXPECT_EQ(SetAnnotation(keyText.c_str(), nullptr), kContextKept);
    }
    EXPECT_EQ(SetAnnotation(nullptr, "v"), kContextRefused);
    EXPECT_EQ(SetAnnotation("", "v"), kContextRefused);
    EXPECT_EQ(SetAnnotation(page.Unreadable(), "v"), kContextUnreadable);
    EXPECT_EQ(SetAnnotation("k", page.Unreadable()), kContextUnreadable);
    // Address 1 is not null but lies in the low range that Windows never maps, so it has to be
    // caught by the read and not by a null check.
    EXPECT_EQ(SetAnnotation(reinterpret_cast<const char*>(1), "v"), kContextUnreadable);
    EXPECT_EQ(AddBreadcrumb(page.Unreadable()), kContextUnreadable);
    EXPECT_EQ(AttachFile(page.Unreadable(), 10), kContextUnreadable);
    EXPECT_EQ(SetAnnotation("absent", nullptr), kContextNotFound);
}

TEST(CrashContext, TablesRefuseWhatDoesNotFitAndTakeItAfterARemoval) {
    for (size_t i = 0; i < kMaxAnnotations; ++i)
        ASSERT_EQ(SetAnnotation(("full" + std::to_string(i)).c_str(), "v"), kContextKept);
    EXPECT_EQ(SetAnnotation("one more", "v"), kContextFull);
    // Changing a key needs no new slot, so it works in a full table. Removing it then frees the
    // one slot that "one more" takes.
    EXPECT_EQ(SetAnnotation("full7", "changed"), kContextKept) << "an existing key is still changed";
    EXPECT_EQ(SetAnnotation("full7", nullptr), kContextKept);
    EXPECT_EQ(SetAnnotation("one more", "v"), kContextKept);
    EXPECT_EQ(SetAnnotation("one more", nullptr), kContextKept);
    for (size_t i = 0; i < kMaxAnnotations; ++i) SetAnnotation(("full" + std::to_string(i)).c_str(), nullptr);

    for (size_t i = 0; i < kMaxAttachedFiles; ++i)
        ASSERT_EQ(AttachFile(("C:\\logs\\f" + std::to_string(i) + ".log").c_str(), 100), kContextKept);
    EXPECT_EQ(AttachFile("C:\\logs\\ninth.log", 100), kContextFull);
    // Slashes, letter case and the "." and ".." parts are resolved before comparing, giving
    // C:\logs\f3.log. Success in a full table shows that the existing entry was updated.
    EXPECT_EQ(AttachFile("c:/LOGS/./x/../f3.log", 200), kContextKept) << "the same file, spelt otherwise";
    // A tail of 0 bytes removes the file. Repeating the removal finds nothing, and the freed slot
    // is used by big.log below.
    EXPECT_EQ(AttachFile("C:\\logs\\f3.log", 0), kContextKept);
    EXPECT_EQ(AttachFile("C:\\logs\\f3.log", 0), kContextNotFound);
    // The request is one byte over the limit, so the file is attached with kMaxTailBytes and the
    // result says that it was cut.
    EXPECT_EQ(AttachFile("C:\\logs\\big.log", kMaxTailBytes + 1), kContextCut);
    EXPECT_EQ(AttachFile("C:dir\\drive-relative.log", 10), kContextRefused);
    EXPECT_EQ(AttachFile("", 10), kContextRefused);
    CrashAttachedFile file;
    bool sawBig = false;
    for (size_t i = 0; i < kMaxAttachedFiles; ++i) {
        if (CopyAttachedFile(i, &file) != SlotState::kStable ||
            std::strcmp(file.shownPath, "C:\\logs\\big.log") != 0)
            continue;
        sawBig = true;
        EXPECT_EQ(file.tailBytes, kMaxTailBytes);
        EXPECT_EQ(std::wstring(file.ntPath), L"\\??\\C:\\logs\\big.log");
    }
    EXPECT_TRUE(sawBig);
    // Results are ignored because f3.log is already gone.
    for (size_t i = 0; i < kMaxAttachedFiles; ++i)
        AttachFile(("C:\\logs\\f" + std::to_string(i) + ".log").c_str(), 0);
    AttachFile("C:\\logs\\big.log", 0);
}

struct Writer {
    int index;
    std::atomic<bool>* stop;
};

DWORD WINAPI WriteUntilStopped(void* parameter) {
    const Writer& w = *static_cast<Writer*>(parameter);
    // Eight writers share three keys, so several threads keep rewriting the same annotation.
    const std::string key = "race" + std::to_string(w.index % 3);
    for (unsigned n = 0; !*w.stop; ++n) {
        // A value of one letter repeated, the letter given by the length.
        const size_t length = 1 + n % 900;
        // Ties the letter to the length: n = 27 gives length 28 and the letter 'b'. A copy that
        // mixes two writes then shows as mixed letters or as a letter that does not match the
        // length. This needs values of up to 900 bytes to be stored uncut.
        const std::string value(length, static_cast<char>('a' + (length - 1) % 26));
        SetAnnotation(key.c_str(), value.c_str());
        AddBreadcrumb(value.c_str());
    }
    return 0;
}

// Eight threads set annotations and add breadcrumbs as fast as they can while this one copies
// as the crash path does: every copy it keeps is one that some writer wrote whole.
TEST(CrashContext, CopiesTakenWhileEightThreadsWriteAreWhole) {
    std::atomic<bool> stop{false};
    // The threads receive pointers into this array and to stop, so both must outlive them.
    Writer args[8];
    std::vector<HANDLE> writers;
    for (int t = 0; t < 8; ++t) {
        args[t] = Writer{t, &stop};
        writers.push_back(CreateThread(nullptr, 0, WriteUntilStopped, &args[t], 0, nullptr));
        ASSERT_NE(writers.back(), nullptr);
    }
    unsigned stable = 0;
    for (int round = 0; round < 3000; ++round) {
        for (size_t i = 0; i < kMaxAnnotations; ++i) {
            CrashAnnotation copy;
            // A slot being written or empty is skipped; only copies reported as stable are held to
            // the checks.
            if (CopyAnnotation(i, &copy) != SlotState::kStable) continue;
            const std::string value(copy.value, copy.valueLength);
            ASSERT_EQ(value, std::string(copy.valueLength, value.empty() ? 'a' : value[0]));
            ASSERT_EQ(static_cast<char>('a' + (copy.valueLength - 1) % 26), value[0]);
            ++stable;
        }
        uint32_t first = 0, count = 0;
        KeptBreadcrumbs(&first, &count);
        // Breadcrumbs are asked for by running number, and the range may move on while it is
        // walked. A stable copy must still carry the number asked for, not that of a newer entry.
        for (uint32_t n = first; n < first + count; ++n) {
            CrashBreadcrumb copy;
            if (CopyBreadcrumb(n, &copy) != SlotState::kStable) continue;
            ASSERT_EQ(copy.number, n);
            // Compares letters only, not the length, so the check also holds for a breadcrumb that
            // was cut.
            ASSERT_EQ(std::string(copy.text, copy.length), std::string(copy.length, copy.text[0]));
        }
    }
    // The flag has to be set before the waits, which would otherwise never return. After them no
    // thread uses args or stop any more.
    stop = true;
    for (HANDLE w : writers) {
        WaitForSingleObject(w, INFINITE);
        CloseHandle(w);
    }
    // Without at least one stable copy the checks in the loop would have passed without testing
    // anything.
    EXPECT_GT(stable, 0u);
    for (int t = 0; t < 3; ++t) SetAnnotation(("race" + std::to_string(t)).c_str(), nullptr);
}

}  // namespace
