#include "serve/PrepareReport.h"

#include "base/ReportFormat.h"
#include "reader/LogScanner.h"
#include "serve/AnnotationColumn.h"
#include "serve/Scrub.h"
#include "triage/Buckets.h"
#include "triage/ReportQueries.h"
#include "triage/Sha256.h"
#include "triage/TextEncoding.h"

namespace zkexhand {

namespace {

bool WholeReport(std::string_view body, Report* report, std::string* reason) {
    const std::string_view separator(kReportSeparator.text);
    if (body.compare(0, separator.size(), separator) != 0) {
        *reason = body.empty() ? "empty body" : "not a report: no report separator at its start";
        return false;
    }
    if (body.find(separator, 1) != std::string_view::npos) {
        *reason = "more than one report";
        return false;
    }
    // The writer's lines never hold one, the reader would keep it inside a field, and
    // PostgreSQL's text columns refuse it.
    if (const size_t nul = body.find('\0'); nul != std::string_view::npos) {
        *reason = "not a report: a NUL byte at offset " + std::to_string(nul);
        return false;
    }
    ReadOptions options;
    options.keepLines = false;
    return ReadReport(body.data(), body.size(), 1, report, reason, nullptr, options);
}

// The signature as one line, "lead  fault  frames a < b < c" (each head there is), and its
// frame keys a line each (what the text filter searches).
std::string SignatureText(const Signature& signature, std::string* frames) {
    std::string joined;
    frames->clear();
    for (const std::string& frame : signature.FrameTexts()) {
        joined += (joined.empty() ? "" : " < ") + frame;
        *frames += frame + '\n';
    }
    std::string head = signature.hang ? kHangMark : signature.lead;
    if (!signature.fault.empty()) head += (head.empty() ? "" : "  ") + signature.fault;
    return head.empty() ? "frames " + joined : head + "  frames " + joined;
}

bool IsUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
        } else if (const size_t length = Utf8Length(text, at); length > 0) {
            at += length;
        } else {
            return false;
        }
    }
    return true;
}

// A field as the store's text columns take it, which PostgreSQL requires to be UTF-8: text in
// the report's ANSI code page (a path on a Japanese system) converted from it, and where the
// code page is not known or the bytes are not text in it, each byte as Latin-1.
std::string Utf8Field(const std::string& text, const ReportBody& body) {
    if (IsUtf8(text)) return text;
    if (body.system.hasCodePage) {
        std::string converted = CodePageToUtf8(text, body.system.codePage);
        if (!converted.empty()) return converted;
    }
    std::string latin1;
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            latin1 += c;
        } else {
            latin1 += static_cast<char>(0xC0 | byte >> 6);
            latin1 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return latin1;
}

// The signature's columns of a report read from text, annotated when symbols are given.
void SignatureFields(const Report& report, unsigned frames, const Annotator& annotate, StoredReport* stored) {
    Annotations symbols;
    if (annotate) symbols = annotate(report);
    const Signature signature = SignatureOf(report, frames, annotate ? &symbols : nullptr);
    stored->bucket = Sha256Hex(signature.Key()).substr(0, 16);
    stored->signature = Utf8Field(SignatureText(signature, &stored->frames), report.parsed);
    stored->frames = Utf8Field(stored->frames, report.parsed);
    stored->cause = Utf8Field(signature.title, report.parsed);
}

// The fields come from what is kept, read once: scrubbing keeps every line where it was, so
// the scrubbed text reads as the body does. Where it does not (a scrubbed path inside the
// printed bytes of a memory dump), the body is read as it was sent.
bool ReadKept(std::string_view body, const std::string& kept, Report* report, std::string* reason) {
    if (kept.size() == body.size() && kept == body) return WholeReport(body, report, reason);
    std::string ignored;
    if (WholeReport(kept, report, &ignored)) return true;
    *report = Report();
    return WholeReport(body, report, reason);
}

// The key of the crash a report tells of (CrashKey), its file name from the body's summary
// line, the fifth (after the two empty lines, the separator and the time): the text kept may
// have lost a name the writer put there.
std::string CrashKeyOf(std::string_view body, const Report& report) {
    size_t line = 0;
    for (int i = 0; i < 4 && line != std::string_view::npos; ++i) {
        line = body.find("\r\n", line);
        if (line != std::string_view::npos) line += 2;
    }
    const std::string_view sent = line == std::string_view::npos
                                      ? std::string_view()
                                      : body.substr(line, body.find("\r\n", line) - line);
    return CrashKey(report, sent);
}

}  // namespace

bool ReadSignature(std::string_view kept, unsigned frames, const Annotator& annotate, StoredReport* fields,
                   std::string* reason) {
    Report report;
    if (!WholeReport(kept, &report, reason)) return false;
    SignatureFields(report, frames, annotate, fields);
    return true;
}

bool PrepareReport(std::string_view body, const PrepareOptions& options, int64_t received,
                   StoredReport* stored, std::string* reason, const Annotator& annotate) {
    std::string kept = options.keepPrivate ? std::string(body) : ScrubPrivate(body);
    Report report;
    if (!ReadKept(body, kept, &report, reason)) return false;
    *stored = StoredReport{};
    // Of what is kept: an id of the body would let anyone who reads guess a removed name back.
    stored->id = Sha256Hex(kept);
    stored->cut = report.cutShort;
    stored->crash = CrashKeyOf(body, report);
    SignatureFields(report, options.frames, annotate, stored);
    stored->received = received;
    stored->timeLocal = IsoTime(report.timeStamp);
    // A hang has no exception: its kind stands in the exception's column.
    if (report.kind == ReportKind::Hang) stored->exception = ReportKindName(report.kind);
    if (report.hasSummary) {
        stored->code = Hex8(report.summary.code);
        stored->exception = report.summary.name;
        stored->module = std::string(FileNameOf(report.summary.module));
        stored->address = SummaryAddress(report.summary);
    }
    if (const ModuleEntry* main = MainModule(report.parsed)) {
        stored->mainModule = std::string(FileNameOf(main->path));
        stored->version = main->version;
    }
    if (!report.parsed.system.windows.empty()) stored->os = "Windows " + report.parsed.system.windows;
    for (std::string* field : {&stored->timeLocal, &stored->exception, &stored->module, &stored->address,
                               &stored->mainModule, &stored->version, &stored->os})
        *field = Utf8Field(*field, report.parsed);
    // From the scrubbed text, as every other field.
    AnnotationPairs annotations;
    for (const AnnotationEntry& a : report.parsed.context.annotations)
        annotations.emplace_back(Utf8Field(a.key, report.parsed), Utf8Field(a.value, report.parsed));
    stored->annotations = AnnotationColumn(annotations);
    stored->text = std::move(kept);
    return true;
}

}  // namespace zkexhand
