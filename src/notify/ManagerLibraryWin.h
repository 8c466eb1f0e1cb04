#pragma once

#include <unknwn.h>
#include <windows.h>

namespace zkexhand {

// The maker's manager library, ZKPM.DLL: found and loaded on first use, gated by the event it
// hands out, asked for objects, and told of the unload and freed when this library goes.
// One process-wide instance exists, made by static initialisation; its destruction runs when
// this library is unloaded. The event gate: while the event exists and is not signalled, the
// manager library is neither called nor freed.
class ManagerLibrary {
  public:
    // Records the folder of this library's own file; loads nothing.
    ManagerLibrary();
    // Tells the manager library of the unload and frees it, unless the gate is closed.
    ~ManagerLibrary();
    ManagerLibrary(const ManagerLibrary&) = delete;
    ManagerLibrary& operator=(const ManagerLibrary&) = delete;

    // Loads the manager library if needed; true when it may be used now.
    bool EnsureLoaded();
    // An object straight from the library's exports: DllCreateObject, else its class factory.
    HRESULT CreateObject(REFCLSID classId, REFIID interfaceId, void** object);
    // An object made by a fresh manager object (slot 5), which is released at once.
    HRESULT CreateManagedObject(REFCLSID classId, IUnknown* outer, DWORD classContext, REFIID interfaceId,
                                void** object);
    // Tells a manager object of the unload (slot 6) and frees the library when it agrees and
    // DllCanUnloadNow says so. S_OK, S_FALSE (the library may not go yet) or a failure.
    HRESULT PrepareUnload(DWORD value);
    // Frees the library, if loaded, and forgets the event handle (which is not ours to close).
    void Unload();

    // The folder searched first, without a trailing backslash; empty when it could not be had.
    const char* Directory() const { return directory; }
    // Points the first search at another folder. Tests use it to put a stand-in "beside" us.
    void UseDirectory(const char* folder);

  private:
    bool GateOpen() const;

    char directory[MAX_PATH];
    HMODULE library;
    HANDLE eventHandle;
};

// The process-wide instance.
ManagerLibrary& ProcessManagerLibrary();

// CreateManagedObject of the process-wide instance: how the event-log client gets its object.
HRESULT ManagerCreateObject(REFCLSID classId, IUnknown* outer, DWORD classContext, REFIID interfaceId,
                            void** object);

}  // namespace zkexhand
