#pragma once

#include "base/LineWriter.h"

namespace zkexhand {

// Where a report's text goes and where it ends up: the crash log, which may hand the whole
// text on to another file when the log cannot take it.
class ReportPlace : public ReportSink {
  public:
    // The path of the file that holds the report, as far as is known now.
    virtual const char* Path() const = 0;
    // True when where the report ends up is not known before it is written (the log's volume
    // is nearly full): the event then goes out after the text, so that it names the file.
    virtual bool EventWaitsForText() const = 0;
    // Ends the report's text; afterwards Path() names where it is.
    virtual void Finish() = 0;
};

}  // namespace zkexhand
