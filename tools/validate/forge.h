// Forged results: what a host that wants credit without the search's work
// could return, made from the work unit's header alone, from a cheaper run
// of the search, or from an honest result with its science changed. Each
// forgery is consistent in itself (it passes as many of init's checks as a
// forger can satisfy); the validator must still reject every one when it
// is compared with an honest result.
#ifndef CV_FORGE_H
#define CV_FORGE_H

#include <string>
#include <vector>

#include "cv_validate.h"

namespace validate {

struct forgery {
    std::string cls;   // the class, e.g. "header-only"
    std::string name;  // the variant within it, e.g. "header-only-naive"
    result_file file;
};

// The header of a work unit file ("in.dat") or of a result file.
bool read_header(const std::string& path, workunit_header& h, std::string& why);

// A finished result from the header alone: the pulse limits filled with
// invented entries just above their thresholds, best pulses invented below
// them. With lim 0,0 five of each kind.
result_file forge_header_only(const workunit_header& h, const limits& lim);

// A cheaper run's result under h, its entries' times recomputed for h, and
// the pulse limits filled with invented entries just above their thresholds.
result_file pad_to_limits(const result_file& cheap, const workunit_header& h, const limits& lim);

// The honest result with an invented strong single pulse (27 standard
// deviations of its level's noise power over the mean, and stronger than
// anything the level lists) at every coadd level, each level's best pulse
// raised to match, and an invented repeating pulse more significant than
// any listed; in search order, within lim. Two accounts that return it
// agree with each other.
result_file forge_invented(const result_file& honest, const limits& lim);
// The same under header h (the work unit's), the entries' times for it.
result_file forge_invented(const result_file& honest, const workunit_header& h, const limits& lim);

// A result under another work unit's name: r with its header's name (and
// nothing else) replaced.
result_file forge_renamed(const result_file& r, const std::string& name);

// Every forgery made from an honest result (and other, a result of another
// work unit of the same geometry, for the mixes).
std::vector<forgery> forge_all(const result_file& honest, const result_file* other, const limits& lim);

}  // namespace validate

#endif
