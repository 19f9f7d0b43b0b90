// The candidate catalogue: its schema, the ingestion of one result file
// (sifting and flags included) and the queries of `list` and `report`.
#ifndef CV_CATALOG_H
#define CV_CATALOG_H

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "catalog_db.h"
#include "frame.h"

namespace catalog {

constexpr int kSchemaVersion = 2;

// Flag rules (the README states them and the measurements behind them).
constexpr double kRfiDmPc = 2.0;           // strongest within this of DM 0 (pc/cm^3)
constexpr double kBothSignsRatio = 0.8;    // weaker sign at least this of the stronger
constexpr int kRfiChannels = 3;            // simultaneous in this many channels ...
constexpr double kSameTimeS = 0.010;       // ... within this (s, beyond the widths) at unrelated DMs
constexpr double kDefaultBeamDeg = 0.05;   // when a header has no usable beam width
constexpr double kMaxBeamDeg = 1.0;        // beam widths are clamped to this
constexpr double kTrainPeriodTol = 0.01;   // one train's fundamental in two work units
constexpr double kTrainHarmonicTol = 0.002;  // a harmonic of it (n or 1/n, n <= 64)
constexpr double kTrainPhaseTol = 0.04;    // a train's own single pulses, in cycles (beyond widths)
constexpr int kTrainFractionMax = 4;       // n/m (n, m <= this) of one train's fundamental in another unit

// A result file larger than this is refused unread, and one with more
// signals than this is refused after reading.
constexpr long kMaxResultBytes = 64L << 20;
constexpr size_t kMaxSignals = 4000;

// Creates the schema in a new database, or checks the version of an existing
// one: an older or newer version is refused with a message saying so. A
// reading command passes create = false and only checks.
void prepare_schema(database& db, bool create = true);

struct ingest_options {
    const manifest_index* manifests = nullptr;  // work units by name; may be null
    int limit_single = 30, limit_rep = 30;      // the validator's pulse limits (0: none)
    bool canonical = false;                     // the validator made this result canonical
    // What the project's database says of the file, checked before anything
    // is stored (empty: not checked): the work unit it is a result of, and
    // the SHA-256 the validator recorded when it judged it (lower case).
    std::string expect_wu;
    std::string expect_sha256;
};

struct ingest_outcome {
    enum kind_t { stored, replica, present, skipped } kind = skipped;
    std::string why;  // for skipped: one line naming the reason (without the path)
    int signals = 0, candidates = 0;
    bool from_manifest = false;
};

// Stores one result, in one transaction: in whole, or (on any failure, a
// kill included) not at all. The same work unit name with the same content
// is stored once. The first valid result of a work unit (or the canonical
// one, when told) is its observation; others are recorded as replicas.
ingest_outcome ingest_file(database& db, const std::string& path, const ingest_options& opt = {});
// The same for a text already read; path names it in the database.
ingest_outcome ingest_text(database& db, const std::string& text, const std::string& path,
                           const ingest_options& opt = {});

// One candidate as listed: the detections of one event (both polarisations,
// overlapping work units, the transform-wrap echo) or one train, merged.
struct candidate_row {
    int64_t id = 0;             // the stored detection that is strongest
    std::vector<int64_t> parts; // every stored detection merged into it
    std::string kind;           // "single" or "train"
    std::string wu_name;        // the strongest detection's work unit
    std::string recording, src_name;
    bool in_recording = false;  // times from the splitter's manifest (else the header's)
    int channel = -1;
    int dm = 0, dm_min = 0, dm_max = 0, scale = 0, dm_low = 0;
    std::string dm_rule;        // how a train's DM was named
    double dm_pc = 0, dm_pc_min = 0, dm_pc_max = 0;
    double width_samples = 0, width_s = 0;    // single pulses
    double period_samples = 0, period_s = 0;  // trains: the fundamental
    int64_t sample = 0;         // peak (trains: first sample seen), from the recording's (or unit's) start
    int64_t begin_sample = 0, end_sample = 0;
    double t_rec_s = 0;         // seconds from the recording's (or unit's) start
    mjd_time t;                 // absolute
    bool pos_known = false;
    double ra = 0, decl = 0, sigma = 0, rate = 0;
    int n_signals = 0, detections = 0;
    std::string seen;           // work units and polarisations
    std::vector<std::string> units;  // the work units, sorted
    std::string notes;          // echoes merged
    bool rfi = false;
    std::string rfi_why;
    int repeats = 0;            // other events of the same kind it repeats
};

struct list_filter {
    double min_sigma = -std::numeric_limits<double>::infinity();
    std::string flag;  // "", "rfi", "repeat" or "clean"
    long limit = -1;
};

// Three merges listing makes after the coincidence merge, on its candidates
// (one large DM chunk and transform length each): a boundary pulse takes
// its wrap echo, a pulse the "trains" that are its folds, and a train the
// single pulses, each seen in one unit, that are its own. A merged
// candidate's id becomes 0.
void echoes_into_pulses(std::vector<candidate_row>& cs, const std::vector<int>& chunk_large,
                        const std::vector<int>& fft_len);
void fold_pulses_into_pulses(std::vector<candidate_row>& cs, const std::vector<int>& chunk_large);
void train_pulses_into_trains(std::vector<candidate_row>& cs, const std::vector<int>& chunk_large);

// Candidates in the catalogue's order: repeats first, then the others, the
// interference-like last; stronger first within each.
std::vector<candidate_row> list_candidates(database& db, const list_filter& f);

struct member_row {
    std::string list;  // "pulses" or "best_pulses"
    std::string wu_name;
    int dm = 0, scale = 0, ffa_scale = 0;
    int64_t peak_bin = 0;
    double period = 0, peak_power = 0, sigma = 0;
    bool strongest = false;
    std::vector<int> time_series;
};
std::vector<member_row> candidate_members(database& db, const candidate_row& c);

// Counts for a summary line.
int64_t count_rows(database& db, const std::string& table);

}  // namespace catalog

#endif
