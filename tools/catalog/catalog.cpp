#include "catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "cv_result_file.h"
#include "cv_units.h"
#include "sift.h"

namespace catalog {

namespace {

// One schema for both databases; only the key column's type differs.
const char* const kSchema[] = {
    "CREATE TABLE catalog_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE results (id @ID@, wu_name TEXT NOT NULL, content_hash TEXT NOT NULL, source TEXT NOT NULL,"
    " finished INTEGER NOT NULL, n_single INTEGER NOT NULL, n_repeat INTEGER NOT NULL, n_best INTEGER NOT NULL,"
    " n_candidates INTEGER NOT NULL, receiver TEXT, sample_rate DOUBLE PRECISION, center_freq DOUBLE PRECISION,"
    " beam_deg DOUBLE PRECISION, jd0 DOUBLE PRECISION, jd1 DOUBLE PRECISION, ra0 DOUBLE PRECISION,"
    " dec0 DOUBLE PRECISION, ra1 DOUBLE PRECISION, dec1 DOUBLE PRECISION, dm_low BIGINT, dm_high BIGINT,"
    " dm_chunk_small BIGINT, dm_chunk_large BIGINT, fft_len BIGINT, max_coadd BIGINT, nsamples BIGINT,"
    " UNIQUE (wu_name, content_hash))",
    "CREATE TABLE candidates (id @ID@, result_id BIGINT NOT NULL REFERENCES results(id), kind TEXT NOT NULL,"
    " dm BIGINT NOT NULL, dm_pc DOUBLE PRECISION, dm_min BIGINT, dm_max BIGINT, dm_tol_pc DOUBLE PRECISION,"
    " scale BIGINT, width_samples DOUBLE PRECISION, width_s DOUBLE PRECISION, period_samples DOUBLE PRECISION,"
    " period_s DOUBLE PRECISION, peak_bin BIGINT, time_s DOUBLE PRECISION, jd DOUBLE PRECISION,"
    " half_span_d DOUBLE PRECISION, ra DOUBLE PRECISION, decl DOUBLE PRECISION, beam_deg DOUBLE PRECISION,"
    " sigma DOUBLE PRECISION, sigma_pos DOUBLE PRECISION, sigma_neg DOUBLE PRECISION,"
    " n_signals INTEGER NOT NULL, rfi INTEGER NOT NULL, rfi_why TEXT NOT NULL, repeats INTEGER NOT NULL)",
    "CREATE TABLE signals (id @ID@, result_id BIGINT NOT NULL REFERENCES results(id),"
    " candidate_id BIGINT REFERENCES candidates(id), list TEXT NOT NULL, ordinal INTEGER NOT NULL,"
    " dm BIGINT, scale BIGINT, ffa_scale BIGINT, fft_num BIGINT, peak_bin BIGINT, period DOUBLE PRECISION,"
    " peak_power DOUBLE PRECISION, num_std_devs DOUBLE PRECISION, sigma DOUBLE PRECISION, ra DOUBLE PRECISION,"
    " decl DOUBLE PRECISION, jd DOUBLE PRECISION, strongest INTEGER NOT NULL, time_series TEXT)",
    "CREATE INDEX candidates_time ON candidates (kind, jd)",
    "CREATE INDEX candidates_half ON candidates (kind, half_span_d)",
    "CREATE INDEX candidates_decl ON candidates (decl)",
    "CREATE INDEX candidates_beam ON candidates (beam_deg)",
    "CREATE INDEX candidates_result ON candidates (result_id)",
    "CREATE INDEX signals_candidate ON signals (candidate_id)",
    "CREATE INDEX signals_result ON signals (result_id)",
};

std::string ddl(const database& db, const char* text) {
    std::string s = text;
    const std::string key = db.is_postgres() ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    for (size_t at; (at = s.find("@ID@")) != std::string::npos;) s.replace(at, 4, key);
    return s;
}

// Whether any of the named tables (a quoted, comma-separated list of the
// catalogue's own names) exists.
bool has_table(database& db, const std::string& names) {
    const std::string q = db.is_postgres()
                              ? "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema()"
                                " AND table_name IN (" + names + ")"
                              : "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name IN (" + names + ")";
    return db.scalar(q).has_value();
}

bool has_meta_table(database& db) { return has_table(db, "'catalog_meta'"); }

std::string content_hash(const std::string& text) {
    // Two FNV-1a 64 passes with different offsets: 128 bits, enough to tell
    // results of one work unit apart.
    uint64_t a = 14695981039346656037ull, b = 0x84222325cbf29ce4ull;
    for (unsigned char c : text) {
        a = (a ^ c) * 1099511628211ull;
        b = (b ^ static_cast<unsigned char>(c + 0x5b)) * 1099511628211ull;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%016llx%016llx-%zu", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b), text.size());
    return buf;
}

std::string series_text(const cv_signal& s) {
    std::string out;
    for (size_t i = 0; i < s.time_series.data.size() && i < 4096; i++) {
        if (i) out += ',';
        out += std::to_string(static_cast<int>(s.time_series.data[i]));
    }
    return out;
}

double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Angular separation in degrees of two positions (RA in hours, Dec in degrees).
double separation_deg(double ra1, double dec1, double ra2, double dec2) {
    const double d2r = M_PI / 180;
    const double a1 = ra1 * 15 * d2r, a2 = ra2 * 15 * d2r, d1 = dec1 * d2r, d2 = dec2 * d2r;
    const double sd = std::sin((d2 - d1) / 2), sa = std::sin((a2 - a1) / 2);
    const double h = sd * sd + std::cos(d1) * std::cos(d2) * sa * sa;
    return 2 * std::asin(std::sqrt(std::clamp(h, 0.0, 1.0))) / d2r;
}

void add_reason(std::string& why, const std::string& reason) {
    if (why.find(reason) != std::string::npos) return;
    if (!why.empty()) why += "; ";
    why += reason;
}

struct one_signal {
    const cv_signal* sig;
    const char* list;
    int ordinal;
};

// What ingest computes for a candidate before storing it.
struct new_candidate {
    const sift_candidate* sc;
    std::string kind;
    int dm, scale;
    double dm_pc, dm_tol_pc, width_samples, width_s, period_samples, period_s, time_s, jd, half_d, ra, decl;
    int64_t peak_bin;
    double sigma;
    bool rfi = false;
    std::string rfi_why;
    int repeats = 0;
    int64_t id = 0;
};

double scalar_double(database& db, const std::string& sql, const std::vector<param>& ps) {
    row r{db.scalar(sql, ps)};
    return col_double(r, 0);
}

// The interference rule across work units: candidates of the same kind at
// the same time (trains: overlapping recordings and the same period within
// 0.1%, or twice or half of it) in at least kRfiWorkUnits work units, this
// one included.
void flag_same_time(database& db, new_candidate& c, int64_t result_id) {
    const double tol_d = kSameTimeS / 86400;
    const double max_half = std::max(0.0, scalar_double(db, "SELECT COALESCE(MAX(half_span_d), 0) FROM candidates"
                                                            " WHERE kind = ?", {c.kind}));
    const double reach = c.half_d + max_half + tol_d;
    std::vector<row> rows;
    db.run("SELECT id, result_id, jd, half_span_d, period_s, rfi_why FROM candidates"
           " WHERE kind = ? AND jd >= ? AND jd <= ? AND result_id <> ?",
           {c.kind, c.jd - reach, c.jd + reach, result_id}, &rows);
    std::set<int64_t> units;
    std::vector<const row*> matched;
    for (const row& r : rows) {
        if (std::fabs(col_double(r, 2) - c.jd) > col_double(r, 3) + c.half_d + tol_d) continue;
        if (c.kind == "train" && !harmonic_ratio(col_double(r, 4), c.period_s, 0.001, 2, 2, 1)) continue;
        units.insert(col_int(r, 1));
        matched.push_back(&r);
    }
    if (static_cast<int>(units.size()) + 1 < kRfiWorkUnits) return;
    add_reason(c.rfi_why, "same time in many work units");
    c.rfi = true;
    for (const row* r : matched) {
        std::string why = col_text(*r, 5);
        add_reason(why, "same time in many work units");
        db.run("UPDATE candidates SET rfi = 1, rfi_why = ? WHERE id = ?", {why, col_int(*r, 0)});
    }
}

// The repeat rule: candidates of other work units within a beam width of the
// sky position (the wider of the two beams) and a DM tolerance (the coarser
// of the two: a small DM chunk for single pulses, a large one for trains).
void link_repeats(database& db, new_candidate& c, double beam_deg, int64_t result_id) {
    const double max_beam = scalar_double(db, "SELECT COALESCE(MAX(beam_deg), 0) FROM candidates", {});
    const double band = std::max(beam_deg, max_beam);
    std::vector<row> rows;
    db.run("SELECT id, dm, dm_pc, dm_tol_pc, ra, decl, beam_deg FROM candidates"
           " WHERE decl >= ? AND decl <= ? AND result_id <> ?",
           {c.decl - band, c.decl + band, result_id}, &rows);
    for (const row& r : rows) {
        if ((col_int(r, 1) < 0) != (c.dm < 0)) continue;
        if (std::fabs(col_double(r, 2) - c.dm_pc) > std::max(col_double(r, 3), c.dm_tol_pc)) continue;
        if (separation_deg(col_double(r, 4), col_double(r, 5), c.ra, c.decl) > std::max(col_double(r, 6), beam_deg))
            continue;
        c.repeats++;
        db.run("UPDATE candidates SET repeats = repeats + 1 WHERE id = ?", {col_int(r, 0)});
    }
}

ingest_outcome skipped(const std::string& why) {
    ingest_outcome o;
    o.kind = ingest_outcome::skipped;
    o.why = why;
    return o;
}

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
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
        why = "cannot read it";
        return false;
    }
    return true;
}

}  // namespace

void prepare_schema(database& db) {
    if (!has_meta_table(db)) {
        if (has_table(db, "'results', 'candidates', 'signals'"))
            throw db_error("the database holds catalogue tables without a schema version; refusing to change it");
        // Two first runs at once: the loser's transaction fails and finds the
        // winner's schema.
        db.begin();
        try {
            if (!has_meta_table(db)) {
                for (const char* s : kSchema) db.run(ddl(db, s));
                db.run("INSERT INTO catalog_meta (key, value) VALUES ('schema_version', ?)",
                       {std::to_string(kSchemaVersion)});
            }
            db.commit();
        } catch (...) {
            db.rollback();
            if (!has_meta_table(db)) throw;
        }
    }
    const auto v = db.scalar("SELECT value FROM catalog_meta WHERE key = 'schema_version'");
    const int version = v ? std::atoi(v->c_str()) : 0;
    if (version == kSchemaVersion) return;
    if (version < kSchemaVersion)
        throw db_error("the database has catalogue schema version " + std::to_string(version) +
                       ", older than this program's " + std::to_string(kSchemaVersion) +
                       ", and no upgrade from it is known; ingest into a new database");
    throw db_error("the database has catalogue schema version " + std::to_string(version) +
                   ", newer than this program's " + std::to_string(kSchemaVersion) + "; use a newer cv_catalog");
}

ingest_outcome ingest_file(database& db, const std::string& path) {
    std::string text, why;
    if (!read_bounded(path, text, why)) return skipped(why);
    return ingest_text(db, text, path);
}

ingest_outcome ingest_text(database& db, const std::string& text, const std::string& path) {
    if (text.size() > static_cast<size_t>(kMaxResultBytes))
        return skipped("larger than " + std::to_string(kMaxResultBytes >> 20) + " MiB");
    result_file rf;
    std::string error;
    if (!parse_result_text(text, path, rf, error)) {
        // The reader names the path itself; keep only the reason.
        const std::string prefix = path + " ";
        return skipped(error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error);
    }
    if (!rf.has_header || rf.wu_name.empty()) return skipped("has no work unit header with a name");
    if (!rf.finished) return skipped("is unfinished (no best pulses)");
    if (rf.signals.size() + rf.best.size() > kMaxSignals)
        return skipped("holds more than " + std::to_string(kMaxSignals) + " signals");

    const workunit_header& h = rf.header;
    const wu_units u = units_of(h);
    const analysis_cfg& a = h.analysis_cfg.rec;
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
    std::vector<sift_candidate> cands = sift(for_sift, sp);

    double beam = h.receiver_cfg.rec.beam_width;
    if (!(beam > 0) || !std::isfinite(beam)) beam = kDefaultBeamDeg;
    beam = std::min(beam, kMaxBeamDeg);
    const coordinate_t& t0 = h.data_desc.start;
    const coordinate_t& t1 = h.data_desc.end;
    const double jd0 = finite_or(t0.time, 0), jd1 = finite_or(t1.time, jd0);
    double ra_mid = std::fabs(t1.ra - t0.ra) < 12 ? 0.5 * (t0.ra + t1.ra) : t0.ra;
    const double dec_mid = 0.5 * (finite_or(t0.dec, 0) + finite_or(t1.dec, 0));
    ra_mid = finite_or(ra_mid, 0);

    std::vector<new_candidate> nc;
    std::vector<long> owner(in.size(), -1);
    for (const sift_candidate& sc : cands) {
        new_candidate c;
        c.sc = &sc;
        const size_t bi = back[sc.best];
        const cv_signal& b = *all[bi].sig;
        c.kind = sc.train ? "train" : "single";
        c.dm = b.dm;
        c.scale = std::clamp(b.scale, 0, 14);
        c.dm_pc = u.dm_pc(b.dm);
        c.dm_tol_pc = u.dm_pc(sc.train ? sp.dm_chunk_large : sp.dm_chunk_small);
        c.peak_bin = b.peak_bin;
        c.sigma = in[bi].sigma;
        if (sc.train) {
            c.width_samples = c.width_s = 0;
            c.period_samples = period_samples(in[bi]);
            c.period_s = u.seconds(c.period_samples);
            c.time_s = u.seconds(0.5 * h.data_desc.nsamples);
            c.jd = 0.5 * (jd0 + jd1);
            c.half_d = std::min(1.0, 0.5 * std::fabs(jd1 - jd0));
            c.ra = ra_mid;
            c.decl = dec_mid;
        } else {
            c.width_samples = static_cast<double>(width_samples(c.scale));
            c.width_s = u.seconds(c.width_samples);
            c.period_samples = c.period_s = 0;
            c.time_s = u.seconds(static_cast<double>(b.peak_bin));
            c.jd = jd0 + u.seconds(b.peak_bin + 0.5 * c.width_samples) / 86400;
            c.half_d = 0.5 * c.width_s / 86400;
            c.ra = finite_or(b.ra, ra_mid);
            c.decl = finite_or(b.decl, dec_mid);
        }
        if (std::fabs(c.dm_pc) < kRfiDmPc) add_reason(c.rfi_why, "strongest near DM 0");
        const double hi = std::max(sc.sigma_pos, sc.sigma_neg), lo = std::min(sc.sigma_pos, sc.sigma_neg);
        if (hi > 0 && lo >= kBothSignsRatio * hi) add_reason(c.rfi_why, "as strong at both DM signs");
        c.rfi = !c.rfi_why.empty();
        for (size_t m : sc.members) owner[back[m]] = static_cast<long>(nc.size());
        nc.push_back(std::move(c));
    }

    ingest_outcome out;
    db.begin();
    try {
        // Assimilators on several machines: one result's flags at a time.
        if (db.is_postgres()) db.run("LOCK TABLE candidates IN SHARE ROW EXCLUSIVE MODE");
        const std::string hash = content_hash(text);
        if (db.scalar("SELECT id FROM results WHERE wu_name = ? AND content_hash = ?", {rf.wu_name, hash})) {
            db.rollback();
            out.kind = ingest_outcome::present;
            return out;
        }
        int n_single = 0, n_repeat = 0;
        for (const cv_signal& s : rf.signals) (s.period > 0 ? n_repeat : n_single)++;
        const auto id_text = db.scalar(
            "INSERT INTO results (wu_name, content_hash, source, finished, n_single, n_repeat, n_best, n_candidates,"
            " receiver, sample_rate, center_freq, beam_deg, jd0, jd1, ra0, dec0, ra1, dec1, dm_low, dm_high,"
            " dm_chunk_small, dm_chunk_large, fft_len, max_coadd, nsamples)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
            {rf.wu_name, hash, path, 1, n_single, n_repeat, static_cast<int>(rf.best.size()),
             static_cast<int>(nc.size()), std::string(h.receiver_cfg.rec.name, strnlen(h.receiver_cfg.rec.name, sizeof h.receiver_cfg.rec.name)),
             u.sample_rate, u.center_freq_mhz, beam, jd0, jd1, t0.ra, t0.dec, t1.ra, t1.dec, a.dm_low, a.dm_high,
             a.dm_chunk_small, a.dm_chunk_large, a.fft_len, a.max_coadd, h.data_desc.nsamples});
        const int64_t result_id = id_text ? std::strtoll(id_text->c_str(), nullptr, 10) : 0;

        for (new_candidate& c : nc) {
            flag_same_time(db, c, result_id);
            link_repeats(db, c, beam, result_id);
            const auto cid = db.scalar(
                "INSERT INTO candidates (result_id, kind, dm, dm_pc, dm_min, dm_max, dm_tol_pc, scale, width_samples,"
                " width_s, period_samples, period_s, peak_bin, time_s, jd, half_span_d, ra, decl, beam_deg, sigma,"
                " sigma_pos, sigma_neg, n_signals, rfi, rfi_why, repeats)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                {result_id, c.kind, c.dm, c.dm_pc, c.sc->dm_min, c.sc->dm_max, c.dm_tol_pc, c.scale, c.width_samples,
                 c.width_s, c.period_samples, c.period_s, c.peak_bin, c.time_s, c.jd, c.half_d, c.ra, c.decl, beam,
                 c.sigma, c.sc->sigma_pos, c.sc->sigma_neg, static_cast<int>(c.sc->members.size()), c.rfi ? 1 : 0,
                 c.rfi_why, c.repeats});
            c.id = cid ? std::strtoll(cid->c_str(), nullptr, 10) : 0;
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
                const bool strongest = o >= 0 && back[nc[static_cast<size_t>(o)].sc->best] == i;
                ps.push_back(result_id);
                ps.push_back(o >= 0 ? param(nc[static_cast<size_t>(o)].id) : param());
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
    out.candidates = static_cast<int>(nc.size());
    return out;
}

std::vector<candidate_row> list_candidates(database& db, const list_filter& f) {
    std::string sql =
        "SELECT c.id, c.result_id, r.wu_name, c.kind, c.dm, c.scale, c.dm_pc, c.width_samples, c.width_s,"
        " c.period_samples, c.period_s, c.peak_bin, c.time_s, c.jd, c.ra, c.decl, c.sigma, c.n_signals, c.dm_min,"
        " c.dm_max, c.rfi, c.rfi_why, c.repeats FROM candidates c JOIN results r ON r.id = c.result_id"
        " WHERE c.sigma >= ?";
    std::vector<param> ps{std::isfinite(f.min_sigma) ? f.min_sigma : -1e300};
    if (f.flag == "rfi") sql += " AND c.rfi = 1";
    else if (f.flag == "repeat") sql += " AND c.repeats > 0";
    else if (f.flag == "clean") sql += " AND c.rfi = 0 AND c.repeats = 0";
    sql += " ORDER BY c.rfi ASC, CASE WHEN c.repeats > 0 THEN 0 ELSE 1 END ASC, c.sigma DESC, c.id ASC";
    if (f.limit >= 0) {
        sql += " LIMIT ?";
        ps.push_back(static_cast<int64_t>(f.limit));
    }
    std::vector<row> rows;
    db.run(sql, ps, &rows);
    std::vector<candidate_row> out;
    out.reserve(rows.size());
    for (const row& r : rows) {
        candidate_row c;
        c.id = col_int(r, 0);
        c.result_id = col_int(r, 1);
        c.wu_name = col_text(r, 2);
        c.kind = col_text(r, 3);
        c.dm = static_cast<int>(col_int(r, 4));
        c.scale = static_cast<int>(col_int(r, 5));
        c.dm_pc = col_double(r, 6);
        c.width_samples = col_double(r, 7);
        c.width_s = col_double(r, 8);
        c.period_samples = col_double(r, 9);
        c.period_s = col_double(r, 10);
        c.peak_bin = col_int(r, 11);
        c.time_s = col_double(r, 12);
        c.jd = col_double(r, 13);
        c.ra = col_double(r, 14);
        c.decl = col_double(r, 15);
        c.sigma = col_double(r, 16);
        c.n_signals = static_cast<int>(col_int(r, 17));
        c.dm_min = static_cast<int>(col_int(r, 18));
        c.dm_max = static_cast<int>(col_int(r, 19));
        c.rfi = col_int(r, 20) != 0;
        c.rfi_why = col_text(r, 21);
        c.repeats = static_cast<int>(col_int(r, 22));
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<member_row> candidate_members(database& db, int64_t candidate_id) {
    std::vector<row> rows;
    db.run("SELECT list, dm, scale, ffa_scale, peak_bin, period, peak_power, sigma, strongest, time_series"
           " FROM signals WHERE candidate_id = ? ORDER BY list DESC, ordinal ASC",
           {candidate_id}, &rows);
    std::vector<member_row> out;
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
        m.strongest = col_int(r, 8) != 0;
        const std::string ts = col_text(r, 9);
        for (size_t at = 0; at < ts.size();) {
            m.time_series.push_back(std::atoi(ts.c_str() + at));
            const size_t comma = ts.find(',', at);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        out.push_back(std::move(m));
    }
    return out;
}

int64_t count_rows(database& db, const std::string& table) {
    // Only the catalogue's own table names reach here, never a text from a file.
    static const std::set<std::string> known{"results", "candidates", "signals"};
    if (!known.count(table)) throw db_error("no table " + table);
    auto v = db.scalar("SELECT COUNT(*) FROM " + table);
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

}  // namespace catalog
