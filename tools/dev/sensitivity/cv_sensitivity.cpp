// cv_sensitivity: how strong must a dispersed pulse or a pulse train be for
// the search to find it? Makes work units with one injected signal each over
// a range of strengths and seeds (cv_mkwu), runs the real search client on
// each in its own folder, checks its result file for the signal, and writes
// the recovered fraction per strength beside what an ideal detector at the
// same thresholds would find (detect_model.h): a CSV, a PNG and a summary.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cv_cli.h"
#include "cv_constants.h"
#include "cv_plotkit.h"
#include "cv_result_file.h"
#include "detect_model.h"

using namespace sensitivity;

namespace {

// Single-pulse work units: 2^18 samples, transforms of 8192 (63 data chunks),
// DM indices 2048 .. 2063. A pulse of width 4 sits at an offset of 1100 ..
// 3000 samples inside the kept half of its chunk, so its DM sweep (about
// +-1030 samples) lies inside that chunk's transform.
constexpr int kPulseWidth = 4;
// A block at level 2 is 2^2 = 4 samples, which equals kPulseWidth, so the two change together. The
// value also indexes kThresholds in the ideal model and must stay below that list's size.
constexpr int kPulseLevel = 2;  // coadd level matched to the width
constexpr int kPulseDmLow = 2048;
// Data chunks advance by half of this: plan_runs places a pulse at chunk * 4096 + offset, and 2^18
// samples give 64 such halves, hence 63 overlapping transforms.
constexpr int kFftLen = 8192;
// The search's default single-pulse thresholds, levels 0 .. 7.
const std::vector<double> kThresholds = [] {
    // One value per coadd level, with the level as index. mkwu_args passes the list's size as
    // --max-coadd, so the work units and the ideal detector cover the same number of levels.
    std::vector<double> t;
    for (int level = 0; level < 8; level++) t.push_back(default_threshold_as_written(level));
    return t;
}();

// Train work units: the short fold buffer holds the first 2^16 samples of
// DM 2048 at coadd level 2 (16384 fold samples); trains of width-4 pulses
// with periods of 300 .. 460 samples fold at 142 .. 218 turns, inside the
// search's base octave from 137 turns.
constexpr int kTrainDm = 2048;
constexpr int kTrainFoldLevel = 2;
// 2^16 samples in blocks of 4 make 16384. The turn count of a train follows from it: a period of
// 300 samples is 75 fold samples, and 16384 / 75 gives 218 whole turns. mkwu_args spells the same
// number out as text for --fold-buf-bytes-short.
constexpr int kFoldSamples = 16384;

// Passed to the client in every run; start_run appends the skip options that depend on the kind of
// signal.
const char* const kClientArgs[] = {"-standalone", "-pulse_limit_single0", "-pulse_limit_rep0"};

// The values here are the defaults. An empty bin and a jobs of 0 mean "not given", and parse_args
// replaces both before it returns.
struct options {
    std::string out = "sensitivity";
    std::string bin;
    int seeds = 40;
    int jobs = 0;
    bool keep = false;
    std::vector<double> pulse_strengths = {2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 17, 20};
    std::vector<double> train_strengths = {0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5, 0.6, 0.8};
};

// One work unit to make and search. plan_runs fills in everything but recovered, which judge sets
// in the parent once the child has ended. The train flag tells which of pulse and tr holds the
// injected signal; the other keeps its defaults.
struct run {
    bool train = false;
    // Position of the strength in its own series' list. tally counts by this index rather than by
    // comparing floating-point strengths.
    size_t strength_index = 0;
    // strength is S, the scale of the curves; amp is the maker's amplitude that gives this S for
    // the run's own DM or period, so it differs between runs of equal strength.
    double strength = 0, amp = 0;
    int seed = 0;
    pulse_injection pulse;
    train_injection tr;
    // Start of the train in samples; it stays 0 for a single pulse.
    double phase = 0;
    std::string dir;
    bool recovered = false;
};

const cli::program kProgram = {
    "cv_sensitivity",
    "Usage: cv_sensitivity [options]",
    "Measures the fraction of injected single pulses and pulse trains the search\n"
    "recovers against their strength, beside an ideal detector at the same\n"
    "thresholds. Strength S is the expected excess de-dispersed power per pulse\n"
    "sample in units of the noise mean (the maker's amp gives\n"
    "S = (2/pi) amp^2 / (1 + amp^2 w / spread) after one-bit quantisation).",
    {{"--out", "DIR", "output folder (default sensitivity): sensitivity.csv,\nruns.csv, sensitivity.png, summary.txt"},
     {"--bin", "DIR", "folder of cv_mkwu and corvane (default: this program's)"},
     {"--seeds", "N", "work units per strength and series (default 40)"},
     {"--jobs", "N", "runs at a time (default twice the processors, at least 4;\na run mostly waits, so this pays even on one core)"},
     {"--pulse-strengths", "LIST", "ascending S values, comma-separated (default\n2,3,4,5,6,7,8,9,10,12,14,17,20)"},
     {"--train-strengths", "LIST", "the same for pulse trains (default\n0.1,0.15,0.2,0.25,0.3,0.35,0.4,0.5,0.6,0.8)"},
     {"--keep", "", "keep every run's folder under DIR/runs"}},
    "A single pulse counts as recovered when the result file lists a single pulse\n"
    "of its sign within 4 DM indices of it whose coadd block overlaps it; a train\n"
    "when it lists a repeating pulse of the fold buffer's DM and level within 1%\n"
    "of its period or an octave harmonic of it.\n"
    "\n"
    "Exit status: 0 the curves are written; 1 a folder cannot be made, a program\n"
    "is missing, a run failed or an output cannot be written; 2 bad options.",
    false,
};

// Ascending positive numbers, comma-separated.
bool parse_list(const std::string& v, std::vector<double>& out) {
    // The list is emptied before parsing, so after a false return it no longer holds the defaults
    // and must not be used.
    out.clear();
    std::stringstream in(v);
    std::string item;
    while (std::getline(in, item, ',')) {
        double x = 0;
        // The tiny positive lower bound shuts out zero and negative numbers. The strengths go on a
        // log axis, and tally multiplies its way up from the lowest, which would never advance
        // from 0.
        if (!cli::parse_real(item, 1e-300, 1e300, x)) return false;
        // Strictly ascending, so "2,2" is refused. tally and draw_curve take front() and back() as
        // the lowest and highest strength.
        if (!out.empty() && x <= out.back()) return false;
        out.push_back(x);
    }
    // An empty list is refused too, since front() and back() are later called on it without a
    // test.
    return !out.empty();
}

options parse_args(int argc, char** argv) {
    const cli::args args(kProgram, argc, argv);
    options o;
    o.keep = args.has("--keep");
    o.out = args.value("--out", o.out);
    o.bin = args.value("--bin");
    o.seeds = static_cast<int>(args.whole("--seeds", o.seeds, 1, 10000));
    // The default of 0 lies outside the accepted 1 .. 256, so it can only mean that the option was
    // absent.
    o.jobs = static_cast<int>(args.whole("--jobs", 0, 1, 256));
    // Touches the list only when the option is present; otherwise the defaults from options stand.
    const auto strengths = [&args](const char* name, std::vector<double>& list) {
        if (args.has(name) && !parse_list(args.value(name), list))
            args.fail(std::string(name) + " needs ascending positive numbers");
    };
    strengths("--pulse-strengths", o.pulse_strengths);
    strengths("--train-strengths", o.train_strengths);
    if (o.out.empty()) args.fail("--out needs a folder");
    if (o.bin.empty()) {
        char self[4096];
        // readlink does not end the string with a zero byte, so one byte of the buffer is held
        // back for it.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            std::string s(self);
            // Cuts at the last slash: a program at /a/b/cv_sensitivity gives the folder /a/b.
            o.bin = s.substr(0, s.rfind('/'));
        } else {
            o.bin = ".";
        }
    }
    // One processor gives max(4, 2) = 4 runs at a time, eight give 16. If sysconf reports -1, the
    // product is negative and the minimum of 4 applies.
    if (o.jobs == 0) o.jobs = std::max(4, 2 * static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    return o;
}

// A folder left from an earlier call is accepted. Only the last path component is made, so main
// has to create the output folder before its runs folder.
bool make_dir(const std::string& d) { return mkdir(d.c_str(), 0755) == 0 || errno == EEXIST; }

// Runs rm directly, without a shell, so spaces or quotes in the path need no escaping, and "--"
// keeps a path that starts with a dash from being read as an option. The outcome is not reported:
// a folder that cannot be removed simply stays.
void remove_tree(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/rm", "rm", "-rf", "--", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    // Waits for this very child. Were it left unreaped, the wait() in execute would collect it
    // among the runs.
    if (pid > 0) waitpid(pid, &st, 0);
}

// The command line that turns a planned run into in.dat. The DM limits are literals that repeat
// kTrainDm and kPulseDmLow, so a change to those constants has to be made here as well.
std::vector<std::string> mkwu_args(const run& r) {
    // Seeds stop at 10000, so the noise seeds of pulses (from 1000001) and trains (from 2000001)
    // never meet. The strength is not part of the seed: runs that differ only in strength get the
    // same noise.
    std::vector<std::string> a = {"--out", "in.dat", "--name", r.train ? "sensitivity_train" : "sensitivity_pulse",
                                  "--seed", std::to_string((r.train ? 2000000 : 1000000) + r.seed),
                                  "--fft-len", std::to_string(kFftLen), "--dm-chunk-small", "4", "--max-coadd",
                                  std::to_string(kThresholds.size())};
    const std::string amp = plotkit::format("%.9g", r.amp);
    if (r.train) {
        // A datasize of 65536 stands for the 2^18 samples of a pulse unit, so 32768 gives 2^17,
        // twice the 2^16 samples that the short fold buffer covers.
        for (const char* s : {"--datasize", "32768", "--dm-low", "2048", "--dm-high", "2052", "--dm-chunk-large", "4",
                              "--fold-buf-bytes-short", "16384"})
            a.push_back(s);
        a.push_back("--train");
        // Period and phase can be written without decimals because plan_runs builds both as
        // multiples of 4 samples.
        a.push_back("dm=" + std::to_string(r.tr.dm) + ",sign=1,period=" + plotkit::format("%.0f", r.tr.period) +
                    ",phase=" + plotkit::format("%.0f", r.phase) + ",width=" + std::to_string(kPulseWidth) + ",amp=" + amp);
    } else {
        // The searched indices are 2048 .. 2063 and plan_runs injects at 2049 .. 2062, so a pulse
        // always has a searched neighbour on either side.
        for (const char* s : {"--datasize", "65536", "--dm-low", "2048", "--dm-high", "2064", "--dm-chunk-large", "16"})
            a.push_back(s);
        a.push_back("--pulse");
        a.push_back("dm=" + std::to_string(r.pulse.dm) + ",sign=" + std::to_string(r.pulse.sign) +
                    ",pos=" + std::to_string(r.pulse.pos) + ",width=" + std::to_string(kPulseWidth) + ",amp=" + amp);
    }
    return a;
}

// In a child: runs a program with its output into log, waits, returns its status.
int spawn_wait(const std::string& prog, const std::vector<std::string>& args, const char* log) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Appends, so earlier text in the log survives. If the log cannot be opened, the program
        // still runs and writes to the inherited output.
        const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char*> argv;
        std::string p = prog;
        argv.push_back(p.data());
        // execv wants pointers to writable characters, so the arguments are copied. The copies
        // have to live until the exec, as argv holds only pointers into them.
        std::vector<std::string> copy = args;
        for (std::string& s : copy) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(p.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the stdio flush, which would otherwise print
        // text buffered before the fork a second time.
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    // Death by a signal is reported as 128 plus its number, as a shell does: signal 9 gives 137.
    // Callers therefore need only compare with 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty source
    // file counts as a failed copy.
    out << in.rdbuf();
    return static_cast<bool>(out);
}

// Starts one run in its own process: make the work unit, then search it.
// Exit status 0, or 10 + the failing step.
pid_t start_run(const run& r, const options& o, const std::string& wisdom) {
    const pid_t pid = fork();
    // The parent returns at once with the child's pid, or -1 when the fork failed. The child never
    // returns from this function: each path below ends in _exit, so it cannot fall back into the
    // parent's scheduling loop.
    if (pid != 0) return pid;
    // Each child changes into its own folder, so the fixed names in.dat, mkwu.log and corvane.log
    // of runs going on at the same time do not collide.
    if (!make_dir(r.dir) || chdir(r.dir.c_str()) != 0) _exit(10);
    if (!wisdom.empty()) copy_file(wisdom, "wisdom.dat");
    if (spawn_wait(o.bin + "/cv_mkwu", mkwu_args(r), "mkwu.log") != 0) _exit(11);
    std::vector<std::string> args(std::begin(kClientArgs), std::end(kClientArgs));
    args.push_back("-skipffa_long");
    // Trains are laid out for the short fold buffer, so this option is added for single pulses
    // only, while -skipffa_long is given to both kinds.
    if (!r.train) args.push_back("-skipffa_short");
    if (spawn_wait(o.bin + "/corvane", args, "corvane.log") != 0) _exit(12);
    _exit(0);
}

// Judges a finished run from its result file; false with a reason on error.
bool judge(run& r, std::string& error) {
    result_file res;
    if (!read_result_file(r.dir + "/pulse.out", res, error)) return false;
    // An unfinished file is an error and not a miss: counting it as "not recovered" would lower
    // the measured fraction for a reason unrelated to the signal's strength.
    if (!res.finished) {
        error = r.dir + "/pulse.out is not finished";
        return false;
    }
    r.recovered = r.train ? train_recovered(res.signals, r.tr) : pulse_recovered(res.signals, r.pulse, kPulseWidth);
    return true;
}

// Lists every pulse run, then every train run, each by strength and then seed. The geometry is cut
// out of separate bit ranges of one mixed number g, so it repeats exactly from call to call.
std::vector<run> plan_runs(const options& o) {
    std::vector<run> runs;
    for (int series = 0; series < 2; series++) {
        const bool train = series == 1;
        const std::vector<double>& strengths = train ? o.train_strengths : o.pulse_strengths;
        for (size_t si = 0; si < strengths.size(); si++) {
            for (int seed = 1; seed <= o.seeds; seed++) {
                // The geometry depends on the seed alone: every strength sees the
                // same positions, periods and noise, which keeps the curve smooth.
                const uint64_t g = splitmix64(static_cast<uint64_t>(seed) * 2 + static_cast<uint64_t>(series));
                run r;
                r.train = train;
                r.strength_index = si;
                r.strength = strengths[si];
                r.seed = seed;
                if (train) {
                    // g % 41 is 0 .. 40, so m is 75 .. 115 and the period 4 * m is 300 .. 460
                    // samples.
                    const int m = 75 + static_cast<int>(g % 41);  // period in fold samples
                    r.tr = {kTrainDm, 4.0 * m, kTrainFoldLevel};
                    // A multiple of 4 samples below one period: for m = 75 it runs from 0 to 296.
                    r.phase = 4.0 * static_cast<double>((g >> 8) % static_cast<uint64_t>(m));
                    // The last argument is the spread in the formula for S: the period for a
                    // train, the DM index for a single pulse.
                    r.amp = amp_for_strength(r.strength, kPulseWidth, r.tr.period);
                } else {
                    // g % 14 is 0 .. 13, which gives DM indices 2049 .. 2062.
                    r.pulse.dm = kPulseDmLow + 1 + static_cast<int>(g % 14);
                    r.pulse.sign = (g >> 8) & 1 ? 1 : -1;
                    // Gives 1 .. 61 out of the chunks 0 .. 62, so the first and last chunk never
                    // hold the pulse.
                    const long chunk = 1 + static_cast<long>((g >> 16) % 61);
                    // Steps of 4 samples from 1100 up to 1100 + 4 * 475 = 3000, which keeps the
                    // offset on a boundary of the level 2 blocks.
                    const long offset = 1100 + 4 * static_cast<long>((g >> 32) % 476);
                    // The lowest position is 4096 + 1100 = 5196 and the highest 61 * 4096 + 3000 =
                    // 252856, inside the 262144 samples of the work unit.
                    r.pulse.pos = chunk * (kFftLen / 2) + offset;
                    r.pulse.width = kPulseWidth;
                    r.amp = amp_for_strength(r.strength, kPulseWidth, r.pulse.dm);
                }
                // A negative amplitude marks a strength that no amplitude reaches. As amp grows, S
                // levels off at (2/pi) * spread / w: with a period of 300 and a width of 4 that is
                // about 47.7. Planning stops here, before any run is started.
                if (r.amp < 0) {
                    std::fprintf(stderr, "cv_sensitivity: strength %g is out of reach of one-bit data\n", r.strength);
                    std::exit(2);
                }
                char name[96];
                // Series, strength index and seed together make the folder unique, as in
                // /runs/pulse-s00-seed001. Two runs sharing a folder would overwrite each other's
                // files.
                std::snprintf(name, sizeof name, "/runs/%s-s%02zu-seed%03d", train ? "train" : "pulse", si, seed);
                r.dir = o.out + name;
                runs.push_back(r);
            }
        }
    }
    return runs;
}

// Runs everything, at most o.jobs at a time; the first run goes alone so that
// its FFT wisdom serves all the others.
bool execute(std::vector<run>& runs, const options& o) {
    const std::string wisdom = o.out + "/wisdom.dat";
    // The children still running, each pid mapped to its run's index in runs. They end in any
    // order, so the pid is the only way back to the run.
    std::map<pid_t, size_t> live;
    size_t next = 0, done = 0;
    bool ok = true;
    while (done < runs.size()) {
        // Stays true until one run has been reaped, which holds the limit at a single child; from
        // then on up to o.jobs are kept going.
        const bool first = done == 0;
        while (next < runs.size() && static_cast<int>(live.size()) < (first ? 1 : o.jobs)) {
            const pid_t pid = start_run(runs[next], o, next == 0 ? std::string() : wisdom);
            if (pid < 0) {
                std::fprintf(stderr, "cv_sensitivity: cannot start a run: %s\n", std::strerror(errno));
                return false;
            }
            live[pid] = next++;
        }
        int st = 0;
        const pid_t pid = wait(&st);
        if (pid < 0) break;
        auto it = live.find(pid);
        // A child that is not one of the runs is ignored and not counted as done.
        if (it == live.end()) continue;
        run& r = runs[it->second];
        live.erase(it);
        // Counted before the outcome is looked at, so failed runs count too; otherwise the loop
        // would wait for runs that no longer exist.
        done++;
        const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::string error;
        if (code != 0) {
            // Indexed by exit status minus 10, so the order has to match the codes 10, 11 and 12
            // of start_run.
            static const char* const steps[] = {"could not enter its folder", "cv_mkwu failed", "corvane failed"};
            std::fprintf(stderr, "cv_sensitivity: run %s: %s (see its logs)\n", r.dir.c_str(),
                         code >= 10 && code <= 12 ? steps[code - 10] : "ended abnormally");
            // The remaining runs still go on, so one call reports every failure it meets. Skipping
            // the rest of the loop body also leaves the failed run's folder and logs in place,
            // even without --keep.
            ok = false;
            continue;
        }
        if (!judge(r, error)) {
            std::fprintf(stderr, "cv_sensitivity: run %s: %s\n", r.dir.c_str(), error.c_str());
            ok = false;
            continue;
        }
        if (done == 1 && !copy_file(r.dir + "/wisdom.dat", wisdom))
            std::fprintf(stderr, "cv_sensitivity: warning: no wisdom.dat from the first run; every run plans afresh\n");
        // Has to come last: judge and the copy above still read files from this folder.
        if (!o.keep) remove_tree(r.dir);
        if (done % 50 == 0 || done == runs.size()) std::printf("  %zu of %zu runs done\n", done, runs.size()), std::fflush(stdout);
    }
    return ok;
}

// Two groups of parallel vectors. Those indexed by strength (strength, measured, ideal, matched,
// n, found) have one entry per tested strength; the three grid vectors share their own, much
// longer index.
struct curve {
    std::vector<double> strength, measured, ideal, matched;
    std::vector<int> n, found;
    // The models on a fine grid, for the picture and the ideal's half point.
    std::vector<double> grid, grid_ideal, grid_matched;
};

// What the ideal detector finds at strength s: over all coadd levels and at
// the matched level (single pulses), or in the profile bin at the period,
// averaged over the trains' own turn counts (the geometry is the same at
// every strength, so the runs of strength 0 stand for all).
struct ideal_model {
    bool train;
    pulse_union_model pulses;  // no draws for trains
    std::vector<int> nturns;

    // The fixed seed makes the 40000 draws, and with them the ideal pulse curve, the same in every
    // call. Trains never consult pulses, so they ask for no draws.
    ideal_model(bool is_train, const std::vector<run>& runs)
        : train(is_train), pulses(kPulseLevel, kThresholds, is_train ? 0 : 40000, 0x5eed) {
        // Fold samples over the period in fold samples, cut to whole turns: a period of 460
        // samples is 115 fold samples, and 16384 / 115 = 142.5 gives 142.
        for (const run& r : runs)
            if (r.train && r.strength_index == 0) nturns.push_back(static_cast<int>(kFoldSamples / (r.tr.period / 4.0)));
    }
    double all(double s) const {
        if (!train) return pulses.detect_probability(s);
        double sum = 0;
        for (int n : nturns) sum += train_matched_bin(s, n, 4, false);
        // Without any train runs the mean would be 0 / 0, so it is given as 0.
        return nturns.empty() ? 0.0 : sum / static_cast<double>(nturns.size());
    }
    // For trains this is the same calculation as all(), so both curves hold identical numbers;
    // draw_curve relies on that to leave the second one out.
    double matched(double s) const {
        return train ? all(s) : pulse_matched_level(s, kPulseLevel, kThresholds[kPulseLevel]);
    }
};

// Counts the runs of one series per strength and evaluates the ideal detector at the same
// strengths. Needs a list that is not empty, and judged runs whose strength_index points into it.
curve tally(const std::vector<run>& runs, bool train, const std::vector<double>& strengths) {
    curve c;
    c.strength = strengths;
    c.n.assign(strengths.size(), 0);
    c.found.assign(strengths.size(), 0);
    for (const run& r : runs) {
        if (r.train != train) continue;
        c.n[r.strength_index]++;
        c.found[r.strength_index] += r.recovered;
    }
    const ideal_model model(train, runs);
    for (size_t i = 0; i < strengths.size(); i++) {
        c.measured.push_back(c.n[i] ? static_cast<double>(c.found[i]) / c.n[i] : 0.0);
        c.ideal.push_back(model.all(strengths[i]));
        c.matched.push_back(model.matched(strengths[i]));
    }
    // Steps of 1% from a third of the lowest strength to three times the highest; the default
    // pulse list gives about 450 points from 0.67 to 60. The extra width lets the ideal's half
    // point be found even when it lies outside the tested strengths.
    for (double s = strengths.front() / 3; s <= strengths.back() * 3; s *= 1.01) {
        c.grid.push_back(s);
        c.grid_ideal.push_back(model.all(s));
        c.grid_matched.push_back(model.matched(s));
    }
    return c;
}

// Writes the curves and then the single runs. On failure it names the file in error and returns
// false; a sensitivity.csv already written stays.
bool write_csvs(const std::string& dir, const std::vector<run>& runs, const curve& pc, const curve& tc,
                std::string& error) {
    {
        std::ofstream out(dir + "/sensitivity.csv", std::ios::trunc);
        out << "series,strength,amp,runs,recovered,fraction,ideal,ideal_matched\n";
        for (int series = 0; series < 2; series++) {
            const curve& c = series ? tc : pc;
            for (size_t i = 0; i < c.strength.size(); i++) {
                double amp = 0;
                for (const run& r : runs)
                    if (r.train == (series == 1) && r.strength_index == i) amp = r.amp;  // last seed's; varies with DM
                out << (series ? "train" : "pulse") << ',' << plotkit::format("%g", c.strength[i]) << ',' << plotkit::format("%.4f", amp)
                    << ',' << c.n[i] << ',' << c.found[i] << ',' << plotkit::format("%.4f", c.measured[i]) << ','
                    << plotkit::format("%.4f", c.ideal[i]) << ',' << plotkit::format("%.4f", c.matched[i]) << '\n';
            }
        }
        // A file that could not be opened shows up here as well, since writes to a failed stream
        // do nothing and the failure stays set.
        if (!out) {
            error = "cannot write " + dir + "/sensitivity.csv";
            return false;
        }
    }
    std::ofstream out(dir + "/runs.csv", std::ios::trunc);
    out << "series,strength,seed,amp,dm,sign,pos_or_period,phase,recovered\n";
    for (const run& r : runs) {
        // Both series share the columns: a train puts its period where a pulse has its position
        // and always has sign 1, and a pulse has phase 0.
        out << (r.train ? "train" : "pulse") << ',' << plotkit::format("%g", r.strength) << ',' << r.seed << ','
            << plotkit::format("%.6f", r.amp) << ',' << (r.train ? r.tr.dm : r.pulse.dm) << ',' << (r.train ? 1 : r.pulse.sign)
            << ',' << (r.train ? plotkit::format("%.0f", r.tr.period) : std::to_string(r.pulse.pos)) << ','
            << plotkit::format("%.0f", r.train ? r.phase : 0.0) << ',' << (r.recovered ? 1 : 0) << '\n';
    }
    if (!out) {
        error = "cannot write " + dir + "/runs.csv";
        return false;
    }
    return true;
}

void draw_curve(plotkit::canvas& cv, double x, double y, double w, double h, const curve& c, const std::string& title,
                const std::string& ideal_label, const std::string& matched_label, double half_measured,
                double half_ideal) {
    using namespace plotkit;
    axis xa, ya;
    xa.kind = scale_kind::log10;
    xa.lo = c.strength.front();
    xa.hi = c.strength.back();
    pad_range(xa.lo, xa.hi, scale_kind::log10, 0.06);
    xa.label = "strength S (excess power per pulse sample / noise mean)";
    // Slightly beyond 0 and 1, so that markers at the two extremes do not sit on the frame.
    ya.lo = -0.02;
    ya.hi = 1.02;
    ya.ticks = {0, 0.2, 0.4, 0.6, 0.8, 1};
    ya.label = "fraction recovered";
    panel p(cv, x, y, w, h, xa, ya, title);
    p.set_font(13);
    p.draw_frame();
    p.hline(0.5, line_style{hex(0x999999), 1, true});
    const line_style ideal_style{hex(0xd95f02), 2.5, false};
    const line_style matched_style{hex(0x7570b3), 2, true};
    // An exact comparison is enough, because for trains both vectors come from the same function
    // with the same arguments.
    const bool two_models = c.grid_ideal != c.grid_matched;
    // Drawn before the ideal curve, which therefore stays on top where the two run together.
    if (two_models) p.polyline(c.grid, c.grid_matched, matched_style);
    p.polyline(c.grid, c.grid_ideal, ideal_style);
    const rgb dot = hex(0x1b9e77);
    for (size_t i = 0; i < c.strength.size(); i++) {
        if (!c.n[i]) continue;
        // Binomial standard error with a floor on the variance, so that a fraction of 0 or 1 does
        // not get a bar of no height. With 40 runs, f = 0.5 gives 0.079, and f = 1 uses 0.25 / 40
        // and gives 0.0125.
        const double f = c.measured[i], se = std::sqrt(std::max(f * (1 - f), 0.25 / c.n[i]) / c.n[i]);
        p.error_bar(c.strength[i], std::max(0.0, f - se), std::min(1.0, f + se), line_style{dot, 1.5, false});
        p.circle(c.strength[i], f, 5, dot);
    }
    auto line_entry = [](const line_style& st, const std::string& text) {
        legend_entry e;
        e.line = true;
        e.style = st;
        e.colour = st.colour;
        e.text = text;
        return e;
    };
    std::vector<legend_entry> le;
    legend_entry m;
    m.colour = dot;
    m.marker_radius = 5;
    // The first point's count can speak for all of them, since plan_runs gives every strength the
    // same number of seeds.
    m.text = "search, " + std::to_string(c.n.empty() ? 0 : c.n[0]) + " work units per point (+-1 s.e.)";
    le.push_back(m);
    le.push_back(line_entry(ideal_style, ideal_label));
    if (two_models) le.push_back(line_entry(matched_style, matched_label));
    // Top left stays clear of a rising curve.
    legend(cv, p.left() + 12, p.top() + 12, le, "", 13);
    // A half point that is not positive means the curve has none; the text then shows a
    // placeholder instead of a number.
    std::string half = "50% at S = " + (half_measured > 0 ? plotkit::format("%.3g", half_measured) : std::string("(not reached)")) +
                       " (ideal " + (half_ideal > 0 ? plotkit::format("%.3g", half_ideal) : std::string("-")) + ")";
    cv.text(p.right() - 12, p.bottom() - 16, half, 14, align::right, true);
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse_args(argc, argv);
    if (!make_dir(o.out) || !make_dir(o.out + "/runs")) {
        std::fprintf(stderr, "cv_sensitivity: cannot make %s/runs: %s\n", o.out.c_str(), std::strerror(errno));
        return 1;
    }
    // Checked before anything is started, so a missing program gives one message instead of a
    // failure in every run.
    for (const char* prog : {"cv_mkwu", "corvane"}) {
        if (access((o.bin + "/" + prog).c_str(), X_OK) != 0) {
            std::fprintf(stderr, "cv_sensitivity: %s/%s is missing; build first\n", o.bin.c_str(), prog);
            return 1;
        }
    }
    std::vector<run> runs = plan_runs(o);
    std::printf("cv_sensitivity: %zu runs (%d seeds per strength), %d at a time, in %s/runs\n", runs.size(), o.seeds,
                o.jobs, o.out.c_str());
    // Pushes the line out before execute forks, so no child inherits it in its copy of the buffer.
    std::fflush(stdout);
    // A single failed run is enough to stop here: a curve over the remaining ones would rest on
    // uneven counts.
    if (!execute(runs, o)) {
        std::fprintf(stderr, "cv_sensitivity: some runs failed; no curve written\n");
        return 1;
    }

    const curve pc = tally(runs, false, o.pulse_strengths);
    const curve tc = tally(runs, true, o.train_strengths);
    // The measured half point comes from the few tested strengths, the ideal one from the fine
    // grid.
    const double pm = half_point(pc.strength, pc.measured), pi = half_point(pc.grid, pc.grid_ideal);
    const double tm = half_point(tc.strength, tc.measured), ti = half_point(tc.grid, tc.grid_ideal);

    std::string error;
    if (!write_csvs(o.out, runs, pc, tc, error)) {
        std::fprintf(stderr, "cv_sensitivity: %s\n", error.c_str());
        return 1;
    }
    std::ostringstream sum;
    // One summary line per series. The ratio says how much stronger a signal must be for the
    // search than for the ideal detector: 6 against 5 gives 1.20. It is left out unless both half
    // points exist.
    auto line = [&](const char* what, double m, double i) {
        sum << what << ": 50% recovered at S = " << (m > 0 ? plotkit::format("%.3g", m) : "(not reached)") << ", ideal detector "
            << (i > 0 ? plotkit::format("%.3g", i) : "-");
        if (m > 0 && i > 0) sum << ", ratio " << plotkit::format("%.2f", m / i);
        sum << '\n';
    };
    line("single pulses", pm, pi);
    line("pulse trains", tm, ti);
    std::ofstream(o.out + "/summary.txt", std::ios::trunc) << sum.str();

    plotkit::canvas cv(1500, 680);
    cv.text(750, 34, "Corvane sensitivity: injected signals recovered by the search against their strength", 20,
            plotkit::align::centre, true);
    draw_curve(cv, 80, 70, 620, 500, pc,
               "Single pulses (width 4 samples, DM 2049..2062, both signs)",
               "ideal detector, all coadd levels", "ideal, matched level 2 only", pm, pi);
    // The matched label can be empty because the train models coincide and no second legend entry
    // is made.
    draw_curve(cv, 830, 70, 620, 500, tc, "Pulse trains (width 4, periods 300..460 samples, short fold)",
               "ideal detector, profile bin at the period", "", tm, ti);
    cv.text(750, 662,
            "S = (2/pi) amp^2 / (1 + amp^2 w / spread); ideal: de-dispersed noise power exponential with mean 1, "
            "sums Gamma-distributed, the search's thresholds",
            13, plotkit::align::centre);
    if (!cv.write_png(o.out + "/sensitivity.png", error)) {
        std::fprintf(stderr, "cv_sensitivity: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s", sum.str().c_str());
    std::printf("Wrote %s/sensitivity.csv, %s/runs.csv, %s/sensitivity.png, %s/summary.txt\n", o.out.c_str(),
                o.out.c_str(), o.out.c_str(), o.out.c_str());
    return 0;
}
