/*
 * Releases a COM-style object through its Release slot, skipping the call when InterfaceSlot
 * yields null.
 */
#include "notify/InterfaceSlotWin.h"

#include "notify/ManagerIdsWin.h"

namespace zkexhand {

namespace {
using ReleaseFn = ULONG STDMETHODCALLTYPE(void* self);
}  // namespace

void ReleaseInterface(void* object) {
    if (ReleaseFn* release = InterfaceSlot<ReleaseFn>(object, kReleaseSlot)) release(object);
}

}  // namespace zkexhand
