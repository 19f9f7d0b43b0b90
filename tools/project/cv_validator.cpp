// The project's validator: BOINC's validator framework (validator.cpp and
// its helpers, from the server's build) with Corvane's checks linked in, so
// a result costs no process start. Decides as cv_validate init and compare,
// and supplies the framework's check_set and check_pair itself: a set's
// agreed result is spot-checked before it counts (accounts that return the
// same forgery agree with each other), and the SHA-256 of every file judged
// is recorded, so that a file replaced afterwards is never taken for it.
// Built by build-validator.sh against the server's objects.
#include <mysql.h>
#include <sys/param.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "boinc_db.h"
#include "error_numbers.h"
#include "parse.h"
#include "sched_config.h"
#include "sched_msgs.h"
#include "sched_util.h"
#include "validate_util.h"
#include "validate_util2.h"
#include "validator.h"

#include "cv_digest.h"
#include "cv_validate.h"
#include "replica.h"

namespace {

validate::limits g_limits;  // the search's pulse limits the project runs with
std::string g_replica;      // the search client for replica searches; empty: none
double g_spot_fraction = 1;  // of agreed results, the share spot-checked (with g_replica)

// The replica search of the work unit whose results are being compared:
// the framework compares the results of one work unit at a time.
DB_ID_TYPE g_replica_wu = 0;
std::unique_ptr<validate::replica_search> g_replica_search;

// The work unit's input file in the download folder. Its name is the one
// create_work recorded (the work generator's, never a result's).
int work_unit_file(DB_ID_TYPE wu_id, std::string& path) {
    DB_WORKUNIT wu;
    if (wu.lookup_id(wu_id)) return ERR_DB_NOT_FOUND;
    char name[256];
    const char* fi = std::strstr(wu.xml_doc, "<file_info>");
    if (!fi || !parse_str(fi, "<name>", name, sizeof name) || !*name || std::strchr(name, '/') ||
        std::strcmp(name, "..") == 0)
        return ERR_XML_PARSE;
    char buf[MAXPATHLEN];
    if (dir_hier_path(name, config.download_dir, config.uldl_dir_fanout, buf)) return ERR_OPENDIR;
    path = buf;
    return 0;
}

validate::entry_check* replica_for(const RESULT& r, std::string& why) {
    if (g_replica.empty()) return nullptr;
    if (!g_replica_search || g_replica_wu != r.workunitid) {
        g_replica_search.reset();
        std::string wu;
        if (const int e = work_unit_file(r.workunitid, wu)) {
            why = "cannot find the work unit's input file (" + std::to_string(e) + ")";
            return nullptr;
        }
        g_replica_search =
            std::make_unique<validate::replica_search>(validate::replica_config{g_replica, wu, "", 3600});
        g_replica_wu = r.workunitid;
    }
    return g_replica_search.get();
}

// One statement with bound values on the framework's connection. With
// found, the first column of the first row (at most 64 characters) goes to
// out. 0, or ERR_DB_CONN_LOST with the reason logged.
struct value {
    long long num = 0;
    std::string text;
    bool is_text = false;
};
value num(long long v) { return value{v, "", false}; }
value text(const std::string& v) { return value{0, v, true}; }

int bound_query(const char* sql, std::vector<value> values, bool* found = nullptr, std::string* out = nullptr) {
    MYSQL_STMT* st = mysql_stmt_init(boinc_db.mysql);
    if (!st) return ERR_DB_CONN_LOST;
    std::vector<MYSQL_BIND> in(values.size());
    std::vector<unsigned long> lens(values.size());
    std::memset(in.data(), 0, in.size() * sizeof(MYSQL_BIND));
    for (std::size_t i = 0; i < values.size(); i++) {
        if (values[i].is_text) {
            lens[i] = values[i].text.size();
            in[i].buffer_type = MYSQL_TYPE_STRING;
            in[i].buffer = &values[i].text[0];
            in[i].buffer_length = lens[i];
            in[i].length = &lens[i];
        } else {
            in[i].buffer_type = MYSQL_TYPE_LONGLONG;
            in[i].buffer = &values[i].num;
        }
    }
    char buf[65] = {};
    unsigned long len = 0;
    my_bool is_null = 0;
    MYSQL_BIND res;
    std::memset(&res, 0, sizeof res);
    res.buffer_type = MYSQL_TYPE_STRING;
    res.buffer = buf;
    res.buffer_length = sizeof buf - 1;
    res.length = &len;
    res.is_null = &is_null;
    int rc = 0;
    if (mysql_stmt_prepare(st, sql, std::strlen(sql)) || (!in.empty() && mysql_stmt_bind_param(st, in.data())) ||
        mysql_stmt_execute(st) || (found && mysql_stmt_bind_result(st, &res))) {
        log_messages.printf(MSG_CRITICAL, "%s: %s\n", sql, mysql_stmt_error(st));
        rc = ERR_DB_CONN_LOST;
    } else if (found) {
        const int f = mysql_stmt_fetch(st);
        *found = f == 0 || f == MYSQL_DATA_TRUNCATED;
        if (*found && out) out->assign(buf, is_null ? 0 : std::min<unsigned long>(len, sizeof buf - 1));
    }
    mysql_stmt_close(st);
    return rc;
}

// The digest of a result's file: recorded the first time it is judged and
// compared every later time (a result is read again when a later one is
// checked against it). recorded gets the digest on record.
int record_digest(const RESULT& r, const std::string& digest, std::string& recorded) {
    if (const int e = bound_query("INSERT IGNORE INTO cv_judged_file (result_id, workunit_id, sha256, judged_at)"
                                  " VALUES (?, ?, ?, UNIX_TIMESTAMP())",
                                  {num(static_cast<long long>(r.id)), num(static_cast<long long>(r.workunitid)),
                                   text(digest)}))
        return e;
    bool found = false;
    if (const int e = bound_query("SELECT sha256 FROM cv_judged_file WHERE result_id = ?",
                                  {num(static_cast<long long>(r.id))}, &found, &recorded))
        return e;
    return found ? 0 : ERR_DB_NOT_FOUND;
}

// Whether this work unit's agreed result is spot-checked: every one at
// fraction 1; else drawn at random, so no host can tell which will be.
bool spot_selected() {
    if (g_replica.empty() || g_spot_fraction <= 0) return false;
    if (g_spot_fraction >= 1) return true;
    static std::mt19937_64 draw{std::random_device{}()};
    return std::uniform_real_distribution<double>(0, 1)(draw) < g_spot_fraction;
}

double children_cpu_s() {
    rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The spot check of an agreed result: ok, invalid (refuted) or transient,
// with one log line either way.
validate::status spot_check_agreed(const RESULT& r, void* data) {
    std::string why;
    validate::entry_check* check = replica_for(r, why);
    if (!check) {
        log_messages.printf(MSG_CRITICAL, "[RESULT#%lu %s] spot check not run: %s\n", r.id, r.name, why.c_str());
        return validate::transient;
    }
    const double t0 = children_cpu_s();
    int confirmed = 0;
    const validate::status st = validate::spot_check(static_cast<validate::loaded_result*>(data)->file, g_limits,
                                                     validate::tolerances(), *check, why, &confirmed);
    const double cpu = children_cpu_s() - t0;
    if (st == validate::ok)
        log_messages.printf(MSG_NORMAL, "[RESULT#%lu %s] spot check: %d %s confirmed (%.1f s of replica searches)\n",
                            r.id, r.name, confirmed, confirmed == 1 ? "entry" : "entries", cpu);
    else if (st == validate::invalid)
        log_messages.printf(MSG_NORMAL, "[RESULT#%lu %s] spot check refuted it: %s (%.1f s of replica searches)\n",
                            r.id, r.name, why.c_str(), cpu);
    else
        log_messages.printf(MSG_CRITICAL, "[RESULT#%lu %s] spot check not judged: %s\n", r.id, r.name, why.c_str());
    return st;
}

}  // namespace

int validate_handler_init(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (is_arg(argv[i], "limits") && i + 1 < argc) {
            int s = -1, r = -1;
            char tail = 0;
            if (std::sscanf(argv[++i], "%d,%d%c", &s, &r, &tail) != 2 || s < 0 || r < 0) {
                std::fprintf(stderr, "cv_validator: --limits takes S,R\n");
                return 1;
            }
            g_limits = validate::limits{s, r};
        } else if (is_arg(argv[i], "replica") && i + 1 < argc) {
            g_replica = argv[++i];
            if (access(g_replica.c_str(), X_OK) != 0) {
                std::fprintf(stderr, "cv_validator: --replica: %s is not an executable\n", g_replica.c_str());
                return 1;
            }
        } else if (is_arg(argv[i], "spot_check") && i + 1 < argc) {
            char* end = nullptr;
            g_spot_fraction = std::strtod(argv[++i], &end);
            if (!end || *end || !(g_spot_fraction >= 0 && g_spot_fraction <= 1)) {
                std::fprintf(stderr, "cv_validator: --spot_check takes a fraction from 0 to 1, not %s\n", argv[i]);
                return 1;
            }
        }
    }
    if (g_spot_fraction > 0 && g_replica.empty())
        log_messages.printf(MSG_NORMAL, "no --replica: agreed results are not spot-checked\n");
    // The digests of the files judged, in the project's database.
    if (boinc_db.do_query("CREATE TABLE IF NOT EXISTS cv_judged_file (result_id BIGINT PRIMARY KEY,"
                          " workunit_id BIGINT NOT NULL, sha256 CHAR(64) NOT NULL, judged_at BIGINT NOT NULL)")) {
        std::fprintf(stderr, "cv_validator: cannot make the table cv_judged_file: %s\n", boinc_db.error_string());
        return 1;
    }
    return 0;
}

void validate_handler_usage() {
    std::fprintf(stderr,
                 "    Custom options:\n"
                 "    [--limits S,R]  the search's pulse limits (default 30,30; 0: none)\n"
                 "    [--replica CLIENT]  confirm entries in one result only by a replica\n"
                 "                    search of the work unit with this search client\n"
                 "    [--spot_check F]  with --replica, the share of agreed results whose\n"
                 "                    strongest entries are confirmed so before they count\n"
                 "                    (default 1: every one; 0: none)\n");
}

int init_result(RESULT& result, void*& data) {
    std::string path;
    if (get_output_file_path(result, path)) return ERR_OPENDIR;  // retried later
    auto* res = new validate::loaded_result;
    std::string why;
    const validate::status st = validate::load_result(path, *res, why);
    if (st == validate::ok) {
        const std::string digest = sha256_hex(res->text);
        std::string recorded;
        if (record_digest(result, digest, recorded)) {
            delete res;
            return ERR_OPENDIR;  // the database is back later
        }
        if (recorded != digest) {
            delete res;
            log_messages.printf(MSG_CRITICAL, "[RESULT#%lu %s] its file changed since it was judged (SHA-256 %s, now %s)\n",
                                result.id, result.name, recorded.c_str(), digest.c_str());
            return ERR_XML_PARSE;
        }
    }
    if (st == validate::ok && validate::check_result(*res, g_limits, why)) {
        res->text.clear();  // compare needs only the records
        data = res;
        return 0;
    }
    delete res;
    log_messages.printf(MSG_NORMAL, "[RESULT#%lu %s] %s\n", result.id, result.name, why.c_str());
    return st == validate::transient ? ERR_OPENDIR : ERR_XML_PARSE;
}

// A replica search that cannot run judges nothing: the pair does not
// match (the framework then asks for another result), and the log says why.
int compare_results(RESULT& r1, void* a, RESULT const& r2, void* b, bool& match) {
    std::string why;
    validate::entry_check* check = replica_for(r1, why);
    if (!g_replica.empty() && !check) {
        match = false;
        log_messages.printf(MSG_CRITICAL, "[RESULT#%lu %s] not judged: %s\n", r1.id, r1.name, why.c_str());
        return ERR_OPENDIR;
    }
    const int runs_before = check ? g_replica_search->runs() : 0;
    const validate::status st = validate::compare_confirmed(static_cast<validate::loaded_result*>(a)->file,
                                                            static_cast<validate::loaded_result*>(b)->file,
                                                            g_limits, validate::tolerances(), check, why);
    match = st == validate::ok;
    if (check && g_replica_search->runs() != runs_before)
        log_messages.printf(MSG_NORMAL, "[RESULT#%lu %s] [RESULT#%lu %s] replica searches: %d\n", r1.id, r1.name,
                            r2.id, r2.name, g_replica_search->runs() - runs_before);
    if (st == validate::transient) {
        log_messages.printf(MSG_CRITICAL, "[RESULT#%lu %s] [RESULT#%lu %s] not judged: %s\n", r1.id, r1.name,
                            r2.id, r2.name, why.c_str());
        return ERR_OPENDIR;
    }
    if (!match)
        log_messages.printf(MSG_NORMAL, "[RESULT#%lu %s] [RESULT#%lu %s] differ: %s\n", r1.id, r1.name, r2.id,
                            r2.name, why.c_str());
    return 0;
}

int cleanup_result(RESULT const&, void* data) {
    delete static_cast<validate::loaded_result*>(data);
    return 0;
}

// The framework's set check: init of every result, the first result that
// agrees with a majority of the quorum becomes canonical (as BOINC's generic
// check_set), but only once its spot check confirms it; a refuted result and
// every one that agrees with it are invalid (no credit; the transitioner
// sends new replicas, and one result per volunteer keeps them from the
// accounts that returned these).
int check_set(std::vector<RESULT>& results, WORKUNIT& wu, DB_ID_TYPE& canonicalid, double&, bool& retry) {
    const std::size_t n = results.size();
    std::vector<void*> data(n, nullptr);
    std::vector<bool> out(n, false);  // failed init, or refuted by a spot check
    retry = false;
    canonicalid = 0;
    int good = 0;
    for (std::size_t i = 0; i < n; i++) {
        const int e = init_result(results[i], data[i]);
        if (e == ERR_OPENDIR) {
            log_messages.printf(MSG_CRITICAL, "[RESULT#%lu %s] not judged yet (transient)\n", results[i].id,
                                results[i].name);
            retry = true;
            out[i] = true;
        } else if (e) {
            results[i].outcome = RESULT_OUTCOME_VALIDATE_ERROR;
            results[i].validate_state = VALIDATE_STATE_INVALID;
            out[i] = true;
        } else {
            good++;
        }
    }
    const int min_valid = wu.min_quorum / 2 + 1;
    const bool spot = good >= wu.min_quorum && spot_selected();
    for (std::size_t i = 0; good >= wu.min_quorum && i < n; i++) {
        if (out[i]) continue;
        std::vector<bool> matches(n, false);
        int neq = 0;
        for (std::size_t j = 0; j < n; j++) {
            if (out[j]) continue;
            bool match = i == j;
            if (i != j && compare_results(results[i], data[i], results[j], data[j], match)) retry = true;
            matches[j] = match;
            neq += match;
        }
        if (neq < min_valid) continue;
        if (spot) {
            const validate::status st = spot_check_agreed(results[i], data[i]);
            if (st == validate::transient) {
                retry = true;
                break;
            }
            if (st == validate::invalid) {
                for (std::size_t j = 0; j < n; j++)
                    if (matches[j]) {
                        out[j] = true;
                        results[j].validate_state = VALIDATE_STATE_INVALID;
                        log_messages.printf(MSG_NORMAL, "[RESULT#%lu %s] invalid: agrees with a result the spot check refuted\n",
                                            results[j].id, results[j].name);
                    }
                continue;
            }
        }
        for (std::size_t j = 0; j < n; j++)
            if (!out[j]) results[j].validate_state = matches[j] ? VALIDATE_STATE_VALID : VALIDATE_STATE_INVALID;
        canonicalid = results[i].id;
        break;
    }
    for (std::size_t i = 0; i < n; i++) cleanup_result(results[i], data[i]);
    return 0;
}

// A result that came in after its work unit had a canonical result is
// compared with it. The canonical result must still read as it was judged.
void check_pair(RESULT& r1, RESULT& r2, bool& retry) {
    void* d1 = nullptr;
    void* d2 = nullptr;
    retry = false;
    int e = init_result(r1, d1);
    if (e == ERR_OPENDIR) {
        retry = true;
        return;
    }
    if (e) {
        r1.outcome = RESULT_OUTCOME_VALIDATE_ERROR;
        r1.validate_state = VALIDATE_STATE_INVALID;
        return;
    }
    e = init_result(r2, d2);
    if (e) {
        if (e != ERR_OPENDIR)
            log_messages.printf(MSG_CRITICAL, "[RESULT#%lu %s] not judged: the canonical result [RESULT#%lu %s] no longer reads as judged\n",
                                r1.id, r1.name, r2.id, r2.name);
        cleanup_result(r1, d1);
        retry = true;
        return;
    }
    bool match = false;
    if (compare_results(r1, d1, r2, d2, match))
        retry = true;
    else
        r1.validate_state = match ? VALIDATE_STATE_VALID : VALIDATE_STATE_INVALID;
    cleanup_result(r1, d1);
    cleanup_result(r2, d2);
}
