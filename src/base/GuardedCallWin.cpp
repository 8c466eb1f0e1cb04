#include <windows.h>

#include <cstddef>

#include "base/GuardedCall.h"

namespace zkexhand {

// The compiler has no frame-based exception handling for i386 (no __try), so the record, its
// handler and the way back are written here by hand, as the platform's own compilers lay them
// out: an exception-registration record (next, handler) on the stack, linked in at fs:[0].

namespace {

struct GuardFrame {
    // The exception-registration record the dispatcher walks: these two come first.
    GuardFrame* next;
    void* handler;
    // The way back after a cut: the stack pointer below the saved callee-saved registers and
    // the x87 control word the caller ran with.
    uint32_t esp;
    uint32_t fpuControl;
    // What cut the call.
    uint32_t code;
    uint32_t address;
};
static_assert(offsetof(GuardFrame, next) == 0 && offsetof(GuardFrame, handler) == 4, "registration record");
static_assert(offsetof(GuardFrame, esp) == 8 && offsetof(GuardFrame, fpuControl) == 12, "offsets used below");

}  // namespace

extern "C" {
// Links frame in, calls fn(argument) on a 16-byte aligned stack, unlinks it; 1 when fn returned.
int __cdecl GuardedInvoke(void (*fn)(void*), void* argument, GuardFrame* frame);
// After the unwind: back into GuardedInvoke's frame as if fn had returned, with result 0.
void __cdecl GuardedResume(GuardFrame* frame) __attribute__((noreturn));
// Unwinds every record linked in after frame through unwind (RtlUnwind), then resumes at frame.
void __cdecl GuardedUnwindAndResume(GuardFrame* frame, EXCEPTION_RECORD* record, void* unwind)
    __attribute__((noreturn));
}

// GuardedInvoke pushes ebp, ebx, esi and edi and keeps the stack pointer below them in the
// frame, so both ways out (fn returned; a cut resumed) restore the same registers the same way.
// A cut also resets the x87 unit to the caller's control word: the cut code may have left
// values on the x87 stack, which the ABI wants empty at every call and return. (The direction
// flag needs nothing: the dispatcher clears it before it calls a handler, and the resume runs
// on from the handler.)
__asm__(
    ".text\n"
    ".globl _GuardedInvoke\n"
    ".def _GuardedInvoke; .scl 2; .type 32; .endef\n"
    "_GuardedInvoke:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 16(%ebp), %eax\n"
    "    movl %fs:0, %ecx\n"
    "    movl %ecx, 0(%eax)\n"
    "    movl %esp, 8(%eax)\n"
    "    fnstcw 12(%eax)\n"
    "    movl %eax, %fs:0\n"
    "    andl $-16, %esp\n"
    "    subl $12, %esp\n"
    "    pushl 12(%ebp)\n"
    "    call *8(%ebp)\n"
    "    movl 16(%ebp), %eax\n"
    "    movl $1, %edx\n"
    "    jmp 1f\n"
    ".globl _GuardedResume\n"
    ".def _GuardedResume; .scl 2; .type 32; .endef\n"
    "_GuardedResume:\n"
    "    movl 4(%esp), %eax\n"
    "    fninit\n"
    "    fldcw 12(%eax)\n"
    "    xorl %edx, %edx\n"
    "1:\n"
    "    movl 8(%eax), %esp\n"
    "    movl 0(%eax), %ecx\n"
    "    movl %ecx, %fs:0\n"
    "    movl %edx, %eax\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n"
    // RtlUnwind may change any register but the stack pointer (the i386 unwind helpers of
    // the platform's compilers save their own around it), so frame is kept on the stack.
    ".globl _GuardedUnwindAndResume\n"
    ".def _GuardedUnwindAndResume; .scl 2; .type 32; .endef\n"
    "_GuardedUnwindAndResume:\n"
    "    movl 4(%esp), %eax\n"
    "    movl 8(%esp), %ecx\n"
    "    movl 12(%esp), %edx\n"
    "    pushl %eax\n"
    "    pushl $0\n"
    "    pushl %ecx\n"
    "    pushl $0\n"
    "    pushl %eax\n"
    "    call *%edx\n"
    "    call _GuardedResume\n");

namespace {

// Called by the dispatcher for every exception that reaches the record, and again while an
// unwind passes it. The first kind ends the guarded call; the second is none of its business.
// Never returns for the first kind: the frames below belong to the dispatcher and the cut code.
EXCEPTION_DISPOSITION __cdecl GuardHandler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*) {
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0)
        return ExceptionContinueSearch;
    auto* frame = static_cast<GuardFrame*>(establisher);
    frame->code = record->ExceptionCode;
    frame->address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record->ExceptionAddress));
    GuardedUnwindAndResume(frame, record, reinterpret_cast<void*>(&RtlUnwind));
}

}  // namespace

bool RunGuarded(void (*fn)(void*), void* argument, GuardedFault* fault) {
    GuardFrame frame = {};
    frame.handler = reinterpret_cast<void*>(&GuardHandler);
    if (GuardedInvoke(fn, argument, &frame) != 0) return true;
    if (fault != nullptr) {
        fault->code = frame.code;
        fault->address = frame.address;
    }
    return false;
}

}  // namespace zkexhand
