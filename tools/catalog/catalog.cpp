#include "catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "cv_digest.h"
#include "cv_plotkit.h"
#include "cv_result_file.h"
#include "cv_units.h"
#include "cv_validate.h"
#include "sift.h"

namespace catalog {

namespace {

// One schema for both databases; only the key column's type differs.
const char* const kSchema[] = {
    "CREATE TABLE catalog_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE results (id @ID@, wu_name TEXT NOT NULL, content_hash TEXT NOT NULL, source TEXT NOT NULL,"
    " role TEXT NOT NULL, canonical INTEGER NOT NULL, replica_of BIGINT,"
    " finished INTEGER NOT NULL, n_single INTEGER NOT NULL, n_repeat INTEGER NOT NULL, n_best INTEGER NOT NULL,"
    " n_candidates INTEGER NOT NULL, receiver TEXT, sample_rate DOUBLE PRECISION, center_freq DOUBLE PRECISION,"
    " beam_deg DOUBLE PRECISION, jd0 DOUBLE PRECISION, jd1 DOUBLE PRECISION, ra0 DOUBLE PRECISION,"
    " dec0 DOUBLE PRECISION, ra1 DOUBLE PRECISION, dec1 DOUBLE PRECISION, dm_low BIGINT, dm_high BIGINT,"
    " dm_chunk_small BIGINT, dm_chunk_large BIGINT, fft_len BIGINT, max_coadd BIGINT, nsamples BIGINT,"
    " frame TEXT NOT NULL, recording TEXT NOT NULL, channel BIGINT, pol BIGINT, first_sample BIGINT,"
    " start_day BIGINT, start_sod DOUBLE PRECISION, start_s DOUBLE PRECISION, pos_known INTEGER NOT NULL,"
    " src_name TEXT NOT NULL, UNIQUE (wu_name, content_hash))",
    "CREATE TABLE candidates (id @ID@, result_id BIGINT NOT NULL REFERENCES results(id), kind TEXT NOT NULL,"
    " dm BIGINT NOT NULL, dm_pc DOUBLE PRECISION, dm_min BIGINT, dm_max BIGINT, dm_rule TEXT NOT NULL,"
    " scale BIGINT, width_samples DOUBLE PRECISION, period_samples DOUBLE PRECISION, peak_bin BIGINT,"
    " t_wu_s DOUBLE PRECISION, ra DOUBLE PRECISION, decl DOUBLE PRECISION, sigma DOUBLE PRECISION,"
    " sigma_pos DOUBLE PRECISION, sigma_neg DOUBLE PRECISION, n_signals INTEGER NOT NULL, notes TEXT NOT NULL)",
    "CREATE TABLE signals (id @ID@, result_id BIGINT NOT NULL REFERENCES results(id),"
    " candidate_id BIGINT REFERENCES candidates(id), list TEXT NOT NULL, ordinal INTEGER NOT NULL,"
    " dm BIGINT, scale BIGINT, ffa_scale BIGINT, fft_num BIGINT, peak_bin BIGINT, period DOUBLE PRECISION,"
    " peak_power DOUBLE PRECISION, num_std_devs DOUBLE PRECISION, sigma DOUBLE PRECISION, ra DOUBLE PRECISION,"
    " decl DOUBLE PRECISION, jd DOUBLE PRECISION, strongest INTEGER NOT NULL, time_series TEXT)",
    "CREATE INDEX results_unit ON results (wu_name, role)",
    "CREATE INDEX results_hash ON results (content_hash)",
    "CREATE INDEX candidates_result ON candidates (result_id)",
    "CREATE INDEX signals_candidate ON signals (candidate_id)",
    "CREATE INDEX signals_result ON signals (result_id)",
};

// Fills in the key column for the database in use. Both forms let the database assign ids itself,
// which the inserts rely on, since they name no id and read it back with RETURNING. The loop ends
// because the replacement does not contain the marker.
std::string ddl(const database& db, const char* text) {
    std::string s = text;
    const std::string key = db.is_postgres() ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    for (size_t at; (at = s.find("@ID@")) != std::string::npos;) s.replace(at, 4, key);
    return s;
}

// Whether any of the named tables (a quoted, comma-separated list of the
// catalogue's own names) exists.
bool has_table(database& db, const std::string& names) {
    // The names are pasted into the query, so callers must pass fixed, already quoted lists. On
    // PostgreSQL only the current schema is searched, so a table of the same name in another
    // schema does not count.
    const std::string q = db.is_postgres()
                              ? "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema()"
                                " AND table_name IN (" + names + ")"
                              : "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name IN (" + names + ")";
    return db.scalar(q).has_value();
}

bool has_meta_table(database& db) { return has_table(db, "'catalog_meta'"); }

// The result is stored and later compared with the hash of new files, so any change to the
// constants or the format would make results already stored look new.
std::string content_hash(const std::string& text) {
    // Two FNV-1a 64 passes with different offsets: 128 bits, enough to tell
    // results of one work unit apart.
    uint64_t a = 14695981039346656037ull, b = 0x84222325cbf29ce4ull;
    // The arithmetic is unsigned and wraps modulo 2^64, as FNV-1a needs. The second pass also
    // shifts each byte by 0x5b, wrapping at 256, so that the two halves do not see the same input.
    for (unsigned char c : text) {
        a = (a ^ c) * 1099511628211ull;
        b = (b ^ static_cast<unsigned char>(c + 0x5b)) * 1099511628211ull;
    }
    char buf[64];
    // The text length is added as a last part, so texts of different length never share a hash.
    // Two times 16 hex digits, the dash and at most 20 digits fit the buffer.
    std::snprintf(buf, sizeof buf, "%016llx%016llx-%zu", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b), text.size());
    return buf;
}

// Writes the samples as whole numbers with commas between them, such as "3,7,1", and stops after
// 4096 of them. candidate_members splits the text again at the commas, so the two must change
// together.
std::string series_text(const cv_signal& s) {
    std::string out;
    for (size_t i = 0; i < s.time_series.data.size() && i < 4096; i++) {
        if (i) out += ',';
        out += std::to_string(static_cast<int>(s.time_series.data[i]));
    }
    return out;
}

// Keeps NaN and infinities out of averages, comparisons and stored values.
double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Angular separation in degrees of two positions (RA in hours, Dec in degrees).
double separation_deg(double ra1, double dec1, double ra2, double dec2) {
    const double d2r = M_PI / 180;
    // One hour of right ascension is 15 degrees.
    const double a1 = ra1 * 15 * d2r, a2 = ra2 * 15 * d2r, d1 = dec1 * d2r, d2 = dec2 * d2r;
    const double sd = std::sin((d2 - d1) / 2), sa = std::sin((a2 - a1) / 2);
    // This is the haversine form, which stays accurate for small angles. The squared sine of half
    // the difference also handles the step from 24 to 0 hours: 23.9 and 0.1 hours on the equator
    // come out 3 degrees apart. The clamp below keeps rounding from handing asin a value above 1.
    const double h = sd * sd + std::cos(d1) * std::cos(d2) * sa * sa;
    return 2 * std::asin(std::sqrt(std::clamp(h, 0.0, 1.0))) / d2r;
}

void add_reason(std::string& why, const std::string& reason) {
    // This looks for the reason as a part of the whole text, so adding the same reason twice
    // leaves it there once.
    if (why.find(reason) != std::string::npos) return;
    if (!why.empty()) why += "; ";
    why += reason;
}

// Ties a signal to the list it came from and its place there. The pointer leads into the parsed
// result, which must outlive this.
struct one_signal {
    const cv_signal* sig;
    const char* list;
    int ordinal;
};

ingest_outcome skipped(const std::string& why) {
    ingest_outcome o;
    o.kind = ingest_outcome::skipped;
    o.why = why;
    return o;
}

// Reads a whole file into text, or returns false with the reason in why. The type and size are
// checked before opening, so a folder, a pipe or an oversized file is refused without reading from
// it.
bool read_bounded(const std::string& path, std::string& text, std::string& why) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        why = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (sb.st_size > kMaxResultBytes) {
        why = "larger than " + std::to_string(kMaxResultBytes >> 20) + " MiB";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    // The file may have grown since its size was checked. ingest_text therefore tests the length
    // of the text once more.
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
        why = "cannot read it";
        return false;
    }
    return true;
}

}  // namespace

// Makes the tables when create is set and there are none yet, then checks the schema version in
// every case. A database without a catalogue, with catalogue tables but no version, or with
// another version ends in an exception and is left unchanged.
void prepare_schema(database& db, bool create) {
    if (!has_meta_table(db)) {
        if (!create) throw db_error("the database holds no catalogue (ingest makes one)");
        if (has_table(db, "'results', 'candidates', 'signals'"))
            throw db_error("the database holds catalogue tables without a schema version; refusing to change it");
        // Two first runs at once: the loser's transaction fails and finds the
        // winner's schema.
        db.begin();
        try {
            // Looked up again inside the transaction, because another process may have made the
            // tables since the first look.
            if (!has_meta_table(db)) {
                // The order of the statements matters: candidates refers to results and signals
                // refers to both, so each table is made after those it names, and the indexes come
                // last.
                for (const char* s : kSchema) db.run(ddl(db, s));
                db.run("INSERT INTO catalog_meta (key, value) VALUES ('schema_version', ?)",
                       {std::to_string(kSchemaVersion)});
            }
            db.commit();
        } catch (...) {
            // The rollback has to come before the next query, since PostgreSQL refuses further
            // statements in a failed transaction. If the tables exist by now another process has
            // won and its schema is used; otherwise the error is passed on.
            db.rollback();
            if (!has_meta_table(db)) throw;
        }
    }
    const auto v = db.scalar("SELECT value FROM catalog_meta WHERE key = 'schema_version'");
    // A missing row or a text that is no number counts as version 0 and is reported as older.
    const int version = v ? std::atoi(v->c_str()) : 0;
    if (version == kSchemaVersion) return;
    if (version < kSchemaVersion)
        throw db_error("the database has catalogue schema version " + std::to_string(version) +
                       ", older than this program's " + std::to_string(kSchemaVersion) +
                       ", and no upgrade from it is known; ingest into a new database");
    throw db_error("the database has catalogue schema version " + std::to_string(version) +
                   ", newer than this program's " + std::to_string(kSchemaVersion) + "; use a newer cv_catalog");
}


// The path goes along with the text only as a label, for the stored source and for trimming the
// parser's messages; the file is not opened again.
ingest_outcome ingest_file(database& db, const std::string& path, const ingest_options& opt) {
    std::string text, why;
    if (!read_bounded(path, text, why)) return skipped(why);
    return ingest_text(db, text, path, opt);
}

namespace {

// The frame of a result: from its manifest line, or its header.
struct unit_frame {
    bool manifest = false;
    std::string recording, src_name;
    // -1 means not known. A frame without a manifest keeps it, and the database then gets NULL for
    // both columns.
    int channel = -1, pol = -1;
    int64_t first_sample = 0;
    mjd_time start;
    double start_s = 0;
    bool pos_known = true;
};

unit_frame frame_of(const result_file& rf, const std::string& name, const manifest_index* idx) {
    // Looks the unit up under its raw name, before clean_text, so the index must hold names as
    // they appear in the result. The cleaned name passed in serves only as the recording when
    // there is no manifest line.
    unit_frame f;
    // Without an index the iterator is a default one and must not be compared, which is why the
    // condition below tests idx first.
    const auto it = idx ? idx->find(rf.wu_name) : manifest_index::const_iterator();
    if (idx && it != idx->end()) {
        const manifest_row& m = it->second;
        f.manifest = true;
        f.recording = m.recording;
        f.src_name = m.src_name;
        f.channel = m.channel;
        f.pol = m.pol;
        f.first_sample = m.first_sample;
        f.start.day = m.start_day;
        f.start.sod = m.start_sod;
        f.start_s = m.start_s;
        f.pos_known = m.position_known;
        return f;
    }
    f.recording = name;  // a unit of its own
    f.start = from_jd(rf.header.data_desc.start.time);
    // A unit without a manifest line has a known position only when both coordinates at its start
    // are finite.
    f.pos_known = std::isfinite(rf.header.data_desc.start.ra) && std::isfinite(rf.header.data_desc.start.dec);
    return f;
}

// Rounds down to a whole power, so 128 gives 7 and 5 gives 2. Zero, one and negative values give
// 0, and the loop ends for any input.
int log2_of(int v) {
    int l = 0;
    while (v > 1) {
        v >>= 1;
        l++;
    }
    return l;
}

// A train's DM, always inside the searched range: the long fold buffer
// labels its folds with the end of their large chunk, so a train only the
// long buffer saw gets the DM range of that chunk; where the short buffer
// saw it too, the short buffer's DM (good to its small chunk).
void train_dm(const sift_candidate& sc, const std::vector<sift_input>& in, const analysis_cfg& a, int& dm,
              int& lo, int& hi, std::string& rule) {
    // Chunk sizes below one are raised to one, so that the ranges and levels below stay meaningful
    // for a header that holds zero.
    const int large = std::max(1, a.dm_chunk_large), small = std::max(1, a.dm_chunk_small);
    // The scale of a fold tells the two buffers apart only when the chunk sizes lie on different
    // levels. When they share one, every fold is treated as coming from the short buffer.
    const bool split_levels = log2_of(large) != log2_of(small);
    long best_short = -1;
    // Finds the strongest member the short buffer saw. The members are indices into the list given
    // to sift, so the caller must pass that same list here and not the list of all signals.
    for (size_t m : sc.members) {
        const bool long_fold = split_levels && in[m].scale == log2_of(large);
        if (!long_fold && (best_short < 0 || in[m].sigma > in[static_cast<size_t>(best_short)].sigma))
            best_short = static_cast<long>(m);
    }
    // The upper end of the searched range is exclusive, so the last DM is one below it. The
    // maximum keeps the range from turning inside out, since std::clamp needs its lower bound not
    // to exceed the upper one.
    const int top = std::max(a.dm_low, a.dm_high - 1);
    if (best_short >= 0) {
        dm = in[static_cast<size_t>(best_short)].dm;
        lo = hi = dm;
        rule = "short buffer";
        return;
    }
    // With a large chunk of 128, a label of 256 stands for DMs 128 to 255 if the search covers
    // them, and the middle, 191, is stored as the DM. The whole range goes into lo and hi and into
    // the rule text.
    const int label = std::abs(in[sc.best].dm);
    lo = std::clamp(label - large, a.dm_low, top);
    hi = std::clamp(label - 1, a.dm_low, top);
    dm = (lo + hi) / 2;
    rule = "long buffer: its large chunk " + std::to_string(lo) + "-" + std::to_string(hi);
}

}  // namespace

ingest_outcome ingest_text(database& db, const std::string& text, const std::string& path,
                           const ingest_options& opt) {
    if (text.size() > static_cast<size_t>(kMaxResultBytes))
        return skipped("larger than " + std::to_string(kMaxResultBytes >> 20) + " MiB");
    // A file replaced after the validator judged it is not the judged one.
    if (!opt.expect_sha256.empty() && sha256_hex(text) != opt.expect_sha256)
        return skipped("its SHA-256 is not the one the validator recorded for it");
    // The same bytes again: known before reading them (a rerun of a batch).
    const std::string hash = content_hash(text);
    {
        std::vector<row> known;
        db.run("SELECT role FROM results WHERE content_hash = ?", {hash}, &known);
        for (const row& k : known)
            if (!opt.canonical || col_text(k, 0) == "primary") {
                ingest_outcome o;
                o.kind = ingest_outcome::present;
                return o;
            }
    }
    validate::loaded_result lr;
    std::string error;
    if (validate::parse_result(text, path, lr, error) != validate::ok) {
        // The reader names the path itself; keep only the reason.
        const std::string prefix = path + " ";
        return skipped(clean_text(error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error, 400));
    }
    const result_file& rf = lr.file;
    if (!rf.has_header || rf.wu_name.empty()) return skipped("has no work unit header with a name");
    // The project's database, not the file, says which unit a result is of.
    if (!opt.expect_wu.empty() && rf.wu_name != opt.expect_wu)
        return skipped("its header names the work unit " + clean_text(rf.wu_name, 200) + ", not " +
                       clean_text(opt.expect_wu, 200));
    if (!rf.finished) return skipped("is unfinished (no best pulses)");
    validate::limits lim;
    lim.single = opt.limit_single;
    lim.rep = opt.limit_rep;
    if (!validate::check_result(lr, lim, error)) return skipped("refused by the validator: " + clean_text(error, 400));
    if (rf.signals.size() + rf.best.size() > kMaxSignals)
        return skipped("holds more than " + std::to_string(kMaxSignals) + " signals");

    const std::string wu_name = clean_text(rf.wu_name);
    const workunit_header& h = rf.header;
    const wu_units u = units_of(h);
    const analysis_cfg& a = h.analysis_cfg.rec;
    const unit_frame fr = frame_of(rf, wu_name, opt.manifests);
    double thresh[15];
    for (double& t : thresh) t = HUGE_VAL;
    for (const threshold_t& t : a.thresholds.data)
        if (t.coadds >= 0 && t.coadds < 15 && std::isfinite(t.threshold)) thresh[t.coadds] = t.threshold;

    // Both lists; a best pulse takes part in sifting only when it passed its
    // level's threshold (below it, it is the loudest noise of its level).
    std::vector<one_signal> all;
    std::vector<sift_input> in;
    std::vector<bool> sifted;
    auto add = [&](const cv_signal& s, const char* list, int ordinal, bool use) {
        sift_input x;
        x.dm = s.dm;
        x.scale = std::clamp(s.scale, 0, 14);
        x.peak_bin = s.peak_bin;
        x.period = std::isfinite(s.period) && s.period > 0 ? s.period : 0;
        x.sigma = x.period != 0 ? finite_or(s.num_std_devs, 0) : single_pulse_sigma(s.peak_power, x.scale);
        all.push_back({&s, list, ordinal});
        in.push_back(x);
        sifted.push_back(use);
    };
    for (size_t i = 0; i < rf.signals.size(); i++) add(rf.signals[i], "pulses", static_cast<int>(i), true);
    for (size_t i = 0; i < rf.best.size(); i++) {
        const cv_signal& s = rf.best[i];
        const int lvl = std::clamp(s.scale, 0, 14);
        add(s, "best_pulses", static_cast<int>(i), s.period <= 0 && s.peak_power >= thresh[lvl]);
    }
    std::vector<sift_input> for_sift;
    std::vector<size_t> back;
    for (size_t i = 0; i < in.size(); i++)
        if (sifted[i]) {
            for_sift.push_back(in[i]);
            back.push_back(i);
        }
    sift_params sp;
    sp.dm_chunk_small = std::max(1, a.dm_chunk_small);
    sp.dm_chunk_large = std::max(1, a.dm_chunk_large);
    sp.fft_len = a.fft_len;
    const std::vector<sift_candidate> cands = sift(for_sift, sp);

    double beam = h.receiver_cfg.rec.beam_width;
    if (!(beam > 0) || !std::isfinite(beam)) beam = kDefaultBeamDeg;
    beam = std::min(beam, kMaxBeamDeg);
    const coordinate_t& t0 = h.data_desc.start;
    const coordinate_t& t1 = h.data_desc.end;
    const double jd0 = finite_or(t0.time, 0), jd1 = finite_or(t1.time, jd0);
    double ra_mid = std::fabs(t1.ra - t0.ra) < 12 ? 0.5 * (t0.ra + t1.ra) : t0.ra;
    const double dec_mid = 0.5 * (finite_or(t0.dec, 0) + finite_or(t1.dec, 0));
    ra_mid = finite_or(ra_mid, 0);

    ingest_outcome out;
    out.from_manifest = fr.manifest;
    db.begin();
    try {
        // Assimilators on several machines: one work unit's role at a time.
        if (db.is_postgres()) db.run("LOCK TABLE results IN SHARE ROW EXCLUSIVE MODE");
        std::vector<row> same;
        db.run("SELECT id, role FROM results WHERE wu_name = ? AND content_hash = ?", {wu_name, hash}, &same);
        if (!same.empty()) {
            if (!opt.canonical || col_text(same[0], 1) == "primary") {
                db.rollback();
                out.kind = ingest_outcome::present;
                return out;
            }
            // A replica now named canonical: stored again below, in full.
            db.run("DELETE FROM results WHERE id = ?", {col_int(same[0], 0)});
        }
        std::vector<row> prim;
        db.run("SELECT id, canonical FROM results WHERE wu_name = ? AND role = 'primary'", {wu_name}, &prim);
        const bool demote = !prim.empty() && opt.canonical && col_int(prim[0], 1) == 0;
        const bool as_replica = !prim.empty() && !demote;
        if (demote) {
            const int64_t old = col_int(prim[0], 0);
            db.run("DELETE FROM signals WHERE result_id = ?", {old});
            db.run("DELETE FROM candidates WHERE result_id = ?", {old});
            db.run("UPDATE results SET role = 'replica', n_candidates = 0 WHERE id = ?", {old});
        }

        int n_single = 0, n_repeat = 0;
        for (const cv_signal& s : rf.signals) (s.period > 0 ? n_repeat : n_single)++;
        const auto id_text = db.scalar(
            "INSERT INTO results (wu_name, content_hash, source, role, canonical, replica_of, finished, n_single,"
            " n_repeat, n_best, n_candidates, receiver, sample_rate, center_freq, beam_deg, jd0, jd1, ra0, dec0, ra1,"
            " dec1, dm_low, dm_high, dm_chunk_small, dm_chunk_large, fft_len, max_coadd, nsamples, frame, recording,"
            " channel, pol, first_sample, start_day, start_sod, start_s, pos_known, src_name)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
            " ?, ?, ?, ?) RETURNING id",
            {wu_name, hash, clean_text(path, 1024), as_replica ? "replica" : "primary", opt.canonical ? 1 : 0,
             as_replica ? param(col_int(prim[0], 0)) : param(), 1, n_single, n_repeat,
             static_cast<int>(rf.best.size()), as_replica ? 0 : static_cast<int>(cands.size()),
             clean_text(std::string(h.receiver_cfg.rec.name,
                                    strnlen(h.receiver_cfg.rec.name, sizeof h.receiver_cfg.rec.name))),
             u.sample_rate, u.center_freq_mhz, beam, jd0, jd1, t0.ra, t0.dec, t1.ra, t1.dec, a.dm_low, a.dm_high,
             a.dm_chunk_small, a.dm_chunk_large, a.fft_len, a.max_coadd, h.data_desc.nsamples,
             fr.manifest ? "manifest" : "header", fr.recording, fr.manifest ? param(fr.channel) : param(),
             fr.manifest ? param(fr.pol) : param(), fr.first_sample, fr.start.day, fr.start.sod, fr.start_s,
             fr.pos_known ? 1 : 0, fr.src_name});
        const int64_t result_id = id_text ? std::strtoll(id_text->c_str(), nullptr, 10) : 0;
        if (demote) db.run("UPDATE results SET replica_of = ? WHERE id = ?", {result_id, col_int(prim[0], 0)});
        if (as_replica) {
            db.commit();
            out.kind = ingest_outcome::replica;
            return out;
        }

        std::vector<int64_t> cand_id(cands.size(), 0);
        std::vector<long> owner(in.size(), -1);
        for (size_t k = 0; k < cands.size(); k++) {
            const sift_candidate& sc = cands[k];
            for (size_t m : sc.members) owner[back[m]] = static_cast<long>(k);
            const size_t bi = back[sc.best];
            const cv_signal& b = *all[bi].sig;
            int dm = sc.train ? b.dm : sc.dm, dm_lo = sc.dm_min, dm_hi = sc.dm_max;
            std::string rule, notes;
            double period = 0, width = 0, t_wu = 0;
            double ra = finite_or(b.ra, ra_mid), decl = finite_or(b.decl, dec_mid);
            if (sc.train) {
                train_dm(sc, for_sift, a, dm, dm_lo, dm_hi, rule);
                period = sc.fundamental > 0 ? sc.fundamental : period_samples(in[bi]);
                ra = ra_mid;
                decl = dec_mid;
            } else {
                width = static_cast<double>(width_samples(b.scale));
                t_wu = u.seconds(static_cast<double>(b.peak_bin));
                for (size_t e : sc.echoes) {
                    const sift_input& x = for_sift[e];
                    if (!notes.empty()) notes += "; ";
                    notes += "echo at sample " + std::to_string(x.peak_bin) + " (DM " + std::to_string(x.dm) +
                             ", one transform earlier: the inverse transform's wrap) merged";
                }
            }
            const auto cid = db.scalar(
                "INSERT INTO candidates (result_id, kind, dm, dm_pc, dm_min, dm_max, dm_rule, scale, width_samples,"
                " period_samples, peak_bin, t_wu_s, ra, decl, sigma, sigma_pos, sigma_neg, n_signals, notes)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                {result_id, sc.train ? "train" : "single", dm, u.dm_pc(dm), dm_lo, dm_hi, rule,
                 std::clamp(b.scale, 0, 14), width, period, b.peak_bin, t_wu, ra, decl, in[bi].sigma, sc.sigma_pos,
                 sc.sigma_neg, static_cast<int>(sc.members.size()), notes});
            cand_id[k] = cid ? std::strtoll(cid->c_str(), nullptr, 10) : 0;
        }

        // Signals in batches of one statement each.
        constexpr size_t kBatch = 50;
        const std::string one = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        for (size_t at = 0; at < all.size(); at += kBatch) {
            const size_t n = std::min(kBatch, all.size() - at);
            std::string sql = "INSERT INTO signals (result_id, candidate_id, list, ordinal, dm, scale, ffa_scale, fft_num,"
                              " peak_bin, period, peak_power, num_std_devs, sigma, ra, decl, jd, strongest, time_series)"
                              " VALUES ";
            std::vector<param> ps;
            ps.reserve(n * 18);
            for (size_t k = 0; k < n; k++) {
                const size_t i = at + k;
                const cv_signal& s = *all[i].sig;
                if (k) sql += ", ";
                sql += one;
                const long o = owner[i];
                const bool strongest = o >= 0 && back[cands[static_cast<size_t>(o)].best] == i;
                ps.push_back(result_id);
                ps.push_back(o >= 0 ? param(cand_id[static_cast<size_t>(o)]) : param());
                ps.push_back(all[i].list);
                ps.push_back(all[i].ordinal);
                ps.push_back(s.dm);
                ps.push_back(s.scale);
                ps.push_back(s.ffa_scale);
                ps.push_back(s.fft_num);
                ps.push_back(s.peak_bin);
                ps.push_back(s.period);
                ps.push_back(s.peak_power);
                ps.push_back(s.num_std_devs);
                ps.push_back(in[i].sigma);
                ps.push_back(s.ra);
                ps.push_back(s.decl);
                ps.push_back(s.time);
                ps.push_back(strongest ? 1 : 0);
                ps.push_back(series_text(s));
            }
            db.run(sql, ps);
        }
        db.commit();
        out.candidates = static_cast<int>(cands.size());
    } catch (const db_error& e) {
        db.rollback();
        if (e.unique) {
            out.kind = ingest_outcome::present;  // another assimilator stored it first
            return out;
        }
        throw;
    }
    out.kind = ingest_outcome::stored;
    out.signals = static_cast<int>(all.size());
    return out;
}

namespace {

// A stored detection with its unit's frame, as the listing merges them.
struct detection {
    int64_t id = 0;
    std::string kind, wu_name, recording, src_name, dm_rule, notes;
    bool manifest = false, pos_known = false;
    // A channel or polarisation of -1 means the unit had no manifest line to give it.
    int channel = -1, pol = -1, dm = 0, dm_min = 0, dm_max = 0, scale = 0, dm_low = 0, chunk_small = 1,
        chunk_large = 1, n_signals = 0, fft_len = 0;
    // t_wu is counted from the start of the work unit, t_rec from the start of the recording. Both
    // are in seconds, whereas width and period are in samples.
    double dm_pc = 0, pc_per_index = 0, width = 0, period = 0, rate = 0, t_wu = 0, t_rec = 0, ra = 0, decl = 0,
           beam = 0, sigma = 0, sigma_pos = 0, sigma_neg = 0, span_s = 0;
    int64_t peak_bin = 0, first_sample = 0, nsamples = 0;
    mjd_time start;
};

std::vector<detection> load_detections(database& db) {
    std::vector<row> rows;
    // Only primary results are read, so a unit with several results counts once. The columns are
    // fetched by number below, so a change to this list means renumbering the calls. The order by
    // id makes the listing repeatable.
    db.run("SELECT c.id, c.kind, r.wu_name, r.recording, r.src_name, c.dm_rule, c.notes, r.frame, r.pos_known,"
           " r.channel, r.pol, c.dm, c.dm_min, c.dm_max, c.scale, r.dm_low, r.dm_chunk_small, r.dm_chunk_large,"
           " c.n_signals, c.dm_pc, c.width_samples, c.period_samples, r.sample_rate, c.t_wu_s, r.start_s, c.ra, c.decl,"
           " r.beam_deg, c.sigma, c.sigma_pos, c.sigma_neg, c.peak_bin, r.first_sample, r.nsamples, r.start_day,"
           " r.start_sod, r.fft_len FROM candidates c JOIN results r ON r.id = c.result_id WHERE r.role = 'primary'"
           " ORDER BY c.id",
           {}, &rows);
    std::vector<detection> out;
    out.reserve(rows.size());
    for (const row& r : rows) {
        detection d;
        d.id = col_int(r, 0);
        d.kind = col_text(r, 1);
        d.wu_name = col_text(r, 2);
        d.recording = col_text(r, 3);
        d.src_name = col_text(r, 4);
        d.dm_rule = col_text(r, 5);
        d.notes = col_text(r, 6);
        d.manifest = col_text(r, 7) == "manifest";
        d.pos_known = col_int(r, 8) != 0;
        d.channel = static_cast<int>(col_int(r, 9, -1));
        d.pol = static_cast<int>(col_int(r, 10, -1));
        d.dm = static_cast<int>(col_int(r, 11));
        d.dm_min = static_cast<int>(col_int(r, 12));
        d.dm_max = static_cast<int>(col_int(r, 13));
        d.scale = static_cast<int>(col_int(r, 14));
        d.dm_low = static_cast<int>(col_int(r, 15));
        // The chunk sizes serve as tolerances for comparing DMs and must not drop below one index,
        // not even for missing or zero values.
        d.chunk_small = std::max<int>(1, static_cast<int>(col_int(r, 16, 1)));
        d.chunk_large = std::max<int>(1, static_cast<int>(col_int(r, 17, 1)));
        d.n_signals = static_cast<int>(col_int(r, 18));
        d.dm_pc = col_double(r, 19);
        // The conversion from index to physical DM is taken from the stored pair. At DM 0 it
        // cannot be worked out and is left at 0.
        d.pc_per_index = d.dm != 0 ? d.dm_pc / d.dm : 0;
        d.width = col_double(r, 20);
        d.period = col_double(r, 21);
        d.rate = col_double(r, 22, 2.5e6);
        // Everything below divides by the rate, so a zero, negative or NaN rate is replaced.
        if (!(d.rate > 0)) d.rate = 2.5e6;
        d.t_wu = col_double(r, 23);
        // A unit that starts 30 s into its recording with a pulse at 2 s puts it at 32 s. Without
        // a manifest the unit is its own recording and the start counts as 0.
        d.t_rec = (d.manifest ? col_double(r, 24) : 0) + d.t_wu;
        d.ra = col_double(r, 25);
        d.decl = col_double(r, 26);
        d.beam = col_double(r, 27, kDefaultBeamDeg);
        d.sigma = col_double(r, 28);
        d.sigma_pos = col_double(r, 29);
        d.sigma_neg = col_double(r, 30);
        d.peak_bin = col_int(r, 31);
        d.first_sample = d.manifest ? col_int(r, 32) : 0;
        d.nsamples = col_int(r, 33);
        d.span_s = static_cast<double>(d.nsamples) / d.rate;
        d.start.day = col_int(r, 34);
        d.start.sod = col_double(r, 35);
        // The value is limited while it is still 64 bits wide, so that narrowing it cannot change
        // it.
        d.fft_len = static_cast<int>(std::clamp<int64_t>(col_int(r, 36), 0, 1 << 30));
        out.push_back(std::move(d));
    }
    return out;
}

// Groups items that belong together: each one points to another of its group, and the one pointing
// to itself stands for the whole group.
struct union_find {
    std::vector<size_t> up;
    explicit union_find(size_t n) : up(n) {
        for (size_t i = 0; i < n; i++) up[i] = i;
    }
    // On its way up, the search links each item it visits to its grandparent, which shortens later
    // searches without changing any group.
    size_t find(size_t x) {
        while (up[x] != x) x = up[x] = up[up[x]];
        return x;
    }
    // Joining carries over: if A matches B and B matches C, all three end up in one group even
    // when A and C do not match.
    void join(size_t a, size_t b) { up[find(a)] = find(b); }
};

// One event, one candidate: single pulses of one recording and channel that
// overlap in recording time (each extent widened by the DM difference and 64
// samples) within one large DM chunk of |DM|; trains of one recording and
// channel within one large chunk whose fundamentals agree within 1 % (or are
// twice or half, or n or 1/n for n <= 64, or n/m for n, m <= 4, within 0.2 %:
// a harmonic or a fraction one unit found alone). Units without a manifest
// are recordings of their own.
void merge(std::vector<detection>& d, union_find& uf) {
    std::vector<size_t> order(d.size());
    for (size_t i = 0; i < d.size(); i++) order[i] = i;
    // Detections that can match end up next to each other, in order of time. The loops below rely
    // on this to stop at the first one of another kind, recording or channel.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (d[a].kind != d[b].kind) return d[a].kind < d[b].kind;
        if (d[a].recording != d[b].recording) return d[a].recording < d[b].recording;
        if (d[a].channel != d[b].channel) return d[a].channel < d[b].channel;
        return d[a].t_rec < d[b].t_rec;
    });
    double widest = 0;
    // The largest reach of any detection in seconds: its width, the fixed 64 samples and its own
    // DM.
    for (const detection& x : d) widest = std::max(widest, (x.width + 64 + std::abs(x.dm)) / x.rate);
    for (size_t i = 0; i < order.size(); i++) {
        const detection& x = d[order[i]];
        for (size_t j = i + 1; j < order.size(); j++) {
            const detection& y = d[order[j]];
            if (y.kind != x.kind || y.recording != x.recording || y.channel != x.channel) break;
            // DM is not part of the sort order, so a mismatch skips this one and the search goes
            // on.
            if (std::abs(std::abs(x.dm) - std::abs(y.dm)) > std::max(x.chunk_large, y.chunk_large)) continue;
            if (x.kind == "single") {
                // At a common sample rate, twice the largest reach covers both the width of a
                // pulse and the widening used below. Later detections start later still, so the
                // search can stop.
                if (y.t_rec - x.t_rec > 2 * widest) break;
                // At 2.5 million samples a second, DMs 40 and 50 widen each side by (10 + 64) /
                // 2.5e6 s, about 30 microseconds.
                const double pad = (std::abs(std::abs(x.dm) - std::abs(y.dm)) + 64) / x.rate;
                if (x.t_rec - pad < y.t_rec + y.width / y.rate && y.t_rec - pad < x.t_rec + x.width / x.rate)
                    uf.join(order[i], order[j]);
            } else if (harmonic_ratio(x.period, y.period, kTrainPeriodTol, 2, 2, 1) ||
                       harmonic_ratio(x.period, y.period, kTrainHarmonicTol, 64, 64, kTrainFractionMax)) {
                uf.join(order[i], order[j]);
            }
        }
    }
}

// Keeps the first of equal parts, in the order given. echoes_into_pulses splits the result at the
// same ", ", so the separator must not change in one place only.
std::string join_unique(const std::vector<std::string>& parts) {
    std::string out;
    std::set<std::string> seen;
    for (const std::string& p : parts) {
        if (!seen.insert(p).second) continue;
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

// Builds one listed candidate from a group that must not be empty. The strongest detection lends
// it the id and most values; the loop over the members then adds up counts, labels and the extent,
// and trains get their period, DM and time corrected at the end.
candidate_row make_row(const std::vector<detection>& d, const std::vector<size_t>& members) {
    // Detections come in order of id, so among equally strong ones the lowest id wins and the
    // choice is the same on every run.
    size_t best = members.front();
    for (size_t m : members)
        if (d[m].sigma > d[best].sigma) best = m;
    const detection& b = d[best];
    candidate_row c;
    c.id = b.id;
    c.kind = b.kind;
    c.wu_name = b.wu_name;
    // Left empty without a manifest, so all such candidates share the same empty text. Later
    // comparisons of recordings have to look at in_recording or the units as well.
    c.recording = b.manifest ? b.recording : "";
    c.src_name = b.src_name;
    c.in_recording = b.manifest;
    c.channel = b.channel;
    c.dm = b.dm;
    c.dm_min = b.dm_min;
    c.dm_max = b.dm_max;
    c.dm_rule = b.dm_rule;
    c.scale = b.scale;
    c.dm_low = b.dm_low;
    c.rate = b.rate;
    c.width_samples = b.width;
    c.width_s = b.width / b.rate;
    c.period_samples = b.period;
    c.period_s = b.period / b.rate;
    c.pos_known = b.pos_known;
    c.ra = b.ra;
    c.decl = b.decl;
    c.sigma = b.sigma;
    std::vector<std::string> seen, notes;
    double first = HUGE_VAL;
    size_t first_i = best;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    // A train named by the short buffer anywhere keeps that DM.
    size_t short_best = SIZE_MAX;
    for (size_t m : members) {
        const detection& x = d[m];
        // The ids of all merged detections are kept, because the signals in the database still
        // hang on them; candidate_members reads them one by one.
        c.parts.push_back(x.id);
        c.n_signals += x.n_signals;
        c.detections++;
        seen.push_back(x.wu_name + (x.pol >= 0 ? " (pol " + std::to_string(x.pol) + ")" : ""));
        if (!x.notes.empty()) notes.push_back(x.wu_name + ": " + x.notes);
        // A train fills its unit, so it counts from the start of the unit in the recording, which
        // is t_rec less t_wu. For a pulse its own time is used.
        const double t = x.kind == "train" ? (x.manifest ? x.t_rec - x.t_wu : 0) : x.t_rec;
        if (t < first) {
            first = t;
            first_i = m;
        }
        // The extent follows the same split: a train covers its unit from the first to the last
        // sample, a pulse runs from its peak over its width.
        const int64_t s0 = x.first_sample + (x.kind == "train" ? 0 : x.peak_bin);
        lo = std::min(lo, s0);
        hi = std::max(hi, x.first_sample + (x.kind == "train" ? x.nsamples : x.peak_bin + static_cast<int64_t>(x.width)));
        if (x.kind == "train" && x.dm_rule == "short buffer" &&
            (short_best == SIZE_MAX || x.sigma > d[short_best].sigma))
            short_best = m;
    }
    std::sort(c.parts.begin(), c.parts.end());
    for (size_t m : members) c.units.push_back(d[m].wu_name);
    // The units have to be sorted and free of duplicates: the later passes use binary search on
    // them and compare whole lists.
    std::sort(c.units.begin(), c.units.end());
    c.units.erase(std::unique(c.units.begin(), c.units.end()), c.units.end());
    // One unit's folds may hold only a harmonic of the train (its F/2 and
    // multiples fit a train of F/2 as well): the candidate's period is the
    // fundamental its detections share, by the rule each result's folds get.
    if (c.kind == "train" && members.size() > 1) {
        std::vector<double> periods, weights;
        for (size_t m : members) {
            periods.push_back(d[m].period);
            weights.push_back(d[m].sigma);
        }
        // The strengths serve as weights for the shared fundamental. A result of zero or less
        // means none was found, and the period of the strongest detection stays.
        const double f0 = fundamental_period(periods, weights, kTrainHarmonicTol, sift_params{}.fundamental_share);
        if (f0 > 0) {
            c.period_samples = f0;
            c.period_s = f0 / b.rate;
        }
    }
    // When the strongest detection named only the range of a large chunk, a weaker one from the
    // short buffer still gives the better DM, and the range shrinks to that value.
    if (short_best != SIZE_MAX && short_best != best) {
        c.dm = c.dm_min = c.dm_max = d[short_best].dm;
        c.dm_rule = "short buffer";
    }
    c.seen = join_unique(seen);
    c.notes = join_unique(notes);
    c.begin_sample = lo;
    c.end_sample = hi;
    // A train is dated by the start of its earliest unit, a pulse by the unit of its strongest
    // detection plus the time within it.
    const detection& f = d[c.kind == "train" ? first_i : best];
    c.t_rec_s = c.kind == "train" ? first : b.t_rec;
    c.sample = c.kind == "train" ? f.first_sample : b.first_sample + b.peak_bin;
    c.t = f.start;
    c.t.add_seconds(c.kind == "train" ? 0 : f.t_wu);
    // Worked out again from the index, since the DM may have been replaced above. If index 10 was
    // stored as 0.5, one index is 0.05 and index 12 becomes 0.6.
    c.dm_pc = c.dm * b.pc_per_index;
    c.dm_pc_min = c.dm_min * b.pc_per_index;
    c.dm_pc_max = c.dm_max * b.pc_per_index;
    if (b.dm == 0) c.dm_pc = c.dm_pc_min = c.dm_pc_max = 0;
    return c;
}

// Seconds of a candidate on one clock, for comparing events of any units.
double abs_seconds(const candidate_row& c) { return static_cast<double>(c.t.day) * 86400 + c.t.sod; }

// Marks interference and counts repeats on the final list. The three vectors run parallel to cs,
// so a candidate dropped from one has to be dropped from all. Reasons added earlier are kept, as
// the flag is set from the text at the end.
void flag(std::vector<candidate_row>& cs, const std::vector<double>& beams, const std::vector<double>& tols,
          const std::vector<int>& chunk_large) {
    for (candidate_row& c : cs) {
        if (std::fabs(c.dm_pc) < kRfiDmPc) add_reason(c.rfi_why, "strongest near DM 0");
    }
    // Simultaneous in many channels of one recording at unrelated DMs.
    std::vector<size_t> order(cs.size());
    for (size_t i = 0; i < cs.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return abs_seconds(cs[a]) < abs_seconds(cs[b]); });
    double widest = 0;
    for (const candidate_row& c : cs) widest = std::max(widest, c.width_s);
    // The window reaches as far as any pair can match, with the largest width on both sides, so
    // stopping there misses nothing. consider then applies the exact limit for the pair.
    const double window = kSameTimeS + 2 * widest;
    for (size_t i = 0; i < order.size(); i++) {
        candidate_row& x = cs[order[i]];
        // Channels can be compared only within a known recording, so units without a manifest are
        // passed over.
        if (!x.in_recording) continue;
        // The candidate's own channel is in the set from the start, so the count below includes
        // it. Several candidates in one channel count once.
        std::set<int> channels{x.channel};
        const double tx = abs_seconds(x);
        auto consider = [&](size_t j) {
            const candidate_row& y = cs[order[j]];
            if (y.kind != x.kind || y.recording != x.recording || !y.in_recording) return;
            if (std::abs(std::abs(x.dm) - std::abs(y.dm)) <= chunk_large[order[i]]) return;  // related DMs
            const bool together =
                x.kind == "single"
                    ? std::fabs(abs_seconds(y) - tx) <= kSameTimeS + x.width_s + y.width_s
                    : harmonic_ratio(x.period_samples, y.period_samples, kTrainPeriodTol, 1, 1, 1);
            if (together) channels.insert(y.channel);
        };
        if (x.kind == "single") {
            // The order is by time, so the search goes outward in both directions. The index is
            // tested before it is lowered, which ends the backward walk at the first entry.
            for (size_t j = i; j-- > 0 && tx - abs_seconds(cs[order[j]]) <= window;) consider(j);
            for (size_t j = i + 1; j < order.size() && abs_seconds(cs[order[j]]) - tx <= window; j++) consider(j);
        } else {
            // A train lasts the recording: every train of it counts.
            for (size_t j = 0; j < order.size(); j++)
                if (j != i && cs[order[j]].kind == "train") consider(j);
        }
        if (static_cast<int>(channels.size()) >= kRfiChannels)
            add_reason(x.rfi_why, "simultaneous in " + std::to_string(channels.size()) + " channels at unrelated DMs");
    }
    // Repeats: other events of the same kind, sign and DM within the DM
    // tolerance, within a beam width, at other times. Swept in declination
    // (a beam is at most kMaxBeamDeg); unknown positions, by recording.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        // Candidates with a known position come first, in order of declination; the others follow
        // by recording. The break statements below depend on exactly this order.
        if (cs[a].pos_known != cs[b].pos_known) return cs[a].pos_known;
        return cs[a].pos_known ? cs[a].decl < cs[b].decl : cs[a].recording < cs[b].recording;
    });
    double max_beam = 0;
    for (double b : beams) max_beam = std::max(max_beam, b);
    for (size_t i = 0; i < order.size(); i++) {
        const size_t a = order[i];
        for (size_t j = i + 1; j < order.size(); j++) {
            const size_t b = order[j];
            candidate_row& x = cs[a];
            candidate_row& y = cs[b];
            if (x.pos_known != y.pos_known) break;
            // Two positions are never closer than their difference in declination. Once that
            // exceeds the widest beam, all later ones are too far away as well.
            if (x.pos_known ? y.decl - x.decl > max_beam : x.recording != y.recording) break;
            if (x.kind != y.kind || (x.dm < 0) != (y.dm < 0)) continue;
            // The larger tolerance and the larger beam of the two apply, so the outcome does not
            // depend on which candidate comes first.
            if (std::fabs(x.dm_pc - y.dm_pc) > std::max(tols[a], tols[b])) continue;
            if (x.pos_known && separation_deg(x.ra, x.decl, y.ra, y.decl) > std::max(beams[a], beams[b])) continue;
            // The same event must not count as its own repeat. Pulses therefore have to lie apart
            // in time by more than their widths, and trains have to come from different
            // recordings; trains without a recording always count as separate.
            const bool distinct = x.kind == "single"
                                      ? std::fabs(abs_seconds(x) - abs_seconds(y)) > kSameTimeS + x.width_s + y.width_s
                                      : x.recording != y.recording || x.recording.empty();
            if (!distinct) continue;
            // Both sides are counted, so three events that all match get two repeats each.
            x.repeats++;
            y.repeats++;
        }
    }
    for (candidate_row& c : cs) c.rfi = !c.rfi_why.empty();
}

}  // namespace

// A strong single pulse in a fold buffer makes folds at many periods pass
// the fold search's threshold, and folds of two such pulses in two units
// may agree in period: a "train" seen in at most four work units (two
// places in both polarisations), each of which holds a stronger single
// pulse of the same recording and channel within one large DM chunk, is
// those pulses folded. It joins the strongest of them (noted) and leaves
// the list (its id becomes 0). A real train is seen in every unit of its
// recording.
void fold_pulses_into_pulses(std::vector<candidate_row>& cs, const std::vector<int>& chunk_large) {
    constexpr size_t kMaxFoldUnits = 4;
    for (size_t t = 0; t < cs.size(); t++) {
        candidate_row& tr = cs[t];
        if (tr.kind != "train" || tr.units.size() > kMaxFoldUnits) continue;
        long host = -1;
        size_t covered = 0;
        // Looks for the strongest suitable pulse in each unit of the train. The strongest over all
        // units becomes the host, but only if no unit is left without one.
        for (const std::string& u : tr.units) {
            long in_unit = -1;
            for (size_t s = 0; s < cs.size(); s++) {
                const candidate_row& p = cs[s];
                if (p.id == 0 || p.kind != "single" || !(p.sigma > tr.sigma) || p.recording != tr.recording ||
                    p.channel != tr.channel || std::abs(std::abs(p.dm) - std::abs(tr.dm)) > chunk_large[t] ||
                    !std::binary_search(p.units.begin(), p.units.end(), u))
                    continue;
                if (in_unit < 0 || p.sigma > cs[static_cast<size_t>(in_unit)].sigma)
                    in_unit = static_cast<long>(s);
            }
            // One unit without a stronger pulse shows the train has something of its own there, so
            // the search ends and the count below falls short.
            if (in_unit < 0) break;
            covered++;
            if (host < 0 || cs[static_cast<size_t>(in_unit)].sigma > cs[static_cast<size_t>(host)].sigma)
                host = in_unit;
        }
        if (host < 0 || covered != tr.units.size()) continue;
        candidate_row& p = cs[static_cast<size_t>(host)];
        // The parts go along, so the signals of the folds stay reachable through the pulse. The
        // entry is only marked with id 0 and not erased, because the parallel vectors still go by
        // its position.
        p.parts.insert(p.parts.end(), tr.parts.begin(), tr.parts.end());
        p.n_signals += tr.n_signals;
        const std::string note =
            plotkit::format("folds at %.4f ms (this pulse in the fold buffer) merged", tr.period_s * 1e3);
        p.notes += (p.notes.empty() ? "" : "; ") + note;
        tr.id = 0;
    }
}

// The transform-wrap echo of a pulse just after a transform boundary, one
// transform earlier, is merged at ingest only when one result holds both:
// the event in one polarisation and the echo alone in the other, or the
// echo in the unit before (an event in a unit's first transform), stay two
// candidates. Units start on the transform grid (the splitter carries half
// a transform), so recording samples tell the boundary. The rule is the
// ingest one (README: the transform-wrap echo), in recording samples.
void echoes_into_pulses(std::vector<candidate_row>& cs, const std::vector<int>& chunk_large,
                        const std::vector<int>& fft_len) {
    // Only single pulses with a transform of at least 2 samples take part, so half a transform is
    // never zero when it is used as a divisor.
    std::vector<size_t> order;
    int64_t widest = 0;
    for (size_t i = 0; i < cs.size(); i++)
        if (cs[i].kind == "single" && fft_len[i] >= 2) {
            order.push_back(i);
            widest = std::max(widest, static_cast<int64_t>(cs[i].width_samples));
        }
    // The echo is looked up by place: recording, channel, sample.
    std::vector<size_t> by_place = order;
    // Sorting by recording, channel and sample lets the search jump to the place where an echo
    // would lie instead of going through all candidates.
    auto place_less = [&](size_t x, size_t y) {
        return std::tie(cs[x].recording, cs[x].channel, cs[x].sample) <
               std::tie(cs[y].recording, cs[y].channel, cs[y].sample);
    };
    std::sort(by_place.begin(), by_place.end(), place_less);
    // The strongest pulses choose first, so an echo that would suit two events goes to the
    // stronger one. Equal ones keep their order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return cs[a].sigma > cs[b].sigma; });
    // A pulse that has taken in an echo is marked and can no longer be taken in by another pulse
    // itself.
    std::vector<bool> has_echo(cs.size(), false);
    for (size_t a : order) {
        candidate_row& ev = cs[a];
        const int64_t n = fft_len[a], half = n / 2;
        const int64_t wa = static_cast<int64_t>(ev.width_samples);
        // There must be room for a whole transform before the pulse, and it must lie just after a
        // boundary. With a transform of 32768, sample 49200 is 48 past the third half transform;
        // at DM 10 and width 1 the limit is 75, so it qualifies, and its echo is expected near
        // 16432.
        if (ev.id == 0 || ev.sample < n || ev.sample % half > std::abs(ev.dm) + wa + 64) continue;
        // The search starts early enough for the widest echo there is. The exact limit, with the
        // width of the echo itself, is tested further down.
        const int64_t lo = ev.sample - n - wa - widest - 64;
        // The comparison ignores the value searched for and goes by the event's recording and
        // channel and the sample lo; the index passed in only fills the parameter.
        auto it = std::lower_bound(by_place.begin(), by_place.end(), a, [&](size_t x, size_t) {
            return std::tie(cs[x].recording, cs[x].channel, cs[x].sample) <
                   std::tie(ev.recording, ev.channel, lo);
        });
        for (; it != by_place.end(); ++it) {
            const size_t b = *it;
            candidate_row& e = cs[b];
            if (e.recording != ev.recording || e.channel != ev.channel ||
                e.sample > ev.sample - n + wa + widest + 64)
                break;
            if (b == a || e.id == 0 || has_echo[b] || !(e.in_recording == ev.in_recording) ||
                std::abs(std::abs(e.dm) - std::abs(ev.dm)) > chunk_large[a])
                continue;
            // Units without a manifest all have an empty recording name, so the units themselves
            // have to agree before their samples can be compared.
            if (!ev.in_recording && e.units != ev.units) continue;
            if (std::llabs(e.sample - (ev.sample - n)) > wa + static_cast<int64_t>(e.width_samples) + 64)
                continue;
            ev.parts.insert(ev.parts.end(), e.parts.begin(), e.parts.end());
            ev.n_signals += e.n_signals;
            ev.detections += e.detections;
            // Each new unit goes in at its sorted place, since the binary searches here and in
            // fold_pulses_into_pulses need the order kept.
            for (const std::string& u : e.units)
                if (!std::binary_search(ev.units.begin(), ev.units.end(), u))
                    ev.units.insert(std::upper_bound(ev.units.begin(), ev.units.end(), u), u);
            // Goes through the echo's labels one at a time. Both sides are wrapped in separators
            // so that only whole labels match; otherwise wu_1 would be found inside wu_10 and left
            // out.
            for (size_t at = 0; at < e.seen.size();) {
                size_t end = e.seen.find(", ", at);
                if (end == std::string::npos) end = e.seen.size();
                const std::string item = e.seen.substr(at, end - at);
                if (!item.empty() && (", " + ev.seen + ", ").find(", " + item + ", ") == std::string::npos)
                    ev.seen += (ev.seen.empty() ? "" : ", ") + item;
                at = end + 2;
            }
            const std::string note = plotkit::format(
                "echo at sample %lld (DM %d, one transform earlier: the inverse transform's wrap) merged",
                static_cast<long long>(e.sample), e.dm);
            ev.notes += (ev.notes.empty() ? "" : "; ") + note;
            has_echo[a] = true;
            e.id = 0;
        }
    }
}

// A train strong enough for its pulses to pass the single-pulse threshold
// one by one gives single pulses at its period: near the threshold, mostly
// in one polarisation. Single pulses seen in one work unit only, of the
// train's recording and channel within one large DM chunk of its DM, are
// folded at its period; those within
// kTrainPhaseTol cycles (plus their widths) of the phase most of them share
// join the train (noted) and leave the list, when there are at least 2 and
// each is at most 1.25 times as strong as their median (a pulse much
// stronger than the train's own is an event of its own). One unit: one work
// unit in one polarisation, however many detections listing merged there.
void train_pulses_into_trains(std::vector<candidate_row>& cs, const std::vector<int>& chunk_large) {
    for (size_t t = 0; t < cs.size(); t++) {
        candidate_row& tr = cs[t];
        // Trains already merged into a pulse have id 0 and are skipped. A period is needed too,
        // since the phase is worked out by dividing by it.
        if (tr.id == 0 || tr.kind != "train" || !(tr.period_samples > 0)) continue;
        const double period = tr.period_samples;
        std::vector<size_t> near;
        std::vector<double> phase;
        for (size_t s = 0; s < cs.size(); s++) {
            const candidate_row& p = cs[s];
            // Seen in one unit only: a pulse of both polarisations is an event.
            if (p.id == 0 || p.kind != "single" || p.recording != tr.recording || p.channel != tr.channel ||
                !(p.in_recording || p.units == tr.units) || p.units.size() != 1 ||
                std::abs(std::abs(p.dm) - std::abs(tr.dm)) > chunk_large[t])
                continue;
            near.push_back(s);
            // The phase is the fraction of a period: sample 2600 at a period of 1000 is 2.6
            // periods, so 0.6.
            const double x = static_cast<double>(p.sample) / period;
            phase.push_back(x - std::floor(x));
        }
        if (near.size() < 2) continue;
        // The distance runs around the circle, so phases 0.98 and 0.02 are 0.04 apart and not
        // 0.96. The pulse's width and 16 samples are added to the tolerance, as a share of the
        // period.
        auto within = [&](size_t i, double centre) {
            double d = std::fabs(phase[i] - centre);
            d = std::min(d, 1 - d);
            return d <= kTrainPhaseTol + (cs[near[i]].width_samples + 16) / period;
        };
        size_t best_n = 0;
        double best_phase = 0;
        // Each pulse's phase is tried as the centre, and the one with the most pulses around it
        // wins, the first one among equals. A pulse counts itself, so a count of 2 means one real
        // partner.
        for (size_t i = 0; i < near.size(); i++) {
            size_t n = 0;
            for (size_t j = 0; j < near.size(); j++) n += within(j, phase[i]);
            if (n > best_n) {
                best_n = n;
                best_phase = phase[i];
            }
        }
        if (best_n < 2) continue;
        std::vector<size_t> members;
        std::vector<double> sig;
        for (size_t i = 0; i < near.size(); i++)
            if (within(i, best_phase)) {
                members.push_back(near[i]);
                sig.push_back(cs[near[i]].sigma);
            }
        std::sort(sig.begin(), sig.end());
        // For an even number this is the upper of the two middle values. With a median of 8, a
        // pulse above 10 stays on the list as an event of its own.
        const double median = sig[sig.size() / 2];
        int joined = 0;
        for (size_t s : members) {
            candidate_row& p = cs[s];
            if (p.sigma > 1.25 * median) continue;
            // The parts and the signal count move to the train, so its members include these
            // pulses; id 0 takes each pulse off the list.
            tr.parts.insert(tr.parts.end(), p.parts.begin(), p.parts.end());
            tr.n_signals += p.n_signals;
            p.id = 0;
            joined++;
        }
        if (joined)
            tr.notes += (tr.notes.empty() ? "" : "; ") + std::to_string(joined) +
                        " single pulses at its period and phase (its own pulses) merged";
    }
}

// Groups the stored detections, makes one candidate of each group, folds secondary ones into their
// source and flags the rest. Nothing is written back, so the merging is worked out anew on each
// call.
std::vector<candidate_row> list_candidates(database& db, const list_filter& f) {
    std::vector<detection> d = load_detections(db);
    union_find uf(d.size());
    merge(d, uf);
    // The key is the group's representative. Indices are added in rising order, so the members of
    // a group stay in order of id, which make_row uses to settle ties.
    std::map<size_t, std::vector<size_t>> groups;
    for (size_t i = 0; i < d.size(); i++) groups[uf.find(i)].push_back(i);
    std::vector<candidate_row> all;
    std::vector<double> beams, tols;
    std::vector<int> chunk_large, fft_len;
    for (auto& g : groups) {
        candidate_row c = make_row(d, g.second);
        double pos = 0, neg = 0, beam = 0;
        const detection* best = nullptr;
        for (size_t m : g.second) {
            pos = std::max(pos, d[m].sigma_pos);
            neg = std::max(neg, d[m].sigma_neg);
            beam = std::max(beam, d[m].beam);
            if (!best || d[m].sigma > best->sigma) best = &d[m];
        }
        const double hi = std::max(pos, neg), lo = std::min(pos, neg);
        // Compares the best strength at positive DMs with the best at negative ones over all
        // detections of the group. A group without any strength is left out, as 0 against 0 would
        // pass the ratio.
        if (hi > 0 && lo >= kBothSignsRatio * hi) add_reason(c.rfi_why, "as strong at both DM signs");
        all.push_back(std::move(c));
        beams.push_back(beam);
        // The tolerance is one chunk in physical DM: the large one for a train, the small one for
        // a pulse. It is zero when the strongest detection is at DM 0.
        tols.push_back(std::fabs(best->pc_per_index) * (best->kind == "train" ? best->chunk_large : best->chunk_small));
        chunk_large.push_back(best->chunk_large);
        fft_len.push_back(best->fft_len);
    }
    // These passes share the vectors by position, so they only mark candidates with id 0. Echoes
    // go first, which means the later passes see pulses with their echoes' units already included.
    echoes_into_pulses(all, chunk_large, fft_len);
    fold_pulses_into_pulses(all, chunk_large);
    train_pulses_into_trains(all, chunk_large);
    std::vector<double> kept_beams, kept_tols;
    std::vector<int> kept_chunks;
    std::vector<candidate_row> kept;
    // Removes the marked candidates together with their entries in the parallel vectors. flag runs
    // only after this, so merged candidates count neither as simultaneous events nor as repeats.
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].id == 0) continue;
        kept.push_back(std::move(all[i]));
        kept_beams.push_back(beams[i]);
        kept_tols.push_back(tols[i]);
        kept_chunks.push_back(chunk_large[i]);
    }
    all = std::move(kept);
    flag(all, kept_beams, kept_tols, kept_chunks);

    std::vector<candidate_row> out;
    for (candidate_row& c : all) {
        // A minimum that is not finite switches the limit off. The negated comparison also drops a
        // candidate whose own sigma is NaN.
        if (!(c.sigma >= (std::isfinite(f.min_sigma) ? f.min_sigma : -1e300))) continue;
        if (f.flag == "rfi" && !c.rfi) continue;
        if (f.flag == "repeat" && c.repeats == 0) continue;
        if (f.flag == "clean" && (c.rfi || c.repeats > 0)) continue;
        out.push_back(std::move(c));
    }
    // Unflagged candidates come before flagged ones, then those with repeats, then the stronger.
    // The id settles ties, so the order is the same on every run and the limit below cuts at a
    // fixed place.
    std::sort(out.begin(), out.end(), [](const candidate_row& x, const candidate_row& y) {
        if (x.rfi != y.rfi) return !x.rfi;
        if ((x.repeats > 0) != (y.repeats > 0)) return x.repeats > 0;
        if (x.sigma != y.sigma) return x.sigma > y.sigma;
        return x.id < y.id;
    });
    // The limit applies after sorting, so the first ones are kept. A negative limit means all, and
    // zero gives an empty list.
    if (f.limit >= 0 && static_cast<long>(out.size()) > f.limit) out.resize(static_cast<size_t>(f.limit));
    return out;
}

// Reads the signals of every detection merged into the candidate, in order of the detection ids in
// parts. Within one detection the descending order of the list name puts "pulses" before
// "best_pulses".
std::vector<member_row> candidate_members(database& db, const candidate_row& c) {
    std::vector<member_row> out;
    for (int64_t part : c.parts) {
        std::vector<row> rows;
        db.run("SELECT s.list, s.dm, s.scale, s.ffa_scale, s.peak_bin, s.period, s.peak_power, s.sigma, s.strongest,"
               " s.time_series, r.wu_name FROM signals s JOIN results r ON r.id = s.result_id"
               " WHERE s.candidate_id = ? ORDER BY s.list DESC, s.ordinal ASC",
               {part}, &rows);
        for (const row& r : rows) {
            member_row m;
            m.list = col_text(r, 0);
            m.dm = static_cast<int>(col_int(r, 1));
            m.scale = static_cast<int>(col_int(r, 2));
            m.ffa_scale = static_cast<int>(col_int(r, 3));
            m.peak_bin = col_int(r, 4);
            m.period = col_double(r, 5);
            m.peak_power = col_double(r, 6);
            m.sigma = col_double(r, 7);
            // Each detection has its own strongest signal in the database. Only the one of the
            // detection that gave the candidate its id keeps the mark.
            m.strongest = col_int(r, 8) != 0 && part == c.id;
            m.wu_name = col_text(r, 10);
            const std::string ts = col_text(r, 9);
            // Splits the text written by series_text: atoi reads up to the next comma, and the
            // loop goes on behind it. An empty text gives no samples.
            for (size_t at = 0; at < ts.size();) {
                m.time_series.push_back(std::atoi(ts.c_str() + at));
                const size_t comma = ts.find(',', at);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            out.push_back(std::move(m));
        }
    }
    return out;
}

int64_t count_rows(database& db, const std::string& table) {
    // Only the catalogue's own table names reach here, never a text from a file.
    static const std::set<std::string> known{"results", "candidates", "signals"};
    // A table name cannot be passed as a bound value and has to be pasted into the query, so only
    // the three listed names get that far.
    if (!known.count(table)) throw db_error("no table " + table);
    auto v = db.scalar("SELECT COUNT(*) FROM " + table);
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

}  // namespace catalog
