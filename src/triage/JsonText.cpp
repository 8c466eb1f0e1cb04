/*
 * Turns parts of a parsed report into JSON members and writes JSON trees as text.
 * AddProcessMembers and AddContextMembers fill an object the caller owns, and they set a member
 * only when the report has the data behind it. JsonText then walks a finished tree through the
 * recursive Append, which adds to a single output string. Object keys and string values alike pass
 * through JsonString, so escaping is decided in one place.
 */
#include "triage/JsonText.h"

#include <cstdio>

#include "triage/ReportQueries.h"

namespace zkexhand {

std::string JsonString(std::string_view text) {
    std::string json = "\"";
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            json += static_cast<char>(c);
        } else if (const size_t length = c >= 0x80 ? Utf8Length(text, at) : 0; length > 0) {
            json.append(text.substr(at, length));
            // The whole sequence is consumed here, so the continue must skip the ++at below, or
            // the byte after it would be lost.
            at += length;
            continue;
        } else {
            // Room for the backslash, the u, four digits and the terminating zero; c is at most
            // 0xFF, so four digits are enough.
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04X", c);
            json += escape;
        }
        ++at;
    }
    return json + "\"";
}

namespace {

void Append(const Json& value, std::string* out) {
    switch (value.type()) {
        case Json::value_t::object: {
            *out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) *out += ',';
                first = false;
                *out += JsonString(key) + ':';
                Append(member, out);
            }
            *out += '}';
            return;
        }
        case Json::value_t::array: {
            *out += '[';
            for (size_t i = 0; i < value.size(); ++i) {
                if (i != 0) *out += ',';
                Append(value[i], out);
            }
            *out += ']';
            return;
        }
        case Json::value_t::string:
            *out += JsonString(value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            *out += value.get<bool>() ? "true" : "false";
            return;
        // Kept apart from the signed case because values above INT64_MAX would come out negative
        // there: 18446744073709551615 would print as -1.
        case Json::value_t::number_unsigned:
            *out += std::to_string(value.get<uint64_t>());
            return;
        case Json::value_t::number_integer:
            *out += std::to_string(value.get<int64_t>());
            return;
        default:
            // zke writes no floating-point numbers, binary values or nulls; nlohmann's own
            // form serves them should they appear.
            *out += value.dump();
            return;
    }
}

}  // namespace

std::string JsonText(const Json& value) {
    std::string text;
    Append(value, &text);
    return text;
}

void AddProcessMembers(const ReportBody& body, Json* object) {
    Json& json = *object;
    const SystemSection& system = body.system;
    if (!system.windows.empty()) json["os"] = "Windows " + system.windows;
    if (system.hasCodePage) json["codePage"] = system.codePage;
    if (const ModuleEntry* main = MainModule(body)) {
        Json module = Json::object();
        module["file"] = std::string(FileNameOf(main->path));
        if (!main->version.empty()) module["version"] = main->version;
        // Without this test, a module whose headers were not read would show a codeId that was
        // never found.
        if (main->headersRead) module["codeId"] = main->codeId;
        json["mainModule"] = std::move(module);
    }
    // Adds the threads that are only counted to those with an entry: 3 entries and moreThreads at
    // 2 give 5.
    if (body.threads.present) json["threads"] = body.threads.threads.size() + body.threads.moreThreads;
    if (system.hasAddressSpace) {
        // nlohmann-json reads a braced list whose elements are all pairs starting with a string as
        // an object, not as an array of arrays.
        json["addressSpace"] = {{"freeMiB", system.freeMiB},
                                {"totalMiB", system.totalMiB},
                                {"largestFreeKiB", system.largestFreeKiB}};
    }
}

void AddContextMembers(const ReportBody& body,
                       const std::function<std::string(const std::string&)>& shownPath, Json* object) {
    Json& json = *object;
    const ContextSections& context = body.context;
    if (context.hasAnnotations) {
        // Made an object explicitly, because a default Json is null: a section that is present but
        // has no entries is written as {}, while a missing section gives no member at all.
        Json annotations = Json::object();
        // If a key occurs twice, the later value replaces the earlier one and the member keeps its
        // first place.
        for (const AnnotationEntry& a : context.annotations) annotations[a.key] = a.value;
        json["annotations"] = std::move(annotations);
    }
    if (context.hasBreadcrumbs) {
        Json breadcrumbs = Json::array();
        for (const BreadcrumbEntry& b : context.breadcrumbs) {
            Json crumb = {{"time_local", b.time}, {"thread", b.thread}, {"text", b.text}};
            // Set only when true, so readers must take a missing "cut" as false.
            if (b.cut) crumb["cut"] = true;
            breadcrumbs.push_back(std::move(crumb));
        }
        json["breadcrumbs"] = std::move(breadcrumbs);
    }
    if (context.hasAttachedFiles) {
        Json files = Json::array();
        for (const AttachedFileEntry& f : context.attachedFiles) {
            Json file = {{"path", shownPath(f.path)}};
            // A file that was read has size and tail members, any other has only the reason; the
            // presence of "not_read" tells them apart, even when a read file's tail is empty.
            if (f.read) {
                file["size"] = f.size;
                file["tail_bytes"] = f.tailBytes;
                file["tail"] = f.tail;
            } else {
                file["not_read"] = f.why;
            }
            files.push_back(std::move(file));
        }
        json["attached_files"] = std::move(files);
    }
}

}  // namespace zkexhand
