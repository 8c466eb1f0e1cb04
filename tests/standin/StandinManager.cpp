// A stand-in for the maker's manager library, ZKPM.DLL, for tests only: the four exports, the
// manager object and the event-log object, with the identifiers and slots the crash reporter
// calls. It writes every call it receives, in order and with its arguments, to a record file,
// and takes its behaviour from the environment, so a test (or a crashing host started by one)
// chooses it without calling into the stand-in:
//
//   ZKPM_STANDIN_RECORD  the record file; each call appends one line (see StandinRecord.h)
//   ZKPM_STANDIN         space-separated settings:
//                          event=NAME     DllGetEventHandle hands out the named manual-reset
//                                         event (created signalled when it does not exist yet)
//                          OPERATION=HEX  the HRESULT that OPERATION gives instead of its usual
//                                         one, e.g. NotifyUnload=80004005 or DllCanUnloadNow=1
//   ZKPM_STANDIN_WATCH   a file whose size is recorded ("WatchedSize N", or "WatchedSize none"
//                        when it does not exist) just before each LogEvent line
//
// Which exports exist is fixed when it is built: each variant leaves one out (see CMakeLists).
// It uses only KERNEL32 calls, so it still records when called during process exit.

#include <unknwn.h>
#include <windows.h>

#include <cstdint>

namespace {

// Identifiers written here from the interface description, not shared with the code under test.
constexpr GUID kManagerClass = {0x72D4E0B9, 0x6A3C, 0x4F85, {0x9D, 0x21, 0x5C, 0x7B, 0x3E, 0x8F, 0x1A, 0x64}};
constexpr GUID kManagerInterface = {
    0x72D4E0B8, 0x6A3C, 0x4F85, {0x9D, 0x21, 0x5C, 0x7B, 0x3E, 0x8F, 0x1A, 0x64}};
constexpr GUID kEventLogClass = {
    0x5E3B7D42, 0x8C1F, 0x4A6E, {0xB2, 0xD7, 0x3F, 0x9E, 0x1C, 0x6A, 0x0B, 0x58}};
constexpr GUID kEventLogInterface = {
    0x5E3B7D41, 0x8C1F, 0x4A6E, {0xB2, 0xD7, 0x3F, 0x9E, 0x1C, 0x6A, 0x0B, 0x58}};
constexpr GUID kClassFactoryInterface = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

LONG g_managerCount = 0;
LONG g_eventLogCount = 0;

// ---- the record -------------------------------------------------------------------------

class Line {
  public:
    Line& Text(const char* text) {
        while (*text != '\0') Char(*text++);
        return *this;
    }
    Line& Word(const char* word) { return Space().Text(word); }
    // A quoted string; bytes below 0x20, '%' and '"' are written as %XX.
    Line& Quoted(const char* text) {
        Space().Char('"');
        if (text == nullptr) return Text("(null)");
        for (; *text != '\0'; ++text) {
            const unsigned char c = static_cast<unsigned char>(*text);
            if (c < 0x20 || c == '%' || c == '"') {
                Char('%').Hex(c, 2);
            } else {
                Char(static_cast<char>(c));
            }
        }
        return Char('"');
    }
    Line& Number(int32_t value) {
        Space();
        if (value < 0) Char('-');
        return Decimal(value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value));
    }
    Line& Decimal(uint32_t value) {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) Char(digits[--count]);
        return *this;
    }
    Line& Char(char c) {
        if (length_ < sizeof(text_)) text_[length_++] = c;
        return *this;
    }
    Line& Pointer(const void* value) { return Space().Hex(reinterpret_cast<uintptr_t>(value), 8); }
    Line& Guid(const GUID& id) {
        Space().Char('{').Hex(id.Data1, 8).Char('-').Hex(id.Data2, 4).Char('-').Hex(id.Data3, 4).Char('-');
        for (int i = 0; i < 8; ++i) {
            if (i == 2) Char('-');
            Hex(id.Data4[i], 2);
        }
        return Char('}');
    }
    // Appends the line and its line end to the record file, if one is set.
    void Write() {
        char path[MAX_PATH];
        const DWORD length = GetEnvironmentVariableA("ZKPM_STANDIN_RECORD", path, sizeof(path));
        if (length == 0 || length >= sizeof(path)) return;
        Char('\r').Char('\n');
        HANDLE file =
            CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return;
        DWORD written = 0;
        WriteFile(file, text_, static_cast<DWORD>(length_), &written, nullptr);
        CloseHandle(file);
    }

  private:
    Line& Space() { return length_ == 0 ? *this : Char(' '); }
    Line& Hex(uint32_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            Char("0123456789ABCDEF"[(value >> shift) & 0xF]);
        return *this;
    }

    char text_[8192];
    size_t length_ = 0;
};

// "Manager#2.NotifyUnload": the object's kind and its number, counted from 1 per load.
Line Call(const char* kind, LONG number, const char* operation) {
    Line line;
    line.Text(kind).Char('#').Decimal(static_cast<uint32_t>(number)).Char('.').Text(operation);
    return line;
}

// ---- behaviour ----------------------------------------------------------------------------

// The value of key in ZKPM_STANDIN, or false.
bool Setting(const char* key, char* value, size_t capacity) {
    char settings[2048];
    const DWORD length = GetEnvironmentVariableA("ZKPM_STANDIN", settings, sizeof(settings));
    if (length == 0 || length >= sizeof(settings)) return false;
    const size_t keyLength = static_cast<size_t>(lstrlenA(key));
    for (const char* p = settings; *p != '\0';) {
        while (*p == ' ') ++p;
        const char* word = p;
        while (*p != '\0' && *p != ' ') ++p;
        if (static_cast<size_t>(p - word) > keyLength && word[keyLength] == '=' &&
            CompareStringA(LOCALE_INVARIANT, 0, word, static_cast<int>(keyLength), key,
                           static_cast<int>(keyLength)) == CSTR_EQUAL) {
            size_t n = 0;
            for (const char* v = word + keyLength + 1; v < p && n + 1 < capacity; ++v) value[n++] = *v;
            value[n] = '\0';
            return true;
        }
    }
    return false;
}

// The result operation gives: its usual one, unless the settings name another.
HRESULT ResultOf(const char* operation, HRESULT usual) {
    char value[16];
    if (!Setting(operation, value, sizeof(value))) return usual;
    uint32_t result = 0;
    for (const char* v = value; *v != '\0'; ++v) {
        const char c = *v;
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        result = result * 16 + digit;
    }
    return static_cast<HRESULT>(result);
}

// ---- objects ------------------------------------------------------------------------------

struct Object {
    void* const* table;
    LONG references;
    LONG number;
    const char* kind;
};

void* NewObject(void* const* table, const char* kind, LONG* counter) {
    Object* object = static_cast<Object*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Object)));
    if (object == nullptr) return nullptr;
    *object = Object{table, 1, InterlockedIncrement(counter), kind};
    return object;
}

Object* Self(void* self) {
    return static_cast<Object*>(self);
}

HRESULT STDMETHODCALLTYPE QueryInterface(void* self, REFIID, void** object) {
    Call(Self(self)->kind, Self(self)->number, "QueryInterface").Write();
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE AddRef(void* self) {
    Call(Self(self)->kind, Self(self)->number, "AddRef").Write();
    return static_cast<ULONG>(InterlockedIncrement(&Self(self)->references));
}

ULONG STDMETHODCALLTYPE Release(void* self) {
    Object* object = Self(self);
    Call(object->kind, object->number, "Release").Write();
    const LONG left = InterlockedDecrement(&object->references);
    if (left == 0) HeapFree(GetProcessHeap(), 0, object);
    return static_cast<ULONG>(left);
}

// A slot the reporter is not meant to call. Recorded; it takes only the object, so calling it
// with arguments would also unbalance the caller's stack, which a test notices.
template <int kSlot>
HRESULT STDMETHODCALLTYPE Unexpected(void* self) {
    Call(Self(self)->kind, Self(self)->number, "Slot").Decimal(kSlot).Write();
    return E_NOTIMPL;
}

// The event-log object.

HRESULT STDMETHODCALLTYPE LogEvent(void* self, int32_t type, const char* caption, const char* text, int32_t a,
                                   int32_t b, int32_t c) {
    char watched[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("ZKPM_STANDIN_WATCH", watched, sizeof(watched));
    if (length != 0 && length < sizeof(watched)) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        Line line;
        line.Text("WatchedSize");
        if (GetFileAttributesExA(watched, GetFileExInfoStandard, &data)) {
            line.Number(static_cast<int32_t>(data.nFileSizeLow));
        } else {
            line.Word("none");
        }
        line.Write();
    }
    Call("EventLog", Self(self)->number, "LogEvent")
        .Number(type)
        .Quoted(caption)
        .Quoted(text)
        .Number(a)
        .Number(b)
        .Number(c)
        .Write();
    return ResultOf("LogEvent", S_OK);
}

HRESULT STDMETHODCALLTYPE IdentifyByName(void* self, const char* name) {
    Call("EventLog", Self(self)->number, "IdentifyByName").Quoted(name).Write();
    return ResultOf("IdentifyByName", S_OK);
}

HRESULT STDMETHODCALLTYPE IdentifyByNumber(void* self, int32_t number) {
    Call("EventLog", Self(self)->number, "IdentifyByNumber").Number(number).Write();
    return ResultOf("IdentifyByNumber", S_OK);
}

void* const kEventLogTable[] = {
    reinterpret_cast<void*>(&QueryInterface),   reinterpret_cast<void*>(&AddRef),
    reinterpret_cast<void*>(&Release),          reinterpret_cast<void*>(&Unexpected<3>),
    reinterpret_cast<void*>(&Unexpected<4>),    reinterpret_cast<void*>(&Unexpected<5>),
    reinterpret_cast<void*>(&Unexpected<6>),    reinterpret_cast<void*>(&Unexpected<7>),
    reinterpret_cast<void*>(&Unexpected<8>),    reinterpret_cast<void*>(&Unexpected<9>),
    reinterpret_cast<void*>(&Unexpected<10>),   reinterpret_cast<void*>(&Unexpected<11>),
    reinterpret_cast<void*>(&LogEvent),         reinterpret_cast<void*>(&Unexpected<13>),
    reinterpret_cast<void*>(&Unexpected<14>),   reinterpret_cast<void*>(&Unexpected<15>),
    reinterpret_cast<void*>(&Unexpected<16>),   reinterpret_cast<void*>(&IdentifyByName),
    reinterpret_cast<void*>(&IdentifyByNumber),
};
static_assert(sizeof(kEventLogTable) / sizeof(kEventLogTable[0]) == 19, "slots 0 to 18");

// Makes an object of the given class with the given interface: the two the stand-in knows.
HRESULT MakeObject(REFCLSID classId, REFIID interfaceId, void** object);

// The manager object.

HRESULT STDMETHODCALLTYPE CreateObjectInstance(void* self, REFCLSID classId, IUnknown* outer,
                                               DWORD classContext, REFIID interfaceId, void** object) {
    Call("Manager", Self(self)->number, "CreateObjectInstance")
        .Guid(classId)
        .Pointer(outer)
        .Number(static_cast<int32_t>(classContext))
        .Guid(interfaceId)
        .Write();
    const HRESULT failure = ResultOf("CreateObjectInstance", S_OK);
    if (FAILED(failure)) {
        *object = nullptr;
        return failure;
    }
    if (!IsEqualGUID(classId, kEventLogClass)) {
        *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return MakeObject(classId, interfaceId, object);
}

HRESULT STDMETHODCALLTYPE NotifyUnload(void* self, DWORD value) {
    Call("Manager", Self(self)->number, "NotifyUnload").Number(static_cast<int32_t>(value)).Write();
    return ResultOf("NotifyUnload", S_OK);
}

void* const kManagerTable[] = {
    reinterpret_cast<void*>(&QueryInterface), reinterpret_cast<void*>(&AddRef),
    reinterpret_cast<void*>(&Release),        reinterpret_cast<void*>(&Unexpected<3>),
    reinterpret_cast<void*>(&Unexpected<4>),  reinterpret_cast<void*>(&CreateObjectInstance),
    reinterpret_cast<void*>(&NotifyUnload),
};

HRESULT MakeObject(REFCLSID classId, REFIID interfaceId, void** object) {
    *object = nullptr;
    if (IsEqualGUID(classId, kManagerClass)) {
        if (!IsEqualGUID(interfaceId, kManagerInterface)) return E_NOINTERFACE;
        *object = NewObject(kManagerTable, "Manager", &g_managerCount);
    } else if (IsEqualGUID(classId, kEventLogClass)) {
        if (!IsEqualGUID(interfaceId, kEventLogInterface)) return E_NOINTERFACE;
        *object = NewObject(kEventLogTable, "EventLog", &g_eventLogCount);
    } else {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return *object != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The class factory: one per DllGetClassObject, remembering its class.

struct Factory {
    Object base;
    GUID classId;
};
LONG g_factoryCount = 0;

HRESULT STDMETHODCALLTYPE CreateInstance(void* self, IUnknown* outer, REFIID interfaceId, void** object) {
    Factory* factory = static_cast<Factory*>(self);
    Call("Factory", factory->base.number, "CreateInstance").Pointer(outer).Guid(interfaceId).Write();
    const HRESULT failure = ResultOf("CreateInstance", S_OK);
    if (FAILED(failure)) {
        *object = nullptr;
        return failure;
    }
    return outer != nullptr ? CLASS_E_NOAGGREGATION : MakeObject(factory->classId, interfaceId, object);
}

ULONG STDMETHODCALLTYPE FactoryRelease(void* self) {
    Factory* factory = static_cast<Factory*>(self);
    Call("Factory", factory->base.number, "Release").Write();
    const LONG left = InterlockedDecrement(&factory->base.references);
    if (left == 0) HeapFree(GetProcessHeap(), 0, factory);
    return static_cast<ULONG>(left);
}

void* const kFactoryTable[] = {
    reinterpret_cast<void*>(&QueryInterface), reinterpret_cast<void*>(&AddRef),
    reinterpret_cast<void*>(&FactoryRelease), reinterpret_cast<void*>(&CreateInstance),
    reinterpret_cast<void*>(&Unexpected<4>),
};

}  // namespace

// ---- exports ------------------------------------------------------------------------------

extern "C" {

HRESULT STDAPICALLTYPE DllGetEventHandle(HANDLE* event) {
    Line line;
    line.Text("DllGetEventHandle").Write();
    char name[MAX_PATH];
    if (Setting("event", name, sizeof(name))) *event = CreateEventA(nullptr, TRUE, TRUE, name);
    return ResultOf("DllGetEventHandle", S_OK);
}

HRESULT STDAPICALLTYPE DllCreateObject(REFCLSID classId, REFIID interfaceId, void** object) {
    Line line;
    line.Text("DllCreateObject").Guid(classId).Guid(interfaceId).Write();
    const HRESULT failure = ResultOf("DllCreateObject", S_OK);
    if (FAILED(failure)) {
        *object = nullptr;
        return failure;
    }
    const HRESULT made = MakeObject(classId, interfaceId, object);
    return FAILED(made) ? made : failure;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID interfaceId, void** factory) {
    Line line;
    line.Text("DllGetClassObject").Guid(classId).Guid(interfaceId).Write();
    *factory = nullptr;
    const HRESULT failure = ResultOf("DllGetClassObject", S_OK);
    if (FAILED(failure)) return failure;
    if (!IsEqualGUID(interfaceId, kClassFactoryInterface)) return E_NOINTERFACE;
    Factory* made = static_cast<Factory*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Factory)));
    if (made == nullptr) return E_OUTOFMEMORY;
    *made = Factory{Object{kFactoryTable, 1, InterlockedIncrement(&g_factoryCount), "Factory"}, classId};
    *factory = made;
    return S_OK;
}

HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    Line line;
    line.Text("DllCanUnloadNow").Write();
    return ResultOf("DllCanUnloadNow", S_OK);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        char path[MAX_PATH];
        const DWORD length = GetModuleFileNameA(instance, path, sizeof(path));
        path[length < sizeof(path) ? length : sizeof(path) - 1] = '\0';
        Line line;
        line.Text("attach").Quoted(path).Write();
    } else if (reason == DLL_PROCESS_DETACH) {
        Line line;
        line.Text("detach").Write();
    }
    return TRUE;
}

}  // extern "C"
