#!/usr/bin/env python3
"""Checks our export lookup and version reader against pefile, an independent PE reader,
over real modules: python3 PeerCheck.py <wine runner> <ImagePeerDump.exe> <module>...

For every named export the lookup is probed at its entry point and one byte past it; the
expected answer is computed from pefile's export table with the lookup's own rule (the
nearest named entry strictly below, the first in name-table order on a tie, entries in
initialised section bytes only). The version record must match pefile's VS_FIXEDFILEINFO
and the string table of the module's first translation (000004e4 without one)."""
import os
import subprocess
import sys
import tempfile

import pefile

KEYS = ["CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright", "LegalTrademarks",
        "OriginalFilename", "ProductName", "ProductVersion", "Comments", "PrivateBuild", "SpecialBuild"]

# Known, explained differences: (module, kind) -> why. The check fails on a new difference
# and on a listed one that no longer occurs, so the list stays true.
KNOWN = {}


def mapped(pe, rva):
    for s in pe.sections:
        size = min(s.Misc_VirtualSize, s.SizeOfRawData)
        if s.VirtualAddress <= rva < s.VirtualAddress + size:
            return True
    return False


def named_exports(pe):
    """(name, rva) in name-table order, read through pefile's own RVA mapping."""
    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exports is None:
        return []
    d = exports.struct
    functions = [pe.get_dword_at_rva(d.AddressOfFunctions + 4 * i) for i in range(d.NumberOfFunctions)]
    result = []
    for j in range(d.NumberOfNames):
        name = pe.get_string_at_rva(pe.get_dword_at_rva(d.AddressOfNames + 4 * j))
        ordinal = pe.get_word_at_rva(d.AddressOfNameOrdinals + 2 * j)
        if ordinal < len(functions):
            result.append((name.decode("latin-1"), functions[ordinal]))
    return result


def expected_nearest(exports, rva):
    best = None
    for name, entry in exports:
        if entry < rva and (best is None or rva - entry < best[1]):
            best = (name, rva - entry)
    return best


def expected_version(pe):
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    translation = None
    tables = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for var in getattr(entry, "Var", []):
                value = var.entry.get(b"Translation")
                if value and translation is None:
                    language, codepage = (int(x, 16) for x in value.split())
                    translation = "%04x%04x" % (language, codepage)
            for table in getattr(entry, "StringTable", []):
                tables[table.LangID.decode().lower()] = table.entries
    strings = tables.get(translation or "000004e4", {})
    pairs = [(k, strings[k.encode()].decode("utf-8").encode("cp1252", "replace").decode("latin-1"))
             for k in KEYS if k.encode() in strings]
    return fixed, pairs


def check_module(runner, dump, path):
    problems = []
    pe = pefile.PE(path)
    exports = [(n, r) for n, r in named_exports(pe) if mapped(pe, r)]
    probes = sorted({r for _, r in exports} | {r + 1 for _, r in exports})
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("".join("%x\n" % p for p in probes))
        probe_file = f.name
    try:
        out = subprocess.run([runner, dump, "Z:" + path, "Z:" + probe_file], capture_output=True, check=True,
                             timeout=120).stdout.decode("latin-1").replace("\r\n", "\n")
    finally:
        os.unlink(probe_file)
    seen = 0
    strings = []
    version = None
    for line in out.splitlines():
        words = line.split(" ")
        if words[0] == "probe":
            rva, name, distance = int(words[1], 16), words[2], int(words[3], 16)
            want = expected_nearest(exports, rva)
            got = None if name == "-" else (name, distance)
            seen += 1
            if got != want:
                problems.append(("export", "probe %x: ours %s, pefile %s" % (rva, got, want)))
        elif words[0] == "version":
            version = words[1:]
        elif words[0] == "string":
            key, _, value = line[len("string "):].partition("\t")
            strings.append((key, value))
    if seen != len(probes):
        problems.append(("export", "%d probes answered of %d" % (seen, len(probes))))
    fixed, pairs = expected_version(pe)
    if fixed is None:
        if version != ["none"]:
            problems.append(("version", "ours %s, pefile none" % version))
    else:
        want = ["1"] + ["%08X" % getattr(fixed, f) for f in (
            "Signature", "FileVersionMS", "FileVersionLS", "ProductVersionMS", "ProductVersionLS", "FileFlagsMask",
            "FileFlags", "FileOS", "FileType")]
        if version != want:
            problems.append(("version", "fixed info ours %s, pefile %s" % (version, want)))
        if strings != pairs:
            problems.append(("strings", "ours %s, pefile %s" % (strings, pairs)))
    return len(exports), len(probes), len(strings), problems


def main():
    runner, dump, modules = sys.argv[1], sys.argv[2], sys.argv[3:]
    failed = False
    found = set()
    for path in modules:
        name = os.path.basename(path)
        exports, probes, strings, problems = check_module(runner, dump, path)
        print("%-16s %5d named exports, %5d probes, %2d version strings, %d differences" % (
            name, exports, probes, strings, len(problems)))
        for kind, text in problems:
            if (name, kind) in KNOWN:
                found.add((name, kind))
                print("  known (%s): %s" % (KNOWN[(name, kind)], text[:300]))
            else:
                failed = True
                print("  NEW %s: %s" % (kind, text[:600]))
    for key in set(KNOWN) - found:
        failed = True
        print("  listed difference no longer seen: %s %s" % key)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
