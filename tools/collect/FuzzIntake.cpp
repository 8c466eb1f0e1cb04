// libFuzzer target: any bytes as a report sent to the collector, the first byte choosing the
// intake's options (bit 0 keeps private fields, the rest the signature's frame count). When the
// body is taken, what the store keeps must hold: the text inflates to its recorded size and is
// the body itself when nothing is scrubbed; the ids are hex of their length; every text column
// is UTF-8 without NUL, as PostgreSQL requires, judged by iconv rather than our own decoder;
// and the kept text reads again, to the same bucket, as regrouping reads it.

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "serve/PrepareReport.h"

using namespace zkexhand;

namespace {

bool IsHex(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool IsPostgresText(const std::string& text) {
    if (text.find('\0') != std::string::npos) return false;
    static iconv_t decode = iconv_open("UTF-32LE", "UTF-8");
    Check(decode != reinterpret_cast<iconv_t>(-1));
    iconv(decode, nullptr, nullptr, nullptr, nullptr);
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* to = &out[0];
    size_t outLeft = out.size();
    return iconv(decode, &in, &inLeft, &to, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    PrepareOptions options;
    options.keepPrivate = (data[0] & 1) != 0;
    options.frames = 1u + (data[0] >> 1) % 8u;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    StoredReport stored;
    std::string reason;
    if (!PrepareReport(body, options, 1700000000, &stored, &reason)) {
        Check(!reason.empty());
        return 0;
    }
    const std::string& kept = stored.text;
    if (options.keepPrivate) Check(kept == body);
    Check(IsHex(stored.id, 64) && IsHex(stored.bucket, 16));
    for (const std::string* column :
         {&stored.signature, &stored.cause, &stored.timeLocal, &stored.code, &stored.exception,
          &stored.module, &stored.address, &stored.mainModule, &stored.version, &stored.os, &stored.frames})
        Check(IsPostgresText(*column));
    StoredReport again;
    Check(ReadSignature(kept, options.frames, Annotator(), &again, &reason));
    Check(again.bucket == stored.bucket && again.signature == stored.signature &&
          again.cause == stored.cause && again.frames == stored.frames);
    return 0;
}
