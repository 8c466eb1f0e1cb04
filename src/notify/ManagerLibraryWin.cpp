#include "notify/ManagerLibraryWin.h"

#include <unknwn.h>

#include "base/BindExportWin.h"
#include "base/CrashHeap.h"
#include "notify/InterfaceSlotWin.h"
#include "notify/ManagerIdsWin.h"
#include "notify/ManagerPath.h"

namespace zkexhand {

namespace {

// The manager library's exports; stdcall, as COM's DLL entry points are.
using GetEventHandleFn = HRESULT STDAPICALLTYPE(HANDLE* event);
using CreateObjectFn = HRESULT STDAPICALLTYPE(REFCLSID classId, REFIID interfaceId, void** object);
using GetClassObjectFn = HRESULT STDAPICALLTYPE(REFCLSID classId, REFIID interfaceId, void** factory);
using CanUnloadNowFn = HRESULT STDAPICALLTYPE();

// The slots called of IClassFactory and of the manager object.
using CreateInstanceFn = HRESULT STDMETHODCALLTYPE(void* self, IUnknown* outer, REFIID interfaceId,
                                                   void** object);
using CreateObjectInstanceFn = HRESULT STDMETHODCALLTYPE(void* self, REFCLSID classId, IUnknown* outer,
                                                         DWORD classContext, REFIID interfaceId,
                                                         void** object);
using NotifyUnloadFn = HRESULT STDMETHODCALLTYPE(void* self, DWORD value);

// An environment variable holds at most 32767 characters with its terminator.
constexpr DWORD kPathListCapacity = 32767;

ManagerLibrary SharedManagerLibrary;

HMODULE LoadFromFolder(const char* folder, size_t length) {
    char path[kPathCapacity];
    if (!JoinLibraryPath(folder, length, path, sizeof(path))) return nullptr;
    return LoadLibraryA(path);
}

// Each absolute folder of PATH in turn. Relative entries ("." among them) would resolve
// against the current directory, so they are skipped. The list comes from the crash heap:
// it can be far longer than a stack buffer should be while the process is failing.
HMODULE LoadFromPathList() {
    char* list = static_cast<char*>(CrashHeapAlloc(kPathListCapacity));
    if (list == nullptr) return nullptr;
    HMODULE module = nullptr;
    const DWORD length = GetEnvironmentVariableA("PATH", list, kPathListCapacity);
    if (length != 0 && length < kPathListCapacity) {
        const char* cursor = list;
        const char* entry = nullptr;
        size_t entryLength = 0;
        // Every entry moves the cursor forward through the list's length characters.
        while (module == nullptr && NextListEntry(&cursor, &entry, &entryLength)) {
            if (IsAbsoluteDirectory(entry, entryLength)) module = LoadFromFolder(entry, entryLength);
        }
    }
    CrashHeapFree(list);
    return module;
}

// The system's search order without the current directory, so that a ZKPM.DLL planted beside
// a document never runs inside the crashing process. LOAD_LIBRARY_SEARCH_DEFAULT_DIRS covers the
// application's folder, the system folder and folders added with AddDllDirectory; the Windows
// folder and PATH, which it leaves out, are then tried by full path.
HMODULE LoadBySafeSearch() {
    if (HMODULE module = LoadLibraryExA(kManagerLibraryName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
        return module;
    }
    char windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(windows, sizeof(windows));
    if (length != 0 && length < sizeof(windows)) {
        if (HMODULE module = LoadFromFolder(windows, length)) return module;
    }
    return LoadFromPathList();
}

}  // namespace

ManagerLibrary::ManagerLibrary() : library(nullptr), eventHandle(nullptr) {
    directory[0] = '\0';
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<const void*>(&ProcessManagerLibrary), &region, sizeof(region)) == 0)
        return;
    const HMODULE self = static_cast<HMODULE>(region.AllocationBase);
    const DWORD length = GetModuleFileNameA(self, directory, sizeof(directory));
    // A name that fills the buffer has been cut (and older systems leave it unterminated):
    // its folder is unknown, and the search beside this library is skipped.
    if (length == 0 || length >= sizeof(directory)) {
        directory[0] = '\0';
        return;
    }
    CutToDirectory(directory);
}

ManagerLibrary::~ManagerLibrary() {
    if (library == nullptr || !GateOpen()) return;
    // Freed whatever the manager object or DllCanUnloadNow answer: this library is going away.
    PrepareUnload(0);
    Unload();
}

void ManagerLibrary::UseDirectory(const char* folder) {
    lstrcpynA(directory, folder, sizeof(directory));
}

bool ManagerLibrary::GateOpen() const {
    return eventHandle == nullptr || WaitForSingleObject(eventHandle, 0) == WAIT_OBJECT_0;
}

bool ManagerLibrary::EnsureLoaded() {
    if (library != nullptr) return GateOpen();
    char path[kPathCapacity];
    if (JoinLibraryPath(directory, static_cast<size_t>(lstrlenA(directory)), path, sizeof(path)))
        library = LoadLibraryA(path);
    if (library == nullptr) library = LoadBySafeSearch();
    if (library == nullptr) return false;
    GetEventHandleFn* getEventHandle = BindExport<GetEventHandleFn>(library, "DllGetEventHandle");
    if (getEventHandle == nullptr) return false;
    return SUCCEEDED(getEventHandle(&eventHandle));
}

HRESULT ManagerLibrary::CreateObject(REFCLSID classId, REFIID interfaceId, void** object) {
    HRESULT result = E_FAIL;
    if (!EnsureLoaded()) return E_FAIL;
    if (CreateObjectFn* createObject = BindExport<CreateObjectFn>(library, "DllCreateObject")) {
        const HRESULT created = createObject(classId, interfaceId, object);
        if (SUCCEEDED(created)) return created;
        result = created;
    }
    // The class-factory route; its own failures are never passed on.
    if (GetClassObjectFn* getClassObject = BindExport<GetClassObjectFn>(library, "DllGetClassObject")) {
        void* factory = nullptr;
        if (SUCCEEDED(getClassObject(classId, IID_IClassFactory, &factory))) {
            HRESULT made = E_FAIL;
            if (CreateInstanceFn* createInstance =
                    InterfaceSlot<CreateInstanceFn>(factory, kCreateInstanceSlot)) {
                made = createInstance(factory, nullptr, interfaceId, object);
            }
            ReleaseInterface(factory);
            if (SUCCEEDED(made)) return made;
        }
    }
    return result;
}

HRESULT ManagerLibrary::CreateManagedObject(REFCLSID classId, IUnknown* outer, DWORD classContext,
                                            REFIID interfaceId, void** object) {
    void* manager = nullptr;
    const HRESULT got = CreateObject(CLSID_ManagerObject, IID_ManagerObject, &manager);
    if (FAILED(got)) return got;
    HRESULT result = E_FAIL;
    if (auto* createObjectInstance =
            InterfaceSlot<CreateObjectInstanceFn>(manager, kCreateObjectInstanceSlot)) {
        result = createObjectInstance(manager, classId, outer, classContext, interfaceId, object);
    }
    ReleaseInterface(manager);
    return result;
}

HRESULT ManagerLibrary::PrepareUnload(DWORD value) {
    void* manager = nullptr;
    const HRESULT got = CreateObject(CLSID_ManagerObject, IID_ManagerObject, &manager);
    if (FAILED(got)) return got;
    HRESULT notified = E_FAIL;
    if (NotifyUnloadFn* notifyUnload = InterfaceSlot<NotifyUnloadFn>(manager, kNotifyUnloadSlot)) {
        notified = notifyUnload(manager, value);
    }
    ReleaseInterface(manager);
    if (notified != S_OK) return notified;
    CanUnloadNowFn* canUnloadNow = BindExport<CanUnloadNowFn>(library, "DllCanUnloadNow");
    if (canUnloadNow == nullptr) return S_OK;
    if (canUnloadNow() != S_OK) return S_FALSE;
    Unload();
    return S_OK;
}

void ManagerLibrary::Unload() {
    if (library != nullptr) FreeLibrary(library);
    library = nullptr;
    eventHandle = nullptr;
}

ManagerLibrary& ProcessManagerLibrary() {
    return SharedManagerLibrary;
}

HRESULT ManagerCreateObject(REFCLSID classId, IUnknown* outer, DWORD classContext, REFIID interfaceId,
                            void** object) {
    return SharedManagerLibrary.CreateManagedObject(classId, outer, classContext, interfaceId, object);
}

}  // namespace zkexhand
