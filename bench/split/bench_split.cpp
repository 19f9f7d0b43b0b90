// The splitter's rate in bytes of recording per second, and its peak
// memory: a 64 MiB GUPPI RAW recording (4 channels, 64 blocks of 1 MiB,
// 8-bit noise) split whole into work units of the default size and of 1 MiB.
// The recording sits in a temporary folder (in the page cache after the
// first pass), so the figure is the splitter's own work, not the disk's.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "guppi.h"
#include "splitter.h"

namespace {

constexpr long kChan = 4;
constexpr long long kNtime = 65536;  // samples per channel per block
constexpr int kBlocks = 64;

struct recording {
    std::string dir, path;
    long long bytes = 0;

    recording() {
        char tmpl[] = "/tmp/bench_split_XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        path = dir + "/bench.0000.raw";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::string payload(static_cast<std::size_t>(kChan * kNtime * 4), '\0');
        uint64_t s = 1;
        for (int b = 0; b < kBlocks; b++) {
            std::string h;
            h += guppi::card("TELESCOP", "BENCH", true);
            h += guppi::card("OBSFREQ", "1420", false);
            h += guppi::card("OBSBW", "10", false);
            h += guppi::card("CHAN_BW", "2.5", false);
            h += guppi::card("OBSNCHAN", std::to_string(kChan), false);
            h += guppi::card("NPOL", "4", false);
            h += guppi::card("NBITS", "8", false);
            h += guppi::card("TBIN", "4e-7", false);
            h += guppi::card("BLOCSIZE", std::to_string(payload.size()), false);
            h += guppi::card("OVERLAP", "0", false);
            h += guppi::card("PKTIDX", std::to_string(b * 16), false);
            h += guppi::card("STT_IMJD", "60000", false);
            h += guppi::card("STT_SMJD", "0", false);
            h += guppi::card("RA_STR", "01:00:00.0", true);
            h += guppi::card("DEC_STR", "+10:00:00.0", true);
            h += guppi::end_card();
            for (char& c : payload) {
                s = s * 6364136223846793005ULL + 1442695040888963407ULL;
                c = static_cast<char>(static_cast<int>((s >> 33) % 61) - 30);
            }
            std::fwrite(h.data(), 1, h.size(), f);
            std::fwrite(payload.data(), 1, payload.size(), f);
            bytes += static_cast<long long>(h.size() + payload.size());
        }
        std::fclose(f);
    }
    ~recording() {
        unlink(path.c_str());
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "bench_split: could not remove %s\n", dir.c_str());
    }
};

recording& the_recording() {
    static recording r;
    return r;
}

void split(benchmark::State& state) {
    recording& r = the_recording();
    split_options opt;
    opt.files.push_back(r.path);
    opt.out_dir = r.dir + "/wu";
    opt.datasize = state.range(0);
    split_report rep;
    for (auto _ : state) {
        std::string error;
        if (!split_recording(opt, rep, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * r.bytes);
    state.counters["work_units"] = static_cast<double>(rep.work_units);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["max_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

BENCHMARK(split)->Arg(32768)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
