// The progress fraction, from the loop indices and the phase of the search.
#include "cv_progress.h"

#include <cmath>
#include <cstdio>

#include "cv_client.h"
#include "cv_fold.h"

namespace {

// Long folding (A) and long threshold (B) shares of a large chunk, by
// log2(dm_chunk_large); wider chunks use the last entry.
constexpr double share_fold[10] = {0.895, 0.89, 0.87, 0.85, 0.8, 0.7, 0.6, 0.4, 0.2, 0.05};
// What the two shares leave of a large chunk, 1 - A - B, goes to its small chunks: 0.005 at entry
// 0, 0.9 at entry 9.
constexpr double share_thresh[10] = {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05};

// Position within the current sub-buffer of a fast folding search; 0 until
// that search has set its frequencies.
double sub_buffer_progress(const state_t& st) {
    if (st.num_sub_buffers <= 0 || !(st.min_freq > 0) || !(st.freq > 0)) return 0.0;
    const float q = st.freq / st.min_freq;
    const float ln = logf(q);
    // The base-2 logarithm makes one sub-buffer span a doubling of frequency: freq at 1.5 times
    // min_freq in sub-buffer 2 of 8 gives (0.585 + 2) / 8, about 0.32.
    const double t = static_cast<double>(ln) / log(2.0);
    return (t + st.sub_buffer) / st.num_sub_buffers;
}

}  // namespace

double progress_fraction(const state_t& st, double x) {
    const int dcl = st.dm_chunk_large > 0 ? st.dm_chunk_large : 1;
    const int dcs = st.dm_chunk_small > 0 ? st.dm_chunk_small : 1;
    int L = floor_log2(dcl);
    if (L > 9) L = 9;
    const double A = share_fold[L];
    const double B = share_thresh[L];

    // Rounds up so that a partial last chunk counts: a range of 100 with dcl 32 gives 131 / 32 =
    // 4.
    int nchunks = (st.dm_hi - st.dm_low + dcl - 1) / dcl;
    if (nchunks < 1) nchunks = 1;
    const double N = nchunks;
    const double k = (st.dm_chunk_large_now - st.dm_low) / dcl;
    int mi = dcl / dcs;
    if (mi < 1) mi = 1;
    const double m = mi;
    const double j = st.dm_chunk_small_now / dcs;

    double f;
    // Within a large chunk the small chunks fill 0 to 1 - A - B, the long table the next B, and
    // the long fold the final A. For dcl 32 (A 0.7, B 0.1) the borders are 0.2 and 0.3.
    switch (st.code_segment) {
    case SEG_LONG_FOLD: f = (k + (1 - A) + A * sub_buffer_progress(st)) / N; break;
    case SEG_SHORT_FOLD:
    // De-dispersion takes the first 0.8 of a small chunk (the default case), short folding the
    // last 0.2.
    case SEG_SHORT_TABLE: f = (k + (1 - A - B) * (j + 0.8 + 0.2 * sub_buffer_progress(st)) / m) / N; break;
    case SEG_LONG_TABLE:
        f = (k + (1 - A - B) + (st.fold_buf_size_long > 0 ? B * st.nfb / st.fold_buf_size_long : 0.0)) / N;
        break;
    default: {
        // Half an FFT length in bytes, at four samples per byte: fft_len 32768 gives 4096.
        const int h = (st.fft_len / 2) / 4;
        double w = 0.0;
        if (h > 0) {
            const int c = st.data_chunk_now / h;
            // Maps dm_sign 1 to 0 and -1 to 1, so the negative sign fills the second half of a DM
            // step; level covers up to 0.5 within either half.
            const int s = (1 - st.dm_sign) / 2;
            const double level = st.max_coadd > 0 ? 0.5 * x / st.max_coadd : 0.0;
            const int chunks = st.datasize / h - 1;
            if (chunks > 0) w = (c + (st.dm_now + 0.5 * s + level) / dcs) / chunks;
        }
        f = (k + (1 - A - B) * (j + 0.8 * w) / m) / N;
        break;
    }
    }
    if (!(f >= 0.0)) f = 0.0;  // also NaN
    if (f > 1.0) f = 1.0;
    return f;
}

void progress_update(state_t& st, double x) { st.frac_done = progress_fraction(st, x); }

void progress_update(double x) { progress_update(cv_state(), x); }

namespace {

// h:mm:ss
std::string clock_text(long seconds) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    return buf;
}

}  // namespace

std::string progress_line(double fraction, double started, long elapsed) {
    if (elapsed < 0) elapsed = 0;
    std::string line;
    char pct[32];
    snprintf(pct, sizeof pct, "%.1f%%", 100.0 * fraction);
    line = std::string("Progress: ") + pct + " done, " + clock_text(elapsed) + " elapsed, ";
    const double gained = fraction - started;
    if (fraction >= 1.0) {
        line += "finishing";
    } else if (gained > 0.0) {
        // Extrapolates from this run's own pace, leaving out the share done earlier: 600 s from
        // 0.2 to 0.5 gives 600 * 0.5 / 0.3 = 1000 s, shown as 0:16:40.
        const double left = elapsed * (1.0 - fraction) / gained;
        line += "about " + clock_text(static_cast<long>(left + 0.5)) + " left";
    } else {
        line += "time left unknown";
    }
    return line + "\n";
}
