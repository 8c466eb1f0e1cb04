#pragma once

#include <windows.h>

namespace zkexhand {

// The crash entry, installed as the process's top-level exception filter. Never returns.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pointers);

// The token that NewExceptionHandler hands out. It has no data: all the state it installs
// is process-wide, so two live handles share it.
class CrashHandler {
  public:
    CrashHandler(const char* appName);
    ~CrashHandler();
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;
};

}  // namespace zkexhand
