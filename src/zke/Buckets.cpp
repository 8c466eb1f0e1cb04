#include "zke/Buckets.h"

#include <algorithm>

#include "zke/ReportFields.h"

bool Buckets::Add(const std::string& log, size_t number, const Report& report) {
    std::vector<Part> parts;
    if (report.hasSummary)
        parts.push_back({std::string(FileNameOf(report.summary.module)), SummaryAddress(report.summary)});
    else
        parts.push_back({"-", "-"});
    const std::vector<StackFrame>& frames = BestFrames(report.parsed);
    for (size_t i = 0; i < frames.size() && i < frames_; ++i) {
        parts.push_back(
            {std::string(FileNameOf(frames[i].filename)), FrameAddress(frames[i].section, frames[i].offset)});
    }
    std::string key;
    for (const Part& part : parts) key += FoldCase(part.module) + '\n' + part.address + '\n';
    const uint64_t time = TimeKey(report.timeStamp);
    auto [it, added] = groups_.try_emplace(key);
    Group& group = it->second;
    if (added) {
        group.parts = parts;
        group.order = groups_.size();
        group.exampleLog = log;
        group.exampleNumber = number;
        group.exampleProcess = ProcessJsonMembers(report.parsed);
        group.firstKey = group.lastKey = time;
        group.first = group.last = report.timeStamp;
    }
    ++group.count;
    if (time < group.firstKey) {
        group.firstKey = time;
        group.first = report.timeStamp;
    }
    if (time > group.lastKey) {
        group.lastKey = time;
        group.last = report.timeStamp;
    }
    return added;
}

std::vector<const Buckets::Group*> Buckets::Sorted() const {
    std::vector<const Group*> order;
    for (const auto& entry : groups_) order.push_back(&entry.second);
    std::sort(order.begin(), order.end(), [](const Group* a, const Group* b) {
        return a->count != b->count ? a->count > b->count : a->order < b->order;
    });
    return order;
}

void Buckets::Write(bool json, bool nameLogs, const TextSink& out) const {
    for (const Group* g : Sorted()) {
        const std::string first = IsoTime(g->first), last = IsoTime(g->last);
        std::string line;
        if (json) {
            line = "{\"count\":" + std::to_string(g->count) + ",\"first_local\":" + JsonString(first) +
                   ",\"last_local\":" + JsonString(last) + ",\"example\":{\"log\":" + JsonString(g->exampleLog) +
                   ",\"report\":" + std::to_string(g->exampleNumber) + g->exampleProcess +
                   "},\"module\":" + JsonString(g->parts[0].module) +
                   ",\"address\":" + JsonString(g->parts[0].address) + ",\"frames\":[";
            for (size_t i = 1; i < g->parts.size(); ++i) {
                line += std::string(i > 1 ? "," : "") + "{\"module\":" + JsonString(g->parts[i].module) +
                        ",\"address\":\"" + g->parts[i].address + "\"}";
            }
            line += "]}\n";
        } else {
            line = std::to_string(g->count) + "  " + first + " .. " + last + "  example " +
                   (nameLogs ? g->exampleLog : std::string()) + "#" + std::to_string(g->exampleNumber) + "  ";
            for (size_t i = 0; i < g->parts.size(); ++i)
                line += (i == 0   ? ""
                         : i == 1 ? "  frames "
                                  : " < ") +
                        g->parts[i].module + " " + g->parts[i].address;
            line += "\n";
        }
        out(line);
    }
}
