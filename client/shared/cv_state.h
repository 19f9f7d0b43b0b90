// The search state record: every loop index and counter of the search lives
// here, so a raw image of it ("cv_state.dat") is a complete checkpoint. The
// layout is a file format and the contract with the viewer; it must not move.
#ifndef CV_STATE_H
#define CV_STATE_H

#include <cstddef>
#include <cstdint>

#include "cv_constants.h"

constexpr int MAX_COADD_LEVELS = 15;
constexpr int TIME_SERIES_BYTES = 64;

// The strongest sample of one coadd level (element s at offset 424 + 160 s
// of the state record). Positions count complex samples of the raw data;
// powers are in units of the mean noise power of one sample.
struct best_pulse_t {
    int64_t id;               // always 0
    int32_t fft_num;          // complex sample where its data chunk starts (4 x data_chunk_now)
    int32_t peak_bin;         // complex sample of the pulse
    double peak_power;        // power of the pulse
    int32_t scale;            // coadd level (2^scale samples summed)
    int32_t dm;               // signed DM index (DM_INDEX_PER_PC per pc/cm^3)
    double period;            // samples; 0 once a pulse is recorded, -1 before
    int32_t ffa_scale;        // coadd level of the fold; 0 here
    int32_t pad0;             // alignment fill
    double num_std_devs;      // standard deviations; -100 for single pulses
    double ra;                // right ascension, hours
    double decl;              // declination, degrees
    double time;              // Julian date, days
    int32_t rfi_found;        // always 0
    int32_t reserved;         // always 0
    int32_t time_series_len;  // valid bytes of time_series, 0 .. 64
    uint8_t time_series[TIME_SERIES_BYTES];  // samples around the pulse, scaled to 0 .. 255
    int32_t pad1;                            // alignment fill
};

// Phases of the search; the progress fraction is computed per phase.
enum code_segment_t : int32_t {
    SEG_LONG_FOLD = 0,
    SEG_SHORT_FOLD = 1,
    SEG_LONG_TABLE = 2,
    SEG_SHORT_TABLE = 3,
    SEG_DEDISPERSE = 4,
};

// Sizes and offsets in bytes count raw data (four complex samples per
// byte); lengths of series and fold buffers count floats; DM values are DM
// indices (DM_INDEX_PER_PC per pc/cm^3); powers and thresholds are in units
// of the mean noise power of one sample.
struct state_t {
    char recvname[64];                           // receiver name, NUL-padded text (no NUL at 64 characters)
    char wuname[64];                             // work unit name, the same
    int32_t datasize;                            // raw data, bytes
    int32_t dm_low;                              // first DM index searched
    int32_t dm_hi;                               // end of the DM range, DM index
    int32_t dm_chunk_large;                      // DM indices per large chunk; 0 marks a zeroed record
    int32_t dm_chunk_small;                      // DM indices per small chunk
    int32_t fft_len;                             // transform length, complex samples
    float high_pass;                             // high-pass notch width, Hz (0: no filter)
    float ffa_threshold;                         // fast folding threshold parameter, no unit
    int32_t max_coadd;                           // coadd levels searched, 0 .. 15
    int32_t fold_buf_size_short;                 // short fold buffer, floats
    int32_t fold_buf_size_long;                  // long fold buffer, floats
    int32_t fold_buf_bytes_short;                // raw data bytes whose series feed the short fold buffer
    int32_t fold_level_large;                    // log2 of dm_chunk_large, coadd level
    int32_t fold_level_small;                    // log2 of dm_chunk_small, coadd level
    double thresh[MAX_COADD_LEVELS];             // single-pulse threshold per coadd level, power
    double ra0;                                  // right ascension at the start of the data, hours
    double ra1;                                  // right ascension at the end, hours
    double dec0;                                 // declination at the start, degrees
    double dec1;                                 // declination at the end, degrees
    double jd0;                                  // start of the data, Julian date (days)
    double jd1;                                  // end of the data, Julian date (days)
    int32_t data_chunk_now;                      // current data chunk, byte offset in the raw data
    int32_t dm_chunk_large_now;                  // first DM index of the current large chunk
    int32_t dm_chunk_small_now;                  // current small chunk, DM indices into the large chunk
    int32_t dm_now;                              // current DM, DM indices into the small chunk
    int32_t dm_sign;                             // sign of the current de-dispersion, +1 or -1
    int32_t num_sub_buffers;                     // sub-buffers of the running fast folding search, count
    int32_t sub_buffer;                          // current sub-buffer, index
    float freq;                                  // current trial frequency, turns per sub-buffer
    float min_freq;                              // lowest trial frequency, turns per sub-buffer
    int32_t nfb;                                 // next threshold table entry to build, turns
    int32_t fold_buf_loc_short;                  // fill position of the short fold buffer, floats
    int32_t fold_buf_loc_long;                   // fill position of the long fold buffer, floats
    double frac_done;                            // progress fraction, 0 .. 1
    double pulse_jd;                             // last pulse recorded, Julian date (days)
    int32_t result_count_single;                 // single pulses in the signal list, count
    int32_t result_count_rep;                    // repeating pulses in the signal list, count
    best_pulse_t best_pulses[MAX_COADD_LEVELS];  // strongest sample per coadd level
    int32_t code_segment;                        // phase of the search, a code_segment_t
    int32_t pad0;                                // fill to 2832 bytes, zero
};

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
