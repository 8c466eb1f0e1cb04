/*
 * Stands in for another process's memory: code under test reads it through the ProcessMemory
 * interface, while the test fills mapped regions with bytes and words. Both sides go through
 * RegionOf, which resolves one address at a time, so a read may cross from one region into an
 * adjacent one. A region must be mapped before Put or PutWord writes to it.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "process/ProcessMemory.h"

using namespace zkexhand;

// Memory a test lays out at 32-bit addresses of its choice; everything else is unmapped.
class FakeMemory : public ProcessMemory {
  public:
    // Maps bytes at base; returns the region so the test can fill it.
    std::vector<uint8_t>& Map(uint32_t base, size_t size, bool writable = true, uint8_t fill = 0) {
        // The reference stays good only until the next Map, which may reallocate regions_ and move
        // its vectors.
        regions_.push_back(Region{base, std::vector<uint8_t>(size, fill), writable});
        return regions_.back().bytes;
    }
    void Put(uint32_t address, const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) *At(address + static_cast<uint32_t>(i)) = bytes[i];
    }
    void PutWord(uint32_t address, uint32_t value) {
        uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        Put(address, {bytes[0], bytes[1], bytes[2], bytes[3]});
    }
    // How many reads and writability probes the code made.
    int Probes() const { return probes_; }

    size_t Read(uint32_t address, void* buffer, size_t size) const override {
        ++probes_;
        // A read that meets an unmapped byte stops there and returns the count so far: 8 bytes
        // asked for at 0x50FC, with 0x5000 to 0x50FF mapped, give 4.
        size_t done = 0;
        while (done < size) {
            const uint8_t* byte = At(address + static_cast<uint32_t>(done));
            if (byte == nullptr) break;
            static_cast<uint8_t*>(buffer)[done++] = *byte;
        }
        return done;
    }
    bool IsWritable(uint32_t address, size_t size) const override {
        ++probes_;
        for (size_t i = 0; i < size; ++i) {
            const Region* region = RegionOf(address + static_cast<uint32_t>(i));
            if (region == nullptr || !region->writable) return false;
        }
        return true;
    }

  private:
    struct Region {
        uint32_t base;
        std::vector<uint8_t> bytes;
        bool writable;
    };
    const Region* RegionOf(uint32_t address) const {
        for (const Region& r : regions_) {
            // Subtracting keeps a region that ends at 4 GiB working, where base plus size would
            // wrap to 0 in 32 bits.
            if (address >= r.base && address - r.base < r.bytes.size()) return &r;
        }
        return nullptr;
    }
    const uint8_t* At(uint32_t address) const {
        const Region* r = RegionOf(address);
        return r != nullptr ? &r->bytes[address - r->base] : nullptr;
    }
    uint8_t* At(uint32_t address) {
        return const_cast<uint8_t*>(static_cast<const FakeMemory*>(this)->At(address));
    }

    std::vector<Region> regions_;
    mutable int probes_ = 0;
};
