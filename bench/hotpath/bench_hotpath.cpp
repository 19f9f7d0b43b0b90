// The hot path of the search, measured next to FFTW's own transform of the
// same length in the same process, so every figure reads as a ratio that
// does not depend on the machine:
//   fft_inverse / fft_forward  the bare fftwf_execute of the client's plans
//   dm_trial                   one DM and sign exactly as the main loop runs
//                              it: dedisperse (with every coadd level), graph
//                              row, then per coadd level progress, scan and
//                              fold feed
//   dm_trial_paired            the same, each trial followed by a bare
//                              transform of its buffer: counter "transforms"
//   dm_trial_nograph           the same without the viewer's graph row
//   dedisperse, graph_row      the parts of dm_trial, for the breakdown
//   data_chunk                 unpack + forward FFT + high-pass of one chunk
//   fold_feed                  the fold buffers' feed of one data chunk (one
//                              DM and sign of sixteen feeds them)
//   checkpoint                 one checkpoint: result, fold and state files
//   fast_fold_{long,short}     windows of base frequencies of the fast folding
//                              search; fast_fold_*_entry is the same call with
//                              no base frequency (threshold table and set-up),
//                              so (window - entry) / window_freqs is the cost
//                              of one base frequency
//
// The client is set up as Client::init leaves it for a default work unit
// (fft_len 32768, datasize 8 MiB, chunks 128 / 8, max_coadd 10), with raw
// data of noise, in a temporary folder that receives "wisdom.dat" (a copy
// of the file CV_BENCH_WISDOM names, when set: the plans of the runs it
// is compared with, where FFTW_MEASURE on a busy machine may choose others).
#include <benchmark/benchmark.h>

#include <fftw3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "boinc_api.h"
#include "reduce.h"

#include "cv_client.h"
#include "cv_foldbuf.h"
#include "cv_graph.h"
#include "cv_options.h"
#include "cv_platform.h"
#include "cv_progress.h"
#include "cv_pulse.h"
#include "cv_shmem.h"
#include "cv_state.h"

namespace {

// A typical short fold buffer: 64 KiB of raw data, 32768 samples at level 3.
constexpr int kShortBytes = 65536;
// A typical high-pass cut in Hz (a notch of about 1.3 bins at fft_len 32768).
constexpr float kHighPass = 100.0f;
// Base frequencies per measured window of the fast folding search: enough
// that the search's entry (its threshold table) is a small part of a window.
constexpr int kWindow = 512;

int no_checkpoint() { return 0; }
void no_op() {}

struct Bench {
    std::string dir;
    std::vector<float> fold_long_noise;
    std::vector<float> fold_short_noise;
    int mid_chunk = 0;  // byte offset of a data chunk in the middle of the data

    Bench() {
        char tmpl[] = "/tmp/cv_bench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            exit(1);
        }
        dir = tmpl;
        if (const char* wisdom = getenv("CV_BENCH_WISDOM")) copy_wisdom(wisdom, dir + "/wisdom.dat");
        if (chdir(dir.c_str()) != 0) {
            perror("chdir");
            exit(1);
        }

        auto* shm = static_cast<cv_shmem*>(calloc(1, sizeof(cv_shmem)));
        construct_shmem(*shm);
        client.shmem = shm;
        state_t& st = shm->state;
        st.high_pass = kHighPass;
        st.fold_buf_bytes_short = kShortBytes;
        st.fold_level_large = fold_level(st.dm_chunk_large);
        st.fold_level_small = fold_level(st.dm_chunk_small);
        st.fold_buf_size_long = (st.datasize * 4) >> st.fold_level_large;
        st.fold_buf_size_short = (st.fold_buf_bytes_short * 4) >> st.fold_level_small;
        st.num_sub_buffers = 1;

        // One-bit samples of Gaussian noise are equiprobable: uniform bytes.
        std::mt19937 rng(20261222);
        client.raw_data.resize(st.datasize);
        for (auto& b : client.raw_data) b = static_cast<unsigned char>(rng() >> 24);
        client.power_series.assign(st.fft_len / 2, 0.0f);
        client.fold_buf_long.assign(st.fold_buf_size_long, 0.0f);
        client.fold_buf_short.assign(st.fold_buf_size_short, 0.0f);

        // A fold sample sums 2^level unit-mean exponential powers.
        fold_long_noise = gamma_noise(st.fold_buf_size_long, st.dm_chunk_large, rng);
        fold_short_noise = gamma_noise(st.fold_buf_size_short, st.dm_chunk_small, rng);

        platform.time_to_checkpoint = no_checkpoint;
        platform.is_standalone = no_checkpoint;
        platform.checkpoint_completed = no_op;

        client.science.init();
        client.science.build_chirp_table(st.dm_chunk_large_now);
        client.science.chirp_row(0);  // the first small chunk's rows, outside the timing
        const int step = (st.fft_len / 2) / 4;
        mid_chunk = (st.datasize / step / 2) * step;
        prepare_spectrum();
    }

    ~Bench() {
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0) fprintf(stderr, "bench_hotpath: could not remove %s\n", dir.c_str());
    }

    static void copy_wisdom(const char* from, const std::string& to) {
        FILE* in = fopen(from, "rb");
        FILE* out = in ? fopen(to.c_str(), "wb") : nullptr;
        if (!in || !out) {
            fprintf(stderr, "bench_hotpath: cannot copy CV_BENCH_WISDOM %s\n", from);
            exit(1);
        }
        char buf[4096];
        for (size_t got; (got = fread(buf, 1, sizeof buf, in)) > 0;) fwrite(buf, 1, got, out);
        fclose(in);
        fclose(out);
    }

    static std::vector<float> gamma_noise(int n, int shape, std::mt19937& rng) {
        std::gamma_distribution<float> g(static_cast<float>(shape), 1.0f);
        std::vector<float> v(n);
        for (auto& x : v) x = g(rng);
        return v;
    }

    // The spectrum the DM trials of a middle data chunk start from.
    void prepare_spectrum() {
        cv_state().data_chunk_now = mid_chunk;
        client.science.convert_raw_data(client.raw_data);
        client.science.forward_fft();
        client.science.high_pass_filter();
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void BM_fft_inverse(benchmark::State& bs) {
    bench();
    Science& sc = client.science;
    // Zeros keep the repeated in-place transform finite without denormals;
    // the transform's time does not depend on the values.
    memset(sc.inv_buf(), 0, sizeof(fftwf_complex) * cv_state().fft_len);
    for (auto _ : bs) {
        fftwf_execute(sc.inverse_plan());
        benchmark::ClobberMemory();
    }
}

void BM_fft_forward(benchmark::State& bs) {
    Bench& b = bench();
    Science& sc = client.science;
    memset(sc.fwd_buf(), 0, sizeof(fftwf_complex) * cv_state().fft_len);
    for (auto _ : bs) {
        fftwf_execute(sc.forward_plan());
        benchmark::ClobberMemory();
    }
    b.prepare_spectrum();
}

// Sets the loop position of trial k within a data chunk: DM offset k / 2,
// sign + then -, as the main loop steps through them.
void position_trial(state_t& st, int k) {
    st.dm_now = k / 2;
    st.dm_sign = (k % 2 == 0) ? 1 : -1;
}

// What the main loop does once per data chunk before its DM trials.
void start_data_chunk(state_t& st) {
    client.science.pulses().new_data_chunk();
    client.science.graph().reset(st.fft_len / 2, st.dm_chunk_small);
    // The fold feed appends; a real pass starts the next buffer at 0 as well.
    st.fold_buf_loc_long = 0;
    st.fold_buf_loc_short = 0;
}

// As the main loop publishes a row.
void graph_row(const state_t& st) {
    if (st.dm_sign > 0) client.science.graph().add_row(client.power_series.data(), client.shmem->graph_data);
}

// One DM trial, k-th of its data chunk, as the main loop runs it.
void one_trial(state_t& st, int k, bool with_graph) {
    if (k == 0) start_data_chunk(st);
    position_trial(st, k);
    client.science.dedisperse(st.dm_chunk_small_now + st.dm_now, st.dm_sign, client.power_series);
    if (with_graph) graph_row(st);
    const series_levels& levels = client.science.levels();
    for (int scale = 0; scale < st.max_coadd; scale++) {
        progress_update(scale);
        boinc_fraction_done(st.frac_done);
        const int n = st.fft_len >> (scale + 1);
        double cpu = 0;
        boinc_wu_cpu_time(cpu);
        client.shmem->cpu_time = cpu;
        client.science.pulses().scan(levels.values[scale], n, scale, levels.maxima[scale]);
        feed_fold_buffers(scale, levels.values[scale], n);
    }
}

long long thread_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// with_graph false: the same trial without the viewer's graph row, the
// figure a main loop that publishes the graph only now and then would reach.
// paired: after each trial the search's own probe runs the inverse
// transform once more on the trial's buffer (as CORVANE_FFT_PROBE does in a
// real run), and the counter "transforms" is the trials' time over the
// probes': a ratio taken trial by trial, which the machine's load moves far
// less than two benchmarks run one after the other.
void dm_trial(benchmark::State& bs, bool with_graph, bool paired) {
    Bench& b = bench();
    b.prepare_spectrum();
    state_t& st = cv_state();
    st.dm_chunk_small_now = 0;
    st.code_segment = SEG_DEDISPERSE;
    const int per_chunk = 2 * st.dm_chunk_small;
    if (paired) fft_probe_enable(true);
    const fft_probe_totals before = fft_probe_read();
    const long long t0 = thread_ns();
    int k = 0;
    for (auto _ : bs) {
        one_trial(st, k, with_graph);
        benchmark::ClobberMemory();
        k = (k + 1) % per_chunk;
    }
    const long long total = thread_ns() - t0;
    if (paired) {
        fft_probe_enable(false);
        const fft_probe_totals after = fft_probe_read();
        const long long count = after.count - before.count;
        // A probe's interval holds its transform and one clock read; the
        // trial's holds the other read.
        const double bare = static_cast<double>(after.ns - before.ns - count * after.read_ns);
        const double work = static_cast<double>(total - (after.ns - before.ns) - count * after.read_ns);
        bs.counters["transforms"] = bare > 0 ? work / bare : 0.0;
    }
    // Noise at the default thresholds: a single pulse here would mean the
    // trial ran on something other than noise.
    bs.counters["pulses"] = static_cast<double>(st.result_count_single);
    position_trial(st, 0);
}

void BM_dedisperse(benchmark::State& bs) {
    Bench& b = bench();
    b.prepare_spectrum();
    state_t& st = cv_state();
    const int per_chunk = 2 * st.dm_chunk_small;
    int k = 0;
    for (auto _ : bs) {
        position_trial(st, k);
        client.science.dedisperse(st.dm_now, st.dm_sign, client.power_series);
        benchmark::ClobberMemory();
        k = (k + 1) % per_chunk;
    }
    position_trial(st, 0);
}

// The graph reducer and the copy into the shared record, per positive trial.
void BM_graph_row(benchmark::State& bs) {
    Bench& b = bench();
    b.prepare_spectrum();
    state_t& st = cv_state();
    client.science.dedisperse(0, 1, client.power_series);
    int k = 0;
    for (auto _ : bs) {
        if (k == 0) client.science.graph().reset(st.fft_len / 2, st.dm_chunk_small);
        st.dm_sign = 1;
        graph_row(st);
        benchmark::ClobberMemory();
        k = (k + 1) % st.dm_chunk_small;
    }
}

void BM_data_chunk(benchmark::State& bs) {
    Bench& b = bench();
    state_t& st = cv_state();
    const int step = (st.fft_len / 2) / 4;
    const int nchunks = (st.datasize - step) / step;
    int c = 0;
    for (auto _ : bs) {
        st.data_chunk_now = c * step;
        client.science.convert_raw_data(client.raw_data);
        client.science.forward_fft();
        client.science.high_pass_filter();
        benchmark::ClobberMemory();
        c = (c + 1) % nchunks;
    }
    b.prepare_spectrum();
}

// The fold DM's trial of one data chunk appends its series at every level
// the fold buffers take.
void BM_fold_feed(benchmark::State& bs) {
    Bench& b = bench();
    b.prepare_spectrum();
    state_t& st = cv_state();
    position_trial(st, 0);
    st.dm_now = opt.fold_dm;
    st.dm_chunk_small_now = opt.fold_dm_chunk_small;
    st.data_chunk_now = 0;
    client.science.dedisperse(st.dm_now, st.dm_sign, client.power_series);
    const float* series = client.power_series.data();
    for (auto _ : bs) {
        st.fold_buf_loc_long = 0;
        st.fold_buf_loc_short = 0;
        for (int scale = 0; scale < st.max_coadd; scale++)
            feed_fold_buffers(scale, series, st.fft_len >> (scale + 1));
        benchmark::ClobberMemory();
    }
    st.dm_chunk_small_now = 0;
    st.data_chunk_now = b.mid_chunk;
    position_trial(st, 0);
}

// Processor time of one checkpoint; waiting for the disk is not the
// volunteer's processor time.
void BM_checkpoint(benchmark::State& bs) {
    bench();
    for (auto _ : bs) client.write_checkpoint();
}

// The base frequencies of one search, by the search's own recurrence.
std::vector<float> base_frequencies(float min_freq, int size) {
    const float step = 1.0f / static_cast<float>(size);
    std::vector<float> f;
    for (float x = min_freq; x < 2.0f * min_freq; x = x * (1.0f + step)) f.push_back(x);
    return f;
}

// Runs the fast folding search over the base frequencies [a, a + count) of
// the full search: min_freq is lowered so the base octave ends where the
// window ends, and freq starts where it begins. The cost of one base
// frequency depends on the frequency and the buffer only; the table built
// from the lower min_freq covers every index the window reads.
void fast_fold_window(benchmark::State& bs, bool is_long, double position, int count) {
    Bench& b = bench();
    state_t& st = cv_state();
    const float min_freq = 137.0f;
    const int size = is_long ? st.fold_buf_size_long : st.fold_buf_size_short;
    const std::vector<float> f = base_frequencies(min_freq, size);
    const int total = static_cast<int>(f.size());
    count = std::min(count, total);
    const int a = static_cast<int>(position * (total - count));
    const float start = count > 0 ? f[a] : 2.0f * min_freq;
    const float end = a + count < total ? f[a + count] : 2.0f * min_freq;

    std::vector<float>& buf = is_long ? client.fold_buf_long : client.fold_buf_short;
    buf = is_long ? b.fold_long_noise : b.fold_short_noise;
    st.dm_chunk_small_now = is_long ? st.dm_chunk_large : 0;
    st.data_chunk_now = is_long ? 0 : st.datasize - st.fft_len / 8;
    st.dm_now = 0;
    st.dm_sign = 1;
    for (auto _ : bs) {
        st.min_freq = count > 0 ? end / 2.0f : min_freq;
        st.freq = start;
        st.sub_buffer = 0;
        st.code_segment = is_long ? SEG_LONG_TABLE : SEG_SHORT_TABLE;
        client.signal_vector.clear();
        st.result_count_rep = 0;
        client.science.fast_fold(buf.data(), Science::fold_params_for(is_long));
        benchmark::ClobberMemory();
    }
    bs.counters["freqs"] = count;
    bs.counters["total_freqs"] = total;
    bs.counters["signals"] = static_cast<double>(client.signal_vector.size());
    st.min_freq = min_freq;
    st.freq = 0;
    st.code_segment = SEG_DEDISPERSE;
    st.dm_chunk_small_now = 0;
    st.data_chunk_now = b.mid_chunk;
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void with_min(benchmark::internal::Benchmark* b) {
    b->ComputeStatistics("min", min_of)->ComputeStatistics("max", max_of)->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_fft_inverse)->Name("fft_inverse")->Apply(with_min);
BENCHMARK(BM_fft_forward)->Name("fft_forward")->Apply(with_min);
BENCHMARK_CAPTURE(dm_trial, full, true, false)->Name("dm_trial")->Apply(with_min);
BENCHMARK_CAPTURE(dm_trial, paired, true, true)->Name("dm_trial_paired")->Apply(with_min);
BENCHMARK_CAPTURE(dm_trial, nograph, false, false)->Name("dm_trial_nograph")->Apply(with_min);
BENCHMARK(BM_dedisperse)->Name("dedisperse")->Apply(with_min);
BENCHMARK(BM_graph_row)->Name("graph_row")->Apply(with_min);
BENCHMARK(BM_data_chunk)->Name("data_chunk")->Apply(with_min);
BENCHMARK(BM_fold_feed)->Name("fold_feed")->Apply(with_min);
BENCHMARK(BM_checkpoint)->Name("checkpoint")->Apply(with_min);
BENCHMARK_CAPTURE(fast_fold_window, long_entry, true, 0.0, 0)
    ->Name("fast_fold_long_entry")->Apply(with_min);
BENCHMARK_CAPTURE(fast_fold_window, long_first, true, 0.0, kWindow)
    ->Name("fast_fold_long/first")->Apply(with_min);
BENCHMARK_CAPTURE(fast_fold_window, long_middle, true, 0.5, kWindow)
    ->Name("fast_fold_long/middle")->Apply(with_min);
BENCHMARK_CAPTURE(fast_fold_window, long_last, true, 1.0, kWindow)
    ->Name("fast_fold_long/last")->Apply(with_min);
BENCHMARK_CAPTURE(fast_fold_window, short_entry, false, 0.0, 0)
    ->Name("fast_fold_short_entry")->Apply(with_min);
BENCHMARK_CAPTURE(fast_fold_window, short_first, false, 0.0, kWindow)
    ->Name("fast_fold_short/first")->Apply(with_min);
BENCHMARK_CAPTURE(fast_fold_window, short_middle, false, 0.5, kWindow)
    ->Name("fast_fold_short/middle")->Apply(with_min);
BENCHMARK_CAPTURE(fast_fold_window, short_last, false, 1.0, kWindow)
    ->Name("fast_fold_short/last")->Apply(with_min);

BENCHMARK_MAIN();
