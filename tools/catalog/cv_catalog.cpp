// cv_catalog: the candidate catalogue. Stores validated results in SQLite or
// PostgreSQL, sifting each into candidates and flagging interference and
// repeats; lists the candidates and writes a static HTML report.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog.h"
#include "catalog_db.h"
#include "cv_cli.h"
#include "cv_digest.h"
#include "cv_json.h"
#include "cv_output.h"
#include "cv_plotkit.h"
#include "frame.h"
#include "report.h"

using namespace catalog;

namespace {

// Status 2 is the usage error and has no constant here. A database error on a single result during
// ingest counts as a skip, not as this.
constexpr int kExitFailed = 1;  // the database (or a manifest) refused
// Returned by ingest when at least one file was skipped, even if all the others were stored.
constexpr int kExitSkipped = 3;

// The options, one row each; every subcommand's table takes its own. An
// option given again overrides the earlier one, as it always did.
const cli::option kDb = {"--db", "DB",
                         "an SQLite file (ingest makes it when missing), or a PostgreSQL\n"
                         "server as postgresql://[user@]host[:port]/database (any libpq URI)", "", true};
// An unreadable manifest named here ends the run before any result is stored, while one merely
// found beside the results only gives a warning.
const cli::option kManifest = {"--manifest", "FILE",
                               "ingest: the splitter's manifest (REC_manifest.csv): where each\n"
                               "work unit sits in its recording. Without it, manifests beside the\n"
                               "results are read; units in none keep their header's clock.",
                               "", true};
// Files named here join the list to ingest by themselves and need not be repeated among the plain
// arguments.
const cli::option kCanonical = {"--canonical", "RESULT",
                                "ingest: the result the validator made canonical for its work\n"
                                "unit: it becomes the unit's observation, replacing an earlier one.",
                                "", true};
const cli::option kWu = {"--wu", "NAME",
                         "ingest: the work unit the project's database says the results\n"
                         "are of: a result whose header names another is skipped", "", true};
// main checks that exactly one file is given in all, counting --canonical files and plain
// arguments together.
const cli::option kSha256 = {"--sha256", "HEX",
                             "ingest: the SHA-256 the validator recorded when it judged the\n"
                             "one result given: other bytes are skipped", "", true};
const cli::option kLimits = {"--limits", "S,R",
                             "ingest: the search's pulse limits for the checks (default 30,30;\n0 means no limit)", "", true};
const cli::option kMinSigma = {"--min-sigma", "X", "list: only candidates of at least this significance", "", true};
const cli::option kFlag = {"--flag", "rfi|repeat|clean", "list: only the candidates so flagged (clean: neither)", "", true};
const cli::option kLimit = {"--limit", "N", "list: at most N candidates", "", true};
// The singlepulse and heimdall forms leave out trains; the other three print every candidate the
// filter lets through.
const cli::option kFormat = {"--format", "table|csv|json|singlepulse|heimdall",
                             "list: the form (default table); singlepulse and heimdall are\n"
                             "those tools' single-pulse text formats; with --out DIR one file\n"
                             "per recording (REC.singlepulse, REC.cand).", "", true};
const cli::option kOut = {"--out", "DIR", "list: the folder of the singlepulse or heimdall files;\nreport: the report's folder", "", true};
const cli::option kMaxPages = {"--max-pages", "N", "report: pages with pictures for the first N candidates (default 500)", "", true};

const char* const kExitText =
    "Exit status: 0 done; 1 database error (cannot open, schema version refused,\n"
    "a statement failed) or a manifest that cannot be read; 2 usage error;\n"
    "3 some results were skipped.";

// The union of all subcommands' options, used for the full help text and for a command line that
// names no known subcommand. A new option belongs here as well as in its subcommand's table below.
const cli::program kProgram = {
    "cv_catalog",
    "Usage: cv_catalog ingest --db DB RESULT...\n"
    "                         [--manifest FILE]... [--canonical RESULT]... [--limits S,R]\n"
    "                         [--wu NAME] [--sha256 HEX]\n"
    "       cv_catalog list   --db DB [--min-sigma X] [--flag rfi|repeat|clean] [--limit N]\n"
    "                         [--format table|csv|json|singlepulse|heimdall] [--out DIR]\n"
    "       cv_catalog report --db DB --out DIR [--max-pages N]",
    "\n"
    "The candidate catalogue of validated results (\"pulse.out\" files).\n"
    "\n"
    "  ingest   checks each result as the validator's init does and stores it\n"
    "           (its work unit header, every signal, the best pulses) in one\n"
    "           transaction, sifted into detections. A result already stored\n"
    "           changes nothing; a second result of a stored work unit is kept\n"
    "           as a replica only. A result the checks refuse is skipped with\n"
    "           one line naming the file and why; the others go on.\n"
    "  list     the candidates (one per event: polarisations, overlapping work\n"
    "           units and transform-wrap echoes merged), repeats first and\n"
    "           interference-like last, strongest first within each.\n"
    "  report   DIR/index.html, the candidate table (sortable by a click on a\n"
    "           column, no network needed), and a page with pictures for each of\n"
    "           the first N candidates (default 500); built aside and swapped in.\n",
    {kDb, kManifest, kCanonical, kLimits, kWu, kSha256, kMinSigma, kFlag, kLimit, kFormat, kOut, kMaxPages},
    kExitText,
    true,
};

// program_of picks one of these three tables to parse the arguments. main then asks for the
// options of all subcommands whichever table is in use, and relies on getting the default for
// those not given.
const cli::program kIngest = {"cv_catalog", kProgram.usage, "", {kDb, kManifest, kCanonical, kLimits, kWu, kSha256}, kExitText, true};
const cli::program kList = {"cv_catalog", kProgram.usage, "", {kDb, kMinSigma, kFlag, kLimit, kFormat, kOut}, kExitText, false};
const cli::program kReport = {"cv_catalog", kProgram.usage, "", {kDb, kOut, kMaxPages}, kExitText, false};

// Fixed digits after the point (a JSON number), or null when not finite.
std::string json_num(double v, int digits) {
    // JSON has no notation for NaN or infinity, so null stands in for them.
    return std::isfinite(v) ? plotkit::format("%.*f", digits, v) : std::string("null");
}

// Gives "repeat", "rfi", "repeat+rfi" or an empty string. The empty string is the case that --flag
// calls clean.
std::string flags_of(const candidate_row& c) {
    std::string f;
    if (c.repeats > 0) f = "repeat";
    if (c.rfi) f += std::string(f.empty() ? "" : "+") + "rfi";
    return f;
}

// Widths in microseconds below a millisecond, else in milliseconds.
std::string duration(double s) {
    // Written as a negated comparison so that NaN is caught along with zero and negative values.
    // Otherwise 0.0005 gives "500.0 us" and 0.0025 gives "2.500 ms".
    if (!(s > 0)) return "-";
    return s < 1e-3 ? plotkit::format("%.1f us", s * 1e6) : plotkit::format("%.3f ms", s * 1e3);
}

// Without a recording the work unit's name stands in, and the suffix warns that the time comes
// from the unit's header.
std::string place(const candidate_row& c) {
    return c.in_recording ? c.recording + " ch " + std::to_string(c.channel) : c.wu_name + " (header time)";
}

std::string dm_text(const candidate_row& c) {
    // Only a train whose lowest and highest index differ is shown as a range. A single pulse shows
    // its one DM even when dm_min and dm_max differ.
    if (c.dm_min != c.dm_max && c.kind == "train")
        return plotkit::format("%.3f-%.3f [%d-%d]", c.dm_pc_min, c.dm_pc_max, c.dm_min, c.dm_max);
    return plotkit::format("%.3f [%d]", c.dm_pc, c.dm);
}

// The header clock has no recording: its times count from the unit's start.
const char* frame_name(const candidate_row& c) { return c.in_recording ? "recording" : "header"; }

// Writes one array with an object per candidate. Fields that do not apply are null: recording and
// channel on the header clock, width for trains, period for singles, and the numeric position when
// it is not known.
void print_json(const std::vector<candidate_row>& rows) {
    std::printf("[");
    for (size_t i = 0; i < rows.size(); i++) {
        const candidate_row& c = rows[i];
        // Turns the joined list in c.seen into a JSON array of strings. Here at is the start of
        // the current name and k scans for the next ", ".
        std::string seen = "[";
        size_t at = 0;
        // k runs up to and including the size, so that the last name, which has no separator after
        // it, is written too. For "a, b" the match at k = 1 writes "a" and sets at to 3, then k =
        // 4 equals the size and writes "b".
        for (size_t k = 0; k <= c.seen.size(); k++)
            if (k == c.seen.size() || c.seen.compare(k, 2, ", ") == 0) {
                // at is still 0 only for the first name, so it also decides whether a comma is
                // needed.
                seen += (at ? ", " : "") + json_string(c.seen.substr(at, k - at));
                at = k + 2;
                // Together with the loop's own increment this steps over both characters of the
                // separator.
                k++;
            }
        seen += "]";
        // The temporary strings behind the many c_str() calls live until the end of this whole
        // call, so their pointers are good while printf reads them. Arguments must stay in the
        // order of the format, which the three literals spread over several lines.
        std::printf("%s\n {\"id\": %lld, \"kind\": \"%s\", \"recording\": %s, \"channel\": %s, \"src_name\": %s,"
                    " \"time_frame\": \"%s\", \"utc\": \"%s\", \"mjd\": %s, \"t_rec_s\": %s, \"sample\": %lld,"
                    " \"dm\": %d, \"dm_min\": %d, \"dm_max\": %d, \"dm_pc\": %s, \"dm_rule\": %s,"
                    " \"width_us\": %s, \"period_ms\": %s, \"sigma\": %s, \"ra\": %s, \"dec\": %s,"
                    " \"ra_h\": %s, \"dec_deg\": %s, \"work_unit\": %s, \"seen_in\": %s, \"detections\": %d,"
                    " \"signals\": %d, \"notes\": %s, \"rfi\": %s, \"rfi_why\": %s, \"repeats\": %d}",
                    i ? "," : "", static_cast<long long>(c.id), c.kind.c_str(),
                    c.in_recording ? json_string(c.recording).c_str() : "null",
                    c.in_recording ? std::to_string(c.channel).c_str() : "null", json_string(c.src_name).c_str(),
                    frame_name(c), format_utc(c.t).c_str(), format_mjd(c.t).c_str(),
                    json_num(c.t_rec_s, 7).c_str(), static_cast<long long>(c.sample), c.dm, c.dm_min, c.dm_max,
                    json_num(c.dm_pc, 4).c_str(), json_string(c.dm_rule).c_str(),
                    c.kind == "single" ? json_num(c.width_s * 1e6, 3).c_str() : "null",
                    c.kind == "train" ? json_num(c.period_s * 1e3, 7).c_str() : "null",
                    json_num(c.sigma, 3).c_str(), json_string(format_ra(c.ra, c.pos_known)).c_str(),
                    json_string(format_dec(c.decl, c.pos_known)).c_str(),
                    c.pos_known ? json_num(c.ra, 8).c_str() : "null",
                    c.pos_known ? json_num(c.decl, 7).c_str() : "null", json_string(c.wu_name).c_str(),
                    seen.c_str(), c.detections, c.n_signals, json_string(c.notes).c_str(), c.rfi ? "true" : "false",
                    json_string(c.rfi_why).c_str(), c.repeats);
    }
    // With no rows the output is "[]" on one line; otherwise the bracket closes on a line of its
    // own.
    std::printf("%s]\n", rows.empty() ? "" : "\n");
}

// Prints the same data as the JSON form, with an empty field where that has null, and with one
// flags column in place of the rfi boolean.
void print_csv(const std::vector<candidate_row>& rows) {
    // The header names 30 columns and the row format below has 30 conversions. A column added to
    // one must go into the other at the same place, along with its argument.
    std::printf("id,kind,recording,channel,src_name,time_frame,utc,mjd,t_rec_s,sample,dm,dm_min,dm_max,dm_pc,dm_rule,"
                "width_us,period_ms,sigma,ra,dec,ra_h,dec_deg,work_unit,seen_in,detections,signals,notes,flags,"
                "rfi_why,repeats\n");
    // Free text passes through csv_text so that a comma or quote in a name cannot shift the
    // columns after it.
    for (const candidate_row& c : rows)
        std::printf("%lld,%s,%s,%s,%s,%s,%s,%s,%.7f,%lld,%d,%d,%d,%.4f,%s,%s,%s,%.3f,%s,%s,%s,%s,%s,%s,%d,%d,%s,%s,%s,%d\n",
                    static_cast<long long>(c.id), c.kind.c_str(), csv_text(c.recording).c_str(),
                    c.in_recording ? std::to_string(c.channel).c_str() : "", csv_text(c.src_name).c_str(),
                    frame_name(c), format_utc(c.t).c_str(), format_mjd(c.t).c_str(), c.t_rec_s,
                    static_cast<long long>(c.sample), c.dm, c.dm_min, c.dm_max, c.dm_pc, csv_text(c.dm_rule).c_str(),
                    c.kind == "single" ? plotkit::format("%.3f", c.width_s * 1e6).c_str() : "",
                    c.kind == "train" ? plotkit::format("%.7f", c.period_s * 1e3).c_str() : "", c.sigma,
                    format_ra(c.ra, c.pos_known).c_str(), format_dec(c.decl, c.pos_known).c_str(),
                    c.pos_known ? plotkit::format("%.8f", c.ra).c_str() : "",
                    c.pos_known ? plotkit::format("%.7f", c.decl).c_str() : "", csv_text(c.wu_name).c_str(),
                    csv_text(c.seen).c_str(), c.detections, c.n_signals, csv_text(c.notes).c_str(),
                    flags_of(c).c_str(), csv_text(c.rfi_why).c_str(), c.repeats);
}

// Prints two lines per candidate: the aligned columns, then where it was seen and any notes.
void print_table(const std::vector<candidate_row>& rows) {
    // The widths here repeat those of the row format below and have to change with them.
    std::printf("%6s  %-6s %-22s %-27s %15s %-26s %12s %7s %-12s %-11s %-12s %s\n", "id", "kind", "where", "UTC",
                "t_rec (s)", "DM pc/cm3 [index]", "width/period", "sigma", "RA", "Dec", "source", "flags");
    for (const candidate_row& c : rows) {
        const bool train = c.kind == "train";
        // The precision in %-22.22s and %-12.12s cuts long names as well as padding short ones, so
        // the columns stay aligned. The width/period column holds the period for a train and the
        // width for a single pulse.
        std::printf("%6lld  %-6s %-22.22s %-27s %15.6f %-26s %12s %7.2f %-12s %-11s %-12.12s %s%s%s\n",
                    static_cast<long long>(c.id), c.kind.c_str(), place(c).c_str(), format_utc(c.t).c_str(),
                    c.t_rec_s, dm_text(c).c_str(), duration(train ? c.period_s : c.width_s).c_str(), c.sigma,
                    format_ra(c.ra, c.pos_known).c_str(), format_dec(c.decl, c.pos_known).c_str(),
                    c.src_name.empty() ? "-" : c.src_name.c_str(), flags_of(c).c_str(), c.rfi ? ": " : "",
                    c.rfi_why.c_str());
        std::printf("        seen in %s%s%s\n", c.seen.c_str(), c.notes.empty() ? "" : "; ", c.notes.c_str());
    }
}

// PRESTO's .singlepulse table and Heimdall's candidate lines: single pulses
// only, times from the recording's start (or the unit's, without a manifest).
std::string singlepulse_text(const std::vector<const candidate_row*>& rows) {
    // The caller passes only single pulses. The sign of the DM is dropped, so a candidate at -12.5
    // is written as 12.50.
    std::string out = "# DM      Sigma      Time (s)     Sample    Downfact\n";
    for (const candidate_row* c : rows)
        out += plotkit::format("%7.2f %7.2f %13.6f %10lld     %3d\n", std::fabs(c->dm_pc), c->sigma, c->t_rec_s,
                               static_cast<long long>(c->sample), static_cast<int>(c->width_samples));
    return out;
}

// Nine tab-separated columns without a header line. The fifth is the DM index counted from dm_low,
// on the index's magnitude: dm = -25 with dm_low = 20 gives 5.
std::string heimdall_text(const std::vector<const candidate_row*>& rows) {
    std::string out;
    for (const candidate_row* c : rows)
        out += plotkit::format("%.2f\t%lld\t%.6f\t%d\t%d\t%.3f\t%d\t%lld\t%lld\n", c->sigma,
                               static_cast<long long>(c->sample), c->t_rec_s, c->scale,
                               std::abs(c->dm) - c->dm_low, std::fabs(c->dm_pc), c->n_signals,
                               static_cast<long long>(c->begin_sample), static_cast<long long>(c->end_sample));
    return out;
}

// Groups the single pulses by recording, or by work unit when there is none, and writes one file
// per group. Returns false after printing the reason when the folder or a file cannot be made.
bool write_export(const std::vector<candidate_row>& rows, const std::string& fmt, const std::string& dir) {
    // The pointers lead into rows, which must not change while this map is in use. Within a group
    // the candidates keep the order of rows.
    std::map<std::string, std::vector<const candidate_row*>> files;
    for (const candidate_row& c : rows)
        if (c.kind == "single") files[file_stem(c.in_recording ? c.recording : c.wu_name)].push_back(&c);
    // Without a folder all groups go to standard output as one text, in the order of their file
    // names, so singlepulse has just one header line.
    if (dir.empty()) {
        std::vector<const candidate_row*> all;
        for (auto& f : files) all.insert(all.end(), f.second.begin(), f.second.end());
        std::fputs((fmt == "singlepulse" ? singlepulse_text(all) : heimdall_text(all)).c_str(), stdout);
        return true;
    }
    // A folder that already exists is fine. mkdir makes only the last level, so the parent has to
    // be there.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "cv_catalog: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    // The first failure stops the export; files written before it remain in the folder.
    for (auto& f : files) {
        const std::string path = dir + "/" + f.first + (fmt == "singlepulse" ? ".singlepulse" : ".cand");
        std::string error;
        if (!write_file_atomic(path, fmt == "singlepulse" ? singlepulse_text(f.second) : heimdall_text(f.second),
                               error)) {
            std::fprintf(stderr, "cv_catalog: %s\n", error.c_str());
            return false;
        }
    }
    std::printf("wrote %zu %s files in %s\n", files.size(), fmt.c_str(), dir.c_str());
    return true;
}

std::string dir_of(const std::string& path) {
    // "res/a.out" gives "res", "a.out" gives ".", and "/a.out" gives "/" rather than an empty
    // string.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Manifests beside a result, read once per folder.
void manifests_beside(const std::string& dir, std::set<std::string>& done, manifest_index& idx) {
    // The folder is marked before it is opened, so one that cannot be opened is not tried again
    // for the next result in it.
    if (!done.insert(dir).second) return;
    DIR* d = opendir(dir.c_str());
    // Manifests here are optional, so a folder that cannot be listed passes without a message.
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        const std::string suffix = "_manifest.csv";
        // The size must be strictly greater, so a file called just "_manifest.csv", with no
        // recording in front, is not taken.
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(n);
    }
    closedir(d);
    // readdir returns names in no fixed order; sorting makes the manifests load in the same order
    // on every run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string why;
        // A bad manifest is reported and the rest are still read. Units listed only in it then
        // count as being in none.
        if (!read_manifest(dir + "/" + n, idx, why)) std::fprintf(stderr, "cv_catalog: %s\n", why.c_str());
    }
}

// The subcommand's table; the whole help for --help anywhere, --version.
const cli::program& program_of(int argc, char** argv) {
    // Returns only when argv[1] is one of the three subcommands; every other command line ends
    // inside this function. main depends on that when it reads argv[1].
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "ingest") return kIngest;
    if (cmd == "list") return kList;
    if (cmd == "report") return kReport;
    const cli::args top(kProgram, argc, argv);  // answers --help and --version
    // fail does not come back, which is why no return follows.
    top.fail(cmd.empty() ? "no subcommand given" : "unknown subcommand " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
    // Runs ahead of all parsing, so help is given even when the rest of the command line is wrong.
    for (int i = 1; i < argc; i++)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(cli::help_text(kProgram).c_str(), stdout);
            return 0;
        }
    // Dropping the first argument puts the subcommand where the program name usually stands, so
    // parsing starts with what follows it.
    const cli::args a(program_of(argc, argv), argc - 1, argv + 1);
    const std::string cmd = argv[1];
    const std::string db_spec = a.value("--db"), out_dir = a.value("--out"), fmt = a.value("--format", "table");
    list_filter filter;
    // The filter's own initial values serve as defaults, so an option not given leaves that field
    // as list_filter sets it.
    filter.min_sigma = a.real("--min-sigma", filter.min_sigma, -1e300, 1e300);
    filter.limit = a.whole("--limit", filter.limit, 0, 1000000000000L);
    filter.flag = a.value("--flag");
    const long max_pages = a.whole("--max-pages", 500, 0, 100000000);
    const std::vector<std::string> manifests = a.values("--manifest");
    const std::vector<std::string> canonical_list = a.values("--canonical");
    const std::set<std::string> canonical(canonical_list.begin(), canonical_list.end());
    // Canonical files come first, and a plain argument is added only if it is not among them, so a
    // file named both ways is ingested once. Paths are compared as text: "a.out" and "./a.out"
    // count as two files.
    std::vector<std::string> files = canonical_list;
    for (const std::string& f : a.positional())
        if (!canonical.count(f)) files.push_back(f);
    ingest_options opt;
    if (a.has("--limits")) {
        long single = 0, rep = 0;
        // The upper bound of 1000000 also makes the narrowing to int below lossless.
        if (!cli::parse_whole_pair(a.value("--limits"), 0, 1000000, single, rep))
            a.fail("--limits needs S,R (two counts), not " + a.value("--limits"));
        opt.limit_single = static_cast<int>(single);
        opt.limit_rep = static_cast<int>(rep);
    }
    opt.expect_wu = a.value("--wu");
    // An empty name would otherwise look the same as no --wu at all and quietly drop the check.
    if (a.has("--wu") && opt.expect_wu.empty()) a.fail("--wu needs a work unit name");
    if (a.has("--sha256")) {
        opt.expect_sha256 = a.value("--sha256");
        if (!is_sha256_hex(opt.expect_sha256)) a.fail("--sha256 needs 64 hexadecimal digits");
        // Either case is accepted on the command line and stored as lower case. The cast is needed
        // because tolower is undefined for negative char values.
        for (char& c : opt.expect_sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (files.size() != 1) a.fail("--sha256 belongs to one result file");
    }
    // All usage checks come before the database is opened, since opening for ingest creates a
    // missing SQLite file.
    if (db_spec.empty()) a.fail("--db is required");
    if (fmt != "table" && fmt != "csv" && fmt != "json" && fmt != "singlepulse" && fmt != "heimdall")
        a.fail("--format is table, csv, json, singlepulse or heimdall");
    if (!filter.flag.empty() && filter.flag != "rfi" && filter.flag != "repeat" && filter.flag != "clean")
        a.fail("--flag is rfi, repeat or clean");
    // The table, csv and json forms go only to standard output, so a folder given with them is
    // refused rather than ignored.
    if (cmd == "list" && !out_dir.empty() && fmt != "singlepulse" && fmt != "heimdall")
        a.fail("--out belongs to the singlepulse and heimdall formats of list");
    if (cmd == "report" && out_dir.empty()) a.fail("report needs --out DIR");
    if (cmd == "ingest" && files.empty()) a.fail("no result files given");

    try {
        // Only ingest opens for writing. For list and report a mistyped SQLite name is therefore
        // an error and not a new, empty file.
        auto db = open_database(db_spec, cmd != "ingest");
        prepare_schema(*db, cmd == "ingest");
        if (cmd == "ingest") {
            // opt.manifests points at this index, so it has to outlive the loop over the files.
            manifest_index idx;
            for (const std::string& m : manifests) {
                std::string why;
                if (!read_manifest(m, idx, why)) {
                    std::fprintf(stderr, "cv_catalog: %s\n", why.c_str());
                    return kExitFailed;
                }
            }
            std::set<std::string> dirs_done;
            // Naming any manifest turns the search beside the results off altogether. dirs_done is
            // shared across the files, so a folder holding many results is listed once.
            if (manifests.empty())
                for (const std::string& f : files) manifests_beside(dir_of(f), dirs_done, idx);
            opt.manifests = &idx;
            // The steady clock is not moved by changes to the system time, so the elapsed time
            // cannot come out negative.
            const auto t0 = std::chrono::steady_clock::now();
            long stored = 0, replicas = 0, present = 0, skipped = 0, signals = 0, candidates = 0, header_clock = 0;
            // Canonical results first: they are their units' observations.
            std::stable_partition(files.begin(), files.end(), [&](const std::string& f) { return canonical.count(f) > 0; });
            for (const std::string& f : files) {
                ingest_outcome o;
                // Each file gets its own copy of the options, since whether it is canonical
                // differs from file to file.
                ingest_options one = opt;
                one.canonical = canonical.count(f) > 0;
                // A database error on one file becomes a skip with its reason, and the loop goes
                // on with the next. A db_error from opening the database or preparing its schema
                // reaches the outer handler instead and ends the run with status 1.
                try {
                    o = ingest_file(*db, f, one);
                } catch (const db_error& e) {
                    o.kind = ingest_outcome::skipped;
                    o.why = std::string("the database refused it: ") + e.what();
                }
                if (o.kind == ingest_outcome::skipped) {
                    std::fprintf(stderr, "cv_catalog: skipped %s: %s\n", clean_text(f, 1024).c_str(), o.why.c_str());
                    skipped++;
                } else if (o.kind == ingest_outcome::present) {
                    present++;
                } else if (o.kind == ingest_outcome::replica) {
                    replicas++;
                } else {
                    // Signals and detections are added up for newly stored results only; replicas
                    // and results already present do not add to them.
                    stored++;
                    signals += o.signals;
                    candidates += o.candidates;
                    // Adds 1 when the result's place did not come from a manifest.
                    header_clock += !o.from_manifest;
                }
            }
            // The rate counts every result that was not skipped: 12 stored, 3 replicas and 5
            // present in 4 seconds give 5.0 results/s. A zero duration prints 0.0 instead of
            // dividing by it.
            const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("ingested %ld results (%ld signals into %ld detections), %ld replicas, %ld already present,"
                        " %ld skipped, in %.3f s (%.1f results/s)\n",
                        stored, signals, candidates, replicas, present, skipped, dt,
                        dt > 0 ? (stored + replicas + present) / dt : 0.0);
            if (header_clock)
                std::printf("%ld of them in no manifest: their times are their headers' (to the header's digits)\n",
                            header_clock);
            // A run that stored some results and skipped others still returns 3, so a calling
            // script can notice the skips.
            return skipped ? kExitSkipped : 0;
        }
        if (cmd == "list") {
            const std::vector<candidate_row> rows = list_candidates(*db, filter);
            // The three printing forms always end with status 0. Only the export forms can fail
            // here, having already printed why.
            if (fmt == "json") print_json(rows);
            else if (fmt == "csv") print_csv(rows);
            else if (fmt == "table") print_table(rows);
            else if (!write_export(rows, fmt, out_dir)) return kExitFailed;
            return 0;
        }
        std::string error;
        long n = 0;
        // On success n holds the number of candidates for the message below; on failure error
        // holds the reason.
        if (!write_report(*db, out_dir, max_pages, error, &n)) {
            std::fprintf(stderr, "cv_catalog: %s\n", error.c_str());
            return kExitFailed;
        }
        std::printf("report of %ld candidates in %s/index.html\n", n, out_dir.c_str());
        return 0;
    } catch (const db_error& e) {
        // Every database failure that was not turned into a skip ends here, whichever subcommand
        // was running.
        std::fprintf(stderr, "cv_catalog: %s\n", e.what());
        return kExitFailed;
    }
}
