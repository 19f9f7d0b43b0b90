// The search state record: every loop index and counter of the search lives
// here, so a raw image of it ("cv_state.dat") is a complete checkpoint. The
// layout is a file format and the contract with the viewer; it must not move.
#ifndef CV_STATE_H
#define CV_STATE_H

#include <cstddef>
#include <cstdint>

constexpr int MAX_COADD_LEVELS = 15;
constexpr int TIME_SERIES_BYTES = 64;

struct best_pulse_t {
    int64_t id;
    int32_t fft_num;
    int32_t peak_bin;
    double peak_power;
    int32_t scale;
    int32_t dm;
    double period;
    int32_t ffa_scale;
    int32_t pad0;
    double num_std_devs;
    double ra;
    double decl;
    double time;
    int32_t rfi_found;
    int32_t reserved;
    int32_t time_series_len;
    uint8_t time_series[TIME_SERIES_BYTES];
    int32_t pad1;
};

// Phases of the search; the progress fraction is computed per phase.
enum code_segment_t : int32_t {
    SEG_LONG_FOLD = 0,
    SEG_SHORT_FOLD = 1,
    SEG_LONG_TABLE = 2,
    SEG_SHORT_TABLE = 3,
    SEG_DEDISPERSE = 4,
};

struct state_t {
    char recvname[64];
    char wuname[64];
    int32_t datasize;
    int32_t dm_low;
    int32_t dm_hi;
    int32_t dm_chunk_large;
    int32_t dm_chunk_small;
    int32_t fft_len;
    float high_pass;
    float ffa_threshold;
    int32_t max_coadd;
    int32_t fold_buf_size_short;
    int32_t fold_buf_size_long;
    int32_t fold_buf_bytes_short;
    int32_t fold_level_large;
    int32_t fold_level_small;
    double thresh[MAX_COADD_LEVELS];
    double ra0;
    double ra1;
    double dec0;
    double dec1;
    double jd0;
    double jd1;
    int32_t data_chunk_now;
    int32_t dm_chunk_large_now;
    int32_t dm_chunk_small_now;
    int32_t dm_now;
    int32_t dm_sign;
    int32_t num_sub_buffers;
    int32_t sub_buffer;
    float freq;
    float min_freq;
    int32_t nfb;
    int32_t fold_buf_loc_short;
    int32_t fold_buf_loc_long;
    double frac_done;
    double pulse_jd;
    int32_t result_count_single;
    int32_t result_count_rep;
    best_pulse_t best_pulses[MAX_COADD_LEVELS];
    int32_t code_segment;
    int32_t pad0;
};

// Default single-pulse thresholds per coadd level (single precision values).
extern const float default_thresholds[11];

// Fills a zeroed record with the construction defaults.
void construct_state(state_t& st);

static_assert(sizeof(best_pulse_t) == 160, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, id) == 0, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, fft_num) == 8, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, peak_bin) == 12, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, peak_power) == 16, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, scale) == 24, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, dm) == 28, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, period) == 32, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, ffa_scale) == 40, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, num_std_devs) == 48, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, ra) == 56, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, decl) == 64, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, time) == 72, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, rfi_found) == 80, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, reserved) == 84, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, time_series_len) == 88, "best_pulse_t layout");
static_assert(offsetof(best_pulse_t, time_series) == 92, "best_pulse_t layout");

static_assert(sizeof(state_t) == 2832, "state_t layout");
static_assert(offsetof(state_t, recvname) == 0, "state_t layout");
static_assert(offsetof(state_t, wuname) == 64, "state_t layout");
static_assert(offsetof(state_t, datasize) == 128, "state_t layout");
static_assert(offsetof(state_t, dm_low) == 132, "state_t layout");
static_assert(offsetof(state_t, dm_hi) == 136, "state_t layout");
static_assert(offsetof(state_t, dm_chunk_large) == 140, "state_t layout");
static_assert(offsetof(state_t, dm_chunk_small) == 144, "state_t layout");
static_assert(offsetof(state_t, fft_len) == 148, "state_t layout");
static_assert(offsetof(state_t, high_pass) == 152, "state_t layout");
static_assert(offsetof(state_t, ffa_threshold) == 156, "state_t layout");
static_assert(offsetof(state_t, max_coadd) == 160, "state_t layout");
static_assert(offsetof(state_t, fold_buf_size_short) == 164, "state_t layout");
static_assert(offsetof(state_t, fold_buf_size_long) == 168, "state_t layout");
static_assert(offsetof(state_t, fold_buf_bytes_short) == 172, "state_t layout");
static_assert(offsetof(state_t, fold_level_large) == 176, "state_t layout");
static_assert(offsetof(state_t, fold_level_small) == 180, "state_t layout");
static_assert(offsetof(state_t, thresh) == 184, "state_t layout");
static_assert(offsetof(state_t, ra0) == 304, "state_t layout");
static_assert(offsetof(state_t, ra1) == 312, "state_t layout");
static_assert(offsetof(state_t, dec0) == 320, "state_t layout");
static_assert(offsetof(state_t, dec1) == 328, "state_t layout");
static_assert(offsetof(state_t, jd0) == 336, "state_t layout");
static_assert(offsetof(state_t, jd1) == 344, "state_t layout");
static_assert(offsetof(state_t, data_chunk_now) == 352, "state_t layout");
static_assert(offsetof(state_t, dm_chunk_large_now) == 356, "state_t layout");
static_assert(offsetof(state_t, dm_chunk_small_now) == 360, "state_t layout");
static_assert(offsetof(state_t, dm_now) == 364, "state_t layout");
static_assert(offsetof(state_t, dm_sign) == 368, "state_t layout");
static_assert(offsetof(state_t, num_sub_buffers) == 372, "state_t layout");
static_assert(offsetof(state_t, sub_buffer) == 376, "state_t layout");
static_assert(offsetof(state_t, freq) == 380, "state_t layout");
static_assert(offsetof(state_t, min_freq) == 384, "state_t layout");
static_assert(offsetof(state_t, nfb) == 388, "state_t layout");
static_assert(offsetof(state_t, fold_buf_loc_short) == 392, "state_t layout");
static_assert(offsetof(state_t, fold_buf_loc_long) == 396, "state_t layout");
static_assert(offsetof(state_t, frac_done) == 400, "state_t layout");
static_assert(offsetof(state_t, pulse_jd) == 408, "state_t layout");
static_assert(offsetof(state_t, result_count_single) == 416, "state_t layout");
static_assert(offsetof(state_t, result_count_rep) == 420, "state_t layout");
static_assert(offsetof(state_t, best_pulses) == 424, "state_t layout");
static_assert(offsetof(state_t, code_segment) == 2824, "state_t layout");

#endif
