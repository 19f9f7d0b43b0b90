// Signal restore: the signals of the result file back into the list.
#include <cstdio>
#include <fstream>
#include <string>

#include "boinc_api.h"
#include "filesys.h"

#include "cv_outfile.h"
#include "cv_restore.h"
#include "cv_wufile.h"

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
    // A record is kept only when the stream has more after it: an element
    // cut off by the end of the file (an interrupted write) is dropped, and
    // so is one whose end tag ends the file without a line end.
    while (!in.eof()) {
        read_xml_record(in, rec, "cv_signal");
        if (in.eof() || in.fail()) break;
        list.push_back(rec);
    }
}
