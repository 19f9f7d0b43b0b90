// Result file writer. The file is never rewritten in place: the whole text
// is built in the MFILE buffer and then put in place of "pulse.out" with
// replace_file, so a kill at any instant leaves the previous complete file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "boinc_api.h"
#include "filesys.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_outfile.h"
#include "cv_replace_file.h"
#include "cv_platform.h"

namespace {

std::string result_path() {
    std::string path;
    boinc_resolve_filename_s(RESULT_FILE, path);
    return path;
}

[[noreturn]] void open_failed(const std::string& path) {
    cv_fatal(exit_status::cannot_open, "Error opening outfile %s: %s\n", path.c_str(), std::strerror(errno));
}

// Takes the text buffered in f, appends it to prefix and replaces the file
// at path with the whole. The MFILE is closed with an empty buffer, so its
// own file is never written.
exit_status commit(Outfile& f, const std::string& path, std::string prefix) {
    char* buf = nullptr;
    int len = 0;
    f.get_buf(buf, len);
    if (buf) {
        prefix.append(buf, static_cast<std::size_t>(len > 0 ? len : 0));
        std::free(buf);
    }
    f.close();
    const exit_status rc = replace_file(path, prefix.data(), prefix.size());
    if (rc == exit_status::cannot_open) open_failed(path);
    return rc;
}

}  // namespace

// Opened for appending only to learn early that the file can be written:
// the old content stays until the new one replaces it.
void Outfile::open() {
    std::string path = result_path();
    if (MFILE::open(path.c_str(), "a") != 0) open_failed(path);
}

void Outfile::write_header() {
    printf("<corvane_output>\n");
    std::string text = client.header.print_xml(true, false, false, "workunit_header");
    // Elements go in unformatted: MFILE's formatted write drops any text
    // over 100,000 characters, which would lose the header or a signal.
    puts(text.c_str());
    printf("<pulses>\n");
}

void Outfile::write_signal(const cv_signal& s) {
    std::string text = s.print_xml(false, false, true, "cv_signal");
    puts(text.c_str());
}

void Outfile::write(std::vector<cv_signal> signals) {
    close();
    open();
    write_header();
    for (const cv_signal& s : signals) write_signal(s);
    // A failed write leaves the previous file whole; the next checkpoint
    // writes the list again.
    commit(*this, result_path(), std::string());
}

exit_status Outfile::complete() {
    close();
    const std::string path = result_path();
    open();
    std::string current;
    {
        std::ifstream in(path, std::ios::in | std::ios::binary);
        if (!in) open_failed(path);
        current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    printf("</pulses>\n");
    printf("<best_pulses>\n");
    const state_t& st = cv_state();
    for (int s = 0; s < st.max_coadd && s < MAX_COADD_LEVELS; s++) write_signal(to_signal(st.best_pulses[s]));
    printf("</best_pulses>\n");
    printf("</corvane_output>\n");
    return commit(*this, path, std::move(current));
}

cv_signal to_signal(const best_pulse_t& bp) {
    cv_signal s;
    s.id = bp.id;
    s.fft_num = bp.fft_num;
    s.peak_bin = bp.peak_bin;
    s.peak_power = bp.peak_power;
    s.scale = bp.scale;
    s.dm = bp.dm;
    s.period = bp.period;
    s.ffa_scale = bp.ffa_scale;
    s.num_std_devs = bp.num_std_devs;
    s.ra = bp.ra;
    s.decl = bp.decl;
    s.time = bp.time;
    s.rfi_found = bp.rfi_found;
    s.reserved = bp.reserved;
    s.time_series_len = bp.time_series_len;
    s.time_series.encoding = x_hex;
    s.time_series.data.assign(bp.time_series, bp.time_series + TIME_SERIES_BYTES);
    return s;
}
