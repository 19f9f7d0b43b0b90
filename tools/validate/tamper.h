// Tampered forms of a real result, each of which the validator must reject:
// what a broken host or a cheater could return instead of the honest file.
#ifndef CV_TAMPER_H
#define CV_TAMPER_H

#include <string>
#include <vector>

#include "cv_validate.h"

namespace validate {

struct tampered {
    std::string name;  // what was done, e.g. "drop-single"
    std::string text;  // the whole file
};

// Every tampering that applies to honest (a result that passed
// check_result): changes to its strongest entries (a marginal entry may
// honestly be present or absent, so those are left alone), cuts, the
// unfinished form, duplicates, non-finite numbers and, when other is
// given, another work unit's header.
std::vector<tampered> tamper_all(const loaded_result& honest, const result_file* other);

}  // namespace validate

#endif
