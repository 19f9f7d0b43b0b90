// The work unit file "in.dat": its header and its raw data.
#ifndef CV_WUFILE_H
#define CV_WUFILE_H

#include <fstream>
#include <istream>
#include <string>

#include "records.h"

constexpr const char* WU_FILE = "in.dat";

class Wufile {
public:
    void init();
    void read_raw_data();
    void finish();

    // What path is, when it holds no work unit header: a directory, an
    // empty file, a recording, or other text.
    static std::string what_instead(const std::string& path);
    static bool is_guppi_header(const std::string& text);

private:
    std::ifstream in_;
};

// Reads lines until one whole element of that name is gathered and parses
// it into rec; per record type, text after the end tag is kept for the next
// call. Success is judged by the stream's state afterwards. element, when
// given, receives the text gathered (the lines joined by spaces).
template <class Record>
void read_xml_record(std::istream& in, Record& rec, const char* name, std::string* element = nullptr);
// Forgets the text kept after the last element of that record type, so a
// new stream starts clean.
template <class Record>
void clear_xml_pending();

#endif
