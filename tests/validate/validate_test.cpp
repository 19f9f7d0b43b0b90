// The validator on real results of the search: honest differences between
// runs are accepted, tampering is rejected, and cv_validate's commands give
// the statuses and one-line messages BOINC's script validator relies on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "forge.h"
#include "replica.h"
#include "tamper.h"
#include "cv_digest.h"
#include "cv_test_util.h"
#include "cv_validate.h"
#include "validate_model.h"

using namespace validate;

namespace {

const limits kNoLimits{0, 0};

// Two runs of one work unit in separate folders (each plans its own FFTs)
// and one run of another work unit, each made when a test first needs it
// and kept for the rest of the test program.
class ValidateTest : public ::testing::Test {
  protected:
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static void run_search(const std::string& sub) {
        if (!dir_) dir_ = new cvtest::TempDir("validate");
        ASSERT_FALSE(dir_->path().empty());
        const std::string d = *dir_ / sub;
        if (cvtest::exists(d + "/pulse.out")) return;
        const std::string wu =
            std::string(sub == "c" ? "--name validate_other --seed 4 "
                                   : "--name validate_fixture --seed 3 ") +
            "--datasize 65536 --fft-len 8192 --dm-low 2048 --dm-high 2064 --dm-chunk-large 16 "
            "--dm-chunk-small 4 --max-coadd 8 --pulse dm=2050,sign=-1,pos=42506,width=1,amp=6.29 "
            "--pulse dm=2055,sign=1,pos=14704,width=8,amp=7.39 "
            "--train dm=2048,sign=1,period=399,width=4,amp=0.78,phase=306";
        const std::string cmd = "mkdir -p " + d + " && cd " + d + " && " + cvtest::bin_path("cv_mkwu") +
                                " --out in.dat " + wu + " >mkwu.log 2>&1 && " + cvtest::bin_path("corvane") +
                                " -standalone >run.log 2>&1";
        ASSERT_EQ(cvtest::run_shell(cmd), 0) << cmd;
        ASSERT_TRUE(cvtest::exists(d + "/pulse.out"));
    }

    // "a" and "b": the work unit's two runs; "c": the other work unit.
    static std::string path(const std::string& sub) {
        run_search(sub);
        return *dir_ / (sub + "/pulse.out");
    }

    static loaded_result load(const std::string& sub) {
        loaded_result r;
        std::string why;
        EXPECT_EQ(load_result(path(sub), r, why), ok) << why;
        return r;
    }

    // A result held in memory as the text the search would write for it.
    static loaded_result from(const result_file& f) {
        loaded_result r;
        r.text = result_text(f);
        std::string error;
        EXPECT_TRUE(parse_result_text(r.text, "x", r.file, error));
        return r;
    }

    static int singles(const result_file& f) {
        int n = 0;
        for (const cv_signal& s : f.signals) n += s.period == 0;
        return n;
    }

    static cvtest::TempDir* dir_;
};

// A repeating pulse's significance as the search computes it from its
// power (what an honest host with other rounding writes).
void refit(const workunit_header& h, cv_signal& s) {
    const std::vector<validate::fold_search> fs = fold_searches(h);
    const validate::fold_search* f = search_of(fs, s);
    ASSERT_NE(f, nullptr);
    const std::vector<fold_bin> bins = fold_bins(*f, s.period, s.ffa_scale);
    ASSERT_FALSE(bins.empty());
    s.num_std_devs = fold_significance(*f, bins.front().k, static_cast<float>(s.peak_power));
}

// A repeating pulse no search found: in the first fold search, at a period
// 1.3 times shorter than the last one f lists there, in the profile's first
// bin, at scale times its bin's fast folding threshold and with the
// significance the search computes from that power.
void invented_rep(const result_file& f, double scale, cv_signal& rep) {
    const std::vector<validate::fold_search> fs = fold_searches(f.header);
    ASSERT_EQ(fs.size(), 2u);
    for (const cv_signal& s : f.signals)
        if (s.period != 0 && s.scale == fs[0].scale) rep = s;
    ASSERT_NE(rep.period, 0.0);
    rep.period = static_cast<float>(rep.period / 1.3);
    const std::vector<fold_bin> bins = fold_bins(fs[0], rep.period, rep.ffa_scale);
    ASSERT_FALSE(bins.empty());
    rep.peak_bin = fs[0].offset;
    rep.time_series.data.assign(static_cast<std::size_t>(std::min<long long>(64, bins[0].bins)), 63);
    rep.time_series.data[0] = 255;
    rep.peak_power = static_cast<float>(fold_threshold(fs[0], bins[0].k) * scale);
    refit(f.header, rep);
}

cvtest::TempDir* ValidateTest::dir_ = nullptr;

TEST_F(ValidateTest, SeparateRunsAreValidAndEquivalent) {
    const loaded_result a = load("a"), b = load("b"), c = load("c");
    std::string why;
    for (const loaded_result* r : {&a, &b, &c}) EXPECT_TRUE(check_result(*r, limits(), why)) << why;
    ASSERT_GT(singles(a.file), 3);
    ASSERT_GT(a.file.signals.size() - singles(a.file), 3u);
    field_stats st;
    EXPECT_TRUE(compare_results(a.file, b.file, limits(), tolerances(), why, &st)) << why;
    EXPECT_EQ(st.matched, static_cast<long>(a.file.signals.size() + a.file.best.size()));
    EXPECT_FALSE(compare_results(a.file, c.file, limits(), tolerances(), why));
    EXPECT_EQ(why.rfind("work unit headers differ", 0), 0u) << why;
}

// What another honest host may return, built from a real result; each must
// still be valid and equivalent to the original.
TEST_F(ValidateTest, HonestDifferencesAreAccepted) {
    const loaded_result a = load("a");
    const std::vector<double> thresh = single_thresholds(a.file.header);
    // The strongest single pulse whose time series window sits inside its
    // series, so a copy one block later has the same window.
    const int fft_len = a.file.header.analysis_cfg.rec.fft_len;
    std::size_t top = a.file.signals.size();
    for (std::size_t i = 0; i < a.file.signals.size(); i++) {
        const cv_signal& s = a.file.signals[i];
        const int at = (s.peak_bin - s.fft_num) >> s.scale, n = fft_len >> (s.scale + 1);
        if (s.period == 0 && at >= 40 && at < n - 40 &&
            (top == a.file.signals.size() || s.peak_power > a.file.signals[top].peak_power))
            top = i;
    }
    ASSERT_LT(top, a.file.signals.size());
    // A copy of the strongest pulse one block later, just above its threshold.
    auto marginal_copy = [&](const result_file& f) {
        cv_signal s = f.signals[top];
        s.peak_bin += 1 << s.scale;
        s.peak_power = thresh[s.scale] * (1 + 1e-6);
        return s;
    };
    const struct {
        const char* name;
        std::function<void(result_file&)> change;
    } cases[] = {
        {"powers rounded differently",
         [](result_file& f) {
             for (cv_signal& s : f.signals) {
                 if (s.period == 0) {
                     s.peak_power *= 1 + 3e-7;
                 } else {
                     s.peak_power = static_cast<float>(s.peak_power * (1 + 3e-7));
                     refit(f.header, s);
                 }
             }
             for (cv_signal& s : f.best) s.peak_power *= 1 + 3e-7;
         }},
        {"a time series byte off by one",
         [](result_file& f) {
             unsigned char& b = f.signals.front().time_series.data[0];
             b = b ? b - 1 : 1;
         }},
        {"another DM kept at nearly the same power",
         [&](result_file& f) {
             cv_signal& s = f.signals[top];
             for (cv_signal& b : f.best)
                 if (b.scale == s.scale && b.peak_bin == s.peak_bin && b.dm == s.dm)
                     b.dm += 1, b.peak_power *= 1 + 1e-6;
             s.dm += 1;
             s.peak_power *= 1 + 1e-6;
         }},
        {"a marginal single pulse in one result only",
         [&](result_file& f) { f.signals.push_back(marginal_copy(f)); }},
    };
    for (const auto& c : cases) {
        result_file f = a.file;
        c.change(f);
        const loaded_result b = from(f);
        std::string why;
        EXPECT_TRUE(check_result(b, kNoLimits, why)) << c.name << ": " << why;
        EXPECT_TRUE(compare_results(a.file, b.file, kNoLimits, tolerances(), why)) << c.name << ": " << why;
        EXPECT_TRUE(compare_results(b.file, a.file, kNoLimits, tolerances(), why)) << c.name << ": " << why;
    }

    // Under a reached limit, a marginal entry one host listed takes the
    // place of a later one: accepted only when that limit was reached and
    // the later entry was found after the marginal host reached it.
    {
        const workunit_header& h = a.file.header;
        const std::vector<validate::fold_search> fs = fold_searches(h);
        result_file r = forge_header_only(h, limits{6, 0});
        r.signals.erase(std::remove_if(r.signals.begin(), r.signals.end(),
                                       [](const cv_signal& s) { return s.period != 0; }),
                        r.signals.end());
        for (cv_signal& s : r.signals) s.peak_power *= 2;
        const auto by_key = [&](const cv_signal& x, const cv_signal& y) {
            return entry_key(h, fs, x) < entry_key(h, fs, y);
        };
        std::stable_sort(r.signals.begin(), r.signals.end(), by_key);
        ASSERT_EQ(singles(r), 6);
        ASSERT_EQ(r.signals[5].period, 0.0);
        for (const bool before : {true, false}) {
            // the marginal pulse: the first one's sample one block on, or the
            // last one's one block on (found after the entry it displaces)
            result_file f = r;
            cv_signal m = f.signals[before ? 0 : 5];
            m.peak_bin += 1 << m.scale;
            m.peak_power = thresh[m.scale] * (1 + 1e-6);
            f.signals.erase(f.signals.begin() + 5);
            f.signals.push_back(m);
            std::stable_sort(f.signals.begin(), f.signals.end(), by_key);
            std::string why;
            EXPECT_EQ(compare_results(r, f, limits{6, 0}, tolerances(), why), before) << why;
            EXPECT_FALSE(compare_results(r, f, limits{7, 0}, tolerances(), why));
            EXPECT_NE(why.find("only in the first result"), std::string::npos) << why;
        }
    }

    // A weaker detection kept at a place, without a limit that stopped its
    // host from replacing it, is a difference.
    const limits above{singles(a.file) + 1, 0};
    std::string why;
    result_file f = a.file;
    cv_signal& held = f.signals[top];
    for (cv_signal& b : f.best)  // nothing above the threshold reached it after the limit
        if (b.scale == held.scale && b.peak_bin == held.peak_bin)
            b.dm = held.dm + 1, b.peak_power = thresh[b.scale] * (1 + 1e-6);
    held.dm += 1;
    held.peak_power = thresh[held.scale] * (1 + 1e-6);
    EXPECT_FALSE(compare_results(a.file, f, above, tolerances(), why));
    EXPECT_NE(why.find("kept detections of power"), std::string::npos) << why;
    // Another DM is one host's rounding only between neighbours: of one
    // sign, within a small DM chunk.
    for (const int shift : {4, -2 * a.file.signals[top].dm}) {
        f = a.file;
        f.signals[top].dm += shift;
        for (cv_signal& b : f.best)
            if (b.scale == f.signals[top].scale && b.peak_bin == f.signals[top].peak_bin) b.dm += shift;
        EXPECT_FALSE(compare_results(a.file, f, kNoLimits, tolerances(), why)) << shift;
        EXPECT_NE(why.find("kept detections at dm"), std::string::npos) << why;
    }
}

// A repeating pulse in one result only is accepted at its threshold (the
// fast folding threshold of its bin, from the fold geometry) and not
// clearly above it.
TEST_F(ValidateTest, RepeatingPulseMarginalityFollowsTheFoldThreshold) {
    const loaded_result a = load("a");
    for (const auto& [scale, marginal] : {std::pair{1.0, true}, {1.01, false}}) {
        cv_signal s;
        invented_rep(a.file, scale, s);
        result_file f = a.file;
        f.signals.push_back(s);
        const loaded_result b = from(f);
        std::string why;
        ASSERT_TRUE(check_result(b, kNoLimits, why)) << why;
        EXPECT_EQ(compare_results(a.file, b.file, kNoLimits, tolerances(), why), marginal)
            << scale << ": " << why;
    }
    // Below its bin's threshold the search would not have listed it.
    cv_signal s;
    invented_rep(a.file, 0.99, s);
    result_file f = a.file;
    f.signals.push_back(s);
    std::string why;
    EXPECT_FALSE(check_result(from(f), kNoLimits, why));
    EXPECT_NE(why.find("below the fast folding threshold"), std::string::npos) << why;
}

// Results no full search produced, made the ways a cheater would (cv_forge
// makes the same for the campaign): each is refused by init or differs
// from the other host's honest result.
TEST_F(ValidateTest, ForgedResultsAreRejected) {
    const loaded_result a = load("a"), b = load("b"), c = load("c");
    for (const limits& lim : {limits(), kNoLimits, limits{3, 1}}) {
        std::vector<forgery> all = forge_all(a.file, &c.file, lim);
        all.push_back({"header-only", "other limits", forge_header_only(a.file.header, limits{10, 5})});
        ASSERT_GE(all.size(), 12u);
        for (const forgery& f : all) {
            const loaded_result r = from(f.file);
            std::string why;
            const bool accepted =
                check_result(r, lim, why) && compare_results(b.file, r.file, lim, tolerances(), why);
            EXPECT_FALSE(accepted) << f.cls << "/" << f.name << " under " << lim.single << "," << lim.rep;
            EXPECT_FALSE(why.empty());
        }
    }
}

// cv_forge's commands, as a cheating test host runs them: each writes a
// result that passes no comparison with the honest one.
TEST_F(ValidateTest, ForgerCommandsWriteWhatTheValidatorRejects) {
    cvtest::TempDir t("validate_forge");
    const std::string a = path("a"), b = path("b");
    const std::string wu = *dir_ / "a/in.dat";  // made by the runs of path()
    ASSERT_TRUE(cvtest::exists(wu));
    const std::string forge = cvtest::bin_path("cv_forge"), validate = cvtest::bin_path("cv_validate");
    // A cheaper run: the search without its short fold search.
    const std::string cheap = t / "cheap";
    ASSERT_EQ(cvtest::run_shell("mkdir -p " + cheap + " && cd " + cheap + " && ln -s " + wu + " in.dat && " +
                                cvtest::bin_path("corvane") + " -standalone -skipffa_short >run.log 2>&1"),
              0);
    const struct {
        std::string args;
        int status;
        std::string out;  // the file it writes, checked against b; empty: none
    } cases[] = {
        {"header " + wu + " " + (t / "h.out"), 0, t / "h.out"},
        {"--limits 10,5 header " + a + " " + (t / "h2.out"), 0, t / "h2.out"},
        {"pad " + cheap + "/pulse.out " + wu + " " + (t / "p.out"), 0, t / "p.out"},
        {"--other " + path("c") + " all " + a + " " + t.path() + " >" + (t / "list.txt"), 0, ""},
        {"header " + (t / "missing.dat") + " " + (t / "x.out"), 2, ""},
        {"pad " + wu + " " + wu + " " + (t / "x.out"), 1, ""},
        {"all " + a, 2, ""},
        {"frobnicate", 2, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cvtest::run_shell(forge + " " + c.args + " 2>" + (t / "err.txt")), c.status) << c.args;
        if (c.status != 0) {
            EXPECT_EQ(cvtest::read_file(t / "err.txt").rfind("cv_forge: ", 0), 0u) << c.args;
        }
        if (c.out.empty()) continue;
        EXPECT_EQ(cvtest::run_shell(validate + " compare " + b + " " + c.out + " 2>/dev/null"), 1) << c.args;
    }
    const std::string list = cvtest::read_file(t / "list.txt");
    EXPECT_GE(std::count(list.begin(), list.end(), '\n'), 12) << list;
    EXPECT_EQ(list.rfind("reject " + a + " ", 0), 0u) << list;
}

// What init refuses that a search never writes.
TEST_F(ValidateTest, InitRefusesWhatNoSearchWrites) {
    const loaded_result a = load("a");
    int rep = -1;
    for (std::size_t i = 0; i < a.file.signals.size(); i++)
        if (a.file.signals[i].period != 0) rep = static_cast<int>(i);
    ASSERT_GE(rep, 0);
    const struct {
        const char* name;
        std::function<void(result_file&)> change;
        const char* why;  // a part of the reason
    } cases[] = {
        {"sample_rate 0", [](result_file& f) { f.header.recorder_cfg.rec.sample_rate = 0; },
         "sample_rate not positive"},
        {"a name that is not UTF-8", [](result_file& f) { std::strcpy(f.header.name, "wu\xff"); },
         "not UTF-8 text"},
        {"a name with a control character", [](result_file& f) { std::strcpy(f.header.name, "wu\x1b[2J"); },
         "control characters"},
        {"a receiver name cut inside a character",
         [](result_file& f) { std::strcpy(f.header.receiver_cfg.rec.name, "r\xc3"); }, "receiver_cfg name"},
        {"significance negated", [&](result_file& f) { f.signals[rep].num_std_devs *= -1; },
         "does not follow from its power"},
        {"power x1e12, significance x100",
         [&](result_file& f) {
             f.signals[rep].peak_power *= 1e12;
             f.signals[rep].num_std_devs *= 100;
         },
         "does not follow from its power"},
        {"a repeating pulse of negative DM", [&](result_file& f) { f.signals[rep].dm *= -1; },
         "not a DM chunk"},
        {"a repeating pulse off its profile", [&](result_file& f) { f.signals[rep].peak_bin -= 1000; },
         "outside its profile"},
        {"an empty list with invented best pulses",
         [](result_file& f) {
             f.signals.clear();
             for (cv_signal& b : f.best) b.peak_power *= 4;
         },
         "best pulse of level"},
        {"a single pulse's time not its chunk's", [](result_file& f) { f.signals.front().time += 1e-3; },
         "not those of its data chunk"},
    };
    for (const auto& c : cases) {
        result_file f = a.file;
        c.change(f);
        std::string why;
        EXPECT_FALSE(check_result(from(f), kNoLimits, why)) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
    // Control characters in the text itself.
    loaded_result r = a;
    r.text.insert(r.text.find("<pulses>"), "\x07");
    std::string why;
    EXPECT_FALSE(check_result(r, limits(), why));
    EXPECT_NE(why.find("control characters"), std::string::npos) << why;
}

// A representative part of the tampering corpus (make validation runs all
// of it on every result of its campaign).
TEST_F(ValidateTest, TamperedResultsAreRejected) {
    const loaded_result a = load("a"), c = load("c");
    const std::vector<tampered> all = tamper_all(a, &c.file);
    const std::vector<std::string> chosen = {
        "drop-single",   "drop-rep",         "fake-single",   "power-single-x1.01", "period-rep-x1.02",
        "series-single", "best-power-x1.01", "best-peak-bin", "unfinished",         "cut-last-byte",
        "other-header",  "duplicate-entry",  "nan-power",     "inf-header-ra",      "trailing-text"};
    for (const std::string& name : chosen) {
        auto t = std::find_if(all.begin(), all.end(), [&](const tampered& x) { return x.name == name; });
        ASSERT_NE(t, all.end()) << name;
        loaded_result b;
        b.text = t->text;
        std::string error, why;
        const bool parsed = parse_result_text(b.text, name, b.file, error);
        const bool accepted = parsed && check_result(b, limits(), why) &&
                              compare_results(a.file, b.file, limits(), tolerances(), why);
        EXPECT_FALSE(accepted) << name;
    }
    // Cut anywhere: every tenth of the file.
    for (int k = 1; k < 10; k++) {
        loaded_result b;
        b.text = a.text.substr(0, a.text.size() * k / 10);
        std::string error, why;
        EXPECT_FALSE(parse_result_text(b.text, "cut", b.file, error) && check_result(b, limits(), why)) << k;
    }
}

// ---- the program -------------------------------------------------------------

struct outcome {
    int status = -1;
    std::string out, err;
    long max_rss_kib = 0;
};

// Runs cv_validate in folder dir (no shell), with its peak memory.
outcome run_validate(const std::string& dir, const std::vector<std::string>& args) {
    outcome o;
    const std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !freopen(out.c_str(), "w", stdout) ||
            !freopen(err.c_str(), "w", stderr))
            _exit(126);
        std::vector<std::string> copy = args;
        std::string prog = cvtest::bin_path("cv_validate");
        std::vector<char*> argv{prog.data()};
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    if (pid > 0 && wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
    o.max_rss_kib = ru.ru_maxrss;
    o.out = cvtest::read_file(out);
    o.err = cvtest::read_file(err);
    return o;
}

TEST_F(ValidateTest, CommandsGiveStatusesAndOneLineReasons) {
    cvtest::TempDir t("validate_cli");
    const loaded_result a = load("a");
    ASSERT_TRUE(cvtest::write_file(t / "a.out", a.text));
    ASSERT_TRUE(cvtest::write_file(t / "b.out", cvtest::read_file(path("b"))));
    result_file unfinished = a.file;
    unfinished.finished = false;
    ASSERT_TRUE(cvtest::write_file(t / "unfinished.out", result_text(unfinished)));
    result_file stronger = a.file;
    for (cv_signal& s : stronger.signals)
        if (s.period != 0) {
            s.peak_power = static_cast<float>(s.peak_power * 1.01);
            refit(stronger.header, s);
        }
    ASSERT_TRUE(cvtest::write_file(t / "tampered.out", result_text(stronger)));
    const std::string n_singles = std::to_string(singles(a.file));

    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error
    } cases[] = {
        {{"init", "a.out"}, 0, ""},
        {{"init", "missing.out"}, 2, "cv_validate: missing.out: cannot open: No such file or directory\n"},
        {{"init", "."}, 2, "cv_validate: .: not a regular file\n"},
        {{"init", "unfinished.out"},
         1,
         "cv_validate: unfinished.out: is unfinished (no best pulses and end tag)\n"},
        {{"--limits", "2,0", "init", "a.out"},
         1,
         "cv_validate: a.out: " + n_singles + " single pulses, more than the limit 2\n"},
        {{"compare", "a.out", "b.out"}, 0, ""},
        {{"compare", "a.out", "missing.out"},
         2,
         "cv_validate: missing.out: cannot open: No such file or directory\n"},
        {{"compare", "a.out", "tampered.out"},
         1,
         "cv_validate: a.out and tampered.out differ: repeating pulse of period "},
        {{"--limits", "30", "init", "a.out"},
         2,
         "cv_validate: --limits takes S,R (two counts, 0 for none), not \"30\" (see --help)\n"},
        {{"check", "a.out"}, 2, "cv_validate: unknown command \"check\" (see --help)\n"},
        {{"compare", "a.out"}, 2, "cv_validate: wrong number of files for compare (see --help)\n"},
        {{}, 2, "cv_validate: no command (see --help)\n"},
    };
    for (const auto& c : cases) {
        const outcome o = run_validate(t.path(), c.args);
        std::string line;
        for (const auto& arg : c.args) line += arg + " ";
        EXPECT_EQ(o.status, c.status) << line << o.err;
        if (c.err.empty() || c.err.back() == '\n')
            EXPECT_EQ(o.err, c.err) << line;
        else
            EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << line << o.err;
        EXPECT_LE(std::count(o.err.begin(), o.err.end(), '\n'), 1) << line;
        EXPECT_EQ(o.out, "") << line;
    }

    // quorum: one line per file; no canonical result without two that agree.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } quorums[] = {
        {{"quorum", "tampered.out", "a.out", "missing.out", "b.out"},
         0,
         "tampered.out differs\na.out canonical\nmissing.out unreadable\nb.out agrees\n",
         ""},
        {{"quorum", "a.out", "tampered.out"},
         1,
         "a.out differs\ntampered.out differs\n",
         "cv_validate: no two of the 2 results agree\n"},
        {{"quorum", "tampered.out", "a.out"},
         1,
         "tampered.out differs\na.out differs\n",
         "cv_validate: no two of the 2 results agree\n"},
        {{"quorum", "a.out", "missing.out"},
         2,
         "a.out differs\nmissing.out unreadable\n",
         "cv_validate: no two of the 2 results agree\n"},
        {{"--json", "quorum", "a.out", "unfinished.out"},
         1,
         "{\"canonical\": null, \"quorum\": false, \"results\": [{\"file\": \"a.out\", \"status\": "
         "\"differs\"}, {\"file\": \"unfinished.out\", \"status\": \"invalid\", \"reason\": \"is unfinished "
         "(no best pulses and end tag)\"}]}\n",
         "cv_validate: no two of the 2 results agree\n"},
    };
    for (const auto& c : quorums) {
        const outcome o = run_validate(t.path(), c.args);
        EXPECT_EQ(o.status, c.status) << c.args[1] << o.err;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }

    for (const char* h : {"-h", "--help"}) {
        const outcome o = run_validate(t.path(), {h});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out.rfind("Usage: cv_validate", 0), 0u);
        EXPECT_NE(o.out.find("Exit status: 0"), std::string::npos);
        EXPECT_EQ(o.err, "");
    }
}

// Memory stays bounded whatever the file: a 1 GiB file is refused unread,
// a file just under the size limit, one entry repeated, is read within a
// fixed multiple of its size, and one of tiny elements is refused.
TEST_F(ValidateTest, ReadingStaysBounded) {
    cvtest::TempDir t("validate_big");
    const std::string big = t / "big.out";
    {
        FILE* f = std::fopen(big.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(cvtest::read_file(path("a")).c_str(), f);
        ASSERT_EQ(ftruncate(fileno(f), 1LL << 30), 0);
        std::fclose(f);
    }
    outcome o = run_validate(t.path(), {"init", "big.out"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "cv_validate: big.out: larger than 4194304 bytes\n");
    EXPECT_LT(o.max_rss_kib, 32 << 10);

    const loaded_result a = load("a");
    const std::string entry = a.file.signals.front().print_xml(false, false, true, "cv_signal");
    const std::size_t at = a.text.find("</pulses>");
    std::string text = a.text.substr(0, at);
    while (text.size() + entry.size() < kMaxResultBytes - a.text.size()) text += entry;
    text += a.text.substr(at);
    ASSERT_TRUE(cvtest::write_file(t / "near.out", text));
    o = run_validate(t.path(), {"--limits", "0,0", "init", "near.out"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("are one detection"), std::string::npos) << o.err;
    EXPECT_LT(o.max_rss_kib, 96 << 10);

    // Elements far smaller than the search writes, which would each cost a
    // whole record, are refused before they are read.
    text = a.text.substr(0, at);
    while (text.size() < kMaxResultBytes - a.text.size()) text += "<cv_signal></cv_signal>\n";
    text += a.text.substr(at);
    ASSERT_TRUE(cvtest::write_file(t / "tiny.out", text));
    o = run_validate(t.path(), {"--limits", "0,0", "init", "tiny.out"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("signal elements in"), std::string::npos) << o.err;
    EXPECT_LT(o.max_rss_kib, 48 << 10);
}

}  // namespace

namespace {

// What the comparison cannot tell apart, an entry one host listed at its
// threshold and the other did not, is settled by a replica search of the
// work unit: a genuine entry is found again, an invented one is not.
TEST_F(ValidateTest, ReplicaSearchSettlesEntriesInOneResultOnly) {
    cvtest::TempDir t("validate_replica");
    const loaded_result a = load("a"), b = load("b"), c = load("c");
    const std::string wu = *dir_ / "a/in.dat";
    const std::string corvane = cvtest::bin_path("corvane");
    const std::vector<double> thresh = single_thresholds(a.file.header);

    // Invented entries the comparison alone excuses as marginal.
    const int fft_len = a.file.header.analysis_cfg.rec.fft_len;
    cv_signal single;
    for (const cv_signal& s : b.file.signals) {
        const int at = (s.peak_bin - s.fft_num) >> s.scale, n = fft_len >> (s.scale + 1);
        if (s.period == 0 && at >= 40 && at < n - 40 && s.peak_power > single.peak_power) single = s;
    }
    ASSERT_GT(single.peak_power, 0);
    single.peak_bin += 1 << single.scale;
    single.peak_power = thresh[single.scale] * (1 + 1e-6);
    cv_signal rep;
    invented_rep(b.file, 1 + 2e-6, rep);
    for (const cv_signal* invented : {&single, &rep}) {
        result_file f = b.file;
        f.signals.push_back(*invented);
        const loaded_result forged = from(f);
        std::string why;
        ASSERT_TRUE(check_result(forged, kNoLimits, why)) << why;
        ASSERT_TRUE(compare_results(a.file, forged.file, kNoLimits, tolerances(), why)) << why;
        replica_search check(replica_config{corvane, wu, t.path(), 600});
        EXPECT_EQ(compare_confirmed(a.file, forged.file, kNoLimits, tolerances(), &check, why), invalid);
        EXPECT_NE(why.find("in one result only: a replica search of its part of the search finds"),
                  std::string::npos)
            << why;
        EXPECT_EQ(check.runs(), 1);
        // A search client that cannot run judges nothing.
        replica_search broken(replica_config{t / "no-such-client", wu, t.path(), 600});
        EXPECT_EQ(compare_confirmed(a.file, forged.file, kNoLimits, tolerances(), &broken, why), transient);
        EXPECT_NE(why.find("failed with status 127"), std::string::npos) << why;
    }
    // The checks leave nothing behind in their scratch folder.
    EXPECT_TRUE(cvtest::list_dir(t.path()).empty());

    // A genuine entry at its threshold, listed by one host only: the
    // work unit with one level's threshold just below its weakest pulse
    // that is not the level's best, run once; the other host missed it.
    std::size_t weak = a.file.signals.size();
    for (std::size_t i = 0; i < a.file.signals.size(); i++) {
        const cv_signal& s = a.file.signals[i];
        if (s.period != 0 || s.peak_power >= a.file.best[s.scale].peak_power) continue;
        if (weak == a.file.signals.size() || s.peak_power < a.file.signals[weak].peak_power) weak = i;
    }
    ASSERT_LT(weak, a.file.signals.size());
    const cv_signal& w = a.file.signals[weak];
    char level[64];
    std::snprintf(level, sizeof level, "%d=%.9g", w.scale, w.peak_power * (1 - 3e-6));
    const std::string d = t / "at-threshold";
    const std::string cmd =
        "mkdir -p " + d + " && cd " + d + " && " + cvtest::bin_path("cv_mkwu") +
        " --out in.dat --name validate_fixture --seed 3 --datasize 65536 --fft-len 8192 --dm-low 2048"
        " --dm-high 2064 --dm-chunk-large 16 --dm-chunk-small 4 --max-coadd 8"
        " --pulse dm=2050,sign=-1,pos=42506,width=1,amp=6.29 --pulse dm=2055,sign=1,pos=14704,width=8,amp=7.39"
        " --train dm=2048,sign=1,period=399,width=4,amp=0.78,phase=306 --threshold " +
        level + " >mkwu.log 2>&1 && " + corvane + " -standalone >run.log 2>&1";
    ASSERT_EQ(cvtest::run_shell(cmd), 0) << cmd;
    loaded_result full;
    std::string why;
    ASSERT_EQ(load_result(d + "/pulse.out", full, why), ok) << why;
    result_file missed = full.file;
    const auto at = std::find_if(missed.signals.begin(), missed.signals.end(), [&](const cv_signal& s) {
        return s.period == 0 && s.peak_bin == w.peak_bin && s.scale == w.scale;
    });
    ASSERT_NE(at, missed.signals.end());
    missed.signals.erase(at);
    ASSERT_TRUE(check_result(from(missed), kNoLimits, why)) << why;
    replica_search check(replica_config{corvane, d + "/in.dat", t.path(), 600});
    EXPECT_EQ(compare_confirmed(full.file, missed, kNoLimits, tolerances(), &check, why), ok) << why;
    EXPECT_EQ(compare_confirmed(missed, full.file, kNoLimits, tolerances(), &check, why), ok) << why;
    EXPECT_EQ(check.runs(), 1);  // one part of the search, run once for both
    // Results of another work unit are not judged against this one.
    EXPECT_EQ(compare_confirmed(c.file, c.file, kNoLimits, tolerances(), &check, why), invalid);
    EXPECT_NE(why.find("header is not the work unit's"), std::string::npos) << why;
}

// The command's form of it, as a project's validator runs it.
TEST_F(ValidateTest, ReplicaOptionsOfTheCommands) {
    cvtest::TempDir t("validate_replica_cli");
    const loaded_result a = load("a");
    const std::string wu = *dir_ / "a/in.dat";
    const std::vector<double> thresh = single_thresholds(a.file.header);
    result_file f = a.file;
    cv_signal s = f.signals.front();
    for (const cv_signal& x : f.signals)
        if (x.period == 0 && x.scale == 0) s = x;
    ASSERT_EQ(s.period, 0.0);
    s.peak_bin += 37;
    s.peak_power = thresh[0] * (1 + 1e-6);
    f.signals.push_back(s);
    ASSERT_TRUE(cvtest::write_file(t / "forged.out", result_text(f)));
    ASSERT_TRUE(cvtest::write_file(t / "b.out", cvtest::read_file(path("b"))));
    const std::string corvane = cvtest::bin_path("corvane");
    outcome o = run_validate(t.path(), {"--limits", "0,0", "compare", "b.out", "forged.out"});
    ASSERT_EQ(o.status, 0) << o.err;  // the comparison alone excuses it
    o = run_validate(t.path(),
                     {"--limits", "0,0", "--replica", corvane, "--work-unit", wu, "compare", "b.out", "forged.out"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("cv_validate: b.out and forged.out differ: single pulse at peak_bin ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(" in one result only: a replica search"), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    o = run_validate(t.path(), {"--limits", "0,0", "--replica", corvane, "--work-unit", wu, "quorum", "b.out",
                                "forged.out"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "b.out differs\nforged.out differs\n");
    o = run_validate(t.path(), {"--replica", corvane, "compare", "b.out", "forged.out"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "cv_validate: --replica and --work-unit go together (see --help)\n");
}

}  // namespace

namespace {

// Accounts that return the same forgery agree with each other, so nothing
// is in one result only: the spot check confirms the agreed result's
// strongest entries from the work unit itself.
TEST_F(ValidateTest, SpotCheckConfirmsHonestResultsAndRefutesAgreedForgeries) {
    cvtest::TempDir t("validate_spot");
    const loaded_result a = load("a"), b = load("b"), c = load("c");
    const std::string wu = *dir_ / "a/in.dat";
    const std::string corvane = cvtest::bin_path("corvane");
    const std::vector<double> thresh = single_thresholds(a.file.header);
    replica_search check(replica_config{corvane, wu, t.path(), 600});
    std::string why;
    int confirmed = -1;
    for (const loaded_result* honest : {&a, &b}) {
        EXPECT_EQ(spot_check(honest->file, limits(), tolerances(), check, why, &confirmed), ok) << why;
        EXPECT_EQ(confirmed, 2);  // its strongest single and repeating pulse
    }
    EXPECT_EQ(check.runs(), 2);  // both runs' strongest entries are one search's parts

    // The honest result with an invented strong entry of each kind, and the
    // header-only forgery: each agreed forgery's strongest entry is invented.
    cv_signal strong_single;
    for (const cv_signal& s : a.file.signals)
        if (s.period == 0 && s.peak_power / thresh[s.scale] > strong_single.peak_power / thresh[strong_single.scale])
            strong_single = s;
    strong_single.peak_bin += 64 << strong_single.scale;
    strong_single.peak_power *= 3;
    cv_signal strong_rep;
    invented_rep(a.file, 40, strong_rep);
    struct forged {
        const char* name;
        result_file file;
        const char* says;
    };
    std::vector<forged> cases = {
        {"invented single pulse", a.file, "its strongest single pulse at peak_bin "},
        {"invented repeating pulse", a.file, "its strongest repeating pulse of period "},
        {"header only", forge_header_only(a.file.header, limits()), "its strongest "},
        {"another work unit's result", c.file, "header is not the work unit's"},
    };
    cases[0].file.signals.push_back(strong_single);
    cases[1].file.signals.push_back(strong_rep);
    for (const forged& f : cases) {
        EXPECT_EQ(spot_check(f.file, limits(), tolerances(), check, why), invalid) << f.name;
        EXPECT_NE(why.find(f.says), std::string::npos) << f.name << ": " << why;
    }
    replica_search broken(replica_config{t / "no-such-client", wu, t.path(), 600});
    EXPECT_EQ(spot_check(a.file, limits(), tolerances(), broken, why), transient);
    EXPECT_NE(why.find("failed with status 127"), std::string::npos) << why;

    // The command, as a script validator would run it.
    ASSERT_TRUE(cvtest::write_file(t / "a.out", a.text));
    ASSERT_TRUE(cvtest::write_file(t / "forged.out", result_text(forge_header_only(a.file.header, limits()))));
    outcome o = run_validate(t.path(), {"--replica", corvane, "--work-unit", wu, "spot", "a.out"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    o = run_validate(t.path(), {"--replica", corvane, "--work-unit", wu, "spot", "forged.out"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("cv_validate: forged.out refuted: its strongest single pulse at peak_bin ", 0), 0u)
        << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    o = run_validate(t.path(), {"spot", "a.out"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "cv_validate: spot needs --replica and --work-unit (see --help)\n");
}

}  // namespace

namespace {

// The forgeries that get past a comparison of the pair: each is consistent
// in itself, and is met by what the project checks besides the pair.
TEST_F(ValidateTest, ForgeriesPastThePairAreMetByTheirChecks) {
    cvtest::TempDir t("validate_collude");
    const loaded_result a = load("a"), b = load("b"), c = load("c");
    const std::string wu = *dir_ / "a/in.dat";
    const std::vector<double> thresh = single_thresholds(a.file.header);
    replica_search check(replica_config{cvtest::bin_path("corvane"), wu, t.path(), 600});
    for (const limits& lim : {limits(), kNoLimits, limits{3, 1}}) {
        const std::string at = std::to_string(lim.single) + "," + std::to_string(lim.rep);
        std::map<std::string, int> made;
        for (const forgery& f : forge_all(a.file, &c.file, lim)) {
            if (f.cls != "invented-entry" && f.cls != "colluding-pair" && f.cls != "other-unit" &&
                f.cls != "replaced-canonical")
                continue;
            made[f.cls]++;
            const std::string name = f.cls + "/" + f.name + " under " + at;
            const loaded_result r = from(f.file);
            std::string why;
            ASSERT_TRUE(check_result(r, lim, why)) << name << ": " << why;
            // Two accounts returning it agree; an honest host does not.
            EXPECT_TRUE(compare_results(r.file, r.file, lim, tolerances(), why)) << name << ": " << why;
            EXPECT_FALSE(compare_results(b.file, r.file, lim, tolerances(), why)) << name;
            if (f.cls == "other-unit" && f.file.wu_name != a.file.wu_name) {
                EXPECT_EQ(compare_confirmed(r.file, r.file, lim, tolerances(), &check, why), invalid) << name;
                EXPECT_NE(why.find("header is not the work unit's"), std::string::npos) << name << ": " << why;
            }
            // Another unit's result under this one's name, whose header
            // differs only by name: the pair agrees, its strongest entries
            // are not in this unit's data.
            if (f.name == "pair-other-renamed-to-this" && lim.single == 30) {
                EXPECT_EQ(compare_confirmed(r.file, r.file, lim, tolerances(), &check, why), ok) << name;
                EXPECT_EQ(spot_check(r.file, lim, tolerances(), check, why), invalid) << name;
                EXPECT_EQ(why.rfind("its strongest ", 0), 0u) << name << ": " << why;
            }
            if (f.name != "invented-entry") continue;
            // Every level's strongest entry is invented and far above its
            // threshold (under 3,1 only the first three levels fit).
            int levels = 0;
            for (const cv_signal& s : r.file.signals)
                if (s.period == 0 && s.peak_power == r.file.best[s.scale].peak_power &&
                    s.peak_power > 1.2 * thresh[s.scale])
                    levels++;
            EXPECT_EQ(levels, lim.single == 3 ? 3 : a.file.header.analysis_cfg.rec.max_coadd) << name;
            const int top = strongest(r.file.signals, false);
            ASSERT_GE(top, 0) << name;
            EXPECT_GE(r.file.signals[top].num_std_devs, 27) << name;
            if (lim.single != 30) continue;  // one set of limits is enough for the searches
            int confirmed = -1;
            EXPECT_EQ(spot_check(r.file, lim, tolerances(), check, why, &confirmed), invalid) << name;
            EXPECT_EQ(confirmed, 0) << name;
            EXPECT_EQ(compare_confirmed(b.file, r.file, lim, tolerances(), &check, why), invalid) << name;
        }
        EXPECT_EQ(made, (std::map<std::string, int>{
                            {"colluding-pair", 4}, {"invented-entry", 1}, {"other-unit", 2}, {"replaced-canonical", 2}}))
            << at;
    }
    // Without a result of another unit, the honest one under a made-up name.
    int renamed = 0;
    for (const forgery& f : forge_all(a.file, nullptr, limits()))
        if (f.cls == "other-unit") {
            renamed++;
            EXPECT_EQ(f.file.wu_name, a.file.wu_name + "_1");
            EXPECT_EQ(f.file.signals.size(), a.file.signals.size());
        }
    EXPECT_EQ(renamed, 1);
}

// What colluding test hosts run after their real search: cv_forge invent.
// The same inputs give the same bytes; the pair agrees, the spot check
// refutes it and confirms the honest result; the catalogue refuses a file
// under another unit's name and one that is not the judged file.
TEST_F(ValidateTest, ColludingHostsCommandsAndWhatMeetsThem) {
    cvtest::TempDir t("validate_invent");
    ASSERT_TRUE(cvtest::write_file(t / "a.out", cvtest::read_file(path("a"))));
    const std::string wu = *dir_ / "a/in.dat";  // made by the run of path()
    ASSERT_TRUE(cvtest::write_file(t / "in.dat", cvtest::read_file(wu)));
    const std::string forge = cvtest::bin_path("cv_forge"), corvane = cvtest::bin_path("corvane");
    const std::string in = "cd " + t.path() + " && " + forge + " ";
    for (const char* out : {"f1.out", "f2.out"})
        ASSERT_EQ(cvtest::run_shell(in + "invent a.out in.dat " + out), 0);
    const std::string f1 = cvtest::read_file(t / "f1.out");
    EXPECT_EQ(f1, cvtest::read_file(t / "f2.out"));
    EXPECT_NE(f1, cvtest::read_file(t / "a.out"));
    outcome o = run_validate(t.path(), {"init", "f1.out"});
    EXPECT_EQ(o.status, 0) << o.err;
    o = run_validate(t.path(), {"compare", "f1.out", "f2.out"});
    EXPECT_EQ(o.status, 0) << o.err;
    o = run_validate(t.path(), {"compare", "a.out", "f1.out"});
    EXPECT_EQ(o.status, 1) << o.err;
    o = run_validate(t.path(), {"--replica", corvane, "--work-unit", "in.dat", "spot", "f1.out"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("cv_validate: f1.out refuted: its strongest single pulse at peak_bin ", 0), 0u) << o.err;
    o = run_validate(t.path(), {"--replica", corvane, "--work-unit", "in.dat", "spot", "a.out"});
    EXPECT_EQ(o.status, 0) << o.err;

    // A pair under another unit's name agrees, unless the header must be
    // the work unit's.
    const loaded_result a = load("a"), c = load("c");
    ASSERT_TRUE(cvtest::write_file(t / "r.out", result_text(forge_renamed(a.file, c.file.wu_name))));
    o = run_validate(t.path(), {"compare", "r.out", "r.out"});
    EXPECT_EQ(o.status, 0) << o.err;
    o = run_validate(t.path(), {"--replica", corvane, "--work-unit", "in.dat", "compare", "r.out", "r.out"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("header is not the work unit's"), std::string::npos) << o.err;

    const std::string judged = sha256_hex(cvtest::read_file(t / "a.out"));
    const struct {
        std::string file, sha, says;
        int status;
    } ingests[] = {
        {"a.out", judged, "", 0},
        {"f1.out", judged, "its SHA-256 is not the one the validator recorded", 3},
        {"r.out", sha256_hex(cvtest::read_file(t / "r.out")), "its header names the work unit validate_other", 3},
    };
    for (const auto& x : ingests) {
        const std::string cmd = "cd " + t.path() + " && rm -f cat.sqlite && " + cvtest::bin_path("cv_catalog") +
                                " ingest --db cat.sqlite --canonical " + x.file + " --wu validate_fixture --sha256 " +
                                x.sha + " >out.txt 2>err.txt";
        EXPECT_EQ(cvtest::run_shell(cmd), x.status) << x.file;
        const std::string err = cvtest::read_file(t / "err.txt");
        if (x.status == 0) EXPECT_EQ(err, "") << x.file;
        else EXPECT_NE(err.find(x.says), std::string::npos) << x.file << ": " << err;
    }

    // Its failures, as the other commands': one line, the status.
    const struct {
        std::string args;
        int status;
    } bad[] = {
        {"invent missing.out in.dat x.out", 2},
        {"invent in.dat in.dat x.out", 1},
        {"--limits 3,1 invent a.out in.dat x.out", 1},  // more pulses than the limits allow
        {"invent a.out missing.dat x.out", 2},
        {"invent a.out in.dat", 2},
        {"invent a.out in.dat no/such/x.out", 2},
    };
    for (const auto& x : bad) {
        EXPECT_EQ(cvtest::run_shell(in + x.args + " 2>err.txt"), x.status) << x.args;
        const std::string err = cvtest::read_file(t / "err.txt");
        EXPECT_EQ(err.rfind("cv_forge: ", 0), 0u) << x.args << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << x.args << ": " << err;
        EXPECT_FALSE(cvtest::exists(t / "x.out")) << x.args;
    }
    EXPECT_EQ(cvtest::run_shell(in + "--help >help.txt"), 0);
    EXPECT_NE(cvtest::read_file(t / "help.txt").find("cv_forge [--limits S,R] invent HONEST SOURCE OUT"),
              std::string::npos);
}

}  // namespace

namespace {

// Beyond the strongest entries: under a reached limit the search could no
// longer put a stronger detection of a listed entry's group in its place,
// which the check's unlimited search keeps; and a result that lists no
// single pulse is held to its best pulses, which a forger invents too.
TEST_F(ValidateTest, SpotCheckUnderAReachedLimitAndOfAResultWithoutSinglePulses) {
    cvtest::TempDir t("validate_spot_more");
    const std::string corvane = cvtest::bin_path("corvane");
    path("a");  // the fixture's work unit, made when first needed
    const std::string wu = *dir_ / "a/in.dat";
    const std::string limited = t / "limited";
    ASSERT_EQ(cvtest::run_shell("mkdir -p " + limited + " && cd " + limited + " && cp " + wu + " in.dat && " +
                                corvane + " -standalone -pulse_limit_single3 -pulse_limit_rep1 >run.log 2>&1"),
              0);
    loaded_result r;
    std::string why;
    ASSERT_EQ(load_result(limited + "/pulse.out", r, why), ok) << why;
    replica_search check(replica_config{corvane, wu, t.path(), 600});
    EXPECT_EQ(spot_check(r.file, limits{3, 1}, tolerances(), check, why), ok) << why;
    // Judged as if no limit had stopped it, its repeating pulse is not the
    // one the search keeps.
    EXPECT_EQ(spot_check(r.file, kNoLimits, tolerances(), check, why), invalid);
    EXPECT_EQ(why.rfind("its strongest repeating pulse of period ", 0), 0u) << why;

    // Thresholds above every sample: nothing listed, best pulses real.
    const std::string quiet = t / "quiet";
    std::string thresholds;
    for (int lv = 0; lv < 8; lv++) thresholds += " --threshold " + std::to_string(lv) + "=1e6";
    ASSERT_EQ(cvtest::run_shell("mkdir -p " + quiet + " && cd " + quiet + " && " + cvtest::bin_path("cv_mkwu") +
                                " --out in.dat --name validate_quiet --seed 3 --datasize 65536 --fft-len 8192"
                                " --dm-low 2048 --dm-high 2064 --dm-chunk-large 16 --dm-chunk-small 4 --max-coadd 8"
                                " --pulse dm=2050,sign=-1,pos=42506,width=1,amp=6.29" +
                                thresholds + " >mkwu.log 2>&1 && " + corvane +
                                " -standalone -skipffa_long -skipffa_short >run.log 2>&1"),
              0);
    loaded_result q;
    ASSERT_EQ(load_result(quiet + "/pulse.out", q, why), ok) << why;
    ASSERT_EQ(singles(q.file), 0);
    replica_search quiet_check(replica_config{corvane, quiet + "/in.dat", t.path(), 600});
    int confirmed = -1;
    EXPECT_EQ(spot_check(q.file, limits(), tolerances(), quiet_check, why, &confirmed), ok) << why;
    EXPECT_EQ(confirmed, 1);
    // The pair's empty list with invented best pulses.
    int judged = 0;
    for (const forgery& f : forge_all(q.file, nullptr, limits())) {
        if (f.name != "pair-header-only-empty") continue;
        judged++;
        ASSERT_TRUE(check_result(from(f.file), limits(), why)) << why;
        EXPECT_EQ(spot_check(f.file, limits(), tolerances(), quiet_check, why), invalid);
        EXPECT_EQ(why.rfind("its best single pulse at peak_bin ", 0), 0u) << why;
        EXPECT_NE(why.find("finds nothing there (listing from just below its power)"), std::string::npos) << why;
    }
    EXPECT_EQ(judged, 1);
}

}  // namespace
