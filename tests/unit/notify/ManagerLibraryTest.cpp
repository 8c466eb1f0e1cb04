#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StandinFixtureWin.h"
#include "StandinIds.h"
#include "notify/InterfaceSlotWin.h"
#include "notify/ManagerIdsWin.h"
#include "notify/ManagerLibraryWin.h"

using namespace zkexhand;

namespace {

using Lines = std::vector<std::string>;

// Tests that compare calls skip the first two record lines, since the attach line holds a file
// path that differs between variants.
class ManagerLibraryTest : public StandinTest {
  protected:
    // The record after the load: the attach line names the file, DllGetEventHandle follows.
    Lines CallsAfterLoad(size_t skip = 2) const {
        const Lines record = Record();
        if (record.size() < skip) return {"(record too short)"};
        return Lines(record.begin() + static_cast<long>(skip), record.end());
    }
};

// Builds a record line from its parts and leaves out empty ones, so a call without arguments gets
// no trailing space.
std::string Line(const std::string& name, const std::string& a = "", const std::string& b = "") {
    std::string line = name;
    if (!a.empty()) line += " " + a;
    if (!b.empty()) line += " " + b;
    return line;
}

const std::string kCreateManager = Line("DllCreateObject", kManagerClassText, kManagerInterfaceText);
const std::string kCreateEventLog = Line("DllCreateObject", kEventLogClassText, kEventLogInterfaceText);
const std::string kGetEventLogFactory = Line("DllGetClassObject", kEventLogClassText, kClassFactoryText);
const std::string kFactoryCreate = Line("Factory#1.CreateInstance", "00000000", kEventLogInterfaceText);

// Windows file names ignore case, and the loader may report another spelling than the one the test
// built.
bool SameFile(const std::string& a, const std::string& b) {
    return lstrcmpiA(a.c_str(), b.c_str()) == 0;
}

}  // namespace

TEST_F(ManagerLibraryTest, RecordsTheFolderOfItsOwnModuleAndLoadsNothing) {
    char exe[MAX_PATH];
    // Both constructor arguments are evaluated before the string copies anything, so the buffer is
    // already filled and the returned length gives the number of characters to take.
    const std::string file(exe, GetModuleFileNameA(nullptr, exe, sizeof(exe)));
    ManagerLibrary library;
    EXPECT_EQ(library.Directory(), file.substr(0, file.rfind('\\')));
    EXPECT_EQ(LoadedStandin(), "");
    EXPECT_TRUE(Record().empty());
}

// Where the library is looked for: beside this library first, then the system's search
// order without the current directory. Only the variant's folder tells the copies apart.
TEST_F(ManagerLibraryTest, SearchesBesideItselfThenTheSafeOrder) {
    struct Case {
        const char* name;
        const char* beside;             // a variant, or null for an empty folder
        std::vector<const char*> path;  // variants, or "." for the current directory
        const char* current;            // the current directory's variant, or null
        const char* loaded;             // the variant expected to load, or null for none
    };
    const Case cases[] = {
        {"beside wins over PATH", "full", {"no-DllCreateObject"}, nullptr, "full"},
        {"PATH when nothing beside", nullptr, {"no-DllCreateObject"}, nullptr, "no-DllCreateObject"},
        {"never the current directory", nullptr, {}, "full", nullptr},
        {"no relative PATH entry", nullptr, {"."}, "full", nullptr},
        {"an absolute entry after a relative one",
         nullptr,
         {".", "no-DllCanUnloadNow"},
         "full",
         "no-DllCanUnloadNow"},
        {"nowhere", nullptr, {}, nullptr, nullptr},
    };
    // 32767 characters is the system's limit for a variable. Were the buffer too small, the call
    // would return the size needed, which the assertion below catches before a cut PATH is used.
    char originalPath[32767];
    const DWORD length = GetEnvironmentVariableA("PATH", originalPath, sizeof(originalPath));
    ASSERT_LT(length, sizeof(originalPath));
    char originalCurrent[MAX_PATH];
    GetCurrentDirectoryA(sizeof(originalCurrent), originalCurrent);
    const std::string empty = Folder("empty");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        // The entries go in front of the original PATH, rebuilt for each case so that none carries
        // over. {".", "no-DllCanUnloadNow"} gives ".;", then that variant's folder and ";".
        for (const char* entry : c.path) path += (std::string(entry) == "." ? "." : Variant(entry)) + ";";
        SetEnvironmentVariableA("PATH", (path + originalPath).c_str());
        SetCurrentDirectoryA(c.current != nullptr ? Variant(c.current).c_str() : originalCurrent);
        {
            ManagerLibrary library;
            // Without a variant beside it the library gets an existing but empty folder, so the
            // search has to move on to PATH.
            library.UseDirectory(c.beside != nullptr ? Variant(c.beside).c_str() : empty.c_str());
            EXPECT_EQ(library.EnsureLoaded(), c.loaded != nullptr);
            if (c.loaded != nullptr) {
                EXPECT_PRED2(SameFile, LoadedStandin(), VariantFile(c.loaded));
            } else {
                EXPECT_EQ(LoadedStandin(), "");
            }
        }
        EXPECT_EQ(LoadedStandin(), "") << "destruction frees what was loaded";
    }
}

TEST_F(ManagerLibraryTest, TriesToLoadAgainAfterAFailedLoad) {
    ManagerLibrary library;
    library.UseDirectory(Folder("empty").c_str());
    EXPECT_FALSE(library.EnsureLoaded());
    // CreateObject attempts the load on its own, so this is a second failed try; a failure must
    // not be remembered once a usable folder is set.
    EXPECT_EQ(library.CreateObject(CLSID_ManagerObject, IID_ManagerObject, nullptr), E_FAIL);
    library.UseDirectory(Variant("full").c_str());
    EXPECT_TRUE(library.EnsureLoaded());
    // One attach only: the failed tries left no trace, and the later success loaded the module
    // once.
    EXPECT_EQ(Calls(), (Lines{"attach", "DllGetEventHandle"}));
}

TEST_F(ManagerLibraryTest, BuildsNoPathFromAnUnusableFolder) {
    // Too long for "\ZKPM.DLL", or nothing at all: no load starts from a cut or rootless path,
    // even with a stand-in in the current directory.
    SetCurrentDirectoryA(Variant("full").c_str());
    // The long folder has 3 + 250 = 253 characters; with the 9 of "\ZKPM.DLL" that makes 262, more
    // than the 259 that fit in MAX_PATH beside the terminator.
    for (const std::string& folder : {std::string(), "C:\\" + std::string(250, 'a')}) {
        SCOPED_TRACE(folder.size());
        ManagerLibrary library;
        library.UseDirectory(folder.c_str());
        EXPECT_FALSE(library.EnsureLoaded());
        EXPECT_EQ(LoadedStandin(), "");
    }
}

// While the event exists and is not signalled, nothing of the library is called or freed.
TEST_F(ManagerLibraryTest, FollowsTheEventGate) {
    const std::string eventName = "zke-gate-" + std::to_string(GetCurrentProcessId());
    // Manual reset and initially unsignalled: the gate starts closed, and once set it stays open
    // through any number of waits until ResetEvent. The process id in the name keeps parallel runs
    // from sharing an event.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(event, nullptr);
    Settings("event=" + eventName);
    {
        ManagerLibrary library;
        library.UseDirectory(Variant("full").c_str());
        EXPECT_TRUE(library.EnsureLoaded()) << "the first load gives DllGetEventHandle's answer";

        void* object = nullptr;
        // With the library loaded and the gate closed, even EnsureLoaded says no, and the refused
        // calls leave no line after the load.
        EXPECT_FALSE(library.EnsureLoaded());
        EXPECT_EQ(library.CreateManagedObject(CLSID_EventLogObject, nullptr, 7, IID_EventLogObject, &object),
                  E_FAIL);
        EXPECT_EQ(library.PrepareUnload(0), E_FAIL);
        EXPECT_EQ(CallsAfterLoad(), Lines{});

        SetEvent(event);
        EXPECT_EQ(library.CreateManagedObject(CLSID_EventLogObject, nullptr, 7, IID_EventLogObject, &object),
                  S_OK);
        ReleaseInterface(object);

        ResetEvent(event);
        EXPECT_EQ(library.CreateObject(CLSID_ManagerObject, IID_ManagerObject, &object), E_FAIL);
    }
    EXPECT_NE(LoadedStandin(), "") << "left loaded: the gate was closed at destruction";
    // Only what ran while the gate was open appears. The CreateObject after ResetEvent and the
    // destruction add nothing, so there is no NotifyUnload line either.
    EXPECT_EQ(CallsAfterLoad(), (Lines{kCreateManager,
                                       Line("Manager#1.CreateObjectInstance", kEventLogClassText,
                                            std::string("00000000 7 ") + kEventLogInterfaceText),
                                       "Manager#1.Release", "EventLog#1.Release"}));
    CloseHandle(event);
}

// Destruction tells the manager object of the unload with 0 and frees the library exactly
// once, whatever the manager object and DllCanUnloadNow answer. The test holds a reference of
// its own, so one FreeLibrary too many or too few shows in whether the module is still there.
TEST_F(ManagerLibraryTest, DestructionNotifiesAndFreesExactlyOnce) {
    struct Case {
        const char* variant;
        const char* settings;
        Lines calls;
    };
    // DllCanUnloadNow is asked only after NotifyUnload answered 0; a 1 or a failure skips the
    // question. When no manager object can be made by either way, there is nobody to notify. In
    // all of these cases the module is freed nonetheless.
    const Case cases[] = {
        {"full", "", {kCreateManager, "Manager#1.NotifyUnload 0", "Manager#1.Release", "DllCanUnloadNow"}},
        {"full",
         "DllCanUnloadNow=1",
         {kCreateManager, "Manager#1.NotifyUnload 0", "Manager#1.Release", "DllCanUnloadNow"}},
        {"full", "NotifyUnload=1", {kCreateManager, "Manager#1.NotifyUnload 0", "Manager#1.Release"}},
        {"full", "NotifyUnload=80004005", {kCreateManager, "Manager#1.NotifyUnload 0", "Manager#1.Release"}},
        {"full",
         "DllCreateObject=80004005 DllGetClassObject=80004005",
         {kCreateManager, Line("DllGetClassObject", kManagerClassText, kClassFactoryText)}},
        {"no-DllCanUnloadNow", "", {kCreateManager, "Manager#1.NotifyUnload 0", "Manager#1.Release"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.settings);
        DeleteFileA(RecordPath().c_str());
        Settings(c.settings);
        HMODULE ours = nullptr;
        {
            ManagerLibrary library;
            library.UseDirectory(Variant(c.variant).c_str());
            ASSERT_TRUE(library.EnsureLoaded());
            // Taken after EnsureLoaded, this raises the module's count from 1 to 2. One free by
            // the destructor leaves 1, so the module is still there, and our own FreeLibrary then
            // brings it to 0. Two frees would unload it too early, none would leave it loaded at
            // the end.
            ours = LoadLibraryA(VariantFile(c.variant).c_str());
            ASSERT_NE(ours, nullptr);
        }
        EXPECT_NE(LoadedStandin(), "") << "freed more than once";
        FreeLibrary(ours);
        EXPECT_EQ(LoadedStandin(), "") << "not freed";
        Lines calls = CallsAfterLoad();
        // A detach line comes from the test's own FreeLibrary above and is no part of what the
        // destructor called.
        if (!calls.empty() && calls.back() == "detach") calls.pop_back();
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(ManagerLibraryTest, PrepareUnloadGivesWhetherTheLibraryWent) {
    struct Case {
        const char* variant;
        const char* settings;
        HRESULT result;
        bool stillLoaded;
    };
    // A nonzero answer from NotifyUnload is returned as it is and keeps the library. After a 0,
    // DllCanUnloadNow decides: S_OK frees it, while 1 or a failure both come back as S_FALSE.
    // Without that export the result is S_OK although the library stays, so S_OK alone does not
    // prove it is gone. If no manager object can be made, the error of DllCreateObject is
    // returned, not the factory's.
    const Case cases[] = {
        {"full", "", S_OK, false},
        {"full", "NotifyUnload=1", S_FALSE, true},
        {"full", "NotifyUnload=80004005", static_cast<HRESULT>(0x80004005), true},
        {"full", "DllCanUnloadNow=1", S_FALSE, true},
        {"full", "DllCanUnloadNow=80004005", S_FALSE, true},
        {"no-DllCanUnloadNow", "", S_OK, true},
        {"full", "DllCreateObject=80070005 DllGetClassObject=80004005", static_cast<HRESULT>(0x80070005),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.settings);
        Settings(c.settings);
        ManagerLibrary library;
        library.UseDirectory(Variant(c.variant).c_str());
        EXPECT_EQ(library.PrepareUnload(0), c.result);
        EXPECT_EQ(LoadedStandin() != "", c.stillLoaded);
        // The destructor runs right after this and notifies again if the library is still loaded;
        // clearing the settings gives it the default answers.
        Settings("");
    }
}

// DllCreateObject first; the class factory when that is missing or fails, whose own failures
// are never given.
TEST_F(ManagerLibraryTest, CreatesObjectsByExportThenByClassFactory) {
    struct Case {
        const char* variant;
        const char* settings;
        HRESULT result;
        Lines calls;
    };
    const HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);
    // The export and the factory fail with different codes, so the result shows whose error was
    // kept: 80070057 from DllCreateObject wins over the factory's 80004002. With no
    // DllCreateObject at all there is no earlier error to give, and the result is E_FAIL.
    const Case cases[] = {
        {"full", "", S_OK, {kCreateEventLog, "EventLog#1.Release"}},
        {"full", "DllCreateObject=1", S_FALSE, {kCreateEventLog, "EventLog#1.Release"}},
        {"full",
         "DllCreateObject=80070057",
         S_OK,
         {kCreateEventLog, kGetEventLogFactory, kFactoryCreate, "Factory#1.Release", "EventLog#1.Release"}},
        {"full",
         "DllCreateObject=80070057 DllGetClassObject=80004002",
         kInvalidArg,
         {kCreateEventLog, kGetEventLogFactory}},
        {"full",
         "DllCreateObject=80070057 CreateInstance=80004002",
         kInvalidArg,
         {kCreateEventLog, kGetEventLogFactory, kFactoryCreate, "Factory#1.Release"}},
        {"no-DllCreateObject",
         "",
         S_OK,
         {kGetEventLogFactory, kFactoryCreate, "Factory#1.Release", "EventLog#1.Release"}},
        {"no-DllCreateObject",
         "CreateInstance=80004002",
         E_FAIL,
         {kGetEventLogFactory, kFactoryCreate, "Factory#1.Release"}},
        {"no-DllGetClassObject", "DllCreateObject=80070057", kInvalidArg, {kCreateEventLog}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.settings);
        DeleteFileA(RecordPath().c_str());
        Settings(c.settings);
        ManagerLibrary library;
        library.UseDirectory(Variant(c.variant).c_str());
        void* object = nullptr;
        EXPECT_EQ(library.CreateObject(CLSID_EventLogObject, IID_EventLogObject, &object), c.result);
        // S_FALSE counts as success too: with DllCreateObject=1 the object is delivered, the
        // factory is not tried, and the reference has to be released.
        EXPECT_EQ(object != nullptr, SUCCEEDED(c.result));
        ReleaseInterface(object);
        EXPECT_EQ(CallsAfterLoad(), c.calls);
        library.Unload();
    }
}

TEST_F(ManagerLibraryTest, IsUsableAfterDllGetEventHandleFailsOrIsMissing) {
    struct Case {
        const char* variant;
        const char* settings;
        HRESULT second;  // what the second creation gives
    };
    const std::string eventName = "zke-unsignalled-" + std::to_string(GetCurrentProcessId());
    HANDLE unsignalled = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    // Kept in a named string because the case table stores only its c_str pointer.
    const std::string failingWithEvent = "DllGetEventHandle=80004005 event=" + eventName;
    const Case cases[] = {
        {"no-DllGetEventHandle", "", S_OK},
        {"full", "DllGetEventHandle=80004005", S_OK},
        // A failing call that left a handle behind: the handle's gate decides from then on.
        {"full", failingWithEvent.c_str(), E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + c.settings);
        DeleteFileA(RecordPath().c_str());
        Settings(c.settings);
        // The case before left the event signalled; it has to be closed again before the library
        // loads.
        ResetEvent(unsignalled);
        ManagerLibrary library;
        library.UseDirectory(Variant(c.variant).c_str());
        void* object = nullptr;
        // The first call performs the load, and a missing or failing DllGetEventHandle makes that
        // one call fail. The module stays loaded, so the second call can get past this point.
        EXPECT_EQ(library.CreateObject(CLSID_ManagerObject, IID_ManagerObject, &object), E_FAIL);
        EXPECT_EQ(Calls().back(), std::string(c.variant) == "full" ? "DllGetEventHandle" : "attach")
            << "nothing created during the first call";
        EXPECT_EQ(library.CreateObject(CLSID_ManagerObject, IID_ManagerObject, &object), c.second);
        ReleaseInterface(object);
        SetEvent(unsignalled);  // lets destruction free the library
    }
    CloseHandle(unsignalled);
}

TEST_F(ManagerLibraryTest, ObtainsAFreshManagerObjectForEveryCreation) {
    ManagerLibrary library;
    library.UseDirectory(Variant("full").c_str());
    void* first = nullptr;
    EXPECT_EQ(library.CreateManagedObject(CLSID_EventLogObject, nullptr, 7, IID_EventLogObject, &first),
              S_OK);
    Settings("CreateObjectInstance=80040154");
    void* second = nullptr;
    // Not a real object, only a recognisable value: it has to appear in the record as 00001234,
    // just as the 5 below replaces the earlier 7.
    IUnknown* outer = reinterpret_cast<IUnknown*>(0x1234);
    EXPECT_EQ(library.CreateManagedObject(CLSID_EventLogObject, outer, 5, IID_EventLogObject, &second),
              static_cast<HRESULT>(0x80040154))
        << "slot 5's result is given";
    EXPECT_EQ(second, nullptr);
    ReleaseInterface(first);
    // Manager#2 shows that the first manager object was not reused. Each one is released straight
    // after its creation call, failed or not, while EventLog#1 outlives the manager that made it.
    EXPECT_EQ(CallsAfterLoad(), (Lines{kCreateManager,
                                       Line("Manager#1.CreateObjectInstance", kEventLogClassText,
                                            std::string("00000000 7 ") + kEventLogInterfaceText),
                                       "Manager#1.Release", kCreateManager,
                                       Line("Manager#2.CreateObjectInstance", kEventLogClassText,
                                            std::string("00001234 5 ") + kEventLogInterfaceText),
                                       "Manager#2.Release", "EventLog#1.Release"}));
}
