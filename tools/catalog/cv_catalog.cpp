// cv_catalog: the candidate catalogue. Stores validated results in SQLite or
// PostgreSQL, sifting each into candidates and flagging interference and
// repeats; lists the candidates and writes a static HTML report.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog.h"
#include "catalog_db.h"
#include "cv_json.h"
#include "cv_plotkit.h"
#include "report.h"

using namespace catalog;

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitDatabase = 2;
constexpr int kExitSkipped = 3;

const char* const kHelp =
    "Usage: cv_catalog ingest --db DB RESULT...\n"
    "       cv_catalog list   --db DB [--min-sigma X] [--flag rfi|repeat|clean]\n"
    "                         [--format table|csv|json] [--limit N]\n"
    "       cv_catalog report --db DB --out DIR [--max-pages N]\n"
    "\n"
    "The candidate catalogue of validated results (\"pulse.out\" files).\n"
    "\n"
    "  ingest   stores each result (its work unit header, every signal, the best\n"
    "           pulses) in one transaction, sifts its signals into candidates and\n"
    "           flags them. A result already stored (same work unit name, same\n"
    "           content) changes nothing. A malformed result is skipped with one\n"
    "           line naming the file and why; the others go on.\n"
    "  list     the candidates, repeats first and interference-like last,\n"
    "           strongest first within each; --flag keeps only the interference-\n"
    "           like (rfi), the repeating (repeat) or the unflagged (clean) ones.\n"
    "  report   DIR/index.html, the candidate table (sortable by a click on a\n"
    "           column, no network needed), and a page with pictures for each of\n"
    "           the first N candidates (default 500).\n"
    "\n"
    "  --db DB  an SQLite file (made when missing), or a PostgreSQL server as\n"
    "           postgresql://[user@]host[:port]/database (or any libpq URI)\n"
    "  -h, --help  this text\n"
    "\n"
    "Exit status: 0 done; 1 usage error; 2 database error (cannot open, schema\n"
    "version refused, a statement failed); 3 some results were skipped.\n";

int usage_error(const std::string& what) {
    std::fprintf(stderr, "cv_catalog: %s (cv_catalog --help tells the usage)\n", what.c_str());
    return kExitUsage;
}

std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string json_num(double v) { return std::isfinite(v) ? plotkit::format("%.10g", v) : std::string("null"); }

std::string flags_of(const candidate_row& c) {
    std::string f;
    if (c.repeats > 0) f = "repeat";
    if (c.rfi) f += std::string(f.empty() ? "" : "+") + "rfi";
    return f;
}

void print_list(const std::vector<candidate_row>& rows, const std::string& fmt) {
    if (fmt == "json") {
        std::printf("[");
        for (size_t i = 0; i < rows.size(); i++) {
            const candidate_row& c = rows[i];
            std::printf("%s\n {\"id\": %lld, \"work_unit\": %s, \"kind\": \"%s\", \"dm\": %d, \"dm_pc\": %s,"
                        " \"width_samples\": %s, \"width_s\": %s, \"period_samples\": %s, \"period_s\": %s,"
                        " \"peak_bin\": %lld, \"time_s\": %s, \"jd\": %s, \"ra_h\": %s, \"dec_deg\": %s,"
                        " \"sigma\": %s, \"signals\": %d, \"rfi\": %s, \"rfi_why\": %s, \"repeats\": %d}",
                        i ? "," : "", static_cast<long long>(c.id), json_string(c.wu_name).c_str(), c.kind.c_str(),
                        c.dm, json_num(c.dm_pc).c_str(), json_num(c.width_samples).c_str(), json_num(c.width_s).c_str(),
                        json_num(c.period_samples).c_str(), json_num(c.period_s).c_str(),
                        static_cast<long long>(c.peak_bin), json_num(c.time_s).c_str(), json_num(c.jd).c_str(),
                        json_num(c.ra).c_str(), json_num(c.decl).c_str(), json_num(c.sigma).c_str(), c.n_signals,
                        c.rfi ? "true" : "false", json_string(c.rfi_why).c_str(), c.repeats);
        }
        std::printf("%s]\n", rows.empty() ? "" : "\n");
        return;
    }
    if (fmt == "csv") {
        std::printf("id,work_unit,kind,dm,dm_pc,width_samples,width_s,period_samples,period_s,peak_bin,time_s,jd,"
                    "ra_h,dec_deg,sigma,signals,flags,rfi_why,repeats\n");
        for (const candidate_row& c : rows)
            std::printf("%lld,%s,%s,%d,%.6g,%.0f,%.6g,%.6g,%.6g,%lld,%.9g,%.10f,%.6f,%.6f,%.3f,%d,%s,%s,%d\n",
                        static_cast<long long>(c.id), csv_field(c.wu_name).c_str(), c.kind.c_str(), c.dm, c.dm_pc,
                        c.width_samples, c.width_s, c.period_samples, c.period_s, static_cast<long long>(c.peak_bin),
                        c.time_s, c.jd, c.ra, c.decl, c.sigma, c.n_signals, flags_of(c).c_str(),
                        csv_field(c.rfi_why).c_str(), c.repeats);
        return;
    }
    std::printf("%6s  %-24s %-6s %6s %9s %14s %12s %10s %10s %8s %5s  %s\n", "id", "work unit", "kind", "dm",
                "pc/cm3", "width/period", "(s)", "peak", "time (s)", "sigma", "sigs", "flags");
    for (const candidate_row& c : rows) {
        const bool train = c.kind == "train";
        std::string name = c.wu_name;
        for (char& ch : name)
            if (static_cast<unsigned char>(ch) < 0x20) ch = '?';
        std::printf("%6lld  %-24.24s %-6s %6d %9.3f %14.3f %12.6g %10lld %10.6f %8.2f %5d  %s%s%s\n",
                    static_cast<long long>(c.id), name.c_str(), c.kind.c_str(), c.dm, c.dm_pc,
                    train ? c.period_samples : c.width_samples, train ? c.period_s : c.width_s,
                    static_cast<long long>(c.peak_bin), c.time_s, c.sigma, c.n_signals, flags_of(c).c_str(),
                    c.rfi ? ": " : "", c.rfi_why.c_str());
    }
}

bool parse_number(const char* s, double& v) {
    char* end = nullptr;
    v = std::strtod(s, &end);
    return end != s && *end == '\0' && std::isfinite(v);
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
    std::vector<std::string> files;
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)what;
            return argv[++i];
        };
        if (a == "--db" || a == "--out" || a == "--min-sigma" || a == "--flag" || a == "--format" || a == "--limit" ||
            a == "--max-pages") {
            const char* v = value(a.c_str());
            if (!v) return usage_error(a + " needs a value");
            double d = 0;
            if (a == "--db") db_spec = v;
            else if (a == "--out") out_dir = v;
            else if (a == "--flag") flag = v;
            else if (a == "--format") fmt = v;
            else if (!parse_number(v, d)) return usage_error(a + " needs a number, not " + v);
            else if (a == "--min-sigma") filter.min_sigma = d;
            else if (a == "--limit") filter.limit = static_cast<long>(d);
            else max_pages = static_cast<long>(d);
        } else if (cmd == "ingest" && (a.empty() || a[0] != '-')) {
            files.push_back(a);
        } else {
            return usage_error("unknown option " + a + " for " + cmd);
        }
    }
    if (db_spec.empty()) return usage_error("--db is required");
    if (cmd == "list") {
        if (fmt != "table" && fmt != "csv" && fmt != "json") return usage_error("--format is table, csv or json");
        if (!flag.empty() && flag != "rfi" && flag != "repeat" && flag != "clean")
            return usage_error("--flag is rfi, repeat or clean");
        filter.flag = flag;
    } else if (!flag.empty() || fmt != "table" || std::isfinite(filter.min_sigma)) {
        return usage_error("--flag, --format and --min-sigma belong to list");
    }
    if (cmd == "report" && out_dir.empty()) return usage_error("report needs --out DIR");
    if (cmd == "ingest" && files.empty()) return usage_error("no result files given");

    try {
        auto db = open_database(db_spec);
        prepare_schema(*db);
        if (cmd == "ingest") {
            const auto t0 = std::chrono::steady_clock::now();
            long stored = 0, present = 0, skipped = 0, signals = 0, candidates = 0;
            for (const std::string& f : files) {
                const ingest_outcome o = ingest_file(*db, f);
                if (o.kind == ingest_outcome::skipped) {
                    std::fprintf(stderr, "cv_catalog: skipped %s: %s\n", f.c_str(), o.why.c_str());
                    skipped++;
                } else if (o.kind == ingest_outcome::present) {
                    present++;
                } else {
                    stored++;
                    signals += o.signals;
                    candidates += o.candidates;
                }
            }
            const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("ingested %ld results (%ld signals into %ld candidates), %ld already present, %ld skipped,"
                        " in %.3f s (%.1f results/s)\n",
                        stored, signals, candidates, present, skipped, dt, dt > 0 ? (stored + present) / dt : 0.0);
            return skipped ? kExitSkipped : 0;
        }
        if (cmd == "list") {
            print_list(list_candidates(*db, filter), fmt);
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
