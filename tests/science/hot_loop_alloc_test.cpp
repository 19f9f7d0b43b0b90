// The search's hot loop takes nothing from the heap: a data chunk's
// unpacking, forward transform and high-pass, and its DM trials of both
// signs (FFTW's in-place plans took a buffer at every call).
//
// This program counts every allocation of the process, FFTW's among them:
// its own malloc and aligned allocators stand in for the C library's (the
// executable's definitions come first for every shared library), so it is
// labelled apart from the unit tests that run under the sanitizers, whose
// allocator it would bypass.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "science_fixture.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
std::atomic<long> allocations{0};
}

extern "C" {
void* malloc(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* memalign(size_t alignment, size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

class HotLoopTest : public ScienceTest,
                    public ::testing::WithParamInterface<int> {};

TEST_P(HotLoopTest, DataChunksAndTrialsAllocateNothing) {
    const int n = GetParam();
    st().fft_len = n;
    st().dm_chunk_large = 16;
    st().dm_chunk_small = 4;
    st().high_pass = 20000.0f;
    std::mt19937 rng(3);
    client.raw_data.resize(static_cast<size_t>(n));
    for (auto& b : client.raw_data) b = static_cast<unsigned char>(rng());
    st().datasize = static_cast<int>(client.raw_data.size());
    client.science.init();
    client.power_series.assign(static_cast<size_t>(n / 2), 0.0f);
    client.science.build_chirp_table(300);

    const auto chunk = [&](int c) {
        st().data_chunk_now = c * (n / 8);
        chunk_spectrum();
        for (int row = 0; row < 8; ++row)
            for (int sign : {1, -1}) client.science.dedisperse(row, sign, client.power_series);
    };
    chunk(0);  // the first use of each row chunk and of the filter's gains
    const long before = allocations.load();
    for (int c = 1; c < 6; ++c) chunk(c);
    EXPECT_EQ(allocations.load() - before, 0) << "fft_len " << n;
}

// In rows (4096, 32768) and with FFTW's whole transform (1000).
INSTANTIATE_TEST_SUITE_P(Lengths, HotLoopTest, ::testing::Values(4096, 32768, 1000));

}  // namespace
