// Replica searches of single entries (see replica.h).
#include "replica.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "validate_model.h"

namespace validate {

namespace {

std::string num(double v) { return message_number(v); }

// Removes a folder this check made and the files the search left in it.
void remove_tree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string p = dir + "/" + name;
            struct stat st;
            // lstat looks at the link itself, not its target. Each run folder holds a symlink
            // named in.dat, which is therefore unlinked here rather than followed.
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(p);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    // rmdir takes only an empty folder, so it has to come after the loop. Failures are ignored: a
    // file that could not be removed leaves its folder behind.
    rmdir(dir.c_str());
}

// Whether two entries are the same detection: level, bin and DM must match exactly, a period
// within period_rel. Power is left out on purpose, since confirm compares it afterwards and words
// its message by it.
bool same_entry(const cv_signal& x, const cv_signal& y, double period_rel) {
    if ((x.period == 0) != (y.period == 0) || x.scale != y.scale || x.peak_bin != y.peak_bin || x.dm != y.dm)
        return false;
    if (x.period == 0) return x.fft_num == y.fft_num;
    // Dividing by the larger period makes the test give the same answer whichever entry comes
    // first. Periods 4 and 4.00002 differ by 5e-6 on this measure.
    const double m = std::max(std::fabs(x.period), std::fabs(y.period));
    return x.ffa_scale == y.ffa_scale && (m == 0 || std::fabs(x.period - y.period) / m <= period_rel);
}

}  // namespace

std::vector<std::string> replica_arguments(const workunit_header& h, const cv_signal& s) {
    const analysis_cfg& a = h.analysis_cfg.rec;
    // Chunk sizes below 1 count as 1, because the remainders below would otherwise divide by zero.
    const long long large = a.dm_chunk_large > 0 ? a.dm_chunk_large : 1;
    const long long small = a.dm_chunk_small > 0 ? a.dm_chunk_small : 1;
    // Limits of 0 lift the caps on both kinds, so the run cannot stop before it reaches the entry
    // looked for.
    std::vector<std::string> args = {"-pulse_limit_single0", "-pulse_limit_rep0"};
    auto add = [&args](const char* opt, long long v) { args.push_back(opt + std::to_string(v)); };
    if (s.period == 0) {
        // The search's DM loop: large chunk from dm_low, small chunk and DM
        // within it; both signs run.
        const long long dm = std::llabs(static_cast<long long>(s.dm)) - a.dm_low;
        // With dm_low 10, chunks of 64 and 8 and an entry at DM -213, dm is 203 and rem is 11. The
        // arguments become 202, 8 and 3, which add up to 213 again.
        const long long rem = dm % large;
        add("-dm_chunk_large", a.dm_low + dm - rem);
        add("-dm_chunk_small", rem - rem % small);
        add("-dm", rem % small);
        // Data chunks start at byte fft_num / 4; the entry's is the last needed.
        add("-data_byte_limit", static_cast<long long>(static_cast<uint32_t>(s.fft_num)) / 4 + 1);
        // A single pulse owes nothing to the fold searches, so both are left out to save their
        // time.
        args.push_back("-skipffa_long");
        args.push_back("-skipffa_short");
        return args;
    }
    // A fold buffer is fed from the first DM of its chunk (the long one from
    // the large chunk's first small chunk); its entries carry the DM the
    // search's chunk indices add up to when the buffer is searched.
    const std::vector<fold_search> fs = fold_searches(h);
    // f is null when no fold search has the entry's level. Such an entry takes the short branch
    // below.
    const fold_search* f = search_of(fs, s);
    const long long dm = static_cast<long long>(s.dm) - a.dm_low;
    if (f && f->is_long) {
        // A long fold entry carries a DM one large chunk above the chunk that fed it. With dm_low
        // 0, large chunks of 64 and an entry at DM 192, the run covers the chunk at 128.
        // fold_fields in validate_check.cpp subtracts the same chunk, so the two must change
        // together.
        add("-dm_chunk_large", a.dm_low + dm - large);
        add("-dm_chunk_small", 0);
        add("-dm", 0);
        args.push_back("-skipffa_short");
    } else {
        // The short fold's DM is split without that shift: with dm_low 0, large chunks of 64 and
        // DM 200, the arguments are 192 and 8.
        add("-dm_chunk_large", a.dm_low + dm - dm % large);
        add("-dm_chunk_small", dm % large);
        add("-dm", 0);
        add("-data_byte_limit", a.fold_buf_bytes_short);
        args.push_back("-skipffa_long");
    }
    char mult[32];
    // The fold thresholds are lowered by this factor, printed as 0.999900. The single-pulse
    // thresholds need no argument, because write_lowered_work_unit has already lowered them in the
    // run's in.dat.
    std::snprintf(mult, sizeof mult, "-ffa_thresh_mult%.6f", 1 - kReplicaThresholdCut);
    args.push_back(mult);
    return args;
}

bool read_header_text(std::istream& in, const std::string& path, header_text& out, std::string& why) {
    out.head.assign(1 << 20, '\0');
    in.read(&out.head[0], static_cast<std::streamsize>(out.head.size()));
    // A file shorter than 1 MiB fills only part of the buffer, so head is cut to the bytes that
    // were really read.
    out.head.resize(static_cast<std::size_t>(in.gcount()));
    out.start = out.head.find("<workunit_header>");
    // The search for the end tag begins at the start tag, so an end tag standing earlier in the
    // text cannot pair with it.
    const std::size_t end = out.head.find("</workunit_header>", out.start == std::string::npos ? 0 : out.start);
    if (out.start == std::string::npos || end == std::string::npos) {
        why = path + " holds no work unit header";
        return false;
    }
    out.after = end + std::strlen("</workunit_header>");
    // The element is wrapped in the opening of a result file so that the result parser can read
    // it. The end tags are left off, which makes r an unfinished result, so only has_header is
    // asked for.
    const std::string text =
        "<corvane_output>\n" + out.head.substr(out.start, out.after - out.start) + "\n<pulses>\n";
    result_file r;
    if (!parse_result_text(text, path, r, why) || !r.has_header) {
        why = path + ": the work unit header cannot be read";
        return false;
    }
    out.header = r.header;
    return true;
}

bool write_lowered_work_unit(const std::string& path, const std::string& out, workunit_header& h,
                             std::string& why, int level, double threshold) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot open the work unit " + path;
        return false;
    }
    header_text file;
    if (!read_header_text(in, path, file, why)) return false;
    h = file.header;
    workunit_header low = h;
    analysis_cfg& a = low.analysis_cfg.rec;
    const std::vector<double> t = single_thresholds(h);
    a.thresholds.data.clear();
    for (int lv = 0; lv < a.max_coadd && lv < static_cast<int>(t.size()); lv++) {
        threshold_t x;
        x.coadds = lv;
        x.threshold = lv == level ? threshold : t[lv] * (1 - kReplicaThresholdCut);
        a.thresholds.data.push_back(x);
    }
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o << file.head.substr(0, file.start) << low.print_xml(true, false, false, "workunit_header");
    o << file.head.substr(file.after);
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) o.write(buf, in.gcount());
    if (!o.flush()) {
        why = "cannot write " + out;
        return false;
    }
    return true;
}

replica_search::~replica_search() {
    if (!dir_.empty()) remove_tree(dir_);
}

status replica_search::prepare(std::string& why) {
    if (!dir_.empty()) return ok;
    std::string base = cfg_.scratch;
    if (base.empty()) {
        // An empty TMPDIR counts as unset.
        const char* t = std::getenv("TMPDIR");
        base = t && *t ? t : "/tmp";
    }
    std::string tmpl = base + "/cv_replica.XXXXXX";
    // mkdtemp writes the folder's real name over the X's, so it needs a string it may change.
    if (!mkdtemp(&tmpl[0])) {
        why = "cannot make a folder in " + base + ": " + std::strerror(errno);
        return transient;
    }
    dir_ = tmpl;
    if (!write_lowered_work_unit(cfg_.work_unit, dir_ + "/in.dat", header_, why)) return transient;
    return ok;
}

// Runs the client in a folder of its own, with no shell between: every
// argument is a number worked out from an entry the checks passed.
status replica_search::run(const std::string& wu, const std::vector<std::string>& args, result_file& out,
                           std::string& why) {
    const std::string dir = dir_ + "/run" + std::to_string(runs_++);
    if (mkdir(dir.c_str(), 0700) != 0 || symlink(wu.c_str(), (dir + "/in.dat").c_str()) != 0) {
        why = "cannot prepare " + dir + ": " + std::strerror(errno);
        return transient;
    }
    std::vector<std::string> argv_s = {cfg_.client, "-standalone"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        why = std::string("cannot start the replica search: ") + std::strerror(errno);
        return transient;
    }
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int log = open("search.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
            close(log);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        rlimit cpu{static_cast<rlim_t>(cfg_.cpu_seconds), static_cast<rlim_t>(cfg_.cpu_seconds)};
        setrlimit(RLIMIT_CPU, &cpu);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wst = 0;
    while (waitpid(pid, &wst, 0) < 0)
        if (errno != EINTR) {
            why = std::string("lost the replica search: ") + std::strerror(errno);
            return transient;
        }
    if (!WIFEXITED(wst) || WEXITSTATUS(wst) != 0) {
        why = "the replica search (" + cfg_.client + ") failed with " +
              (WIFEXITED(wst) ? "status " + std::to_string(WEXITSTATUS(wst))
                              : "signal " + std::to_string(WTERMSIG(wst))) +
              ", see " + dir + "/search.log";
        return transient;
    }
    loaded_result r;
    if (load_result(dir + "/pulse.out", r, why) != ok) {
        why = "the replica search's result: " + why;
        return transient;
    }
    out = std::move(r.file);
    return ok;
}

// The results' headers are compared with each other, not with the work
// unit: results that are not the work unit's were searched on other data.
status replica_search::check_header(const workunit_header& h, std::string& why) {
    // prepare fills header_, so it must run before the comparison.
    if (const status st = prepare(why); st != ok) return st;
    if (h.print_xml(true, false, false, "workunit_header") == header_.print_xml(true, false, false, "workunit_header"))
        return ok;
    why = "the results' header is not the work unit's (" + cfg_.work_unit + ")";
    return invalid;
}

status replica_search::part(const std::string& wu, const std::vector<std::string>& args, const result_file*& out,
                            std::string& why) {
    std::vector<std::string> key = args;
    key.push_back(wu);
    auto it = done_.find(key);
    if (it == done_.end()) {
        result_file r;
        if (const status st = run(wu, args, r, why); st != ok) return st;
        it = done_.emplace(key, std::move(r)).first;
    }
    out = &it->second;
    return ok;
}

status replica_search::found_in(const result_file& r, const cv_signal& s, const tolerances& tol,
                                std::string& why) const {
    for (const cv_signal& x : r.signals) {
        if (!same_entry(s, x, tol.period_rel)) continue;
        const double m = std::min(std::fabs(s.peak_power), std::fabs(x.peak_power));
        if (std::fabs(s.peak_power - x.peak_power) <= tol.power_rel * m) return ok;
        why = "a replica search of its part of the search finds power " + num(x.peak_power) + " there";
        return invalid;
    }
    why = "a replica search of its part of the search finds nothing there";
    return invalid;
}

status replica_search::find(const workunit_header& h, const cv_signal& s, bool group, const tolerances& tol,
                            std::string& why) {
    if (const status st = check_header(h, why); st != ok) return st;
    const result_file* r = nullptr;
    if (const status st = part(dir_ + "/in.dat", replica_arguments(h, s), r, why); st != ok) return st;
    const status st = found_in(*r, s, tol, why);
    if (st != invalid || !group || s.period != 0) return st;
    // The search kept a stronger pulse of the same sample and level (the
    // other sign of the DM), which the result, stopped by its limit, could
    // no longer put in its place.
    for (const cv_signal& x : r->signals)
        if (x.period == 0 && x.scale == s.scale && x.peak_bin == s.peak_bin &&
            x.peak_power >= s.peak_power * (1 - tol.power_rel))
            return ok;
    return st;
}

status replica_search::confirm(const workunit_header& h, const cv_signal& s, const tolerances& tol,
                               std::string& why) {
    return find(h, s, false, tol, why);
}

status replica_search::confirm_listed(const workunit_header& h, const cv_signal& s,
                                      const std::vector<cv_signal>* reached, const tolerances& tol,
                                      std::string& why) {
    if (!reached || s.period == 0) return find(h, s, reached != nullptr, tol, why);
    // Without a limit the part's search goes on replacing a detection by a
    // stronger one of its group, step by step as far as the group drifts;
    // the result's search stopped at its limit. The part is searched again
    // as it was, at the work unit's own thresholds, stopped at the count of
    // repeating pulses the result lists from it.
    if (const status st = check_header(h, why); st != ok) return st;
    const std::vector<fold_search> fs = fold_searches(h);
    const fold_search* mine = search_of(fs, s);
    long long in_part = 0;
    for (const cv_signal& x : *reached)
        in_part += x.period != 0 && x.dm == s.dm && search_of(fs, x) == mine;
    std::vector<std::string> args;
    for (const std::string& a : replica_arguments(h, s)) {
        if (a.rfind("-ffa_thresh_mult", 0) == 0) continue;
        args.push_back(a == "-pulse_limit_rep0" ? "-pulse_limit_rep" + std::to_string(in_part) : a);
    }
    char* full = realpath(cfg_.work_unit.c_str(), nullptr);
    if (!full) {
        why = "cannot find the work unit " + cfg_.work_unit + ": " + std::strerror(errno);
        return transient;
    }
    const std::string wu = full;
    std::free(full);
    const result_file* r = nullptr;
    if (const status st = part(wu, args, r, why); st != ok) return st;
    const status st = found_in(*r, s, tol, why);
    if (st == invalid) why += " (searched up to the result's limit)";
    return st;
}

// The best pulse's part of the search on a copy of the work unit whose
// threshold at the best pulse's level lies just below its power: a real
// sample is listed there with that power, an invented one is not.
status replica_search::confirm_best(const workunit_header& h, const cv_signal& best, const tolerances& tol,
                                    std::string& why) {
    if (const status st = check_header(h, why); st != ok) return st;
    if (best.period != 0 || best.scale < 0 || best.scale >= h.analysis_cfg.rec.max_coadd || !(best.peak_power > 0)) {
        why = "it is no sample of a coadd level";
        return invalid;
    }
    char name[96];
    std::snprintf(name, sizeof name, "/best%d_%.9g.dat", best.scale, best.peak_power);
    const std::string wu = dir_ + name;
    if (access(wu.c_str(), F_OK) != 0) {
        workunit_header ignored;
        if (!write_lowered_work_unit(cfg_.work_unit, wu, ignored, why, best.scale,
                                     best.peak_power * (1 - kReplicaThresholdCut)))
            return transient;
    }
    const result_file* r = nullptr;
    if (const status st = part(wu, replica_arguments(h, best), r, why); st != ok) return st;
    const status st = found_in(*r, best, tol, why);
    if (st == invalid) why += " (listing from just below its power)";
    return st;
}

}  // namespace validate
