// The process-wide Client: start-up, checkpoint and finish.
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cv_client.h"
#include "cv_options.h"
#include "cv_platform.h"
#include "cv_timer.h"

Client client;

namespace {

// Larger sizes are no real work unit; refusing them keeps a damaged header
// from exhausting memory before the raw data show it up.
constexpr long long MAX_FOLD_SAMPLES = 1LL << 26;
constexpr long long MAX_CHIRP_BYTES = 1LL << 30;

// strncpy's rules (zero padding; a name of 64 characters or more is cut and
// not terminated), reading src no further than its own field.
template <std::size_t D, std::size_t S>
void copy_name(char (&dst)[D], const char* src) {
    const std::size_t n = strnlen(src, S);
    const std::size_t k = n < D ? n : D;
    memcpy(dst, src, k);
    memset(dst + k, 0, D - k);
}

const char* receiver_name(const workunit_header& h) {
    switch (h.receiver_cfg.rec.s4_id) {
    case 0: return "Arecibo 403MHz Line Feed";
    case 1: return "Arecibo 1.42GHz Flat Feed";
    case 2: return "Arecibo 1.42GHz Gregorian Feed";
    default: return h.receiver_cfg.rec.name;
    }
}

[[noreturn]] void reject(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void reject(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    cv_exit(-4);
}

// Copies the header into the state; returns the first threshold level that
// has no slot (or INT_MIN when all fit), to be rejected after the checks.
bool fill_state(const workunit_header& h, state_t& st, int& bad_level) {
    const analysis_cfg& a = h.analysis_cfg.rec;
    const char* recv = receiver_name(h);
    if (recv == h.receiver_cfg.rec.name)
        copy_name<sizeof st.recvname, sizeof h.receiver_cfg.rec.name>(st.recvname, recv);
    else
        copy_name<sizeof st.recvname, 64>(st.recvname, recv);
    copy_name<sizeof st.wuname, sizeof h.name>(st.wuname, h.name);
    const long long bits = static_cast<long long>(h.recorder_cfg.rec.bits_per_sample) *
                           h.data_desc.nsamples / 8;
    if (bits > INT_MAX || bits < INT_MIN)
        reject("Error parsing WU header: bits_per_sample=%d * nsamples=%d overflows datasize\n",
               h.recorder_cfg.rec.bits_per_sample, h.data_desc.nsamples);
    st.datasize = static_cast<int32_t>(bits);
    st.max_coadd = a.max_coadd;
    st.dm_low = a.dm_low;
    st.dm_chunk_large = a.dm_chunk_large;
    st.dm_chunk_small = a.dm_chunk_small;
    st.fold_buf_bytes_short = a.fold_buf_bytes_short;
    st.fft_len = a.fft_len;
    st.dm_hi = a.dm_high;
    st.high_pass = static_cast<float>(a.high_pass);
    st.ffa_threshold = static_cast<float>(a.ffa_threshold);
    st.ra0 = h.data_desc.start.ra;
    st.dec0 = h.data_desc.start.dec;
    st.jd0 = h.data_desc.start.time;
    st.ra1 = h.data_desc.end.ra;
    st.dec1 = h.data_desc.end.dec;
    st.jd1 = h.data_desc.end.time;
    bool levels_ok = true;
    for (const threshold_t& t : a.thresholds.data) {
        if (t.coadds >= 0 && t.coadds < MAX_COADD_LEVELS) {
            st.thresh[t.coadds] = t.threshold;
        } else if (levels_ok) {
            levels_ok = false;
            bad_level = t.coadds;
        }
    }
    return levels_ok;
}

// The eleven checks of the work unit header, in their order.
void check_header(const state_t& st) {
    const int sh = st.max_coadd & 31;
    if (st.fft_len > 4LL * st.datasize)
        reject("Error parsing WU header: fft_len=%d > datasize=%d * 4\n", st.fft_len, st.datasize);
    if (st.dm_hi <= st.dm_low)
        reject("Error parsing WU header: dm_hi=%d <= dm_low=%d\n", st.dm_hi, st.dm_low);
    if (st.max_coadd > MAX_COADD_LEVELS)
        reject("Error parsing WU header: max_coadd=%d > %d\n", st.max_coadd, MAX_COADD_LEVELS);
    if ((st.dm_chunk_large >> sh) > 1)
        reject("Error parsing WU header: (dm_chunk_large=%d) >> (max_coadd=%d) > 1\n",
               st.dm_chunk_large, st.max_coadd);
    if ((st.dm_chunk_small >> sh) > 1)
        reject("Error parsing WU header: (dm_chunk_small=%d) >> (max_coadd=%d) > 1\n",
               st.dm_chunk_small, st.max_coadd);
    if (st.fold_buf_bytes_short <= 0)
        reject("Error parsing WU header: fold_buf_bytes_short=%d < 0\n", st.fold_buf_bytes_short);
    if (st.fft_len < 0) reject("Error parsing WU header: fft_len=%d < 0\n", st.fft_len);
    if (st.datasize < 0) reject("Error parsing WU header: datasize=%d < 0\n", st.datasize);
    if (st.max_coadd < 0) reject("Error parsing WU header: max_coadd=%d < 0\n", st.max_coadd);
    if (st.dm_hi < 0) reject("Error parsing WU header: dm_hi=%d < 0\n", st.dm_hi);
    if (st.dm_low < 0) reject("Error parsing WU header: dm_low=%d < 0\n", st.dm_low);
}

// Values the eleven checks let through but the search cannot run on: they
// would loop forever, divide by zero, or index past a buffer. Zero chunk
// sizes are left to fold_level's own message.
void check_runnable(const state_t& st) {
    if (st.dm_chunk_large < 0)
        reject("Error parsing WU header: dm_chunk_large=%d < 0\n", st.dm_chunk_large);
    if (st.dm_chunk_small < 0)
        reject("Error parsing WU header: dm_chunk_small=%d < 0\n", st.dm_chunk_small);
    if (st.fft_len < 8 || st.fft_len % 8 != 0)
        reject("Error parsing WU header: fft_len=%d is not a positive multiple of 8\n", st.fft_len);
    if (st.datasize > INT_MAX / 4)
        reject("Error parsing WU header: datasize=%d too large\n", st.datasize);
    if (st.fold_buf_bytes_short > INT_MAX / 4)
        reject("Error parsing WU header: fold_buf_bytes_short=%d too large\n",
               st.fold_buf_bytes_short);
    if (st.dm_chunk_large > 0 && st.dm_chunk_small > 0 &&
        st.dm_chunk_large % st.dm_chunk_small != 0)
        reject("Error parsing WU header: dm_chunk_large=%d is not a multiple of "
               "dm_chunk_small=%d\n",
               st.dm_chunk_large, st.dm_chunk_small);
    if (st.dm_hi > INT_MAX - st.dm_chunk_large)
        reject("Error parsing WU header: dm_hi=%d + dm_chunk_large=%d overflows\n", st.dm_hi,
               st.dm_chunk_large);
    const long long chirp = 8LL * st.fft_len * st.dm_chunk_large;
    if (chirp > MAX_CHIRP_BYTES)
        reject("Error parsing WU header: chirp table of %lld bytes too large\n", chirp);
    // The filter's gain correction needs the notch narrower than the spectrum.
    const float hp = st.high_pass;
    const float w = static_cast<float>(static_cast<double>(st.fft_len) * hp / 2.5e6);
    if (!std::isfinite(hp) || (hp > 0 && !(sqrt(6.2831852) * w < st.fft_len)))
        reject("Error parsing WU header: high_pass=%f leaves no pass band\n", hp);
}

void check_fold_sizes(const state_t& st) {
    if (st.fold_buf_size_long > MAX_FOLD_SAMPLES || st.fold_buf_size_short > MAX_FOLD_SAMPLES)
        reject("Error parsing WU header: fold buffers of %d and %d samples too large\n",
               st.fold_buf_size_long, st.fold_buf_size_short);
}

void check_range(const char* name, long long v, long long lo, long long hi) {
    if (v < lo || v > hi)
        reject("Error in state file: %s=%lld outside %lld..%lld\n", name, v, lo, hi);
}

// A restored record may be damaged or from another work unit: its loop
// positions must index within the buffers they drive.
void check_positions(const state_t& st, const workunit_header& h) {
    if (strncmp(st.wuname, h.name, sizeof st.wuname) != 0)
        reject("Error in state file: work unit %.64s, expected %.64s\n", st.wuname, h.name);
    check_range("dm_chunk_large_now", st.dm_chunk_large_now, st.dm_low,
                static_cast<long long>(st.dm_hi) + st.dm_chunk_large);
    check_range("dm_chunk_small_now", st.dm_chunk_small_now, 0, st.dm_chunk_large);
    if (st.dm_chunk_small_now % st.dm_chunk_small != 0)
        reject("Error in state file: dm_chunk_small_now=%d is not a multiple of %d\n",
               st.dm_chunk_small_now, st.dm_chunk_small);
    check_range("dm_now", st.dm_now, 0, st.dm_chunk_small);
    if (st.dm_sign != 1 && st.dm_sign != -1)
        reject("Error in state file: dm_sign=%d is neither 1 nor -1\n", st.dm_sign);
    check_range("data_chunk_now", st.data_chunk_now, 0, st.datasize);
    check_range("fold_buf_loc_long", st.fold_buf_loc_long, 0, st.fold_buf_size_long);
    check_range("fold_buf_loc_short", st.fold_buf_loc_short, 0, st.fold_buf_size_short);
    for (const best_pulse_t& bp : st.best_pulses)
        check_range("time_series_len", bp.time_series_len, 0, TIME_SERIES_BYTES);
}

}  // namespace

int fold_level(int n) {
    if (n > 0) {
        for (int k = 0; k < 31; ++k)
            if ((n >> k) == 1) return k;
    }
    fprintf(stderr, "Error calculating fold_level.\n");
    print(cv_state());
    cv_exit(-4);
}

void Client::init() {
    state_t& st = state();
    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at statefile.read()\n");
    statefile.read();
    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at wufile.init()\n");
    wufile.init();
    if (!statefile.resumed) {
        int bad_level = 0;
        const bool levels_ok = fill_state(header, st, bad_level);
        check_header(st);
        check_runnable(st);
        if (!levels_ok)
            reject("Error parsing WU header: threshold coadds=%d outside 0..%d\n", bad_level,
                   MAX_COADD_LEVELS - 1);
        st.dm_chunk_large_now = st.dm_low;
    } else {
        if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), reading signal_vector\n");
        read_signal_vector(signal_vector);
        check_header(st);
        check_runnable(st);
    }
    st.fold_level_large = fold_level(st.dm_chunk_large);
    st.fold_level_small = fold_level(st.dm_chunk_small);
    st.fold_buf_size_long = (st.datasize * 4) >> st.fold_level_large;
    st.fold_buf_size_short = (st.fold_buf_bytes_short * 4) >> st.fold_level_small;
    check_fold_sizes(st);

    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at science.init()\n");
    science.init();
    power_series.assign(st.fft_len / 2, 0.0f);
    fold_buf_long.assign(st.fold_buf_size_long, 0.0f);
    fold_buf_short.assign(st.fold_buf_size_short, 0.0f);

    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at foldfile.read()\n");
    if (foldfile.read() != 0) {
        st.fold_buf_loc_long = 0;
        st.fold_buf_loc_short = 0;
        st.dm_now = 0;
        st.dm_sign = 1;
    }
    if (statefile.resumed) check_positions(st, header);

    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at wufile.read_raw_data()\n");
    wufile.read_raw_data();
    if (raw_data.size() != static_cast<std::size_t>(st.datasize)) {
        fprintf(stderr, "Error reading raw data: Expected %ld bytes, read %ld.\n",
                static_cast<long>(st.datasize), static_cast<long>(raw_data.size()));
        cv_exit(-5);
    }
    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at wufile.finish()\n");
    wufile.finish();
    if (opt.debug_msg) debug_print("In cv_client_main, in Client::init(), at statefile.write()\n");
    statefile.write();
}

void Client::finish() {
    science.release_fft();
    statefile.remove();
    foldfile.remove();
}

void Client::write_checkpoint() {
    outfile.write(signal_vector);
    foldfile.write();
    statefile.write();
}

void Client::finish_early() {
    outfile.write(signal_vector);
    outfile.complete();
    finish();
    main_timer.stop();
    platform.finish(0);
    cv_exit(0);  // only reached when a test scripts a returning finish
}
