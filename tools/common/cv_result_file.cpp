// Result file reader, on the same line reader the search uses to restore its
// signals, so a tool sees exactly the elements the search would.
#include "cv_result_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "xml_record.h"
#include "xml_text.h"

namespace {

// Every complete cv_signal element of text, in order; an element cut off by
// the end of the text is a failed read and ends the list.
std::vector<cv_signal> read_signals(const std::string& text) {
    std::vector<cv_signal> out;
    std::istringstream in(text);
    clear_xml_pending<cv_signal>();
    cv_signal rec;
    for (;;) {
        read_xml_record(in, rec, "cv_signal");
        if (in.fail()) break;
        out.push_back(rec);
    }
    clear_xml_pending<cv_signal>();
    return out;
}

}  // namespace

bool parse_result_text(const std::string& text, const std::string& path, result_file& out,
                       std::string& error) {
    out = result_file();
    out.path = path;
    if (!has_tag(text, "corvane_output") || !has_tag(text, "pulses")) {
        error = path + " is not a result file (no corvane_output and pulses elements)";
        return false;
    }

    std::istringstream hin(text);
    clear_xml_pending<workunit_header>();
    read_xml_record(hin, out.header, "workunit_header");
    out.has_header = !hin.fail();
    clear_xml_pending<workunit_header>();
    out.wu_name = out.header.name;

    // The list's pulses come before best_pulses; the best pulses after it.
    const std::size_t pulses_at = find_tag(text, "pulses");
    const std::size_t best_at = find_tag(text, "best_pulses");
    out.finished = best_at < text.size() && has_tag(text, "/corvane_output");
    out.signals = read_signals(text.substr(pulses_at, best_at - pulses_at));
    if (best_at < text.size()) out.best = read_signals(text.substr(best_at));
    return true;
}

bool read_result_file(const std::string& path, result_file& out, std::string& error) {
    // A stdio read: a folder or a failing disk is an error to report, not
    // an exception from the stream library.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        error = path + " is a folder, not a result file";
        return false;
    }
    std::string text;
    char block[65536];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) text.append(block, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) {
        error = "cannot read " + path + ": " + std::strerror(err);
        return false;
    }
    if (text.empty()) {
        error = path + " is empty, not a result file";
        return false;
    }
    return parse_result_text(text, path, out, error);
}
