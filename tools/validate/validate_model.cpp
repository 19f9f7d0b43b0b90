/*
 * Rebuilds fold geometry, thresholds and loop positions from header fields, keeping no state
 * between calls. fold_searches comes first: it turns a header into a short and a long search
 * record, which the other fold functions read. An entry is matched to its record through its coadd
 * scale, and fold_bins then turns its period into candidate sample counts k, the argument that
 * fold_threshold and fold_significance take. A period of exactly 0 marks a single pulse; both
 * entry_key and strongest branch on it.
 */
#include "validate_model.h"

#include <cmath>
#include <cstdio>

#include "cv_constants.h"

namespace validate {

namespace {

// Clearing the lowest set bit leaves 0 only for a power of two, so 16 gives 4 while 12, 0 and
// negatives give -1, which fold_searches treats as a header it cannot use.
int log2_exact(int n) {
    if (n <= 0 || (n & (n - 1)) != 0) return -1;
    int k = 0;
    while ((n >> k) > 1) k++;
    return k;
}

// Size in bytes: 2 bits and 1000 samples give 250. The cast comes before the product so that the
// product is formed in 64 bits.
long long datasize(const workunit_header& h) {
    return static_cast<long long>(h.recorder_cfg.rec.bits_per_sample) * h.data_desc.nsamples / 8;
}

// The data chunk loop's end value: the short search's entries count their
// bins from there.
long long data_chunk_end(const workunit_header& h) {
    const long long step = h.analysis_cfg.rec.fft_len / 8;
    const long long stop = datasize(h) - step;
    if (step <= 0 || stop <= 0) return 0;
    // Rounds stop up to a whole step, where a counter going up from 0 leaves the loop. With 10000
    // bytes and a step of 4096, stop is 5904 and the result 8192. It stays below the data size.
    return (stop + step - 1) / step * step;
}

}  // namespace

std::vector<fold_search> fold_searches(const workunit_header& h) {
    const analysis_cfg& a = h.analysis_cfg.rec;
    const int ll = log2_exact(a.dm_chunk_large), ls = log2_exact(a.dm_chunk_small);
    const long long ds = datasize(h);
    // The 2^28 caps keep four times either size, and the short search's offset, at or below 2^30,
    // so the casts to int below cannot overflow.
    if (ll < 0 || ls < 0 || ds <= 0 || ds > (1LL << 28) || a.fold_buf_bytes_short <= 0 ||
        a.fold_buf_bytes_short > (1 << 28))
        return {};
    fold_search s, l;
    s.size = static_cast<int>((static_cast<long long>(a.fold_buf_bytes_short) * 4) >> ls);
    s.D = a.dm_chunk_small;
    s.scale = ls;
    s.offset = static_cast<int>(4 * data_chunk_end(h));
    l.is_long = true;
    l.size = static_cast<int>((ds * 4) >> ll);
    l.D = a.dm_chunk_large;
    l.scale = ll;
    l.offset = 0;
    return {s, l};
}

double fold_threshold(const fold_search& f, long long k) {
    const double a = f.is_long ? FFA_A_LONG : FFA_A_SHORT;
    const double b = f.is_long ? FFA_B_LONG : FFA_B_SHORT;
    const double K = static_cast<double>(f.D) * static_cast<double>(k);
    // The order of rounding matters: the sum is formed in double, narrowed to float and only then
    // truncated. Truncating the double directly could give a different whole number near an
    // integer.
    const float v = static_cast<float>(K + std::sqrt(2 * K) * (static_cast<double>(k) * b + a));
    return std::trunc(static_cast<double>(v));
}

double fold_significance(const fold_search& f, long long k, float v) {
    const float a1 = static_cast<float>(f.is_long ? FFA_A_LONG : FFA_A_SHORT);
    const float b1 = static_cast<float>(f.is_long ? FFA_B_LONG : FFA_B_SHORT);
    const long long S = k * f.D;
    // The correction and the numerator are float while the square root is double; changing either
    // precision shifts the last digits of the result. k must be above 0, or the divisor is zero.
    const float g = 1.0f - static_cast<float>(k) * b1 / a1;
    return (v - static_cast<float>(S)) / (std::sqrt(static_cast<double>(S)) * g);
}

// Halves the pulse frequency into the octave from min_freq up to twice that, then undoes the
// halving in k. Were min_freq 16, a size of 1000 and period 10 would give 100 turns, o = 2 and f0
// = 25. At level 0 the two readings are then k = 96 with 11 bins and k = 100 with 10 bins.
std::vector<fold_bin> fold_bins(const fold_search& f, double period, int ffa_scale) {
    std::vector<fold_bin> out;
    const float Lf = static_cast<float>(f.size);
    const float min_freq = DEFAULT_MIN_FREQ;
    // Written as a negated comparison so that a NaN period is refused too.
    if (!(period > 0) || f.size <= 0 || ffa_scale < 0 || ffa_scale > 30) return out;
    const double pf = Lf / period;
    if (!(pf >= min_freq) || pf >= Lf * 0.5) return out;
    int o = 0;
    while (o < 40 && pf / std::ldexp(1.0, o) >= 2.0 * min_freq) o++;
    const double f0 = pf / std::ldexp(1.0, o);
    // Nudging f0 to both sides makes the truncation below yield 24 as well as 25 when f0 is 25.
    // Away from whole numbers both passes usually agree and the second is dropped as a duplicate.
    for (double e : {-1e-6, 1e-6}) {
        const double fe = f0 * (1 + e);
        if (fe < min_freq || fe >= 2.0 * min_freq) continue;
        const long long nturns = static_cast<long long>(fe);
        long long nbins = static_cast<long long>(std::ceil(Lf / static_cast<float>(fe)));
        if (nbins > f.size) nbins = f.size;
        // Each octave halves the profile, rounding up: 41 becomes 21, then 11.
        for (int i = 0; i < o; i++) nbins = (nbins + 1) / 2;
        int levels = 0;
        while ((nbins >> (levels + 1)) > 0) levels++;
        // levels is the whole part of log2(nbins), so an accepted entry keeps at least two bins.
        if (ffa_scale >= levels) continue;
        fold_bin b;
        b.k = nturns << (o + ffa_scale);
        b.bins = nbins >> ffa_scale;
        if (out.empty() || out.back().k != b.k || out.back().bins != b.bins) out.push_back(b);
    }
    return out;
}

// The result points into fs and is valid only while that vector is unchanged. Should both searches
// share a scale, the first one wins.
const fold_search* search_of(const std::vector<fold_search>& fs, const cv_signal& s) {
    for (const fold_search& f : fs)
        if (f.scale == s.scale) return &f;
    return nullptr;
}

void chunk_position(const workunit_header& h, long long fft_num, double& time, double& ra, double& decl) {
    const data_desc_t& d = h.data_desc;
    const double ds = static_cast<double>(datasize(h));
    const double jd0 = d.start.time, jd1 = d.end.time;
    time = jd0 + (static_cast<double>(fft_num / 4) / ds) * (jd1 - jd0);
    const double f = jd1 != jd0 ? (time - jd0) / (jd1 - jd0) : 0;
    const double ra0 = d.start.ra, ra1 = d.end.ra;
    if (std::fabs(ra0 - ra1) < 12) {
        ra = ra0 + f * (ra1 - ra0);
    } else {
        // The track crosses 0 h, so the larger end is moved down a turn before interpolating. From
        // 23.5 to 0.5 it runs from -0.5 to 0.5; a quarter of the way is -0.25, which becomes
        // 23.75.
        double a0 = ra0, a1 = ra1;
        (ra1 < ra0 ? a0 : a1) -= 24;
        const double x = a0 + f * (a1 - a0);
        ra = x > 0 ? x : x + 24;
    }
    decl = d.start.dec + f * (d.end.dec - d.start.dec);
}

loop_key entry_key(const workunit_header& h, const std::vector<fold_search>& fs, const cv_signal& s) {
    const analysis_cfg& a = h.analysis_cfg.rec;
    loop_key k = end_key();
    const long long large = a.dm_chunk_large > 0 ? a.dm_chunk_large : 1;
    const long long small = a.dm_chunk_small > 0 ? a.dm_chunk_small : 1;
    long long dm = std::llabs(static_cast<long long>(s.dm)) - a.dm_low;
    if (s.period == 0) {
        const long long rem = dm % large;
        // With chunks of 128 and 16, an index of 300 splits into 2, 32 and 12, which add back up
        // as 256 + 32 + 12.
        k = {dm / large, rem - rem % small, s.fft_num, rem % small, s.dm < 0 ? 1 : 0, s.scale, s.peak_bin};
        return k;
    }
    const fold_search* f = search_of(fs, s);
    if (f && f->is_long) {
        // A long search's pulse is filed under the preceding large chunk: index 256 with a width
        // of 128 gives 1. The other fields keep kAfterAll, which places it after that chunk's
        // single pulses and before chunk 2.
        k[0] = (dm - large) / large;
    } else {
        // Also taken when no search matches the scale. Only the first two fields are set, so the
        // pulse follows the samples of its small chunk.
        k[0] = dm / large;
        k[1] = dm % large;
    }
    return k;
}

std::string message_number(double v) {
    char buf[32];
    // Nine significant digits are enough to tell any two floats apart.
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

bool clean_text(const char* s, std::size_t n, bool newlines) {
    std::size_t i = 0;
    while (i < n && s[i] != '\0') {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && !(newlines && c == '\n')) || c == 0x7f) return false;
        if (c < 0x80) {
            i++;
            continue;
        }
        int len = 0;
        unsigned cp = 0;
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the field is refused before its bytes are read; one cut
        // off by a NUL fails the continuation test below.
        if (i + len > n) return false;
        for (int j = 1; j < len; j++) {
            const unsigned char t = static_cast<unsigned char>(s[i + j]);
            if ((t & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and ends as E9.
            cp = (cp << 6) | (t & 0x3f);
        }
        // Overlong forms, surrogates, beyond U+10FFFF, and the C1 controls.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || (cp >= 0x80 && cp < 0xa0))
            return false;
        i += len;
    }
    return true;
}

int strongest(const std::vector<cv_signal>& list, bool single) {
    int best = -1;
    for (std::size_t i = 0; i < list.size(); i++) {
        const cv_signal& s = list[i];
        if ((s.period == 0) != single) continue;
        const double v = single ? s.peak_power : s.num_std_devs;
        // The strict comparison keeps the earliest of equal entries.
        if (best < 0 || v > (single ? list[best].peak_power : list[best].num_std_devs))
            best = static_cast<int>(i);
    }
    return best;
}

}  // namespace validate
