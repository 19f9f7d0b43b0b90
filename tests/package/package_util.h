// The bundles of `make package` (dist/ at the top of the tree) and what the
// package tests do with them: the demo work unit, runs of a packaged client,
// and the comparison of two result files.
#ifndef CV_PACKAGE_UTIL_H
#define CV_PACKAGE_UTIL_H

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cv_proc.h"
#include "cv_result_file.h"
#include "cv_version.h"

namespace cvtest {

constexpr const char* kX86 = "x86_64-pc-linux-gnu";
constexpr const char* kArm = "aarch64-unknown-linux-gnu";

inline std::string dist_dir() {
    const char* env = getenv("CV_DIST_DIR");
    return env && *env ? env : CV_DIST_DIR;
}
inline std::string bundle_dir(const std::string& platform) {
    return dist_dir() + "/corvane_" CV_VERSION "_" + platform;
}
inline std::string packaged_client(const std::string& platform) {
    return bundle_dir(platform) + "/corvane_" CV_VERSION "_" + platform;
}
inline std::string packaged_viewer(const std::string& platform) {
    return bundle_dir(platform) + "/cv_graphics_" CV_VERSION "_" + platform;
}
inline std::string package_tool(const std::string& name) { return std::string(CV_PACKAGE_TOOLS) + "/" + name; }

// Empty when the platform's bundle is there, else why a test must skip.
inline std::string bundle_missing(const std::string& platform) {
    if (!is_executable(packaged_client(platform)))
        return "no bundle " + bundle_dir(platform) + " (make package makes it)";
    return "";
}

// The demo's work unit (tools/demo.sh): a dispersed pulse and a pulse train
// in 1 MiB of samples.
const std::vector<std::string> kDemoWu = {
    "--name", "corvane_demo", "--seed", "2027", "--datasize", "1048576", "--fft-len", "32768",
    "--dm-low", "512", "--dm-high", "640", "--dm-chunk-large", "64", "--dm-chunk-small", "8",
    "--max-coadd", "10", "--fold-buf-bytes-short", "65536",
    "--pulse", "dm=517,sign=1,pos=1500000,width=4,amp=12",
    "--train", "dm=512,sign=1,period=1000,width=16,amp=1"};
// The demo's own run: no pulse limits.
const std::vector<std::string> kDemoArgs = {"-standalone", "-pulse_limit_single0", "-pulse_limit_rep0"};

// Runs a client (with a prefix such as an emulator or a namespace wrapper)
// in dir on in.dat; the outcome, the result in *result.
inline Outcome run_client(const std::vector<std::string>& prefix, const std::string& client,
                          const std::string& dir, const std::vector<std::string>& args, double timeout_s,
                          std::string* result) {
    std::vector<std::string> argv = prefix;
    argv.push_back(client);
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o = run(argv, dir, timeout_s, dir + "/stdout.txt", dir + "/console.txt");
    if (result) *result = read_file(dir + "/pulse.out");
    return o;
}

// Two results of the same work unit from different FFT code paths: the same
// signals in the same order, every field equal but the powers (and the
// quantised time series derived from them), which agree within `rel`. Empty
// when they do; else the first difference. *largest: the largest relative
// power difference seen.
inline std::string compare_results(const std::string& a_text, const std::string& b_text, double rel,
                                   double* largest) {
    result_file a, b;
    std::string err;
    if (!parse_result_text(a_text, "first", a, err) || !parse_result_text(b_text, "second", b, err)) return err;
    if (!a.finished || !b.finished) return "a result is not finished";
    *largest = 0;
    auto power = [&](double x, double y) {
        const double d = std::fabs(x - y) / std::max(std::fabs(x), std::fabs(y));
        *largest = std::max(*largest, d);
        return d <= rel;
    };
    auto same = [&](const std::vector<cv_signal>& p, const std::vector<cv_signal>& q, const char* list) -> std::string {
        if (p.size() != q.size())
            return std::string(list) + ": " + std::to_string(p.size()) + " against " + std::to_string(q.size()) + " entries";
        for (size_t i = 0; i < p.size(); ++i) {
            const cv_signal &s = p[i], &t = q[i];
            const std::string at = std::string(list) + " entry " + std::to_string(i) + ": ";
            if (s.fft_num != t.fft_num || s.peak_bin != t.peak_bin || s.scale != t.scale || s.dm != t.dm ||
                s.ffa_scale != t.ffa_scale || s.time_series_len != t.time_series_len)
                return at + "a different signal (fft_num " + std::to_string(s.fft_num) + "/" + std::to_string(t.fft_num) +
                       ", peak_bin " + std::to_string(s.peak_bin) + "/" + std::to_string(t.peak_bin) + ", dm " +
                       std::to_string(s.dm) + "/" + std::to_string(t.dm) + ")";
            if (s.period != t.period && !power(s.period, t.period)) return at + "periods differ";
            if (!power(s.peak_power, t.peak_power))
                return at + "peak powers " + std::to_string(s.peak_power) + " and " + std::to_string(t.peak_power);
            if (std::fabs(s.num_std_devs - t.num_std_devs) > 1e-4 * std::max(1.0, std::fabs(s.num_std_devs)))
                return at + "significances differ";
            if (s.ra != t.ra || s.decl != t.decl || s.time != t.time) return at + "positions or times differ";
        }
        return "";
    };
    std::string why = same(a.signals, b.signals, "signals");
    if (why.empty()) why = same(a.best, b.best, "best pulses");
    return why;
}

}  // namespace cvtest

#endif
