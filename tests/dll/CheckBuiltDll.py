#!/usr/bin/env python3
"""Checks the built ZKExHand.dll for runtime pieces that would sit in a crash's way.

  CheckBuiltDll.py <dll> <nm> <objdump>

- No threads library: no import of one, none of its symbols, no TLS callback but the MinGW
  CRT's own two (which run at thread start and end, never in an exception's dispatch).
- The one vectored handler registration is our own (InstallVectoredHandler).
- No code takes a static-initialisation guard (a function-local static with dynamic
  initialisation), and atexit is called only by load-time initialisation.
Exit 0 when all hold; otherwise every failure is printed and the exit code is 1.
"""
import re
import struct
import subprocess
import sys

CRT_TLS_CALLBACKS = {"___dyn_tls_init@12", "___dyn_tls_dtor@12"}
# Callers of atexit that run while the library loads (static constructors and the CRT's own
# start), or only on a path the report never takes (gdtoa's lock: floating-point printing).
LOAD_TIME_ATEXIT = re.compile(r"^<(\.text\.startup\.)?_*GLOBAL__sub_I_|^<___do_global_ctors>|"
                              r"^<___gcc_register_frame>|^<_dtoa_lock>")


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        self.image_base = struct.unpack_from("<I", data, optional + 28)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            vsize, va, rsize, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((va, max(vsize, rsize), raw))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA %08X in no section" % rva)

    def dword(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def imported_dlls(self):
        rva, size = self.directories[1]
        names = []
        while size and len(names) < 256:
            name = self.dword(rva + 12)
            if name == 0:
                break
            names.append(self.string(name))
            rva += 20
        return names

    def tls_callbacks(self):
        rva, size = self.directories[9]
        if size == 0:
            return []
        callbacks = self.dword(rva + 12)
        found = []
        while callbacks and len(found) < 64:
            va = self.dword(callbacks - self.image_base + 4 * len(found))
            if va == 0:
                break
            found.append(va)
        return found


def main():
    dll, nm, objdump = sys.argv[1:4]
    failures = []
    pe = Pe(open(dll, "rb").read())

    for name in pe.imported_dlls():
        if re.search(r"pthread|libstdc|libgcc", name, re.I):
            failures.append("imports a runtime DLL: " + name)

    symbols = {}
    threads_symbols = []
    vectored_slot = None
    for line in subprocess.run([nm, dll], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[2].startswith("."):
            continue
        symbols.setdefault(int(parts[0], 16), parts[2])
        if re.search(r"pthread|SetThreadName_VEH", parts[2]):
            threads_symbols.append(parts[2])
        if parts[2] == "__imp__AddVectoredExceptionHandler@8":
            vectored_slot = "*0x%08x" % int(parts[0], 16)
    if threads_symbols:
        failures.append("carries %d symbols of a threads library, among them %s" %
                        (len(threads_symbols), ", ".join(sorted(threads_symbols)[:4])))
    for va in pe.tls_callbacks():
        name = symbols.get(va, "%08X" % va)
        if name not in CRT_TLS_CALLBACKS:
            failures.append("TLS callback not the CRT's: " + name)

    function = None
    vectored_callers = set()
    disassembly = subprocess.run([objdump, "-d", "--no-show-raw-insn", dll], capture_output=True, text=True,
                                 check=True).stdout
    for line in disassembly.splitlines():
        header = re.match(r"^[0-9a-f]+ (<.*>):$", line)
        if header:
            function = header.group(1)
            continue
        if "call" not in line and "jmp" not in line:
            continue
        if "<___cxa_guard_acquire>" in line:
            failures.append("takes a static-initialisation guard: " + function)
        if re.search(r"<_atexit>|<___cxa_atexit>|<__onexit>", line) and not LOAD_TIME_ATEXIT.match(function):
            failures.append("registers an atexit call outside load time: " + function)
        if vectored_slot is not None and line.rstrip().endswith(vectored_slot):
            vectored_callers.add(function)
    for caller in vectored_callers:
        if "InstallVectoredHandler" not in caller:
            failures.append("registers a vectored handler of its own: " + caller)
    if not vectored_callers:
        failures.append("registers no vectored handler: InstallVectoredHandler not found")

    for failure in failures:
        print(failure)
    print("%s: %s" % (dll, "all good" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
