#pragma once

#include <cstdint>

namespace zkexhand {

// One event-log object of the manager library, through which a crash is announced as one
// logged event. When the manager library cannot be used the client holds no object and every
// operation does nothing, so the caller need not care.
class EventLogClient {
  public:
    // Obtains the object and identifies the client by name, or by number when the name is null
    // and the number is not 0.
    EventLogClient(const char* name, int32_t number);
    ~EventLogClient() { Release(); }
    EventLogClient(const EventLogClient&) = delete;
    EventLogClient& operator=(const EventLogClient&) = delete;

    // Logs one event. type: 0 error, 1 warning, 2 information, 3 success; any other value is
    // passed on as it is.
    void Report(const char* caption, const char* text, int32_t type);
    // Gives up the object; later calls do nothing.
    void Release();

  private:
    void* object;
};

}  // namespace zkexhand
