#pragma once

#include <string>

#include "base/LineWriter.h"

using namespace zkexhand;

// Collects report text in memory and counts the writes, for tests that compare whole lines.
class StringSink : public ReportSink {
  public:
    void Write(const char* text, size_t length) override {
        text_.append(text, length);
        ++writes_;
    }
    const std::string& Text() const { return text_; }
    int Writes() const { return writes_; }
    void Clear() {
        text_.clear();
        writes_ = 0;
    }

  private:
    std::string text_;
    int writes_ = 0;
};
