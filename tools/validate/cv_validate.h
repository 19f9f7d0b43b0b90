// Validation of returned results: checking one result file (init) and
// deciding whether two results of one work unit are equivalent (compare).
// The two functions map onto a BOINC validator's init_result and
// compare_results; cv_validate wraps them for the script validator.
#ifndef CV_VALIDATE_H
#define CV_VALIDATE_H

#include <cstddef>
#include <string>
#include <vector>

#include "cv_result_file.h"

namespace validate {

// Exit statuses of the script validator's commands.
enum status { ok = 0, invalid = 1, transient = 2 };

// Results larger than this are refused unread: the search's pulse limits
// keep a real result far below it (tens of KB). Every signal element the
// search writes takes more than kMinEntryBytes, and a file with more
// elements than that allows is refused before they are read, so no file
// makes the reader hold more than about 16,000 records.
constexpr std::size_t kMaxResultBytes = 4u << 20;
constexpr std::size_t kMinEntryBytes = 256;

// The pulse limits the project ran the search with (-pulse_limit_single,
// -pulse_limit_rep); 0 means none.
struct limits {
    int single = 30;
    int rep = 30;
};

// How far two honest results may differ (see README, "Validating results").
struct tolerances {
    double power_rel = 1e-4;     // peak_power, relative; num_std_devs of a repeating pulse
                                 // within what that allows: power_rel * sqrt(peak_power)
    double period_rel = 1e-6;    // period of one and the same detection
    double group_rel = 0.01;     // periods the search itself counts as one detection
    double position_abs = 1e-9;  // ra (hours), decl (degrees), time (days)
    int series_counts = 1;       // each time series byte
    double marginal_rel = 1e-5;  // how near its threshold an entry one host may miss lies
    double switch_period_rel = 1e-3;  // periods of two kept detections of one group
    int one_sided = 2;           // entries present in one result only, per pair (the campaign saw 2)
};

// A result as read, with the text it came from, for the checks that look at
// the file's exact form.
struct loaded_result {
    result_file file;
    std::string text;
};

// Reads at most kMaxResultBytes from path. transient when the file is
// missing or unreadable, invalid when it is too large or not a result file;
// why says so in one line.
status load_result(const std::string& path, loaded_result& out, std::string& why);

// The checks of load_result after the read, on a text in memory (path only
// names it): invalid or ok.
status parse_result(std::string text, const std::string& path, loaded_result& out, std::string& why);

// init_result: is the text a finished, well-formed result of a plausible
// work unit within the pulse limits? On false, why names the first fault.
bool check_result(const loaded_result& r, const limits& lim, std::string& why);

// The largest difference seen per compared field over matched entries.
struct field_stats {
    double peak_power_rel = 0;
    double num_std_devs = 0;
    double period_rel = 0;
    double position = 0;
    int time_series = 0;
    long matched = 0;        // entry pairs compared field by field
    long dm_switched = 0;    // pairs whose kept detection differed (other DM or period)
    long marginal_only = 0;  // entries present in one result only, accepted as marginal
    long displaced = 0;      // entries accepted as displaced under a reached limit
    int one_sided_max = 0;   // most entries in one result only, in one pair
    int switch_dm = 0;       // largest DM difference of two kept detections of one group
    double switch_period_rel = 0;  // largest period difference of two kept repeating pulses
    void merge(const field_stats& o);
};

// compare_results on two results that passed check_result. On false, why
// names the first difference.
bool compare_results(const result_file& a, const result_file& b, const limits& lim, const tolerances& tol,
                     std::string& why, field_stats* stats = nullptr);

// Confirms from the work unit itself an entry that is in one result only:
// such entries are what honest hosts differ by at a threshold, and what a
// cheater pads a cheaper run with, so the comparison alone cannot tell.
class entry_check {
  public:
    virtual ~entry_check() = default;
    // ok: the search finds the entry there; invalid: it does not (why says
    // what it finds); transient: the check could not run.
    virtual status confirm(const workunit_header& h, const cv_signal& s, const tolerances& tol,
                           std::string& why) = 0;
    // ok when h is the header of the work unit the check searches.
    virtual status check_header(const workunit_header& h, std::string& why) = 0;
    // The spot check's form of confirm. reached, when given, is the list of
    // a result that reached its limit of s's kind, after which the search
    // neither adds nor replaces such entries: a single pulse is then also
    // confirmed by a stronger one of its group (its sample and level) in its
    // place, and a repeating pulse is looked for in its part of the search
    // stopped where the result's was (at as many repeating pulses as the
    // result lists from that part).
    virtual status confirm_listed(const workunit_header& h, const cv_signal& s,
                                  const std::vector<cv_signal>* reached, const tolerances& tol,
                                  std::string& why) = 0;
    // A best pulse of a result that lists no single pulse (it is then below
    // its level's threshold): ok when the search, with that level's
    // threshold just below its power, finds it with its power.
    virtual status confirm_best(const workunit_header& h, const cv_signal& best, const tolerances& tol,
                                std::string& why) = 0;
};

// compare_results, then, when check is given, the header checked to be the
// work unit's and every entry in one result only confirmed by it: ok,
// invalid, or transient when a check could not run.
status compare_confirmed(const result_file& a, const result_file& b, const limits& lim, const tolerances& tol,
                         entry_check* check, std::string& why, field_stats* stats = nullptr);

// Spot check of a result that others agree with (accounts that return the
// same forgery agree with each other): its header checked to be the work
// unit's, then its strongest single pulse (the furthest above its level's
// threshold; with none listed, its best pulse nearest its threshold) and
// its strongest repeating pulse (none when none is listed) confirmed by
// check. ok when all are found again (confirmed, when given, counts them),
// invalid with why when one is not, transient when the check could not run.
status spot_check(const result_file& r, const limits& lim, const tolerances& tol, entry_check& check,
                  std::string& why, int* confirmed = nullptr);

// The canonical result: index of the result that agrees with the most
// others (ties: the first); agree[i] says whether result i agrees with it.
// A check that cannot run counts as disagreement.
std::size_t pick_canonical(const std::vector<const result_file*>& results, const limits& lim,
                           const tolerances& tol, std::vector<bool>& agree, entry_check* check = nullptr);

// The text the search writes for a result: finished form when r.finished,
// else the unfinished one.
std::string result_text(const result_file& r);

// The single-pulse threshold of each coadd level for a header: the search's
// defaults replaced by the header's thresholds.
std::vector<double> single_thresholds(const workunit_header& h);

}  // namespace validate

#endif
