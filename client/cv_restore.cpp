// Signal restore: the signals of the result file back into the list.
#include <cstdio>
#include <fstream>
#include <string>

#include "boinc_api.h"
#include "filesys.h"

#include "cv_fileio.h"

void read_signal_vector(std::vector<cv_signal>& list) {
    std::string path;
    boinc_resolve_filename_s(RESULT_FILE, path);
    std::ifstream in(path);
    if (in.fail()) {
        std::printf("No signal file %s, signal vector will remain empty\n", path.c_str());
        return;
    }
    clear_xml_pending<cv_signal>();
    cv_signal rec;
    // Every whole element is appended in file order; a read fails only on
    // an element cut off by the end of the file (an interrupted write).
    for (;;) {
        read_xml_record(in, rec, "cv_signal");
        if (in.fail()) break;
        list.push_back(rec);
    }
}
