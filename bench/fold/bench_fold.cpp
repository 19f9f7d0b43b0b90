// The fast folding search per base frequency, without its entry (threshold
// table) and without the client's per-frequency calls (checkpoint test,
// progress), on noise of the default geometry:
//   fold_{long,short}    the folds of four neighbouring base frequencies
//                        (one batch), per base frequency
//   search_{long,short}  fold and octave search of the base frequencies of
//                        a window in the middle of the base octave, per
//                        base frequency
// Both buffers as a default work unit has them: the long one 262144 samples
// at width 128, the short one 32768 at width 8, min_freq 137.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "cv_fold.h"
#include "cv_state.h"

namespace {

constexpr float kMinFreq = 137.0f;
constexpr int kWindow = 256;  // base frequencies per timed window

struct Geometry {
    bool is_long;
    int size, width, level;
};
constexpr Geometry kLong{true, 262144, 128, 7};
constexpr Geometry kShort{false, 32768, 8, 3};

std::vector<float> noise(const Geometry& g) {
    std::mt19937 rng(20261226);
    std::gamma_distribution<float> d(static_cast<float>(g.width), 1.0f);
    std::vector<float> v(g.size);
    for (float& x : v) x = d(rng);
    return v;
}

// A state record for a search of geometry g.
void set_up(state_t& st, const Geometry& g) {
    memset(&st, 0, sizeof st);
    construct_state(st);
    (g.is_long ? st.fold_buf_size_long : st.fold_buf_size_short) = g.size;
    (g.is_long ? st.dm_chunk_large : st.dm_chunk_small) = g.width;
    (g.is_long ? st.fold_level_large : st.fold_level_small) = g.level;
    st.min_freq = kMinFreq;
    st.code_segment = g.is_long ? SEG_LONG_TABLE : SEG_SHORT_TABLE;
}

void BM_fold(benchmark::State& bs, const Geometry& g) {
    const std::vector<float> buf = noise(g);
    float f = 1.5f * kMinFreq;
    std::vector<std::vector<float>> prof(4);
    fold_job jobs[4];
    for (int k = 0; k < 4; k++) {
        const float p = static_cast<float>(g.size) / f;
        prof[k].assign(static_cast<size_t>(p) + 2, 0.0f);
        jobs[k] = fold_job{p, static_cast<int>(std::ceil(p)), static_cast<int>(f), prof[k].data()};
        f = f * (1.0f + 1.0f / static_cast<float>(g.size));
    }
    for (auto _ : bs) {
        fold_profiles(buf.data(), 0, g.size, jobs, 4);
        benchmark::ClobberMemory();
    }
    bs.SetItemsProcessed(bs.iterations() * 4);
}

void BM_search(benchmark::State& bs, const Geometry& g) {
    const std::vector<float> buf = noise(g);
    state_t st;
    set_up(st, g);
    std::vector<cv_signal> signals;
    fold_search fs;
    fold_params p;
    p.is_long = g.is_long;
    fs.begin(st, p);
    fs.begin_sub_buffer(st);
    float start = kMinFreq;
    for (float x = kMinFreq; x < 1.5f * kMinFreq; x = fs.next_frequency(x)) start = x;
    for (auto _ : bs) {
        st.freq = start;
        for (int i = 0; i < kWindow; i++) {
            fs.fold_frequency(st, buf.data());
            fs.search_levels(st, signals);
            st.freq = fs.next_frequency(st.freq);
        }
        benchmark::ClobberMemory();
    }
    bs.SetItemsProcessed(bs.iterations() * kWindow);
    bs.counters["signals"] = static_cast<double>(signals.size());
}

}  // namespace

BENCHMARK_CAPTURE(BM_fold, long, kLong)->Name("fold_long")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_fold, short, kShort)->Name("fold_short")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_search, long, kLong)->Name("search_long")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_search, short, kShort)->Name("search_short")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
