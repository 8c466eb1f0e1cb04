#include "process/FindCaller.h"

#include "base/LittleEndian.h"

namespace zkexhand {

namespace {

bool IsExcluded(const CodeMap::Range* range, const EntryPoints& excluded) {
    for (size_t e = 0; e < excluded.count; ++e) {
        if (range->moduleBase == excluded.addresses[e]) return true;
    }
    return false;
}

// Frames between a handler and the code it stands for: the runtime's raise and abort, a few
// of the runtime's own, and the handler's.
constexpr int kMaxChainFrames = 64;

constexpr uint8_t kIndirectDisplacement = 0x25;      // FF 25: jmp [disp32]
constexpr uint8_t kCallIndirectDisplacement = 0x15;  // FF 15: call [disp32]

// Whether the call that ends at value can reach one of the entry points: a direct call to one,
// or to a jump through an import slot that holds one, or a call through an import slot or a
// variable that holds one. A call through a register or a computed address cannot be
// followed and counts. Words that earlier calls to other functions left behind do not.
bool CallMayReach(const ProcessMemory& memory, uint32_t value, const EntryPoints& entries) {
    uint32_t target = 0;
    switch (FindCallTarget(memory, value, &target)) {
        case CallTarget::Unknown:
            return true;
        case CallTarget::Unreadable:
            return false;
        case CallTarget::Known:
            break;
    }
    for (size_t i = 0; i < entries.count; ++i) {
        if (entries.addresses[i] == target) return true;
    }
    return false;
}

// The lowest frame above slot on the chain of saved frame pointers from ebp, or 0.
uint32_t FrameAbove(const ProcessMemory& memory, uint32_t ebp, uint32_t slot, const StackBounds& stack) {
    uint32_t fp = ebp;
    for (int step = 0; step < kMaxChainFrames; ++step) {
        if (fp < stack.limit || fp >= stack.base || fp % 4 != 0) return 0;
        if (fp > slot) return fp;
        uint32_t next = 0;
        if (memory.Read(fp, &next, sizeof(next)) != sizeof(next) || next <= fp) return 0;
        fp = next;
    }
    return 0;
}

// The first word in [from, to) that is a return address outside the excluded modules whose
// call can reach one of the entry points.
bool ScanForCaller(const ProcessMemory& memory, ReturnAddressTest& test, uint32_t from, uint32_t to,
                   const EntryPoints& excluded, const EntryPoints& entries, uint32_t* slot, uint32_t* value) {
    const WordsEnd end = ForEachStackWord(
        memory, from, to,
        [&](uint32_t, uint32_t word) {
            const CodeMap::Range* range = test.Check(word);
            if (range == nullptr || IsExcluded(range, excluded) || !CallMayReach(memory, word, entries))
                return true;
            *value = word;
            return false;
        },
        slot);
    return end == WordsEnd::Stopped;
}

// Along the saved frame pointers from ebp: the first frame whose return address leaves the
// excluded modules, and the top of the frame below it (the last that returns into them), or
// esp when it is the first.
bool FirstFrameOutside(const ProcessMemory& memory, ReturnAddressTest& test, uint32_t esp, uint32_t ebp,
                       const StackBounds& stack, const EntryPoints& excluded, uint32_t* frame,
                       uint32_t* below) {
    uint32_t fp = ebp, previousTop = esp;
    for (int step = 0; step < kMaxChainFrames; ++step) {
        uint32_t words[2];
        if (fp < stack.limit || fp >= stack.base || stack.base - fp < sizeof(words) || fp % 4 != 0)
            return false;
        if (memory.Read(fp, words, sizeof(words)) != sizeof(words)) return false;
        const CodeMap::Range* range = test.Check(words[1]);
        if (range == nullptr) return false;
        if (!IsExcluded(range, excluded)) {
            *frame = fp;
            *below = previousTop;
            return true;
        }
        previousTop = fp + 8;
        if (words[0] <= fp) return false;
        fp = words[0];
    }
    return false;
}

// The caller's frame for the slot of its return address: the chain's word for it when that
// lies on the stack above the slot; a caller that keeps no frame pointer leaves there what its
// register held, and its frame is then the first frame record above the slot.
uint32_t CallerFrame(const ProcessMemory& memory, ReturnAddressTest& test, uint32_t word, uint32_t slot,
                     const StackBounds& stack) {
    if (word > slot && word < stack.base && word % 4 == 0) return word;
    return FindFrameRecord(memory, test, slot + 4, stack);
}

}  // namespace

CallTarget FindCallTarget(const ProcessMemory& memory, uint32_t value, uint32_t* target) {
    uint8_t call[6];
    if (memory.Read(value - static_cast<uint32_t>(sizeof(call)), call, sizeof(call)) != sizeof(call))
        return CallTarget::Unknown;
    if (call[1] == kCallRelative) {
        *target = value + Load32(call + 2);
        // A jump thunk, FF 25 slot: the import slot holds the real target.
        uint8_t jump[6];
        if (memory.Read(*target, jump, sizeof(jump)) == sizeof(jump) && jump[0] == kGroup5 &&
            jump[1] == kIndirectDisplacement && memory.Read(Load32(jump + 2), target, 4) != 4) {
            return CallTarget::Unreadable;
        }
        return CallTarget::Known;
    }
    if (call[0] == kGroup5 && call[1] == kCallIndirectDisplacement) {
        return memory.Read(Load32(call + 2), target, 4) == 4 ? CallTarget::Known : CallTarget::Unreadable;
    }
    return CallTarget::Unknown;
}

bool FindCaller(const ProcessMemory& memory, const CodeMap& code, uint32_t esp, uint32_t ebp,
                const StackBounds& stack, const EntryPoints& excluded, const EntryPoints& entries,
                CallerReturn* found) {
    if (esp < stack.limit || esp >= stack.base) return false;
    ReturnAddressTest test(memory, code);
    uint32_t frame = 0, below = 0;
    uint32_t slot = 0, value = 0;
    if (FirstFrameOutside(memory, test, esp, ebp, stack, excluded, &frame, &below)) {
        // The chain leaves the excluded code at frame. When that frame's return address was
        // not made by a call to an entry point, a function on the way kept no frame pointer and
        // the chain passed over its caller: that caller's return address lies below the frame.
        uint32_t next = 0, ret = 0;
        memory.Read(frame, &next, sizeof(next));
        memory.Read(frame + 4, &ret, sizeof(ret));
        if (!CallMayReach(memory, ret, entries) &&
            ScanForCaller(memory, test, below, frame + 4, excluded, entries, &slot, &value)) {
            *found = CallerReturn{slot, value, frame};
        } else {
            *found = CallerReturn{frame + 4, ret, CallerFrame(memory, test, next, frame + 4, stack)};
        }
        return true;
    }
    // No frame pointers to follow: the first word from esp up that can be the caller's.
    const uint32_t to = stack.base - esp > kScanBytes ? esp + kScanBytes : stack.base;
    if (!ScanForCaller(memory, test, esp, to, excluded, entries, &slot, &value)) return false;
    *found = CallerReturn{slot, value,
                          CallerFrame(memory, test, FrameAbove(memory, ebp, slot, stack), slot, stack)};
    return true;
}

}  // namespace zkexhand
