/*
 * Logs events through a COM-style object of the manager library. The constructor creates the
 * object and identifies the client, Report translates the event type and logs, and Release gives
 * the object up. Methods are called by slot number through InterfaceSlot, and a slot that cannot
 * be read just skips its call.
 */
#include <windows.h>

#include "notify/EventLogClient.h"
#include "notify/InterfaceSlotWin.h"
#include "notify/ManagerIdsWin.h"
#include "notify/ManagerLibraryWin.h"

namespace zkexhand {

namespace {

using LogEventFn = HRESULT STDMETHODCALLTYPE(void* self, int32_t type, const char* caption, const char* text,
                                             int32_t reserved1, int32_t reserved2, int32_t reserved3);
using IdentifyByNameFn = HRESULT STDMETHODCALLTYPE(void* self, const char* name);
using IdentifyByNumberFn = HRESULT STDMETHODCALLTYPE(void* self, int32_t number);

struct EventTypeEntry {
    int32_t callerType;
    int32_t entryType;
};

// The caller's event type and the Windows event-log entry type it is logged as.
constexpr EventTypeEntry kEventTypes[] = {
    {0, EVENTLOG_ERROR_TYPE},
    {1, EVENTLOG_WARNING_TYPE},
    {2, EVENTLOG_INFORMATION_TYPE},
    {3, EVENTLOG_SUCCESS},
};

// A type outside the table is passed on unchanged.
int32_t EntryTypeOf(int32_t callerType) {
    // The two numberings differ, so the lookup matters: 0 becomes 1, 1 becomes 2, 2 becomes 4 and
    // 3 becomes 0.
    for (const EventTypeEntry& entry : kEventTypes) {
        if (entry.callerType == callerType) return entry.entryType;
    }
    return callerType;
}

}  // namespace

EventLogClient::EventLogClient(const char* name, int32_t number) : object(nullptr) {
    // A failed creation leaves object null: the manager library follows COM's convention.
    if (FAILED(ManagerCreateObject(CLSID_EventLogObject, nullptr, kManagerClassContext, IID_EventLogObject,
                                   &object))) {
        return;
    }
    // A name wins over a number, and with neither the client stays unidentified. The outcome is
    // not checked, so the object is kept for Report either way.
    if (name != nullptr) {
        if (auto* identify = InterfaceSlot<IdentifyByNameFn>(object, kIdentifyByNameSlot))
            identify(object, name);
    } else if (number != 0) {
        if (auto* identify = InterfaceSlot<IdentifyByNumberFn>(object, kIdentifyByNumberSlot)) {
            identify(object, number);
        }
    }
}

void EventLogClient::Report(const char* caption, const char* text, int32_t type) {
    if (object == nullptr) return;
    if (LogEventFn* logEvent = InterfaceSlot<LogEventFn>(object, kLogEventSlot)) {
        logEvent(object, EntryTypeOf(type), caption, text, 0, 0, 0);
    }
}

void EventLogClient::Release() {
    if (object == nullptr) return;
    ReleaseInterface(object);
    // Clearing the pointer keeps the destructor from releasing the same reference again after an
    // explicit Release, and turns later Report calls into no-ops.
    object = nullptr;
}

}  // namespace zkexhand
