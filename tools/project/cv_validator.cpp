// The project's validator: BOINC's validator framework (validator.cpp and
// its helpers, from the server's build) with Corvane's checks linked in, so
// a result costs no process start. Decides as cv_validate init and compare.
// Built by build-validator.sh against the server's objects.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "sched_msgs.h"
#include "sched_util.h"
#include "validate_util.h"
#include "validate_util2.h"
#include "validator.h"

#include "cv_validate.h"

namespace {

validate::limits g_limits;  // the search's pulse limits the project runs with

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
        }
    }
    return 0;
}

void validate_handler_usage() {
    std::fprintf(stderr,
                 "    Custom options:\n"
                 "    [--limits S,R]  the search's pulse limits (default 30,30; 0: none)\n");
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

int compare_results(RESULT& r1, void* a, RESULT const& r2, void* b, bool& match) {
    std::string why;
    match = validate::compare_results(static_cast<validate::loaded_result*>(a)->file,
                                      static_cast<validate::loaded_result*>(b)->file, g_limits,
                                      validate::tolerances(), why);
    if (!match)
        log_messages.printf(MSG_NORMAL, "[RESULT#%lu %s] [RESULT#%lu %s] differ: %s\n", r1.id, r1.name, r2.id,
                            r2.name, why.c_str());
    return 0;
}

int cleanup_result(RESULT const&, void* data) {
    delete static_cast<validate::loaded_result*>(data);
    return 0;
}
