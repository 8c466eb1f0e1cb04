/*
 * Turns the values of a parsed report into the text and numbers by which it is shown, sorted and
 * told from other reports. The functions share no state and can be called in any order. FileNameOf
 * and FoldCase serve the others: MainModule uses both to recognise an executable, and CrashKey
 * uses FileNameOf to leave a module's folder out of what it hashes.
 */
#include "triage/ReportQueries.h"

#include <cstdio>

#include "base/Hex.h"
#include "triage/Sha256.h"

namespace zkexhand {

std::string_view FileNameOf(std::string_view path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string FoldCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

std::string Hex8(uint32_t value) {
    char text[8];
    return std::string(text, WriteHex(text, value, 8));
}

std::string SummaryAddress(const ReportSummary& summary) {
    char text[32];
    // section is text and is read as hex, so "1" prints as 01. std::stoul throws when the text
    // does not start with a hex number, so the summary must have been parsed before it gets here.
    std::snprintf(text, sizeof(text), "%02X:%08X",
                  static_cast<unsigned>(std::stoul(summary.section, nullptr, 16)), summary.offset);
    return text;
}

std::string FrameAddress(uint32_t section, uint32_t offset) {
    char text[32];
    std::snprintf(text, sizeof(text), "%04X:%08X", section, offset);
    return text;
}

const std::vector<StackFrame>& BestFrames(const ReportBody& body) {
    // The frame-pointer walk follows only a walk that was cut, also one cut before its first
    // frame (while IMAGEHLP was being loaded), or skipped: whenever it is there it is whole.
    return body.fallbackFrames.empty() ? body.frames : body.fallbackFrames;
}

uint64_t TimeKey(const std::string& timeStamp) {
    unsigned month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, milli = 0;
    if (std::sscanf(timeStamp.c_str(), "%u/%u/%u %u:%u:%u:%u", &month, &day, &year, &hour, &minute, &second,
                    &milli) != 7)
        return 0;
    // Each step shifts the key left by the width of the next field: 12/22/2026 08:52:11:368 goes
    // through 202612 and 20261222 to 20261222085211368.
    uint64_t key = year;
    for (const unsigned part : {month, day, hour, minute, second}) key = key * 100 + part;
    return key * 1000 + milli;
}

std::string IsoTime(const std::string& timeStamp) {
    unsigned month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, milli = 0;
    // The limits are the widths of the printed fields, not a calendar check. They keep the result
    // at 23 characters, which fits text.
    if (std::sscanf(timeStamp.c_str(), "%u/%u/%u %u:%u:%u:%u", &month, &day, &year, &hour, &minute, &second,
                    &milli) != 7 ||
        year > 9999 || month > 99 || day > 99 || hour > 99 || minute > 99 || second > 99 || milli > 999)
        return timeStamp;
    char text[32];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03u", year, month, day, hour, minute,
                  second, milli);
    return text;
}

// at must be less than text.size(): the lead byte is read before any length check.
size_t Utf8Length(std::string_view text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                    : lead >= 0xE0                 ? 3
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                                                   : 0;
    // The 0xE0 arm above also takes 0xF5 to 0xFF, which start no sequence.
    if (lead >= 0xF5) length = 0;
    if (length == 0 || text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    }
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
    if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
    if (lead == 0xF0 && second < 0x90) return 0;   // overlong
    if (lead == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
    return length;
}

const ModuleEntry* MainModule(const ReportBody& body) {
    for (const ModuleEntry& module : body.modules) {
        const std::string name = FoldCase(FileNameOf(module.path));
        // A file named just ".exe" does not count. The pointer returned points into body.modules,
        // so body must outlive it.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) return &module;
    }
    return nullptr;
}

std::string CrashKey(const Report& report, std::string_view summaryAsSent) {
    static constexpr std::string_view kFaultingModule = ", Faulting module is ";
    if (report.timeStamp.empty()) return "";
    // Three groups of eight digits, two spaces and the terminator make 27.
    char registers[3 * 9];
    std::snprintf(registers, sizeof(registers), "%08X %08X %08X", report.eip, report.esp, report.ebp);
    const std::string_view summary(report.summaryLine);
    // Without the phrase, find gives npos and substr keeps the whole line.
    std::string key = report.timeStamp + "\n" +
                      std::string(summary.substr(0, summary.find(kFaultingModule))) + "\n" + registers;
    const size_t module = summaryAsSent.find(kFaultingModule);
    if (module != std::string_view::npos) key += "\n" + std::string(FileNameOf(summaryAsSent.substr(module)));
    return Sha256Hex(key);
}

}  // namespace zkexhand
