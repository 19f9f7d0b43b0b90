// The element reader: lines gathered until one whole element is there, then
// parsed by the record's own parse_xml.
#include "xml_record.h"

#include <string>

#include "records.h"
#include "xml_text.h"

namespace {

// Text that followed the last element of a record type, seen first by the
// next read of that type (two elements may share a line).
template <class Record>
std::string& pending_text() {
    static std::string text;
    return text;
}

}  // namespace

template <class Record>
void clear_xml_pending() {
    pending_text<Record>().clear();
}

template <class Record>
void read_xml_record(std::istream& in, Record& rec, const char* name, std::string* element) {
    const std::string start = std::string("<") + name;
    const std::string end = std::string("</") + name;
    std::string& pending = pending_text<Record>();
    std::string buf;
    buf.reserve(65536);
    bool started = false;
    bool complete = false;
    std::string line;
    // The pending text is examined even when the stream is already at its
    // end, so a second element on the last line is not lost.
    bool use_pending = !pending.empty();
    while (!complete) {
        if (use_pending) {
            line.swap(pending);
            pending.clear();
            use_pending = false;
        } else {
            if (in.eof() || !std::getline(in, line)) break;
        }
        if (!started) {
            if (!has_tag(line, start)) continue;
            started = true;
            rec = Record();
        }
        buf += line;
        buf += ' ';
        if (has_tag(line, end)) complete = true;
    }
    rec.parse_xml(buf, name);
    std::size_t e = find_tag(buf, end);
    if (e < buf.size()) {
        std::size_t gt = buf.find('>', e);
        pending = gt == std::string::npos ? std::string() : buf.substr(gt);
    } else {
        // Whatever was pending is in buf now; keeping it would read it twice.
        pending.clear();
    }
    // An element cut off by the end of the stream is a failed read, also
    // when its last line had no line feed.
    if (!complete) in.setstate(std::ios::failbit);
    if (element) element->swap(buf);
}

template void read_xml_record<workunit_header>(std::istream&, workunit_header&, const char*,
                                               std::string*);
template void read_xml_record<cv_signal>(std::istream&, cv_signal&, const char*, std::string*);
template void clear_xml_pending<workunit_header>();
template void clear_xml_pending<cv_signal>();
