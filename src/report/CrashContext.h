#pragma once

#include <cstddef>
#include <cstdint>

#include "base/PathCapacity.h"
#include "report/ReportHead.h"

namespace zkexhand {

// What the application told the DLL for its next report: annotations, breadcrumbs and files
// whose tails go with it. The storage is static, so it is there from loading, before and
// without an installed handler, and nothing of it comes from a heap.
//
// Writers (the exports, on any thread) copy into slots; each slot has a sequence number that
// is odd while a writer changes it. The crash path takes no lock: it copies a slot and keeps
// the copy only when the number was even and the same before and after, and otherwise says
// the slot was being changed. Writers of annotations and files serialise among themselves on
// a spin lock that the crash path never touches.

constexpr size_t kMaxAnnotations = 64;
constexpr size_t kAnnotationKeyBytes = 64;
constexpr size_t kAnnotationValueBytes = 1024;
constexpr size_t kBreadcrumbCount = 100;
constexpr size_t kBreadcrumbBytes = 256;
constexpr size_t kMaxAttachedFiles = 8;
constexpr uint32_t kMaxTailBytes = 64 * 1024;
// "\??\" or "\??\UNC\" and a full path of up to kPathCapacity characters.
constexpr size_t kNtPathCapacity = kPathCapacity + 8;

struct CrashAnnotation {
    char key[kAnnotationKeyBytes];
    uint32_t keyLength;
    char value[kAnnotationValueBytes];
    uint32_t valueLength;
    bool cut;  // the value was longer than kAnnotationValueBytes
};

struct CrashBreadcrumb {
    uint32_t number;  // its place in the order of breadcrumbs
    LocalTime time;
    uint32_t thread;
    char text[kBreadcrumbBytes];
    uint32_t length;
    bool cut;
};

struct CrashAttachedFile {
    wchar_t ntPath[kNtPathCapacity];  // the full path as the system's own open takes it
    char shownPath[kPathCapacity];    // the same as report text
    uint32_t tailBytes;
};

enum class SlotState { kEmpty, kStable, kChanging };

// The crash path's copies. index < kMaxAnnotations / kMaxAttachedFiles.
SlotState CopyAnnotation(size_t index, CrashAnnotation* copy);
SlotState CopyAttachedFile(size_t index, CrashAttachedFile* copy);
// The breadcrumbs still kept: *first is the oldest one's number, count (at most
// kBreadcrumbCount) follow it; CopyBreadcrumb takes one by number.
void KeptBreadcrumbs(uint32_t* first, uint32_t* count);
SlotState CopyBreadcrumb(uint32_t number, CrashBreadcrumb* copy);

// Opens an attached file for reading at the crash with the system's own call, which takes the
// path as it is (the path-taking calls convert on the process heap). INVALID_HANDLE_VALUE when
// it cannot be opened; *status says what the system said. Windows only.
void* OpenAttachedFile(const CrashAttachedFile& file, long* status);

// The exports' work and their results (the public header's ZKEXHAND_* values).
enum ContextResult : int {
    kContextKept = 0,
    kContextCut = 1,
    kContextUnreadable = -1,
    kContextRefused = -2,
    kContextFull = -3,
    kContextNotFound = -4,
};
int SetAnnotation(const char* key, const char* value);
int AddBreadcrumb(const char* text);
int AttachFile(const char* path, unsigned tailBytes);

}  // namespace zkexhand
