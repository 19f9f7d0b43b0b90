// The work unit header checked and copied into the state record.
#include "cv_header_checks.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cv_constants.h"
#include "cv_exit.h"

namespace {

// Larger sizes are no real work unit; refusing them keeps a damaged header
// from exhausting memory before the raw data show it up.
constexpr long long MAX_FOLD_SAMPLES = 1LL << 26;
// Inclusive limit of 2^30 bytes, held against 8 * fft_len * dm_chunk_large in check_runnable.
constexpr long long MAX_CHIRP_BYTES = 1LL << 30;

// strncpy's rules (zero padding; a name of 64 characters or more is cut and
// not terminated), reading src no further than its own field.
template <std::size_t D, std::size_t S>
void copy_name(char (&dst)[D], const char* src) {
    const std::size_t n = strnlen(src, S);
    const std::size_t k = n < D ? n : D;
    memcpy(dst, src, k);
    // The zero fill matters beyond tidiness: RestoredState::parameters compares whole name fields
    // with memcmp, so leftover bytes would make equal names differ.
    memset(dst + k, 0, D - k);
}

// Returns either a literal or a pointer into h itself; fill_state tells the two apart by the
// pointer, and the second lives only as long as h.
const char* receiver_name(const workunit_header& h) {
    switch (h.receiver_cfg.rec.s4_id) {
    case 0: return "Arecibo 403MHz Line Feed";
    case 1: return "Arecibo 1.42GHz Flat Feed";
    case 2: return "Arecibo 1.42GHz Gregorian Feed";
    default: return h.receiver_cfg.rec.name;
    }
}

}  // namespace

// Also builds the expected record in RestoredState. Members it does not set, such as fold buffer
// sizes, loop positions and thresholds of unnamed levels, keep what st held, so st must be
// initialised before the call. bad_level is written only when the result is false.
bool fill_state(const workunit_header& h, state_t& st, int& bad_level) {
    const analysis_cfg& a = h.analysis_cfg.rec;
    const char* recv = receiver_name(h);
    // Same pointer means the header's own field, bounded by its size. The literals are shorter
    // than 64 characters, so strnlen meets their terminator before that bound.
    if (recv == h.receiver_cfg.rec.name)
        copy_name<sizeof st.recvname, sizeof h.receiver_cfg.rec.name>(st.recvname, recv);
    else
        copy_name<sizeof st.recvname, 64>(st.recvname, recv);
    copy_name<sizeof st.wuname, sizeof h.name>(st.wuname, h.name);
    // Despite its name this ends up in bytes: 2 bits * 1048576 samples / 8 = 262144. The cast
    // comes first so that the product is formed in 64 bits, and the range test below applies to
    // the quotient.
    const long long bits =
        static_cast<long long>(h.recorder_cfg.rec.bits_per_sample) * h.data_desc.nsamples / 8;
    if (bits > INT_MAX || bits < INT_MIN)
        cv_fatal(exit_status::bad_header,
                 "Error parsing WU header: bits_per_sample=%d * nsamples=%d overflows datasize\n",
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
        // A level named twice keeps its last threshold. After a level without a slot the loop goes
        // on storing the good ones, and bad_level stays at the first bad one.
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
    // A negative max_coadd is refused only further down, after the shifts that use it. The mask
    // keeps the shift count within 0..31 until then: -1 becomes 31.
    const int sh = st.max_coadd & 31;
    // 4LL widens the product, since datasize is not yet known to be at most INT_MAX / 4.
    if (st.fft_len > 4LL * st.datasize)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: fft_len=%d > datasize=%d * 4\n",
                 st.fft_len, st.datasize);
    if (st.dm_hi <= st.dm_low)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: dm_hi=%d <= dm_low=%d\n", st.dm_hi,
                 st.dm_low);
    if (st.max_coadd > MAX_COADD_LEVELS)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: max_coadd=%d > %d\n", st.max_coadd,
                 MAX_COADD_LEVELS);
    // The chunk must be below 2^(max_coadd + 1): 1024 >> 10 is 1 and passes, 1024 >> 9 is 2 and
    // fails. A negative chunk passes here and is caught by check_runnable.
    if ((st.dm_chunk_large >> sh) > 1)
        cv_fatal(exit_status::bad_header,
                 "Error parsing WU header: (dm_chunk_large=%d) >> (max_coadd=%d) > 1\n", st.dm_chunk_large,
                 st.max_coadd);
    if ((st.dm_chunk_small >> sh) > 1)
        cv_fatal(exit_status::bad_header,
                 "Error parsing WU header: (dm_chunk_small=%d) >> (max_coadd=%d) > 1\n", st.dm_chunk_small,
                 st.max_coadd);
    if (st.fold_buf_bytes_short <= 0)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: fold_buf_bytes_short=%d < 0\n",
                 st.fold_buf_bytes_short);
    if (st.fft_len < 0)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: fft_len=%d < 0\n", st.fft_len);
    if (st.datasize < 0)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: datasize=%d < 0\n", st.datasize);
    if (st.max_coadd < 0)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: max_coadd=%d < 0\n", st.max_coadd);
    if (st.dm_hi < 0) cv_fatal(exit_status::bad_header, "Error parsing WU header: dm_hi=%d < 0\n", st.dm_hi);
    if (st.dm_low < 0)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: dm_low=%d < 0\n", st.dm_low);
}

// Values the eleven checks let through but the search cannot run on: they
// would loop forever, divide by zero, or index past a buffer. Zero chunk
// sizes are left to fold_level's own message.
void check_runnable(const state_t& st) {
    // Must precede the dm_hi test below, where INT_MAX minus a negative chunk would overflow.
    if (st.dm_chunk_large < 0)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: dm_chunk_large=%d < 0\n",
                 st.dm_chunk_large);
    if (st.dm_chunk_small < 0)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: dm_chunk_small=%d < 0\n",
                 st.dm_chunk_small);
    // RestoredState::positions steps data chunks by (fft_len / 2) / 4, which is 0 below 8;
    // multiples of 8 make that division exact.
    if (st.fft_len < 8 || st.fft_len % 8 != 0)
        cv_fatal(exit_status::bad_header,
                 "Error parsing WU header: fft_len=%d is not a positive multiple of 8\n", st.fft_len);
    if (st.datasize > INT_MAX / 4)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: datasize=%d too large\n", st.datasize);
    if (st.fold_buf_bytes_short > INT_MAX / 4)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: fold_buf_bytes_short=%d too large\n",
                 st.fold_buf_bytes_short);
    // Both sizes are tested for zero before the remainder is taken. A large chunk has to hold
    // whole small ones: 96 with 32 passes, 96 with 40 does not.
    if (st.dm_chunk_large > 0 && st.dm_chunk_small > 0 && st.dm_chunk_large % st.dm_chunk_small != 0)
        cv_fatal(exit_status::bad_header,
                 "Error parsing WU header: dm_chunk_large=%d is not a multiple of "
                 "dm_chunk_small=%d\n",
                 st.dm_chunk_large, st.dm_chunk_small);
    // Written as a subtraction so that the test itself cannot overflow. The large DM loop may end
    // beyond dm_hi, at most by one chunk.
    if (st.dm_hi > INT_MAX - st.dm_chunk_large)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: dm_hi=%d + dm_chunk_large=%d overflows\n",
                 st.dm_hi, st.dm_chunk_large);
    // Eight bytes are one complex float pair. With fft_len 32768 a DM takes 262144 bytes, so 4096
    // DMs reach the limit exactly and still pass.
    const long long chirp = 8LL * st.fft_len * st.dm_chunk_large;
    if (chirp > MAX_CHIRP_BYTES)
        cv_fatal(exit_status::bad_header, "Error parsing WU header: chirp table of %lld bytes too large\n",
                 chirp);
    // The filter's gain correction needs the notch narrower than the spectrum.
    const float hp = st.high_pass;
    // Notch width in spectrum bins, computed in double and then narrowed to float.
    const float w = static_cast<float>(static_cast<double>(st.fft_len) * hp / SAMPLE_RATE);
    // The negated comparison refuses equality and NaN as well. A high_pass of zero or less skips
    // the width test.
    if (!std::isfinite(hp) || (hp > 0 && !(sqrt(TWO_PI_DESIGN) * w < st.fft_len)))
        cv_fatal(exit_status::bad_header, "Error parsing WU header: high_pass=%f leaves no pass band\n", hp);
}

// The reader takes no "nan" or "inf", but a double beyond float's range
// becomes an infinite float, and a non-finite threshold or position would
// reach every comparison and every signal record.
void check_finite(const state_t& st) {
    if (!std::isfinite(st.ffa_threshold))
        cv_fatal(exit_status::bad_header, "Error parsing WU header: ffa_threshold=%f is not finite\n",
                 st.ffa_threshold);
    // Looks at every slot, including levels the header never named, so those must have been
    // initialised before fill_state.
    for (int i = 0; i < MAX_COADD_LEVELS; i++)
        if (!std::isfinite(st.thresh[i]))
            cv_fatal(exit_status::bad_header,
                     "Error parsing WU header: threshold of coadds=%d is %f, not finite\n", i, st.thresh[i]);
    const struct {
        const char* name;
        double value;
    } coordinates[] = {{"start ra", st.ra0}, {"start dec", st.dec0}, {"start time", st.jd0},
                       {"end ra", st.ra1},   {"end dec", st.dec1},   {"end time", st.jd1}};
    for (const auto& c : coordinates)
        if (!std::isfinite(c.value))
            cv_fatal(exit_status::bad_header, "Error parsing WU header: data_desc %s=%f is not finite\n",
                     c.name, c.value);
}

void check_fold_sizes(const state_t& st) {
    // Needs the derived buffer sizes, which fill_state does not set. Each buffer is tested alone;
    // 2^26 float samples are 256 MiB.
    if (st.fold_buf_size_long > MAX_FOLD_SAMPLES || st.fold_buf_size_short > MAX_FOLD_SAMPLES)
        cv_fatal(exit_status::bad_header,
                 "Error parsing WU header: fold buffers of %d and %d samples too large\n",
                 st.fold_buf_size_long, st.fold_buf_size_short);
}

// Holds st by reference, so the record must outlive this object, and later changes to it, such as
// derived sizes being set, are seen by positions.
RestoredState::RestoredState(const state_t& st, const workunit_header& h, const state_t& constructed)
    : st_(st) {
    want_ = constructed;
    int bad_level = 0;
    fill_state(h, want_, bad_level);
}

// The first difference wins: the helpers do nothing once why_ is set. The names come first because
// they best show that the record belongs to another task.
std::string RestoredState::parameters() {
    // A full 64-character name has no terminator, hence memcmp over the field and a bounded %.64s.
    if (memcmp(st_.wuname, want_.wuname, sizeof st_.wuname) != 0)
        return say("work unit %.64s, expected %.64s", st_.wuname, want_.wuname);
    if (memcmp(st_.recvname, want_.recvname, sizeof st_.recvname) != 0)
        return say("receiver %.64s, expected %.64s", st_.recvname, want_.recvname);
    same_int("datasize", st_.datasize, want_.datasize);
    same_int("dm_low", st_.dm_low, want_.dm_low);
    same_int("dm_hi", st_.dm_hi, want_.dm_hi);
    same_int("dm_chunk_large", st_.dm_chunk_large, want_.dm_chunk_large);
    same_int("dm_chunk_small", st_.dm_chunk_small, want_.dm_chunk_small);
    same_int("fft_len", st_.fft_len, want_.fft_len);
    same_int("max_coadd", st_.max_coadd, want_.max_coadd);
    same_int("fold_buf_bytes_short", st_.fold_buf_bytes_short, want_.fold_buf_bytes_short);
    // Both sides come from the same conversion of the same header, so the bits must match exactly;
    // no tolerance is wanted.
    same_bits("high_pass", &st_.high_pass, &want_.high_pass, sizeof st_.high_pass);
    same_bits("ffa_threshold", &st_.ffa_threshold, &want_.ffa_threshold, sizeof st_.ffa_threshold);
    // Compares one stretch of memory, from ra0 up to data_chunk_now. It depends on the member
    // order of state_t: whatever is placed between the two is compared too.
    same_bits("ra0 .. jd1", &st_.ra0, &want_.ra0, offsetof(state_t, data_chunk_now) - offsetof(state_t, ra0));
    return why_;
}

// Call it only after parameters has succeeded and the sizes are checked, since it shifts and takes
// remainders by them. An earlier reason stays in why_ and is returned again.
std::string RestoredState::positions(std::size_t restored_signals) {
    // Step of the data chunk loop: fft_len 32768 gives 16384 / 4 = 4096.
    const int h = (st_.fft_len / 2) / 4;
    // The upper bound allows for the finished loop's position: from 0 in steps of 64 with dm_hi
    // 100 it stops at 128, within 164.
    on_grid("dm_chunk_large_now", st_.dm_chunk_large_now, st_.dm_low,
            static_cast<long long>(st_.dm_hi) + st_.dm_chunk_large, st_.dm_chunk_large);
    on_grid("dm_chunk_small_now", st_.dm_chunk_small_now, 0, st_.dm_chunk_large, st_.dm_chunk_small);
    on_grid("data_chunk_now", st_.data_chunk_now, 0, st_.datasize, h);
    on_grid("dm_now", st_.dm_now, 0, st_.dm_chunk_small, 1);
    if (why_.empty() && st_.dm_sign != 1 && st_.dm_sign != -1)
        say("dm_sign=%d is neither 1 nor -1", st_.dm_sign);
    // Samples fed per block at the fold level, the count feed_fold_buffers gets: 32768 at level 2
    // gives 4096.
    const int block_long = st_.fft_len >> (st_.fold_level_large + 1);
    const int block_short = st_.fft_len >> (st_.fold_level_small + 1);
    fold_position("fold_buf_loc_long", st_.fold_buf_loc_long, st_.fold_buf_size_long, block_long);
    fold_position("fold_buf_loc_short", st_.fold_buf_loc_short, st_.fold_buf_size_short, block_short);
    // Without sub-buffers only index 0 is valid; the plain bound would be -1 and refuse it.
    if (st_.num_sub_buffers > 0)
        on_grid("sub_buffer", st_.sub_buffer, 0, st_.num_sub_buffers - 1, 1);
    else
        on_grid("sub_buffer", st_.sub_buffer, 0, 0, 1);
    on_grid("code_segment", st_.code_segment, 0, 4, 1);
    on_grid("result_count_single", st_.result_count_single, 0, INT_MAX, 1);
    on_grid("result_count_rep", st_.result_count_rep, 0, INT_MAX, 1);
    for (const best_pulse_t& bp : st_.best_pulses)
        on_grid("time_series_len", bp.time_series_len, 0, TIME_SERIES_BYTES, 1);
    // Every signal counted was in the result file written just before the
    // state file; fewer means the result file lost some.
    const long long counted = static_cast<long long>(st_.result_count_single) + st_.result_count_rep;
    // More signals than counted are accepted, because a kill between the two writes leaves a newer
    // result file beside the older state.
    if (why_.empty() && static_cast<long long>(restored_signals) < counted)
        say("the result file holds %zu signals, the state file counts %lld", restored_signals, counted);
    return why_;
}

// Overwrites why_, so callers test that it is empty first. Text beyond 255 characters is cut.
std::string RestoredState::say(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    why_ = buf;
    return why_;
}

void RestoredState::same_int(const char* name, int got, int want) {
    if (why_.empty() && got != want) say("%s=%d, the work unit says %d", name, got, want);
}

void RestoredState::same_bits(const char* name, const void* got, const void* want, std::size_t n) {
    if (why_.empty() && memcmp(got, want, n) != 0) say("%s differ from the work unit", name);
}

// Both ends are inclusive and the grid starts at lo, not at 0: with lo 10 and step 4, 18 passes
// and 20 fails. A step of 0 skips the remainder, which would divide by zero.
void RestoredState::on_grid(const char* name, long long v, long long lo, long long hi, long long step) {
    if (!why_.empty()) return;
    if (v < lo || v > hi)
        say("%s=%lld outside %lld..%lld", name, v, lo, hi);
    else if (step > 0 && (v - lo) % step != 0)
        say("%s=%lld is not %lld plus a multiple of %lld", name, v, lo, step);
}

void RestoredState::fold_position(const char* name, long long v, long long size, long long block) {
    // A full buffer is valid even off the grid: with size 10000 and block 4096 the positions are
    // 0, 4096, 8192 and 10000.
    if (v == size) return;
    on_grid(name, v, 0, size, block);
}
