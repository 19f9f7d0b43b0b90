// Replica search: the project's own search client, run on the server on the
// work unit for the one part of the search that holds an entry, confirms or
// refutes an entry that is in one result only. The part is one DM of one
// small DM chunk up to the entry's data chunk (a single pulse), or the one
// DM that feeds the fold buffer (a repeating pulse): a small fraction of
// the search. The run lists every detection a little below the work unit's
// thresholds, so an honest entry at its threshold is listed whatever this
// host's rounding, and is then compared as two hosts' entries are.
#ifndef CV_VALIDATE_REPLICA_H
#define CV_VALIDATE_REPLICA_H

#include <istream>
#include <map>
#include <string>
#include <vector>

#include "cv_validate.h"

namespace validate {

struct replica_config {
    std::string client;     // the search client's executable
    std::string work_unit;  // the work unit's file ("in.dat")
    std::string scratch;    // where the runs' folders go (default: TMPDIR or /tmp)
    long cpu_seconds = 3600;  // a run taking more processor time is killed (transient)
};

// How far below the work unit's thresholds a replica search lists: far more
// than honest hosts' powers differ by (5.5e-7 relative), far less than any
// invented entry's distance from what the data hold.
constexpr double kReplicaThresholdCut = 1e-4;

// The header element at the start of a work unit (or a result): the text
// read from its first MiB (the header comes first and is small; the data
// may be large), where the element starts and ends in it, and the header
// as read. false with why when there is none or it cannot be read.
struct header_text {
    std::string head;
    std::size_t start = 0, after = 0;  // the element is head[start, after)
    workunit_header header;
};
bool read_header_text(std::istream& in, const std::string& path, header_text& out, std::string& why);

// The search's arguments (after -standalone) for the part of the search
// that holds the entry s of a result of header h.
std::vector<std::string> replica_arguments(const workunit_header& h, const cv_signal& s);

// The work unit's text from path with every single-pulse threshold of
// levels 0 .. max_coadd-1 lowered by kReplicaThresholdCut, written to out
// (level, when not -1, gets threshold instead). false with why when the
// work unit cannot be read or written.
bool write_lowered_work_unit(const std::string& path, const std::string& out, workunit_header& h,
                             std::string& why, int level = -1, double threshold = 0);

class replica_search : public entry_check {
  public:
    explicit replica_search(replica_config cfg) : cfg_(std::move(cfg)) {}
    ~replica_search() override;
    replica_search(const replica_search&) = delete;
    replica_search& operator=(const replica_search&) = delete;

    status confirm(const workunit_header& h, const cv_signal& s, const tolerances& tol,
                   std::string& why) override;
    status check_header(const workunit_header& h, std::string& why) override;
    status confirm_listed(const workunit_header& h, const cv_signal& s, const std::vector<cv_signal>* reached,
                          const tolerances& tol, std::string& why) override;
    status confirm_best(const workunit_header& h, const cv_signal& best, const tolerances& tol,
                        std::string& why) override;

    // Replica searches run so far (each part once).
    int runs() const { return runs_; }

  private:
    replica_config cfg_;
    std::string dir_;  // this check's folder, with the lowered work unit
    workunit_header header_;
    std::map<std::vector<std::string>, result_file> done_;
    int runs_ = 0;

    status prepare(std::string& why);
    // The part args of the search on the work unit wu (a file in dir_).
    status run(const std::string& wu, const std::vector<std::string>& args, result_file& out, std::string& why);
    // The result of a part, run once.
    status part(const std::string& wu, const std::vector<std::string>& args, const result_file*& out,
                std::string& why);
    status find(const workunit_header& h, const cv_signal& s, bool group, const tolerances& tol, std::string& why);
    // s among the entries of r, its power within the tolerance.
    status found_in(const result_file& r, const cv_signal& s, const tolerances& tol, std::string& why) const;
};

}  // namespace validate

#endif
