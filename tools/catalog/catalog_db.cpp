// SQLite and PostgreSQL behind the catalogue's database interface.
#include "catalog_db.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace catalog {

// A NaN or infinity leaves kind at its default, null, so the statement binds NULL and d stays 0.
param::param(double v) {
    if (std::isfinite(v)) {
        kind = real;
        d = v;
    }
}

// Only pg_database::execute needs this, since SQLite binds each kind natively. A null gives an
// empty string here, so the caller must look at kind to tell NULL from an empty text.
std::string param::as_text() const {
    char buf[40];
    switch (kind) {
    case integer:
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i));
        return buf;
    case real:
        // Seventeen significant digits are enough for any double to read back as exactly the same
        // value.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
    case text:
        return s;
    case null:
        break;
    }
    return std::string();
}

// Errors are swallowed so that this can be called while another failure is being handled without
// replacing it.
void database::rollback() {
    try {
        run("ROLLBACK");
    } catch (const db_error&) {
        // Nothing was open, or the connection is gone: either way nothing is kept.
    }
}

std::optional<std::string> database::scalar(const std::string& sql, const std::vector<param>& params) {
    std::vector<row> rows;
    run(sql, params, &rows);
    // No row, a row without columns and a NULL in the first column all come back as nullopt, so a
    // caller cannot tell them apart.
    if (rows.empty() || rows[0].empty()) return std::nullopt;
    return rows[0][0];
}

bool is_postgres_url(const std::string& target) {
    // rfind with position 0 tests only the start of the string, so a file path with such a prefix
    // further in still counts as SQLite.
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

double col_double(const row& r, size_t i, double fallback) {
    if (i >= r.size() || !r[i]) return fallback;
    char* end = nullptr;
    const double v = std::strtod(r[i]->c_str(), &end);
    // strtod leaves end at the start when it finds no number, and only then is the fallback used.
    // "2.5" gives 2.5 and "abc" gives the fallback.
    return end != r[i]->c_str() ? v : fallback;
}

int64_t col_int(const row& r, size_t i, int64_t fallback) {
    if (i >= r.size() || !r[i]) return fallback;
    char* end = nullptr;
    // Base 10 keeps a leading zero from meaning octal: "010" gives 10.
    const long long v = std::strtoll(r[i]->c_str(), &end, 10);
    return end != r[i]->c_str() ? v : fallback;
}

std::string col_text(const row& r, size_t i) { return i < r.size() && r[i] ? *r[i] : std::string(); }

namespace {

// One SQLite connection with a cache of prepared statements keyed by their text. The object owns
// the connection and every statement in the cache.
class sqlite_database : public database {
public:
    sqlite_database(const std::string& path, bool read_only) : path_(path) {
        struct stat sb;
        // Checked before opening so that the message can say how a database comes to exist, where
        // SQLite would only report that it cannot open the file.
        if (read_only && stat(path.c_str(), &sb) != 0)
            throw db_error("no database " + path + " (ingest makes one)");
        const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            // A failed open usually still returns a handle, which carries the message and must be
            // closed. A null handle means that SQLite could not allocate one.
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw db_error("cannot open " + path + ": " + msg);
        }
        sqlite3_busy_timeout(db_, 30000);
        if (read_only) return;
        // A write-ahead log: a kill leaves the last commit in and nothing half
        // written; readers do not block the ingest.
        run("PRAGMA journal_mode=WAL", {}, nullptr);
        run("PRAGMA synchronous=NORMAL");
        // SQLite keeps this setting per connection and it is commonly off by default, so it is set
        // on each writing open.
        run("PRAGMA foreign_keys=ON");
    }
    ~sqlite_database() override {
        // Statements go first: sqlite3_close refuses to close a connection that still has
        // unfinalized ones.
        for (auto& kv : cache_) sqlite3_finalize(kv.second);
        sqlite3_close(db_);
    }

    bool is_postgres() const override { return false; }

    void execute(const std::string& sql, const std::vector<param>& params, std::vector<row>* rows) override {
        sqlite3_stmt* st = prepare(sql);
        // A cached statement has run before. It must be reset before new values can be bound, and
        // since a reset keeps the old values they are cleared separately, leaving any parameter
        // not supplied as NULL.
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        for (size_t k = 0; k < params.size(); k++) {
            const param& p = params[k];
            // SQLite counts parameters from 1, so params[0] goes to the first placeholder.
            const int n = static_cast<int>(k + 1);
            int rc = SQLITE_OK;
            switch (p.kind) {
            case param::null: rc = sqlite3_bind_null(st, n); break;
            case param::integer: rc = sqlite3_bind_int64(st, n, p.i); break;
            case param::real: rc = sqlite3_bind_double(st, n, p.d); break;
            case param::text:
                // SQLITE_TRANSIENT makes SQLite take its own copy, because the statement stays in
                // the cache longer than the caller's string is sure to live.
                rc = sqlite3_bind_text(st, n, p.s.data(), static_cast<int>(p.s.size()), SQLITE_TRANSIENT);
                break;
            }
            if (rc != SQLITE_OK) fail("bind");
        }
        // The busy handler covers most waits for another writer, but not all
        // (a journal mode switch, a WAL being recovered): those are retried
        // here, before any row has been returned.
        int waits = 0;
        bool stepped = false;
        for (;;) {
            const int rc = sqlite3_step(st);
            // At most 3000 waits of 10 ms, 30 seconds of sleep on top of the busy handler's own
            // waiting. Once a step has given anything but BUSY there is no retry, since starting
            // again would append the same rows twice.
            if (rc == SQLITE_BUSY && !stepped && waits < 3000) {
                sqlite3_reset(st);
                waits++;
                usleep(10000);
                continue;
            }
            stepped = true;
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                // The error code and message belong to the connection, so both are read before the
                // reset below makes another call on it.
                const bool unique = sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE ||
                                    sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY;
                std::string msg = sqlite3_errmsg(db_);
                sqlite3_reset(st);
                throw db_error("SQLite: " + msg, unique);
            }
            // Rows nobody asked for are still stepped through, so the statement runs to its end.
            if (!rows) continue;
            row r;
            const int ncol = sqlite3_column_count(st);
            for (int c = 0; c < ncol; c++) {
                if (sqlite3_column_type(st, c) == SQLITE_NULL) {
                    r.emplace_back(std::nullopt);
                } else {
                    // The text is fetched before its length: the call converts numbers to text,
                    // and sqlite3_column_bytes then measures that converted form.
                    const unsigned char* t = sqlite3_column_text(st, c);
                    r.emplace_back(std::string(reinterpret_cast<const char*>(t),
                                               static_cast<size_t>(sqlite3_column_bytes(st, c))));
                }
            }
            rows->push_back(std::move(r));
        }
        // Ends the statement's hold on its read snapshot. Left unreset in the cache, it could keep
        // locks and hold up checkpoints.
        sqlite3_reset(st);
    }

    int64_t size_bytes() override {
        // Moves the log's content into the main file and cuts the log to nothing, so that pages
        // are not counted in both places.
        run("PRAGMA wal_checkpoint(TRUNCATE)");
        struct stat sb;
        int64_t total = 0;
        for (const char* suffix : {"", "-wal", "-shm"})
            if (stat((path_ + suffix).c_str(), &sb) == 0) total += sb.st_size;
        return total;
    }

private:
    // The returned statement belongs to the cache and is good only until a later call empties it.
    // execute therefore uses it at once and never keeps it.
    sqlite3_stmt* prepare(const std::string& sql) {
        auto it = cache_.find(sql);
        if (it != cache_.end()) return it->second;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
            fail("prepare");
        // Batches of many shapes would fill the cache; keep it bounded.
        if (cache_.size() > 256) {
            // The whole cache is dropped, not just the oldest entry. The new statement is not in
            // it yet, so it survives, and the cache never holds more than 257.
            for (auto& kv : cache_) sqlite3_finalize(kv.second);
            cache_.clear();
        }
        cache_[sql] = st;
        return st;
    }
    // Reads the connection's latest error, so call it directly after the call that failed.
    [[noreturn]] void fail(const char* what) { throw db_error(std::string("SQLite ") + what + ": " + sqlite3_errmsg(db_)); }

    std::string path_;
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> cache_;
};

// ? placeholders become $1, $2, ...; the catalogue's statements hold no
// quoted question marks, but quoted text is skipped all the same.
std::string dollar_placeholders(const std::string& sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    bool quoted = false;
    for (char c : sql) {
        // A doubled quote inside a text toggles twice and so stays quoted. For example "a = ? AND
        // b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c = $2".
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

// libpq's messages span lines; ours are one line each.
std::string one_line(std::string msg) {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    for (char& c : msg)
        if (c == '\n' || c == '\t') c = ' ';
    return msg;
}

// One PostgreSQL connection. Parameters and results both travel as text, which gives rows the same
// form as those from SQLite.
class pg_database : public database {
public:
    explicit pg_database(const std::string& conninfo) {
        conn_ = PQconnectdb(conninfo.c_str());
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            const std::string msg = one_line(conn_ ? PQerrorMessage(conn_) : "out of memory");
            // libpq wants PQfinish even after a failed connect, and the destructor does not run
            // when a constructor throws, so the handle is freed here.
            PQfinish(conn_);
            conn_ = nullptr;
            throw db_error("cannot connect to PostgreSQL: " + msg);
        }
        // Keeps server notices, such as those for objects that already exist, off standard error.
        run("SET client_min_messages = warning");
    }
    ~pg_database() override { PQfinish(conn_); }

    bool is_postgres() const override { return true; }

    void execute(const std::string& sql, const std::vector<param>& params, std::vector<row>* rows) override {
        // texts owns the strings that values points into. It has its full size from the start, so
        // no later growth can move them.
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size());
        for (size_t k = 0; k < params.size(); k++) {
            texts[k] = params[k].as_text();
            values[k] = params[k].kind == param::null ? nullptr : texts[k].c_str();
        }
        // Without parameters the text goes unchanged, so a question mark in it keeps its own
        // meaning.
        const std::string text = params.empty() ? sql : dollar_placeholders(sql);
        // The null type list lets the server infer each parameter's type, and the final 0 asks for
        // results as text.
        PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            // 23505 is the SQLSTATE for a unique violation, the counterpart of the two constraint
            // codes tested for SQLite.
            const bool unique = state && std::string(state) == "23505";
            // Copied before PQclear, which frees the memory the message lives in.
            const std::string msg = one_line(PQresultErrorMessage(res));
            PQclear(res);
            throw db_error("PostgreSQL: " + msg, unique);
        }
        if (rows) {
            const int nrow = PQntuples(res), ncol = PQnfields(res);
            for (int i = 0; i < nrow; i++) {
                row r;
                for (int c = 0; c < ncol; c++) {
                    if (PQgetisnull(res, i, c))
                        r.emplace_back(std::nullopt);
                    else
                        r.emplace_back(std::string(PQgetvalue(res, i, c), static_cast<size_t>(PQgetlength(res, i, c))));
                }
                rows->push_back(std::move(r));
            }
        }
        PQclear(res);
    }

    int64_t size_bytes() override {
        // Counts the whole PostgreSQL database, including any tables in it that are not the
        // catalogue's.
        auto v = scalar("SELECT pg_database_size(current_database())");
        return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
    }

private:
    PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<database> open_database(const std::string& target, bool read_only) {
    if (is_postgres_url(target)) {
        auto db = std::make_unique<pg_database>(target);
        // Makes read only the default for every later transaction of this session, so the server
        // itself rejects writes.
        if (read_only) db->run("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
        return db;
    }
    // SQLite would take an empty name as a request for a temporary database that vanishes on
    // close.
    if (target.empty()) throw db_error("empty database name");
    return std::make_unique<sqlite_database>(target, read_only);
}

}  // namespace catalog
