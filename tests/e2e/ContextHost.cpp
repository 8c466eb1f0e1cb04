// A host that tells the reporter what it knows, then crashes:
//   ContextHost <mode> <appName>
// Annotations (one before installation, the rest from four threads), 150 breadcrumbs and two
// attached files, one of them missing. Modes: plain; heap-header and heap-overrun ruin the
// process heap first, heap-lock leaves its lock held by another thread; race keeps eight threads setting
// annotations and adding breadcrumbs while the main thread crashes.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ContextHostText.h"
#include "HostReporter.h"

namespace {

// Gives null if the DLL does not export the name, which main checks before the first call. The
// cast goes through void (*)(), the generic function type, to reach the real signature.
template <typename Fn>
Fn* Export(const char* name) {
    return reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(GetProcAddress(ReporterModule(), name)));
}
using SetAnnotationFn = int __cdecl(const char*, const char*);
using AddBreadcrumbFn = int __cdecl(const char*);
using AttachFileFn = int __cdecl(const char*, unsigned);
// main fills these three pointers before it starts a thread, so the threads can read them without
// a lock.
SetAnnotationFn* SetAnnotation = nullptr;
AddBreadcrumbFn* AddBreadcrumb = nullptr;
AttachFileFn* AttachFile = nullptr;

// The result keeps its trailing backslash, so a file name can be appended directly:
// "C:\t\ContextHost.exe" gives "C:\t\".
std::string HostFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

// Four of these run at once, each with a key of its own and all with "shared", so both separate
// and contended entries are written. A refused call ends the whole process with code 5, since
// RunThreads does not look at the threads' return values.
DWORD WINAPI AnnotateFromThread(void* parameter) {
    const int index = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
    const std::string key = "thread" + std::to_string(index);
    const std::string value = "value of thread " + std::to_string(index);
    const std::string shared = "from " + std::to_string(index);
    for (int round = 0; round < 200; ++round) {
        if (SetAnnotation(key.c_str(), value.c_str()) != 0) ExitProcess(5);
        if (SetAnnotation("shared", shared.c_str()) != 0) ExitProcess(5);
    }
    return 0;
}

// Never returns; the thread lasts until the process ends. Results are ignored, because calls may
// still be running while the report is made.
DWORD WINAPI Hammer(void* parameter) {
    const int index = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
    const std::string key = "race" + std::to_string(index);
    for (unsigned n = 0;; ++n) {
        const std::string text = "hammer " + std::to_string(index) + " " + std::to_string(n);
        SetAnnotation(key.c_str(), text.c_str());
        AddBreadcrumb(text.c_str());
    }
}

// count may be at most 8, the size of the handle array. Each thread gets its index as the pointer
// value itself, so no memory has to outlive this call. Without wait, the handles stay open until
// the process ends.
void RunThreads(LPTHREAD_START_ROUTINE routine, int count, bool wait) {
    HANDLE threads[8] = {};
    for (int i = 0; i < count; ++i) {
        threads[i] =
            CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<INT_PTR>(i)), 0, nullptr);
        if (threads[i] == nullptr) ExitProcess(6);
    }
    if (!wait) return;
    WaitForMultipleObjects(static_cast<DWORD>(count), threads, TRUE, INFINITE);
    for (int i = 0; i < count; ++i) CloseHandle(threads[i]);
}

// Writes 64 * 12 = 768 bytes into a 64-byte block, 704 past its end. The 16 blocks allocated after
// it are there to take the overrun, so that heap bookkeeping between them is ruined.
void OverrunHeapBlock() {
    HANDLE heap = GetProcessHeap();
    auto* block = static_cast<unsigned char*>(HeapAlloc(heap, 0, 64));
    for (int i = 0; i < 16; ++i) HeapAlloc(heap, 0, 64);
    std::memset(block, 0xCD, 64 * 12);
}

// A heap lock belongs to the thread that took it. This one sleeps forever without unlocking, so a
// heap call from another thread would block.
DWORD WINAPI HoldHeapLock(void*) {
    HeapLock(GetProcessHeap());
    Sleep(INFINITE);
    return 0;
}

// Both the pointer and its target are volatile, so the compiler must read the null and carry out
// the store.
volatile int* volatile NullPointer = nullptr;

}  // namespace

// Each early exit has its own code: 2 for missing arguments, 3 for a missing export, 5 for a
// refused call, 6 for a thread and 7 for the file. Code 10 means that the final store did not
// fault.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1], app = argv[2];
    SetAnnotation = Export<SetAnnotationFn>("SetCrashAnnotation");
    AddBreadcrumb = Export<AddBreadcrumbFn>("AddCrashBreadcrumb");
    AttachFile = Export<AttachFileFn>("AttachCrashFile");
    if (SetAnnotation == nullptr || AddBreadcrumb == nullptr || AttachFile == nullptr) return 3;
    if (SetAnnotation("phase", "before install") != 0) return 5;

    const std::string attached = HostFolder() + AttachedFileName(app);
    // Binary mode keeps each CR LF as written, so the size on disk equals
    // AttachedFileText().size().
    FILE* file = std::fopen(attached.c_str(), "wb");
    if (file == nullptr) return 7;
    const std::string text = AttachedFileText();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    if (AttachFile(attached.c_str(), kAttachedTail) != 0) return 5;
    if (AttachFile((HostFolder() + MissingFileName(app)).c_str(), 100) != 0) return 5;

    InstallReporter(app.c_str());
    // Waiting here fixes the threads' values before the crash and keeps the breadcrumbs that
    // follow on the main thread alone.
    RunThreads(AnnotateFromThread, 4, true);
    if (SetAnnotation(kOddKey, kOddValue) != 0) return 5;
    for (int n = 0; n < 150; ++n) {
        if (AddBreadcrumb(("crumb " + std::to_string(n)).c_str()) != 0) return 5;
    }
    if (mode == "race") RunThreads(Hammer, 8, false);
    // Gives the eight threads time to get going, so that the crash falls among their writes.
    if (mode == "race") Sleep(50);
    // The heap handle is the address of the heap's own header. From here to the crash this thread
    // must not allocate or free.
    if (mode == "heap-header") std::memset(GetProcessHeap(), 0xAB, 256);
    if (mode == "heap-overrun") OverrunHeapBlock();
    if (mode == "heap-lock") {
        RunThreads(HoldHeapLock, 1, false);
        // The thread is only started by the call above; the pause lets it take the lock before the
        // crash.
        Sleep(100);
    }
    *NullPointer = 1;
    return 10;
}
