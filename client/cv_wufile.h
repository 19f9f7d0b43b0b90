// The work unit file "in.dat": its header and its raw data.
#ifndef CV_WUFILE_H
#define CV_WUFILE_H

#include <fstream>
#include <istream>
#include <string>

#include "records.h"
#include "xml_record.h"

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

#endif
