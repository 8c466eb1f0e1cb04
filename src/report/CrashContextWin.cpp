#include <windows.h>
#include <winternl.h>

#include <cstring>

#include "base/BindExportWin.h"
#include "base/FullPath.h"
#include "base/GuardedRead.h"
#include "base/WideTextWin.h"
#include "report/CrashContext.h"

namespace zkexhand {

namespace {

// A slot and its sequence number: odd while a writer changes the data.
template <typename T>
struct Slot {
    volatile LONG sequence;
    T data;
};

Slot<CrashAnnotation> Annotations[kMaxAnnotations];
Slot<CrashBreadcrumb> Breadcrumbs[kBreadcrumbCount];
Slot<CrashAttachedFile> AttachedFiles[kMaxAttachedFiles];
volatile LONG AnnotationWriters = 0;
volatile LONG FileWriters = 0;
// The next breadcrumb's number. It wraps at a multiple of the ring's size, so that a number's
// slot stays number % kBreadcrumbCount across the wrap.
constexpr uint32_t kBreadcrumbWrap = 4000000000u;
static_assert(kBreadcrumbWrap % kBreadcrumbCount == 0, "the ring's slots survive the wrap");
volatile LONG NextBreadcrumb = 0;
volatile LONG BreadcrumbsWrapped = 0;

// Bound when the first file is attached, while the process is sound: the crash path neither
// loads nor looks up.
using NtCreateFileFn = LONG NTAPI(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                  ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
NtCreateFileFn* volatile BoundNtCreateFile = nullptr;

// Writers only: a writer holds a lock or a slot for a bounded copy, so a waiter yields and tries
// again. The crash path never comes here.
void Acquire(volatile LONG* lock) {
    while (InterlockedCompareExchange(lock, 1, 0) != 0) SwitchToThread();
}
void Release(volatile LONG* lock) {
    InterlockedExchange(lock, 0);
}

template <typename T>
T& BeginWrite(Slot<T>& slot) {
    for (;;) {
        const LONG sequence = slot.sequence;
        if ((sequence & 1) == 0 &&
            InterlockedCompareExchange(&slot.sequence, sequence + 1, sequence) == sequence)
            return slot.data;
        SwitchToThread();
    }
}
template <typename T>
void EndWrite(Slot<T>& slot) {
    InterlockedIncrement(&slot.sequence);
}

// A copy made while no writer changed the slot, tried a few times; never waits.
template <typename T>
bool StableCopy(const Slot<T>& slot, T* copy) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const LONG before = slot.sequence;
        MemoryBarrier();
        if ((before & 1) != 0) continue;
        std::memcpy(copy, const_cast<const T*>(&slot.data), sizeof(T));
        MemoryBarrier();
        if (slot.sequence == before) return true;
    }
    return false;
}

// x86 pages: readability is asked once a page.
constexpr uintptr_t kPageSize = 0x1000;

enum class TextRead { kWhole, kCut, kUnreadable };

// Copies the caller's text up to its NUL or bound bytes, whichever comes first, into out.
// The byte after bound is looked at only when no NUL came before it, so nothing past the text's
// end is read; a page is read only once it is known to be readable.
TextRead ReadCallerText(const char* text, size_t bound, char* out, uint32_t* length) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(text);
    for (size_t i = 0; i <= bound; ++i) {
        const uintptr_t at = start + i;
        if ((i == 0 || at % kPageSize == 0) && !IsReadableMemory(at, 1)) return TextRead::kUnreadable;
        const char c = *reinterpret_cast<const volatile char*>(at);
        if (c == '\0') {
            *length = static_cast<uint32_t>(i);
            return TextRead::kWhole;
        }
        if (i == bound) break;
        out[i] = c;
    }
    *length = static_cast<uint32_t>(bound);
    return TextRead::kCut;
}

bool SameKey(const CrashAnnotation& a, const char* key, uint32_t length) {
    return a.keyLength == length && std::memcmp(a.key, key, length) == 0;
}

// ASCII letter case aside, as the file system compares names.
bool SamePath(const wchar_t* a, const wchar_t* b) {
    for (size_t i = 0; i < kNtPathCapacity; ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'a' && x <= L'z') x = static_cast<wchar_t>(x - 32);
        if (y >= L'a' && y <= L'z') y = static_cast<wchar_t>(y - 32);
        if (x != y) return false;
        if (x == 0) return true;
    }
    return true;
}

}  // namespace

// The slots are the process's memory too, and a wild write of the application may have hit
// them: a copy whose lengths exceed their arrays is taken for one being changed, and the
// paths are terminated, so the report never reads past a copy.
SlotState CopyAnnotation(size_t index, CrashAnnotation* copy) {
    if (!StableCopy(Annotations[index], copy) || copy->keyLength > kAnnotationKeyBytes ||
        copy->valueLength > kAnnotationValueBytes)
        return SlotState::kChanging;
    return copy->keyLength == 0 ? SlotState::kEmpty : SlotState::kStable;
}

SlotState CopyAttachedFile(size_t index, CrashAttachedFile* copy) {
    if (!StableCopy(AttachedFiles[index], copy) || copy->tailBytes > kMaxTailBytes)
        return SlotState::kChanging;
    copy->ntPath[kNtPathCapacity - 1] = 0;
    copy->shownPath[kPathCapacity - 1] = '\0';
    return copy->tailBytes == 0 ? SlotState::kEmpty : SlotState::kStable;
}

void KeptBreadcrumbs(uint32_t* first, uint32_t* count) {
    const uint32_t next = static_cast<uint32_t>(NextBreadcrumb);
    if (BreadcrumbsWrapped != 0 || next >= kBreadcrumbCount) {
        *count = kBreadcrumbCount;
        *first =
            next >= kBreadcrumbCount ? next - kBreadcrumbCount : kBreadcrumbWrap - (kBreadcrumbCount - next);
    } else {
        *count = next;
        *first = 0;
    }
}

// A number whose slot holds another (an older one whose writer has not yet begun, or a newer
// one) counts as being changed.
SlotState CopyBreadcrumb(uint32_t number, CrashBreadcrumb* copy) {
    if (!StableCopy(Breadcrumbs[number % kBreadcrumbCount], copy) || copy->number != number ||
        copy->length > kBreadcrumbBytes)
        return SlotState::kChanging;
    return SlotState::kStable;
}

int SetAnnotation(const char* key, const char* value) {
    char keyText[kAnnotationKeyBytes];
    uint32_t keyLength = 0;
    switch (ReadCallerText(key, kAnnotationKeyBytes, keyText, &keyLength)) {
        case TextRead::kUnreadable:
            return key == nullptr ? kContextRefused : kContextUnreadable;
        case TextRead::kCut:
            return kContextRefused;
        case TextRead::kWhole:
            break;
    }
    if (keyLength == 0) return kContextRefused;
    // The value is read into a local first, so a bad pointer changes nothing.
    char valueText[kAnnotationValueBytes];
    uint32_t valueLength = 0;
    TextRead valueRead = TextRead::kWhole;
    if (value != nullptr) {
        valueRead = ReadCallerText(value, kAnnotationValueBytes, valueText, &valueLength);
        if (valueRead == TextRead::kUnreadable) return kContextUnreadable;
    }
    Acquire(&AnnotationWriters);
    size_t found = kMaxAnnotations, empty = kMaxAnnotations;
    for (size_t i = 0; i < kMaxAnnotations; ++i) {
        const CrashAnnotation& a = Annotations[i].data;  // writers are serialised: no copy needed
        if (a.keyLength != 0 && SameKey(a, keyText, keyLength)) found = i;
        if (a.keyLength == 0 && empty == kMaxAnnotations) empty = i;
    }
    int result = valueRead == TextRead::kCut ? kContextCut : kContextKept;
    if (value == nullptr) {
        if (found == kMaxAnnotations) {
            result = kContextNotFound;
        } else {
            BeginWrite(Annotations[found]).keyLength = 0;
            EndWrite(Annotations[found]);
        }
    } else if (found == kMaxAnnotations && empty == kMaxAnnotations) {
        result = kContextFull;
    } else {
        Slot<CrashAnnotation>& slot = Annotations[found != kMaxAnnotations ? found : empty];
        CrashAnnotation& a = BeginWrite(slot);
        std::memcpy(a.key, keyText, keyLength);
        a.keyLength = keyLength;
        std::memcpy(a.value, valueText, valueLength);
        a.valueLength = valueLength;
        a.cut = valueRead == TextRead::kCut;
        EndWrite(slot);
    }
    Release(&AnnotationWriters);
    return result;
}

int AddBreadcrumb(const char* text) {
    char line[kBreadcrumbBytes];
    uint32_t length = 0;
    const TextRead read = ReadCallerText(text, kBreadcrumbBytes, line, &length);
    if (read == TextRead::kUnreadable) return text == nullptr ? kContextRefused : kContextUnreadable;
    SYSTEMTIME now;
    GetLocalTime(&now);
    uint32_t number = 0;
    for (;;) {
        const LONG current = NextBreadcrumb;
        number = static_cast<uint32_t>(current);
        const uint32_t next = number + 1 == kBreadcrumbWrap ? 0 : number + 1;
        if (InterlockedCompareExchange(&NextBreadcrumb, static_cast<LONG>(next), current) == current) {
            if (next == 0) InterlockedExchange(&BreadcrumbsWrapped, 1);
            break;
        }
    }
    Slot<CrashBreadcrumb>& slot = Breadcrumbs[number % kBreadcrumbCount];
    CrashBreadcrumb& b = BeginWrite(slot);
    b.number = number;
    b.time =
        LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
    b.thread = GetCurrentThreadId();
    std::memcpy(b.text, line, length);
    b.length = length;
    b.cut = read == TextRead::kCut;
    EndWrite(slot);
    return read == TextRead::kCut ? kContextCut : kContextKept;
}

namespace {

// The caller's path as a full path of the system's own name space ("\??\C:\dir\file",
// "\??\UNC\server\share\file"). Made full by hand (base/FullPath.h): the system's full-path
// call may allocate from the process heap.
bool MakeNtPath(const char* path, size_t pathLength, wchar_t (&ntPath)[kNtPathCapacity],
                char (&shown)[kPathCapacity]) {
    WCHAR given[kPathCapacity];
    const int givenLength =
        MultiByteToWideChar(CP_ACP, 0, path, static_cast<int>(pathLength), given, kPathCapacity - 1);
    if (givenLength <= 0) return false;
    given[givenLength] = 0;
    // "\\.\" and "\\?\" name the system's name space already: taken as they are.
    if (givenLength > 4 && given[0] == L'\\' && given[1] == L'\\' && (given[2] == L'.' || given[2] == L'?') &&
        given[3] == L'\\') {
        const wchar_t prefix[] = L"\\??\\";
        for (size_t i = 0; i < 4; ++i) ntPath[i] = prefix[i];
        for (int i = 4; i <= givenLength; ++i) ntPath[i] = given[i];
        return WideToReportText(given, static_cast<size_t>(givenLength), shown, sizeof(shown)) != 0;
    }
    WCHAR current[kPathCapacity];
    const DWORD currentLength = GetCurrentDirectoryW(kPathCapacity, current);
    if (currentLength >= kPathCapacity) return false;
    WCHAR full[kPathCapacity];
    const size_t fullLength = MakeFullPath<WCHAR>(given, static_cast<size_t>(givenLength), current,
                                                  currentLength, full, kPathCapacity);
    if (fullLength == 0) return false;
    const bool unc = full[0] == L'\\';
    if (WideToReportText(full, fullLength, shown, sizeof(shown)) == 0) return false;
    const wchar_t* prefix = unc ? L"\\??\\UNC" : L"\\??\\";
    size_t n = 0;
    while (prefix[n] != 0) ntPath[n] = prefix[n], ++n;
    for (size_t i = unc ? 1 : 0; i <= fullLength; ++i) ntPath[n++] = full[i];
    return true;
}

}  // namespace

void* OpenAttachedFile(const CrashAttachedFile& file, long* status) {
    *status = -1;
    NtCreateFileFn* const open = BoundNtCreateFile;
    if (open == nullptr) return INVALID_HANDLE_VALUE;
    UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t*>(file.ntPath);
    size_t length = 0;
    while (length < kNtPathCapacity && file.ntPath[length] != 0) ++length;
    name.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes = {};
    attributes.Length = sizeof(attributes);
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io = {};
    HANDLE opened = nullptr;
    // Shared every way: the application may be writing, renaming or removing it.
    *status = open(&opened, FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, nullptr,
                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    return *status >= 0 && opened != nullptr ? opened : INVALID_HANDLE_VALUE;
}

int AttachFile(const char* path, unsigned tailBytes) {
    if (BoundNtCreateFile == nullptr)
        BoundNtCreateFile = BindExport<NtCreateFileFn>(GetModuleHandleA("ntdll.dll"), "NtCreateFile");
    char pathText[kPathCapacity];
    uint32_t pathLength = 0;
    switch (ReadCallerText(path, kPathCapacity - 1, pathText, &pathLength)) {
        case TextRead::kUnreadable:
            return path == nullptr ? kContextRefused : kContextUnreadable;
        case TextRead::kCut:
            return kContextRefused;
        case TextRead::kWhole:
            break;
    }
    CrashAttachedFile file = {};
    if (pathLength == 0 || !MakeNtPath(pathText, pathLength, file.ntPath, file.shownPath))
        return kContextRefused;
    const bool cut = tailBytes > kMaxTailBytes;
    file.tailBytes = cut ? kMaxTailBytes : tailBytes;
    Acquire(&FileWriters);
    size_t found = kMaxAttachedFiles, empty = kMaxAttachedFiles;
    for (size_t i = 0; i < kMaxAttachedFiles; ++i) {
        const CrashAttachedFile& f = AttachedFiles[i].data;
        if (f.tailBytes != 0 && SamePath(f.ntPath, file.ntPath)) found = i;
        if (f.tailBytes == 0 && empty == kMaxAttachedFiles) empty = i;
    }
    int result = cut ? kContextCut : kContextKept;
    if (tailBytes == 0 && found == kMaxAttachedFiles) {
        result = kContextNotFound;
    } else if (found == kMaxAttachedFiles && empty == kMaxAttachedFiles) {
        result = kContextFull;
    } else {
        Slot<CrashAttachedFile>& slot = AttachedFiles[found != kMaxAttachedFiles ? found : empty];
        BeginWrite(slot) = file;
        EndWrite(slot);
    }
    Release(&FileWriters);
    return result;
}

}  // namespace zkexhand
