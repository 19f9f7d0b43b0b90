// Detection thresholds and the fast folding search over one fold buffer.
#include "cv_fold.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boinc_api.h"
#include "filesys.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_kernels.h"
#include "cv_options.h"
#include "cv_platform.h"
#include "cv_pulse.h"
#include "cv_signals.h"
#include "cv_timer.h"

std::vector<int> lcgf_bounds;
std::vector<float> lcgf_max_z;
std::vector<int> lcgf_count;

namespace {

// Scratch profile and work buffers per search, kept for the process.
std::vector<float> prof_long, work_long, prof_short, work_short;
bool scratch_ready = false;
bool lcgf_ready = false;

// Profiles of the next base frequencies of the search, folded together.
constexpr int FOLD_BATCH = 4;
struct fold_batch_t {
    std::vector<float> store;  // FOLD_BATCH profiles of `stride` bins
    long stride = 0;
    long base = -1;
    int count = 0;
    int next = 0;
    float freq[FOLD_BATCH] = {};
    fold_job jobs[FOLD_BATCH] = {};
} fold_batch;

// The step from one base frequency to the next.
inline float next_base_freq(float f, float step) {
    const float next = f * (1.0f + step);
    // A buffer too long for a float step would never leave the octave.
    return next > f ? next : std::nextafter(f, INFINITY);
}

// The profile of base frequency f over [base, end): taken from the batch
// when it holds f, else a new batch is folded from f on. Returns null when
// a profile would not fit the batch's stride (the caller folds it alone).
float* batched_profile(const float* buf, long base, long end, float f, float fmax, float Lf,
                       int L, float step) {
    fold_batch_t& b = fold_batch;
    if (b.next < b.count && b.base == base && b.freq[b.next] == f) return b.jobs[b.next++].prof;
    b.count = 0;
    b.next = 0;
    b.base = base;
    for (float g = f; b.count < FOLD_BATCH && g < fmax; g = next_base_freq(g, step)) {
        const float p = Lf / g;
        int nbins = static_cast<int>(std::ceil(p));
        if (nbins > L) nbins = L;
        if (nbins > b.stride) break;
        b.freq[b.count] = g;
        b.jobs[b.count] = fold_job{p, nbins, static_cast<int>(g), b.store.data() + b.count * b.stride};
        b.count++;
    }
    if (b.count == 0) return nullptr;
    fold_profiles(buf, base, end, b.jobs, b.count);
    b.next = 1;
    return b.jobs[0].prof;
}

int trunc_to_int(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

void write_lcgf_block(FILE* f) {
    for (size_t k = 0; k < lcgf_bounds.size(); k++)
        fprintf(f, "%d %f %d\n", lcgf_bounds[k], static_cast<double>(lcgf_max_z[k]), lcgf_count[k]);
}

}  // namespace

std::string lcgf_file_name(int dm_chunk) {
    return "max_thresh_x_for_dm_chunk_" + std::to_string(dm_chunk);
}

void build_lcgf_bounds(std::vector<int>& bounds, float min_freq, int size) {
    bounds.clear();
    const double E = static_cast<double>(size) * size;
    const double mf = min_freq;
    const double g = std::trunc(E / mf / 240);
    double sum = 0;
    for (int i = trunc_to_int(mf); i <= size - 1; i++) {
        const float h = static_cast<float>(i);
        const long l = static_cast<long>(h / mf);
        const int c = l >= 2 ? floor_log2(l) : 0;
        const double m = std::trunc((c + 1) * E / (static_cast<double>(h) * h));
        sum += m;
        if (sum >= g) {
            bounds.push_back(i);
            sum = 0;
        }
    }
    bounds.push_back(size - 1);
}

void Science::build_threshold_table(int** out, bool verbose, bool is_long, double mult) {
    if (verbose) {
        debug_print("In cv_fold: at Science::build_threshold_table()\n");
        fflush(stdout);
    }
    state_t& st = cv_state();
    const double a = mult * (is_long ? FFA_A_LONG : FFA_A_SHORT);
    const double b = mult * (is_long ? FFA_B_LONG : FFA_B_SHORT);
    const int size = is_long ? st.fold_buf_size_long : st.fold_buf_size_short;
    const int D = is_long ? st.dm_chunk_large : st.dm_chunk_small;

    // Entries below trunc(min_freq) are never read; zero them anyway so the
    // table holds no indeterminate values.
    int* table = nullptr;
    if (size >= 0 && size < 0x7fffffff)
        table = static_cast<int*>(calloc(static_cast<size_t>(size) + 1, sizeof(int)));
    if (!table) {
        cv_fatal(exit_status::incomplete_write,
                 "In cv_fold: cannot allocate a threshold table of %d entries.\n", size);
    }
    *out = table;

    st.nfb = trunc_to_int(st.min_freq);
    if (st.nfb < 0) st.nfb = 0;
    if (st.nfb > size) return;
    while (st.nfb <= size) {
        const int32_t K = static_cast<int32_t>(static_cast<uint32_t>(D) * static_cast<uint32_t>(st.nfb));
        progress_update(0.0);
        const double v = K + std::sqrt(2.0 * K) * (st.nfb * b + a);
        table[st.nfb] = trunc_to_int(static_cast<float>(v));
        st.nfb = st.nfb + 1;
    }
}

void fold_profile_plain(const float* buf, long base, long end, float p, int nbins, int nturns,
                        float* prof) {
    for (int j = 0; j < nbins; j++) prof[j] = 0.0f;
    for (int j = 0; j < nbins; j++)
        for (int t = 0; t < nturns; t++) {
            const long idx = static_cast<long>(t * static_cast<double>(p) + 0.5 + j) + base;
            if (idx < end) prof[j] = prof[j] + buf[idx];
        }
}

void fold_profiles(const float* buf, long base, long end, fold_job* jobs, int count) {
    // t * p + 0.5 + j is exact in double (p has 24 significant bits), so the
    // index of bin j in turn t is the turn's start plus j: each turn is one
    // contiguous vector add, and every bin still sums its turns in order.
    int turns = 0;
    for (int k = 0; k < count; k++) {
        for (int j = 0; j < jobs[k].nbins; j++) jobs[k].prof[j] = 0.0f;
        if (jobs[k].nturns > turns) turns = jobs[k].nturns;
    }
    for (int t = 0; t < turns; t++) {
        for (int k = 0; k < count; k++) {
            fold_job& job = jobs[k];
            if (t >= job.nturns) continue;
            const long o = static_cast<long>(t * static_cast<double>(job.p) + 0.5) + base;
            long cnt = end - o;
            if (cnt > job.nbins) cnt = job.nbins;
            // Past the end, and later turns start further on.
            if (cnt > 0) add_turn(job.prof, buf + o, cnt);
        }
    }
}

void fold_profile(const float* buf, long base, long end, float p, int nbins, int nturns,
                  float* prof) {
    fold_job job{p, nbins, nturns, prof};
    fold_profiles(buf, base, end, &job, 1);
}

int Science::fast_fold(float* buf, int nsub, bool is_long, bool lcgf, bool verbose,
                       int limit_single, int limit_rep, double mult) {
    state_t& st = cv_state();
    const int size = is_long ? st.fold_buf_size_long : st.fold_buf_size_short;
    const int D = is_long ? st.dm_chunk_large : st.dm_chunk_small;
    const int scale = is_long ? st.fold_level_large : st.fold_level_small;
    const int L = nsub > 0 ? size / nsub : 0;
    const float Lf = static_cast<float>(L);
    const float half = Lf * 0.5f;
    const float step = nsub > 0 && size > 0 ? static_cast<float>(static_cast<double>(nsub) / size) : 0.0f;
    st.num_sub_buffers = nsub;

    Timer thresh_timer, bins_timer, ckpt_timer;
    cv_signal sig;
    long freq_count = 0, subfreq_count = 0, coadd_count = 0, bin_count = 0, pulse_count = 0;
    int sb_count = 0;

    int* table = nullptr;
    thresh_timer.start();
    if (!lcgf) {
        build_threshold_table(&table, verbose, is_long, mult);
    } else if (verbose) {
        debug_print("In cv_fold: not building threshold table, writing ffa_thresh_mult file instead.\n");
        fflush(stdout);
    }
    thresh_timer.stop();

    if (st.code_segment == SEG_SHORT_TABLE) {
        st.code_segment = SEG_SHORT_FOLD;
    } else if (st.code_segment == SEG_LONG_TABLE) {
        st.code_segment = SEG_LONG_FOLD;
    } else {
        cv_fatal(exit_status::quiet, "Error: state.code_segment is inconsistent\n");
    }

    const int first_n = trunc_to_int(st.min_freq);
    if (!(st.min_freq >= 1.0f) || first_n > size || L <= 0 || D <= 0) {
        fprintf(stderr,
                "In cv_fold: min_freq %f does not fit a fold buffer of %d samples; "
                "nothing to search.\n",
                static_cast<double>(st.min_freq), size);
        free(table);
        st.sub_buffer = 0;
        st.freq = 0;
        return 0;
    }

    FILE* lcgf_file = nullptr;
    if (lcgf) {
        const std::string name = lcgf_file_name(D);
        lcgf_file = platform.open_file(name.c_str(), "a");
        if (!lcgf_file)
            fprintf(stderr, "In cv_fold: cannot open %s (%s); its statistics are not written.\n",
                    name.c_str(), strerror(errno));
        if (!lcgf_ready) {
            build_lcgf_bounds(lcgf_bounds, st.min_freq, size);
            lcgf_max_z.assign(lcgf_bounds.size(), 0.0f);
            lcgf_count.assign(lcgf_bounds.size(), 0);
            lcgf_ready = true;
        }
    }

    if (!scratch_ready) {
        const size_t nl = nsub > 0 && st.fold_buf_size_long > 0 ? st.fold_buf_size_long / nsub : 0;
        const size_t ns = nsub > 0 && st.fold_buf_size_short > 0 ? st.fold_buf_size_short / nsub : 0;
        prof_long.assign(nl, 0.0f);
        work_long.assign(nl, 0.0f);
        prof_short.assign(ns, 0.0f);
        work_short.assign(ns, 0.0f);
        scratch_ready = true;
    }
    std::vector<float>& Pv = is_long ? prof_long : prof_short;
    std::vector<float>& Wv = is_long ? work_long : work_short;
    if (Pv.size() < static_cast<size_t>(L)) {  // only if the geometry changed
        Pv.assign(static_cast<size_t>(L), 0.0f);
        Wv.assign(static_cast<size_t>(L), 0.0f);
    }
    float* const P0 = Pv.data();
    float* W = Wv.data();
    {
        // A profile has at most ceil(L / min_freq) bins, and never more than L.
        long stride = L;
        if (st.min_freq > 1.0f) stride = std::min<long>(L, static_cast<long>(std::ceil(Lf / st.min_freq)));
        if (stride > fold_batch.stride) {
            fold_batch.store.assign(static_cast<size_t>(FOLD_BATCH * stride), 0.0f);
            fold_batch.stride = stride;
        }
        fold_batch.count = fold_batch.next = 0;
    }

    // Constants of num_std_devs, in single precision.
    const float a1 = static_cast<float>(mult * (is_long ? FFA_A_LONG : FFA_A_SHORT));
    const float b1 = static_cast<float>(mult * (is_long ? FFA_B_LONG : FFA_B_SHORT));
    int last_report = 0;

    if (st.sub_buffer < 0) st.sub_buffer = 0;
    while (st.sub_buffer < st.num_sub_buffers) {
        sb_count++;
        // 0 means the sub-buffer starts; a value below min_freq (or NaN) can
        // only come from a damaged state and would never leave the octave.
        if (!(st.freq >= st.min_freq)) st.freq = st.min_freq;
        const long base = static_cast<long>(st.sub_buffer) * L;
        // Nothing past the end of this sub-buffer belongs to it.
        const long end = base + L;
        while (st.freq < 2 * st.min_freq) {
            progress_update(0.0);
            if (platform.time_to_checkpoint()) {
                client.write_checkpoint();
                platform.checkpoint_completed();
            }
            if (platform.is_standalone() && ckpt_timer.since_reset() > 300) {
                ckpt_timer.reset();
                client.write_checkpoint();
            }
            platform.fraction_done(st.frac_done);
            // No operation count goes to BOINC: this runtime declares
            // boinc_ops_cumulative but its library no longer provides it.

            freq_count++;
            if (verbose && floor_log2(freq_count) > last_report) {
                last_report = floor_log2(freq_count);
                debug_print("In cv_fold: freq = %f\n", static_cast<double>(st.freq));
                fflush(stdout);
            }

            const float f = st.freq;
            const float p = Lf / f;
            int nbins = static_cast<int>(std::ceil(p));
            if (nbins > L) nbins = L;
            const int nturns = static_cast<int>(f);
            float* P = batched_profile(buf, base, end, f, 2 * st.min_freq, Lf, L, step);
            if (!P) {
                P = P0;
                fold_profile(buf, base, end, p, nbins, nturns, P);
            }

            // The viewer's CPU time, once per folded profile: reading it is a
            // system call, too dear for every coadd level of every octave.
            platform.wu_cpu_time(client.shmem->cpu_time);
            float pf = f;
            int64_t nturnsD = static_cast<int64_t>(nturns) * D;
            while (pf < half) {
                const float pp = Lf / pf;
                subfreq_count++;
                const int levels = floor_log2(nbins);
                memcpy(W, P, sizeof(float) * static_cast<size_t>(nbins));
                int n = nbins;
                int64_t S = nturnsD;
                for (int c = 0; c < levels; c++) {
                    coadd_count++;
                    const int64_t key = S / D;
                    size_t bucket = 0;
                    if (lcgf) {
                        bucket = static_cast<size_t>(
                            std::upper_bound(lcgf_bounds.begin(), lcgf_bounds.end(), key) -
                            lcgf_bounds.begin());
                        if (bucket >= lcgf_bounds.size()) bucket = lcgf_bounds.size() - 1;
                        lcgf_count[bucket] += n;
                    }
                    // The bins timer is only ever reported when verbose; its
                    // clock reads are system calls, so it runs only then.
                    if (verbose) bins_timer.start();
                    const float above = static_cast<float>(S + 1);
                    bin_count += n;
                    // Bins outside the table's written range cannot be judged.
                    const bool judged = !lcgf && key >= first_n && key <= size;
                    const float tk = judged ? static_cast<float>(table[key]) : 0.0f;
                    // Detections are rare: a level whose largest bin passes
                    // neither test needs no per-bin look (about half of all
                    // bins pass the first test alone, a poor branch).
                    bool look = lcgf;
                    if (judged && !(limit_rep != 0 && st.result_count_rep >= limit_rep)) {
                        const float m = max_value(W, n);
                        look = m > above && m >= tk;
                    }
                    for (int r = 0; look && r < n; r++) {
                        const float v = W[r];
                        if (!(v > above)) continue;
                        if (lcgf) {
                            const float z = static_cast<float>((v - S) / std::sqrt(2.0 * S));
                            if (z > lcgf_max_z[bucket]) lcgf_max_z[bucket] = z;
                            continue;
                        }
                        const int k = static_cast<int>(key);
                        if (!(v >= tk)) continue;
                        if (limit_rep != 0 && st.result_count_rep >= limit_rep) continue;
                        pulse_count++;

                        time_series_window_t w;
                        time_series_window(W, r, n, static_cast<float>(S), w);
                        sig.time_series.data.assign(w.bytes, w.bytes + w.count);
                        const int q = st.datasize != 0 ? (st.dm_now / D + st.data_chunk_now) / st.datasize : 0;
                        const double T = st.jd0 + q * (st.jd1 - st.jd0);
                        st.pulse_jd = T;
                        sig.time = T;
                        sig.peak_bin = static_cast<int32_t>(static_cast<uint32_t>(r + 4 * static_cast<int64_t>(st.data_chunk_now)));
                        sig.peak_power = v;
                        sig.scale = scale;
                        sig.dm = (st.dm_chunk_small_now + st.dm_chunk_large_now) * st.dm_sign;
                        sig.period = pp;
                        sig.ffa_scale = c;
                        const float g = 1.0f - k * b1 / a1;
                        sig.num_std_devs = (v - static_cast<float>(S)) / (std::sqrt(static_cast<double>(S)) * g);
                        if (add_signal(client.signal_vector, sig)) st.result_count_rep += 1;
                        if (limit_single != 0 && st.result_count_single >= limit_single &&
                            limit_rep != 0 && st.result_count_rep >= limit_rep) {
                            if (verbose) bins_timer.stop();
                            pulse_limit_exit(st);
                        }
                    }
                    if (verbose) bins_timer.stop();
                    coadd_pairs(W, n);
                    n = n / 2;
                    S = 2 * S;
                }
                const int h = nbins / 2;
                const int nb2 = (nbins + 1) / 2;
                for (int i = 0; i < nb2; i++) P[i] = P[i + h] + P[i];
                nbins = nb2;
                nturnsD = 2 * nturnsD;
                pf = pf * 2.0f;
            }
            st.freq = next_base_freq(st.freq, step);
        }
        st.sub_buffer = st.sub_buffer + 1;
        st.freq = 0;
    }
    st.sub_buffer = 0;

    if (!lcgf) {
        free(table);
    } else if (lcgf_file) {
        write_lcgf_block(lcgf_file);
        fclose(lcgf_file);
    }
    if (verbose) {
        debug_print("Time spent in building threshold table: %d seconds, %d ticks\n",
                    thresh_timer.seconds(), thresh_timer.ticks());
        debug_print("Time spent in bins: %d seconds, %d ticks\n", bins_timer.seconds(),
                    bins_timer.ticks());
        debug_print("sb_count: %d\nfreq_count: %ld\nsubfreq_count: %ld\ncoadd_count: %ld\n"
                    "bin_count: %ld\npulse_count: %ld\n",
                    sb_count, freq_count, subfreq_count, coadd_count, bin_count, pulse_count);
        fflush(stdout);
    }
    return 0;
}
