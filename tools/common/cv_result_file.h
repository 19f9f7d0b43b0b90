// Reads a result file ("pulse.out") with the record readers: the work unit's
// name, the signal list and, once the file is finished, the best pulses.
#ifndef CV_RESULT_FILE_H
#define CV_RESULT_FILE_H

#include <string>
#include <vector>

#include "records.h"

struct result_file {
    std::string path;
    std::string wu_name;              // the header's name; empty when it has none
    bool has_header = false;          // a workunit_header element was read
    workunit_header header;           // as read; fields absent from the file stay 0
    bool finished = false;            // best_pulses and the root end tag are there
    std::vector<cv_signal> signals;   // the list, in file order
    std::vector<cv_signal> best;      // one per coadd level, finished files only
};

// Fills out from the file at path. A file cut anywhere after its pulses start
// tag still gives every signal element that is complete before the cut. On
// failure returns false with a one-line reason (no program name) in error:
// "cannot open P: <system text>", "P is a folder, not a result file",
// "P is empty, not a result file", "cannot read P: <system text>", or "P is
// not a result file (...)".
bool read_result_file(const std::string& path, result_file& out, std::string& error);

// The same on a text already in memory; path only names it in the result.
bool parse_result_text(const std::string& text, const std::string& path, result_file& out,
                       std::string& error);

#endif
