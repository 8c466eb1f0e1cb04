#pragma once

#include <cstdio>
#include <string>

#include "base/ReportFormat.h"
#include "reader/SampleReport.h"

// Reports for the collector's tests: the reader's sample report, made distinct by its time
// stamp (one a second from Dec 1) and, for bucket, by the faulting frame's logical address,
// with a user name in its command line.
inline std::string CollectReport(int index, int bucket = 0, const std::string& version = "1.2.3.4") {
    Sections s;
    char time[64];
    std::snprintf(time, sizeof(time), "12/%d/2026 %2d:%02d:%02d:%03d", 1 + index / 86400 % 28,
                  index / 3600 % 24, index / 60 % 60, index % 60, index % 1000);
    s.head[3] = time;
    char address[64];
    std::snprintf(address, sizeof(address), "    Logical Address: 0001:%08X", 0x5C5 + bucket);
    for (std::string& line : s.stack) {
        if (line == "    Logical Address: 0001:000005C5") line = address;
    }
    for (std::string& line : s.modules) {
        if (line == "    Version 1.2.3.4") line = "    Version " + version;
    }
    for (std::string& line : s.system) {
        if (line.rfind("    Command line: ", 0) == 0)
            line = "    Command line: \"C:\\Users\\alice\\app\\Host.exe\" --password hunter2";
    }
    return s.Text();
}

// A copy of report as its writer left it when the watchdog stopped it: the first lines lines
// (all of them when it has fewer), then the watchdog's line.
inline std::string CutCopy(const std::string& report, size_t lines) {
    size_t end = 0;
    for (size_t i = 0; i < lines && end < report.size(); ++i) end = report.find("\r\n", end) + 2;
    return report.substr(0, end) + zkexhand::kOutOfTimeLine + "\r\n";
}
