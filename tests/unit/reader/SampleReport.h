#pragma once

#include <string>
#include <vector>

#include "base/ReportFormat.h"

// A small hand-made report of the newest layout, section by section, so that a test can
// change one section: a fault in Z:\app\Host.exe at 004015B3 (0001:000005B3), two frames,
// two version blocks, a cause and a stack scan.

using Lines = std::vector<std::string>;

inline const char kCut[] = "    (cut short by exception C0000005 at 10001234)";

// The head: two empty lines, separator, time, summary and the ten registers (lines 1 to 15).
inline Lines Head() {
    return {
        "",
        "",
        "=========================",
        "12/22/2026  8:52:11:368",
        "C0000005 (ACCESS_VIOLATION), Address 004015B3 (01:000005B3), Faulting module is Z:\\app\\Host.exe, ",
        "EAX=00000000",
        "EBX=00144384",
        "ECX=00000000",
        "EDX=00000000",
        "ESI=00B40E2C",
        "EDI=00000029",
        "CS:EIP=0023:004015B3",
        "SS:ESP=002B:0063FE4C  EBP=0063FE58",
        "DS=002B  ES=002B  FS=006B  GS=0063",
        "Flags=00010202"};
}

inline Lines Listing() {
    return {"        004015b0 8b4004           mov     eax,[eax+0x4]",
            "------> 004015b3 832805           sub     dword ptr [eax],0x5",
            "        004015b6 c3               ret"};
}

inline Lines FrameOne() {
    Lines frame = {"004015B3  0063FE58", "    Filename: Z:\\app\\Host.exe",
                   "    Logical Address: 0001:000005B3", "    Nearest symbol: ApplyDiscount+0x3",
                   "    Nearest export: Start+0x10"};
    for (const std::string& line : Listing()) frame.push_back(line);
    frame.push_back("    Stack Dump");
    frame.push_back("      0063FE40                                      C5 15 40 00   |              ..@.");
    frame.push_back("      0063FE50  84 43 14 00 2C 0E B4 00                           |  .C..,...        ");
    return frame;
}

inline Lines FrameTwo() {
    return {"004015C5  0063FE88", "    Filename: Z:\\app\\Host.exe", "    Logical Address: 0001:000005C5",
            "------> 004015c5 c3               ret", "    Stack Dump"};
}

inline Lines VersionBlockLines(const std::string& path) {
    return {"  " + path,
            "    CompanyName: Maker",
            "    FileVersion: 1.2.3.4",
            "    InternalName: ",
            "    File Version 1.2.3.4",
            "    Product Version 1.2.0.0",
            "    Debug Info: No",
            "    Special Build: No",
            "    Destination OS: Win32 API running on Windows NT",
            "    File Type: Application"};
}

inline Lines ScanLines() {
    return {
        "0063FE4C  004015C5  0001:000005C5  Z:\\app\\Host.exe  ApplyDiscount+0x15",
        "0063FE5C  0040164D  0001:0000064D  Z:\\app\\Host.exe", "    (the 2 lines above repeat 5 more times)",
        "    (1048576 bytes of stack skipped)",
        "0073F000  7B6293E0  0001:000293E0  C:\\windows\\system32\\kernel32.dll  BaseThreadInitThunk+0x10"};
}

// Two threads: one parked in the host with its EIP line and a fold, one without a context.
inline Lines ThreadLines() {
    return {"Thread 36  EIP=7BC51234  ESP=0084FE10  EBP=0084FE40",
            "--------  7BC51234  0001:00041234  C:\\windows\\system32\\ntdll.dll  NtWaitForSingleObject+0xC",
            "0084FE14  004016A0  0001:000006A0  Z:\\app\\Host.exe  ParkedWait+0x20",
            "0084FE30  004016B0  0001:000006B0  Z:\\app\\Host.exe  Nested+0x10",
            "    (the 1 lines above repeat 2 more times)",
            "Thread 40  (no context: 00000005)"};
}

// "%08X  %08X  %-16s  %-40s  %s" for base and size already in hex.
inline std::string ModuleLine(const std::string& base, const std::string& size, const std::string& codeId,
                              const std::string& debugId, const std::string& path) {
    const auto pad = [](const std::string& text, size_t width) {
        return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
    };
    return base + "  " + size + "  " + pad(codeId, 16) + "  " + pad(debugId, 40) + "  " + path;
}

// The main module with all its lines, a module without a debug id, one whose headers are gone.
inline Lines ModuleLines() {
    return {ModuleLine("00400000", "00012000", "5F3A1B2C12000", "0123456789ABCDEF0123456789ABCDEF1",
                       "Z:\\app\\Host.exe"),
            "    PDB Host.pdb",
            "    Version 1.2.3.4",
            ModuleLine("10000000", "00008000", "5F3A1B2D8000", "-", "Z:\\app\\Two  Spaces.dll"),
            "    (CodeView record too short: 12 bytes)",
            "7B000000  ?  C:\\windows\\system32\\kernel32.dll"};
}

inline Lines SystemLines() {
    return {"    Windows: 10.0.19045 (Wine 9.0)",
            "    Processor: Some CPU @ 3.00GHz, 8 processors",
            "    Code page: 1252",
            "    Process: id 32, thread 36, running 2 s",
            "    Command line: Host.exe wait",
            "    Address space: 1800 MiB free of 2047 MiB, largest free block 1048576 KiB",
            "    Commit: 3000 MiB free of 4000 MiB",
            "    Physical memory: 2000 MiB free of 8000 MiB",
            "    Handles: 40, GDI 0, USER 0"};
}

// A report of the newest layout, section by section, so a case can change one section.
struct Sections {
    Lines head = Head();
    Lines listing = Listing();
    Lines stack = Join({{"", "Call stack:", "Address   Frame"}, FrameOne(), FrameTwo()});
    Lines versions = Join({{"", "File Version Data:"},
                           VersionBlockLines("Z:\\app\\Host.exe"),
                           VersionBlockLines("C:\\windows\\system32\\kernel32.dll")});
    Lines cause = {"", "Cause:", "    C++ exception: class order_error"};
    Lines scan = Join({{"", "Stack Scan:"}, ScanLines()});
    Lines threads = Join({{"", "Threads:"}, ThreadLines()});
    Lines modules = Join({{"", "Modules:"}, ModuleLines()});
    Lines system = Join({{"", "System:"}, SystemLines()});
    Lines end = {zkexhand::kReportEndLine};

    static Lines Join(const std::vector<Lines>& parts) {
        Lines all;
        for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    }
    std::string Text() const {
        std::string text;
        for (const std::string& line :
             Join({head, listing, stack, versions, cause, scan, threads, modules, system, end}))
            text += line + "\r\n";
        return text;
    }
};
