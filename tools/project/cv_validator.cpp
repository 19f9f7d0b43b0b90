// The project's validator: BOINC's validator framework (validator.cpp and
// its helpers, from the server's build) with Corvane's checks linked in, so
// a result costs no process start. Decides as cv_validate init and compare.
// Built by build-validator.sh against the server's objects.
#include <sys/param.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

#include "cv_validate.h"
#include "replica.h"

namespace {

validate::limits g_limits;  // the search's pulse limits the project runs with
std::string g_replica;      // the search client for replica searches; empty: none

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
        }
    }
    return 0;
}

void validate_handler_usage() {
    std::fprintf(stderr,
                 "    Custom options:\n"
                 "    [--limits S,R]  the search's pulse limits (default 30,30; 0: none)\n"
                 "    [--replica CLIENT]  confirm entries in one result only by a replica\n"
                 "                    search of the work unit with this search client\n");
}

int init_result(RESULT& result, void*& data) {
    std::string path;
    if (get_output_file_path(result, path)) return ERR_OPENDIR;  // retried later
    auto* res = new validate::loaded_result;
    std::string why;
    const validate::status st = validate::load_result(path, *res, why);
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
