#include "notify/InterfaceSlotWin.h"

#include "notify/ManagerIdsWin.h"

namespace {
using ReleaseFn = ULONG STDMETHODCALLTYPE(void* self);
}  // namespace

void ReleaseInterface(void* object) {
    if (ReleaseFn* release = InterfaceSlot<ReleaseFn>(object, kReleaseSlot)) release(object);
}
