// The candidate catalogue: its schema, the ingestion of one result file
// (sifting and flags included) and the queries of `list` and `report`.
#ifndef CV_CATALOG_H
#define CV_CATALOG_H

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "catalog_db.h"

namespace catalog {

constexpr int kSchemaVersion = 1;

// Flag rules (the README states them).
constexpr double kRfiDmPc = 2.0;           // strongest within this of DM 0 (pc/cm^3)
constexpr double kBothSignsRatio = 0.8;    // weaker sign at least this of the stronger
constexpr int kRfiWorkUnits = 3;           // seen in this many work units ...
constexpr double kSameTimeS = 0.010;       // ... within this of each other (s, beyond the widths)
constexpr double kDefaultBeamDeg = 0.05;   // when a header has no usable beam width
constexpr double kMaxBeamDeg = 1.0;        // beam widths are clamped to this

// A result file larger than this is refused unread, and one with more
// signals than this is refused after reading.
constexpr long kMaxResultBytes = 64L << 20;
constexpr size_t kMaxSignals = 4000;

// Creates the schema in a new database, or checks the version of an existing
// one: an older or newer version is refused with a message saying so.
void prepare_schema(database& db);

struct ingest_outcome {
    enum kind_t { stored, present, skipped } kind = skipped;
    std::string why;  // for skipped: one line naming the reason (without the path)
    int signals = 0, candidates = 0;
};

// Stores one result, in one transaction: in whole, or (on any failure, a
// kill included) not at all. The same work unit name with the same content
// is stored once.
ingest_outcome ingest_file(database& db, const std::string& path);
// The same for a text already read; path names it in the database.
ingest_outcome ingest_text(database& db, const std::string& text, const std::string& path);

struct candidate_row {
    int64_t id = 0, result_id = 0;
    std::string wu_name, kind;  // kind: "single" or "train"
    int dm = 0, scale = 0;
    double dm_pc = 0;
    double width_samples = 0, width_s = 0;    // single pulses
    double period_samples = 0, period_s = 0;  // trains: the fundamental
    int64_t peak_bin = 0;
    double time_s = 0, jd = 0, ra = 0, decl = 0, sigma = 0;
    int n_signals = 0, dm_min = 0, dm_max = 0;
    bool rfi = false;
    std::string rfi_why;
    int repeats = 0;  // candidates in other work units it repeats
};

struct list_filter {
    double min_sigma = -std::numeric_limits<double>::infinity();
    std::string flag;  // "", "rfi", "repeat" or "clean"
    long limit = -1;
};

// Candidates in the catalogue's order: repeats first, then the others, the
// interference-like last; stronger first within each.
std::vector<candidate_row> list_candidates(database& db, const list_filter& f);

struct member_row {
    std::string list;  // "pulses" or "best_pulses"
    int dm = 0, scale = 0, ffa_scale = 0;
    int64_t peak_bin = 0;
    double period = 0, peak_power = 0, sigma = 0;
    bool strongest = false;
    std::vector<int> time_series;
};
std::vector<member_row> candidate_members(database& db, int64_t candidate_id);

// Counts for a summary line.
int64_t count_rows(database& db, const std::string& table);

}  // namespace catalog

#endif
