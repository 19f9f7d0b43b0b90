// cv_catalog: the candidate catalogue. Stores validated results in SQLite or
// PostgreSQL, sifting each into candidates and flagging interference and
// repeats; lists the candidates and writes a static HTML report.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "cv_json.h"
#include "frame.h"
#include "cv_plotkit.h"
#include "report.h"

using namespace catalog;

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitDatabase = 2;
constexpr int kExitSkipped = 3;

const char* const kHelp =
    "Usage: cv_catalog ingest --db DB RESULT...\n"
    "                         [--manifest FILE]... [--canonical RESULT]... [--limits S,R]\n"
    "       cv_catalog list   --db DB [--min-sigma X] [--flag rfi|repeat|clean] [--limit N]\n"
    "                         [--format table|csv|json|singlepulse|heimdall] [--out DIR]\n"
    "       cv_catalog report --db DB --out DIR [--max-pages N]\n"
    "\n"
    "The candidate catalogue of validated results (\"pulse.out\" files).\n"
    "\n"
    "  ingest   checks each result as the validator's init does and stores it\n"
    "           (its work unit header, every signal, the best pulses) in one\n"
    "           transaction, sifted into detections. A result already stored\n"
    "           changes nothing; a second result of a stored work unit is kept\n"
    "           as a replica only. A result the checks refuse is skipped with\n"
    "           one line naming the file and why; the others go on.\n"
    "  --manifest FILE  the splitter's manifest (REC_manifest.csv): where each\n"
    "           work unit sits in its recording. Without it, manifests beside the\n"
    "           results are read; units in none keep their header's clock.\n"
    "  --canonical RESULT  the result the validator made canonical for its work\n"
    "           unit: it becomes the unit's observation, replacing an earlier one.\n"
    "  --limits S,R  the search's pulse limits for the checks (default 30,30;\n"
    "           0 means no limit)\n"
    "  list     the candidates (one per event: polarisations, overlapping work\n"
    "           units and transform-wrap echoes merged), repeats first and\n"
    "           interference-like last, strongest first within each. singlepulse\n"
    "           and heimdall are those tools' single-pulse text formats; with\n"
    "           --out DIR one file per recording (REC.singlepulse, REC.cand).\n"
    "  report   DIR/index.html, the candidate table (sortable by a click on a\n"
    "           column, no network needed), and a page with pictures for each of\n"
    "           the first N candidates (default 500); built aside and swapped in.\n"
    "\n"
    "  --db DB  an SQLite file (ingest makes it when missing), or a PostgreSQL\n"
    "           server as postgresql://[user@]host[:port]/database (any libpq URI)\n"
    "  -h, --help  this text\n"
    "\n"
    "Exit status: 0 done; 1 usage error; 2 database error (cannot open, schema\n"
    "version refused, a statement failed); 3 some results were skipped.\n";

int usage_error(const std::string& what) {
    std::fprintf(stderr, "cv_catalog: %s (cv_catalog --help tells the usage)\n", what.c_str());
    return kExitUsage;
}

// Fixed digits after the point (a JSON number), or null when not finite.
std::string json_num(double v, int digits) {
    return std::isfinite(v) ? plotkit::format("%.*f", digits, v) : std::string("null");
}

std::string flags_of(const candidate_row& c) {
    std::string f;
    if (c.repeats > 0) f = "repeat";
    if (c.rfi) f += std::string(f.empty() ? "" : "+") + "rfi";
    return f;
}

// Widths in microseconds below a millisecond, else in milliseconds.
std::string duration(double s) {
    if (!(s > 0)) return "-";
    return s < 1e-3 ? plotkit::format("%.1f us", s * 1e6) : plotkit::format("%.3f ms", s * 1e3);
}

std::string place(const candidate_row& c) {
    return c.in_recording ? c.recording + " ch " + std::to_string(c.channel) : c.wu_name + " (header time)";
}

std::string dm_text(const candidate_row& c) {
    if (c.dm_min != c.dm_max && c.kind == "train")
        return plotkit::format("%.3f-%.3f [%d-%d]", c.dm_pc_min, c.dm_pc_max, c.dm_min, c.dm_max);
    return plotkit::format("%.3f [%d]", c.dm_pc, c.dm);
}

// The header clock has no recording: its times count from the unit's start.
const char* frame_name(const candidate_row& c) { return c.in_recording ? "recording" : "header"; }

void print_json(const std::vector<candidate_row>& rows) {
    std::printf("[");
    for (size_t i = 0; i < rows.size(); i++) {
        const candidate_row& c = rows[i];
        std::string seen = "[";
        size_t at = 0;
        for (size_t k = 0; k <= c.seen.size(); k++)
            if (k == c.seen.size() || c.seen.compare(k, 2, ", ") == 0) {
                seen += (at ? ", " : "") + json_string(c.seen.substr(at, k - at));
                at = k + 2;
                k++;
            }
        seen += "]";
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
    std::printf("%s]\n", rows.empty() ? "" : "\n");
}

void print_csv(const std::vector<candidate_row>& rows) {
    std::printf("id,kind,recording,channel,src_name,time_frame,utc,mjd,t_rec_s,sample,dm,dm_min,dm_max,dm_pc,dm_rule,"
                "width_us,period_ms,sigma,ra,dec,ra_h,dec_deg,work_unit,seen_in,detections,signals,notes,flags,"
                "rfi_why,repeats\n");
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

void print_table(const std::vector<candidate_row>& rows) {
    std::printf("%6s  %-6s %-22s %-27s %15s %-26s %12s %7s %-12s %-11s %-12s %s\n", "id", "kind", "where", "UTC",
                "t_rec (s)", "DM pc/cm3 [index]", "width/period", "sigma", "RA", "Dec", "source", "flags");
    for (const candidate_row& c : rows) {
        const bool train = c.kind == "train";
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
    std::string out = "# DM      Sigma      Time (s)     Sample    Downfact\n";
    for (const candidate_row* c : rows)
        out += plotkit::format("%7.2f %7.2f %13.6f %10lld     %3d\n", std::fabs(c->dm_pc), c->sigma, c->t_rec_s,
                               static_cast<long long>(c->sample), static_cast<int>(c->width_samples));
    return out;
}

std::string heimdall_text(const std::vector<const candidate_row*>& rows) {
    std::string out;
    for (const candidate_row* c : rows)
        out += plotkit::format("%.2f\t%lld\t%.6f\t%d\t%d\t%.3f\t%d\t%lld\t%lld\n", c->sigma,
                               static_cast<long long>(c->sample), c->t_rec_s, c->scale,
                               std::abs(c->dm) - c->dm_low, std::fabs(c->dm_pc), c->n_signals,
                               static_cast<long long>(c->begin_sample), static_cast<long long>(c->end_sample));
    return out;
}

bool write_export(const std::vector<candidate_row>& rows, const std::string& fmt, const std::string& dir) {
    std::map<std::string, std::vector<const candidate_row*>> files;
    for (const candidate_row& c : rows)
        if (c.kind == "single") files[file_stem(c.in_recording ? c.recording : c.wu_name)].push_back(&c);
    if (dir.empty()) {
        std::vector<const candidate_row*> all;
        for (auto& f : files) all.insert(all.end(), f.second.begin(), f.second.end());
        std::fputs((fmt == "singlepulse" ? singlepulse_text(all) : heimdall_text(all)).c_str(), stdout);
        return true;
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "cv_catalog: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    for (auto& f : files) {
        const std::string path = dir + "/" + f.first + (fmt == "singlepulse" ? ".singlepulse" : ".cand");
        const std::string tmp = path + ".tmp";
        const std::string text = fmt == "singlepulse" ? singlepulse_text(f.second) : heimdall_text(f.second);
        FILE* out = std::fopen(tmp.c_str(), "wb");
        const bool ok = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
        if (out && std::fclose(out) != 0) out = nullptr;
        if (!ok || !out || std::rename(tmp.c_str(), path.c_str()) != 0) {
            std::fprintf(stderr, "cv_catalog: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
            std::remove(tmp.c_str());
            return false;
        }
    }
    std::printf("wrote %zu %s files in %s\n", files.size(), fmt.c_str(), dir.c_str());
    return true;
}

bool parse_number(const char* s, double& v) {
    char* end = nullptr;
    v = std::strtod(s, &end);
    return end != s && *end == '\0' && std::isfinite(v);
}

bool parse_limits(const std::string& v, int& single, int& rep) {
    const size_t comma = v.find(',');
    if (comma == std::string::npos) return false;
    char* end = nullptr;
    const long a = std::strtol(v.c_str(), &end, 10);
    if (end != v.c_str() + comma || comma == 0) return false;
    const char* b = v.c_str() + comma + 1;
    const long r = std::strtol(b, &end, 10);
    if (*end || end == b || a < 0 || r < 0 || a > 1000000 || r > 1000000) return false;
    single = static_cast<int>(a);
    rep = static_cast<int>(r);
    return true;
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Manifests beside a result, read once per folder.
void manifests_beside(const std::string& dir, std::set<std::string>& done, manifest_index& idx) {
    if (!done.insert(dir).second) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        const std::string suffix = "_manifest.csv";
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string why;
        if (!read_manifest(dir + "/" + n, idx, why)) std::fprintf(stderr, "cv_catalog: %s\n", why.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kHelp, stdout);
            return 0;
        }
    if (argc < 2) return usage_error("no subcommand given");
    const std::string cmd = argv[1];
    if (cmd != "ingest" && cmd != "list" && cmd != "report") return usage_error("unknown subcommand " + cmd);

    std::string db_spec, out_dir, flag, fmt = "table";
    list_filter filter;
    long max_pages = 500;
    std::vector<std::string> files, manifests;
    std::set<std::string> canonical;
    ingest_options opt;
    bool limits_given = false;
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--db" || a == "--out" || a == "--min-sigma" || a == "--flag" || a == "--format" || a == "--limit" ||
            a == "--max-pages" || a == "--manifest" || a == "--canonical" || a == "--limits") {
            if (i + 1 >= argc) return usage_error(a + " needs a value");
            const char* v = argv[++i];
            double d = 0;
            const bool ingest_only = a == "--manifest" || a == "--canonical" || a == "--limits";
            if (ingest_only != (cmd == "ingest") && ingest_only) return usage_error(a + " belongs to ingest");
            if (a == "--db") db_spec = v;
            else if (a == "--out") out_dir = v;
            else if (a == "--flag") flag = v;
            else if (a == "--format") fmt = v;
            else if (a == "--manifest") manifests.push_back(v);
            else if (a == "--canonical") {
                canonical.insert(v);
                files.push_back(v);
            } else if (a == "--limits") {
                if (!parse_limits(v, opt.limit_single, opt.limit_rep))
                    return usage_error("--limits needs S,R (two counts), not " + std::string(v));
                limits_given = true;
            } else if (!parse_number(v, d)) return usage_error(a + " needs a number, not " + v);
            else if (a == "--min-sigma") filter.min_sigma = d;
            else if (a == "--limit") filter.limit = static_cast<long>(d);
            else max_pages = static_cast<long>(d);
        } else if (cmd == "ingest" && (a.empty() || a[0] != '-')) {
            if (!canonical.count(a)) files.push_back(a);
        } else {
            return usage_error("unknown option " + a + " for " + cmd);
        }
    }
    (void)limits_given;
    if (db_spec.empty()) return usage_error("--db is required");
    if (cmd == "list") {
        if (fmt != "table" && fmt != "csv" && fmt != "json" && fmt != "singlepulse" && fmt != "heimdall")
            return usage_error("--format is table, csv, json, singlepulse or heimdall");
        if (!flag.empty() && flag != "rfi" && flag != "repeat" && flag != "clean")
            return usage_error("--flag is rfi, repeat or clean");
        if (!out_dir.empty() && fmt != "singlepulse" && fmt != "heimdall")
            return usage_error("--out belongs to the singlepulse and heimdall formats of list");
        filter.flag = flag;
    } else if (!flag.empty() || fmt != "table" || std::isfinite(filter.min_sigma)) {
        return usage_error("--flag, --format and --min-sigma belong to list");
    }
    if (cmd == "report" && out_dir.empty()) return usage_error("report needs --out DIR");
    if (cmd == "ingest" && files.empty()) return usage_error("no result files given");

    try {
        auto db = open_database(db_spec, cmd != "ingest");
        prepare_schema(*db, cmd == "ingest");
        if (cmd == "ingest") {
            manifest_index idx;
            for (const std::string& m : manifests) {
                std::string why;
                if (!read_manifest(m, idx, why)) {
                    std::fprintf(stderr, "cv_catalog: %s\n", why.c_str());
                    return kExitUsage;
                }
            }
            std::set<std::string> dirs_done;
            if (manifests.empty())
                for (const std::string& f : files) manifests_beside(dir_of(f), dirs_done, idx);
            opt.manifests = &idx;
            const auto t0 = std::chrono::steady_clock::now();
            long stored = 0, replicas = 0, present = 0, skipped = 0, signals = 0, candidates = 0, header_clock = 0;
            // Canonical results first: they are their units' observations.
            std::stable_partition(files.begin(), files.end(), [&](const std::string& f) { return canonical.count(f) > 0; });
            for (const std::string& f : files) {
                ingest_outcome o;
                ingest_options one = opt;
                one.canonical = canonical.count(f) > 0;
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
                    stored++;
                    signals += o.signals;
                    candidates += o.candidates;
                    header_clock += !o.from_manifest;
                }
            }
            const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("ingested %ld results (%ld signals into %ld detections), %ld replicas, %ld already present,"
                        " %ld skipped, in %.3f s (%.1f results/s)\n",
                        stored, signals, candidates, replicas, present, skipped, dt,
                        dt > 0 ? (stored + replicas + present) / dt : 0.0);
            if (header_clock)
                std::printf("%ld of them in no manifest: their times are their headers' (to the header's digits)\n",
                            header_clock);
            return skipped ? kExitSkipped : 0;
        }
        if (cmd == "list") {
            const std::vector<candidate_row> rows = list_candidates(*db, filter);
            if (fmt == "json") print_json(rows);
            else if (fmt == "csv") print_csv(rows);
            else if (fmt == "table") print_table(rows);
            else if (!write_export(rows, fmt, out_dir)) return kExitDatabase;
            return 0;
        }
        std::string error;
        long n = 0;
        if (!write_report(*db, out_dir, max_pages, error, &n)) {
            std::fprintf(stderr, "cv_catalog: %s\n", error.c_str());
            return kExitDatabase;
        }
        std::printf("report of %ld candidates in %s/index.html\n", n, out_dir.c_str());
        return 0;
    } catch (const db_error& e) {
        std::fprintf(stderr, "cv_catalog: %s\n", e.what());
        return kExitDatabase;
    }
}
