// Result file reader, on the same line reader the search uses to restore its
// signals, so a tool sees exactly the elements the search would.
#include "cv_result_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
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
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return parse_result_text(text, path, out, error);
}
