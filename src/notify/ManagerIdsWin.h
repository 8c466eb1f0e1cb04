#pragma once

#include <windows.h>

#include <cstddef>

namespace zkexhand {

// The manager library's two COM-style objects: their identifiers and the slots of their
// interfaces that are called. Slots count from 0; 0 to 2 are QueryInterface, AddRef, Release.

extern const CLSID CLSID_ManagerObject;
extern const IID IID_ManagerObject;
extern const CLSID CLSID_EventLogObject;
extern const IID IID_EventLogObject;

constexpr size_t kReleaseSlot = 2;
constexpr size_t kCreateInstanceSlot = 3;  // IClassFactory

constexpr size_t kCreateObjectInstanceSlot = 5;  // ManagerObject
constexpr size_t kNotifyUnloadSlot = 6;

constexpr size_t kLogEventSlot = 12;  // EventLogObject
constexpr size_t kIdentifyByNameSlot = 17;
constexpr size_t kIdentifyByNumberSlot = 18;

// The class-context flags with which objects are asked for: in-process server, in-process
// handler and local server.
constexpr DWORD kManagerClassContext = 7;

}  // namespace zkexhand
