// What the search guarantees about the entries it writes, recomputed from
// the work unit header alone: the fold geometry and thresholds of its fast
// folding search, the time of a data chunk, and where in its loop nest an
// entry was found. The checks, the comparison and the forger share it.
#ifndef CV_VALIDATE_MODEL_H
#define CV_VALIDATE_MODEL_H

#include <array>
#include <string>
#include <vector>

#include "records.h"

namespace validate {

// One of the two fold buffers the fast folding search scans.
struct fold_search {
    bool is_long = false;
    int size = 0;   // fold buffer length in samples
    int D = 0;      // DM chunk width: the expected value of one fold sample
    int scale = 0;  // the coadd level the buffer is fed from (the entries' scale)
    int offset = 0; // added to a profile bin to give peak_bin
};

// The short and long fold search of a header (empty when the header's DM
// chunks are not powers of two or its sizes do not fit).
std::vector<fold_search> fold_searches(const workunit_header& h);

// The threshold the search compares a bin of k fold samples with
// (the table entry for k, -ffa_thresh_mult 1).
double fold_threshold(const fold_search& f, long long k);

// The significance the search writes for a bin of power v summing k fold
// samples (expected sum k * D), in the search's own precision.
double fold_significance(const fold_search& f, long long k, float v);

// What a repeating pulse's period and FFA level say about its bin: the
// number of fold samples k it summed and the profile length n at its
// level. A period whose base frequency lies at a whole number may come
// from either side of it, so there are up to two readings.
struct fold_bin {
    long long k = 0;
    long long bins = 0;  // profile bins at the entry's FFA level
};
std::vector<fold_bin> fold_bins(const fold_search& f, double period, int ffa_scale);

// The fold search a repeating pulse belongs to, or nullptr.
const fold_search* search_of(const std::vector<fold_search>& fs, const cv_signal& s);

// Time, right ascension and declination of the search for a data chunk
// starting at complex sample fft_num.
void chunk_position(const workunit_header& h, long long fft_num, double& time, double& ra, double& decl);

// Where in the search's loop nest an entry was found (large DM chunk,
// small DM chunk, data chunk, DM, sign, coadd level, sample), comparable:
// an entry with a smaller key was found earlier. Repeating pulses sit after
// all the samples of the DM chunk whose fold search found them.
using loop_key = std::array<long long, 7>;
loop_key entry_key(const workunit_header& h, const std::vector<fold_search>& fs, const cv_signal& s);
constexpr long long kAfterAll = 1LL << 62;
inline loop_key end_key() {
    loop_key k;
    k.fill(kAfterAll);
    return k;
}

// Valid UTF-8 without control characters (a name or a text of the header;
// line feeds allowed when newlines is set), up to n bytes or a NUL.
bool clean_text(const char* s, std::size_t n, bool newlines = false);

// A number as the validator's messages print it (nine significant digits).
std::string message_number(double v);

// Index of the strongest entry of a kind in the list (single pulses by power,
// repeating pulses by significance), or -1 when there is none.
int strongest(const std::vector<cv_signal>& list, bool single);

}  // namespace validate

#endif
