#pragma once

#include <cstdint>

namespace zkexhand {

// Read-only views of an executable image: over a module loaded in this process, over a file
// mapped read-only, or over bytes the caller holds. A view never writes to the image and
// never reports anything; a failure ends in a status the caller tests. Every read of the
// image goes through Read, which checks the view's bounds and, for a view over memory,
// reads through the guarded memory helper, so a damaged or hostile image can neither make
// the view read outside itself nor fault.

// OpenStatus values.
constexpr uint32_t kOpenStatusOpen = 0;       // opened (memory: the address was not null)
constexpr uint32_t kOpenStatusNotOpen = 1;    // initial value, value after closing; file cannot be opened
constexpr uint32_t kOpenStatusNoMapping = 2;  // the file mapping cannot be created (also an empty file)
constexpr uint32_t kOpenStatusNoView = 3;     // the mapped view cannot be created; memory: null address

class ImageView {
  public:
    // Over memory at address, normally a loaded module's base (AllocationBase from
    // VirtualQuery). Size is the RegionSize of the region there, 0 when the query fails.
    explicit ImageView(const void* address);
    // Over the file at path (ANSI), mapped read-only in one piece. Size is the file size.
    explicit ImageView(const char* path);
    // Over size bytes laid out as a file, held by the caller for the life of the view
    // (a block read from elsewhere, a test's fixture). Null bytes open nothing (status 3).
    ImageView(const void* bytes, uint32_t size);
    virtual ~ImageView();
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;

    // Releases the view, the mapping and the file, each once; a second call does nothing.
    void Close();

    uint32_t OpenStatus() const { return openStatus_; }
    bool IsOpen() const { return openStatus_ == kOpenStatusOpen && base_ != nullptr; }
    const unsigned char* Base() const { return base_; }
    uint32_t Size() const { return size_; }
    // True for a view over a loaded module, whose sections lie at Base + RVA.
    bool IsMemoryImage() const { return memoryImage_; }

    // True when [offset, offset + length) lies inside the open view. Cannot overflow.
    bool Contains(uint32_t offset, uint32_t length) const {
        return IsOpen() && offset <= size_ && length <= size_ - offset;
    }
    // The same for an address handed out by the view; sets *offset to its offset.
    bool Contains(const void* at, uint32_t length, uint32_t* offset = nullptr) const;
    // Copies length bytes at offset into out. False (and nothing copied that counts) when
    // the range is outside the view or, over memory, not all readable.
    bool Read(uint32_t offset, void* out, uint32_t length) const;
    // Read for ranges already known to be readable (IsReadable): the bounds are checked,
    // the pages are not asked about again.
    bool ReadReadable(uint32_t offset, void* out, uint32_t length) const;
    // True when length bytes at offset lie inside the view and can be read in place: over
    // memory the pages must be there too, since the view's Size comes from the image itself.
    bool IsReadable(uint32_t offset, uint32_t length) const;
    // Length of the NUL-terminated text at offset, when its terminator lies inside the
    // view within maxLength bytes; -1 otherwise.
    int32_t TextLength(uint32_t offset, uint32_t maxLength) const;

  protected:
    // A PeImage over memory widens the view to SizeOfImage once the headers are known.
    void SetSize(uint32_t size) { size_ = size; }

  private:
    void OpenMemory(const void* address);
    void OpenFile(const char* path);
    void ReleasePlatform();

    static constexpr intptr_t kNoFile = -1;  // INVALID_HANDLE_VALUE; a closed descriptor natively
    uint32_t size_ = 0;
    intptr_t fileHandle_ = kNoFile;
    intptr_t mappingHandle_ = 0;
    const unsigned char* base_ = nullptr;
    uint32_t openStatus_ = kOpenStatusNotOpen;
    bool memoryImage_ = false;
};

}  // namespace zkexhand
