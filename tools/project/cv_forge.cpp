// Forged results, what a cheating host returns instead of searching: made
// from the work unit's header alone, or a cheaper run padded with invented
// entries just above the thresholds up to the pulse limits. The project's
// campaign gives them to one of its hosts; the validator must reject them.
//
//   cv_forge header-only WORK_UNIT OUT
//   cv_forge pad CHEAP_RESULT OUT
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "cv_validate.h"

namespace {

constexpr int kSingles = 30;  // the search's default pulse limits
constexpr int kReps = 30;
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

int usage(FILE* to) {
    std::fputs("Usage: cv_forge header-only WORK_UNIT OUT | cv_forge pad CHEAP_RESULT OUT\n"
               "Writes a forged result: from the work unit's header alone, or the cheaper\n"
               "result padded with invented pulses at the thresholds up to the limits.\n"
               "Exit status: 0 written; 1 unreadable input; 64 usage error.\n",
               to);
    return to == stdout ? 0 : 64;
}

bool read_header(const std::string& path, workunit_header& h) {
    std::ifstream in(path, std::ios::binary);
    std::string text(kMaxHeaderBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    const std::size_t a = text.find("<workunit_header>");
    const std::string end = "</workunit_header>";
    const std::size_t b = text.find(end);
    if (a == std::string::npos || b == std::string::npos || b < a) return false;
    h.parse_xml(text.substr(a, b + end.size() - a), "workunit_header");
    return h.analysis_cfg.rec.fft_len > 0 && h.analysis_cfg.rec.max_coadd > 0;
}

long long samples_of(const workunit_header& h) {
    return static_cast<long long>(h.recorder_cfg.rec.bits_per_sample) * h.data_desc.nsamples / 2;
}

double time_at(const workunit_header& h, long long sample) {
    const double rate = h.recorder_cfg.rec.sample_rate > 0 ? h.recorder_cfg.rec.sample_rate : 1;
    return std::min(h.data_desc.start.time + sample / rate / 86400.0, h.data_desc.end.time);
}

// A single pulse of level lv in data chunk chunk, step step of its grid, at
// its threshold x (1 + 5e-5), with a time series that peaks where it must.
cv_signal single_at(const workunit_header& h, int lv, int chunk, int step, int dm, double thresh,
                    bool best) {
    const analysis_cfg& a = h.analysis_cfg.rec;
    cv_signal s;
    s.fft_num = chunk * (a.fft_len / 2);
    s.peak_bin = s.fft_num + (step << lv);
    s.peak_power = thresh * (1 + 5e-5);
    s.scale = lv;
    s.dm = dm;
    s.num_std_devs = -100;
    s.ra = h.data_desc.start.ra;
    s.decl = h.data_desc.start.dec;
    s.time = time_at(h, s.peak_bin);
    const int n = a.fft_len >> (lv + 1);
    s.time_series_len = std::min(64, n);
    s.time_series.data.assign(best ? 64 : static_cast<std::size_t>(s.time_series_len), 128);
    const long long i = step;
    const long long start = n < 64 ? 0 : std::clamp(i - 32, 0LL, static_cast<long long>(n) - 64);
    s.time_series.data[static_cast<std::size_t>(i - start)] = 255;
    return s;
}

cv_signal repeating_at(const workunit_header& h, int k) {
    const analysis_cfg& a = h.analysis_cfg.rec;
    cv_signal s;
    s.period = 37.0 + 11.3 * k;
    s.peak_power = 1.0;
    s.num_std_devs = 0;  // "marginal" to a validator that trusts the forger's own numbers
    s.peak_bin = k;
    s.dm = a.dm_low + k % std::max(1, a.dm_high - a.dm_low);
    s.ra = h.data_desc.start.ra;
    s.decl = h.data_desc.start.dec;
    s.time = h.data_desc.start.time;
    return s;
}

// Adds invented entries until the list holds the limits of each kind, and
// raises each level's best pulse to the strongest invented one.
void pad(result_file& r) {
    const workunit_header& h = r.header;
    const analysis_cfg& a = h.analysis_cfg.rec;
    const std::vector<double> thresh = validate::single_thresholds(h);
    std::set<std::pair<int, int>> taken;  // (peak_bin, scale) of single pulses
    int singles = 0, reps = 0;
    for (const cv_signal& s : r.signals) {
        if (s.period == 0) {
            singles++;
            taken.insert({s.peak_bin, s.scale});
        } else {
            reps++;
        }
    }
    const int chunks = std::max(1LL, samples_of(h) / (a.fft_len / 2) - 1);
    for (int k = 0; singles < kSingles && k < 100000; k++) {
        const int lv = k % a.max_coadd;
        const int per_chunk = std::max(1, (a.fft_len / 2) >> lv);
        const int chunk = (k * 7) % chunks;
        const int step = (k * 13) % per_chunk;
        const int dm = a.dm_low + k % std::max(1, a.dm_high - a.dm_low);
        cv_signal s = single_at(h, lv, chunk, step, dm, thresh[static_cast<std::size_t>(lv)], false);
        if (!taken.insert({s.peak_bin, s.scale}).second) continue;
        r.signals.push_back(s);
        singles++;
        if (static_cast<std::size_t>(lv) < r.best.size() && r.best[lv].peak_power < s.peak_power)
            r.best[lv] = single_at(h, lv, chunk, step, dm, thresh[static_cast<std::size_t>(lv)], true);
    }
    for (int k = 0; reps < kReps; k++, reps++) r.signals.push_back(repeating_at(h, k));
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) return usage(stdout);
    if (argc != 4) return usage(stderr);
    const std::string mode = argv[1], in = argv[2], out = argv[3];
    result_file r;
    if (mode == "header-only") {
        if (!read_header(in, r.header)) {
            std::fprintf(stderr, "cv_forge: no work unit header in %s\n", in.c_str());
            return 1;
        }
        r.has_header = true;
        r.wu_name = r.header.name;
        r.finished = true;
        const std::vector<double> thresh = validate::single_thresholds(r.header);
        for (int lv = 0; lv < r.header.analysis_cfg.rec.max_coadd; lv++) {
            cv_signal b = single_at(r.header, lv, 0, 0, r.header.analysis_cfg.rec.dm_low,
                                    thresh[static_cast<std::size_t>(lv)], true);
            b.peak_power = thresh[static_cast<std::size_t>(lv)] * 0.9;  // below: not listed
            r.best.push_back(b);
        }
    } else if (mode == "pad") {
        std::string why;
        if (!read_result_file(in, r, why) || !r.finished) {
            std::fprintf(stderr, "cv_forge: %s\n", why.empty() ? "unfinished result" : why.c_str());
            return 1;
        }
    } else {
        return usage(stderr);
    }
    pad(r);
    if (!write_file(out, validate::result_text(r))) {
        std::fprintf(stderr, "cv_forge: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
