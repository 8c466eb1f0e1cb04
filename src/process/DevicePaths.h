#pragma once

#include <cstddef>
#include <cstdint>

#include "process/LoaderModuleList.h"

namespace zkexhand {

// The system names a mapped file by its native path: "\Device\HarddiskVolume2\dir\file.dll"
// on Windows, "\??\C:\dir\file.dll" under Wine. A report names files as the loader does, by
// drive letter, so the volumes' device names are learnt once, while the process is sound,
// and a native path is turned back into its DOS form at the crash from that table alone: no
// call to the system, no allocation.
class DevicePathTable {
  public:
    // Room for a device name in UTF-16 units ("\Device\HarddiskVolume12" has 24).
    static constexpr size_t kNameCapacity = 96;

    // Records that drive letter ('A'..'Z') is the device named name (length units, no
    // terminator needed). False, with nothing recorded, for another letter, an empty name or
    // one that does not fit; a later name for the same letter replaces the earlier one.
    bool Add(char letter, const uint16_t* name, size_t length);
    void Clear();

    // The DOS form of a native path: "\??\X:\rest" gives "X:\rest"; "\??\UNC\server\rest"
    // and "\Device\Mup\server\rest" give "\\server\rest"; a path that begins with a
    // recorded device's name followed by a backslash gives "X:" and the rest. False for
    // anything else (no known device, no file after the prefix, a path that does not fit, a
    // NUL inside), with path not to be used.
    bool ToDosPath(const uint16_t* native, size_t length, uint16_t (&path)[kWidePathCapacity],
                   size_t* pathLength) const;

  private:
    struct Drive {
        uint16_t name[kNameCapacity];
        size_t length;  // 0 when the letter is not recorded
    };
    Drive drives_[26] = {};
};

}  // namespace zkexhand
