#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace zkexhand {

// A file mapped read-only in one piece, opened by its wide DOS path ("C:\dir\file.dll" or
// "\\server\share\file.dll") through the system's native calls, so that neither the process
// heap (CreateFileW converts the path on it under Wine) nor the loader's lock is needed:
// usable at crash time. Everything is released by the destructor or Close.
class MappedFile {
  public:
    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the file at path (length units, no terminator needed); false, with nothing held,
    // when it cannot be opened or mapped, is empty or larger than 4 GiB.
    bool Open(const WCHAR* path, size_t length);
    // Maps the file open in file (read access), which stays the caller's: Close leaves it open.
    bool OpenHandle(HANDLE file);
    void Close();

    const unsigned char* Bytes() const { return view_; }
    uint32_t Size() const { return size_; }

  private:
    bool MapFile();

    HANDLE file_ = nullptr;
    bool ownsFile_ = true;
    HANDLE section_ = nullptr;
    const unsigned char* view_ = nullptr;
    uint32_t size_ = 0;
};

}  // namespace zkexhand
