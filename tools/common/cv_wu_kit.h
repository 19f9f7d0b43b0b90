// Writing work units: the analysis options the makers share (with the
// search's default thresholds) and the work unit text.
#ifndef CV_WU_KIT_H
#define CV_WU_KIT_H

#include <map>
#include <string>
#include <vector>

#include "cv_cli.h"
#include "cv_constants.h"
#include "encodings.h"
#include "records.h"


// analysis_cfg as the makers' options set it; defaults are a small work unit
// the search finishes in seconds.
struct analysis_options {
    int fft_len = 4096;
    int dm_low = 256;
    int dm_high = 272;
    int dm_chunk_large = 16;
    int dm_chunk_small = 4;
    int max_coadd = 8;
    long long fold_buf_bytes_short = 16384;
    double high_pass = 0;
    double ffa_threshold = 0;
    std::map<int, double> thresholds;  // empty: the defaults of levels 0 .. max_coadd-1

    // Takes option key (without "--") with its value. Returns 1 when taken,
    // 0 when the key is not an analysis option, -1 with a reason in error
    // ("--KEY: not an integer: V" and the like).
    int set(const std::string& key, const std::string& value, std::string& error);
    void fill(analysis_cfg& ac) const;
    // The highest DM index the search reaches: every large chunk that starts
    // below dm_high is searched whole.
    long long top_dm() const;
    // Whether the search runs a work unit of datasize raw bytes with these
    // options; false with the rule it would break, named after the options
    // ("--dm-high 1000 must be above --dm-low 2000"), and the search's reason.
    bool check(long long datasize, std::string& error) const;
    // These options' rows of a program's command-line table.
    static std::vector<cli::option> cli_options();
};

// Option values, strictly: the whole text a decimal number, in range.
bool parse_int(const std::string& key, const std::string& v, long long& out, std::string& error);
bool parse_int32(const std::string& key, const std::string& v, int& out, std::string& error);
bool parse_double(const std::string& key, const std::string& v, double& out, std::string& error);

// The work unit file: the header element, then <data length=N encoding="E">
// with the raw bytes (an x-velmaroc last group padded with zero bytes).
// length < 0 writes the true count; no_length leaves the attribute out.
std::string work_unit_text(const workunit_header& h, const std::vector<unsigned char>& raw, xml_encoding enc,
                           long long length = -1, bool no_length = false);

#endif
