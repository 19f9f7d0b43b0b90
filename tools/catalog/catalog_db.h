// The catalogue's database connection: SQLite (a file) or PostgreSQL (a
// postgresql:// or postgres:// connection string), behind one small
// interface. Statements are written once with ? placeholders; every value
// is bound, never spliced into the text.
#ifndef CV_CATALOG_DB_H
#define CV_CATALOG_DB_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace catalog {

// A failed statement or connection. `unique` marks a unique-constraint
// violation (another writer stored the same row first).
struct db_error : std::runtime_error {
    db_error(const std::string& what, bool is_unique = false) : std::runtime_error(what), unique(is_unique) {}
    bool unique;
};

// One bound value: NULL, an integer, a real or a text. Non-finite reals are
// stored as NULL.
struct param {
    enum kind_t { null, integer, real, text } kind = null;
    int64_t i = 0;
    double d = 0;
    std::string s;

    param() = default;
    param(int v) : kind(integer), i(v) {}
    param(int64_t v) : kind(integer), i(v) {}
    param(double v);
    param(const std::string& v) : kind(text), s(v) {}
    param(const char* v) : kind(text), s(v) {}
    std::string as_text() const;  // the text PostgreSQL receives
};

// A result row: each column as text, or nullopt for NULL.
using row = std::vector<std::optional<std::string>>;

class database {
public:
    virtual ~database() = default;
    virtual bool is_postgres() const = 0;
    // Runs one statement; the rows it returns (if any) are appended to rows.
    void run(const std::string& sql, const std::vector<param>& params = {}, std::vector<row>* rows = nullptr) {
        execute(sql, params, rows);
    }

    void begin() { run(is_postgres() ? "BEGIN" : "BEGIN IMMEDIATE"); }
    void commit() { run("COMMIT"); }
    void rollback();  // never throws
    // The first column of the first row, or nullopt when there is none.
    std::optional<std::string> scalar(const std::string& sql, const std::vector<param>& params = {});
    // Size of the stored data in bytes (the file, or the PostgreSQL database).
    virtual int64_t size_bytes() = 0;

protected:
    virtual void execute(const std::string& sql, const std::vector<param>& params, std::vector<row>* rows) = 0;
};

// True when target names a PostgreSQL server rather than an SQLite file.
bool is_postgres_url(const std::string& target);

// Opens (creating an SQLite file when missing); throws db_error. Read-only:
// a missing SQLite file is an error and nothing is written to it.
std::unique_ptr<database> open_database(const std::string& target, bool read_only = false);

// Number helpers for rows; a NULL or malformed column gives the fallback.
double col_double(const row& r, size_t i, double fallback = 0);
int64_t col_int(const row& r, size_t i, int64_t fallback = 0);
std::string col_text(const row& r, size_t i);

}  // namespace catalog

#endif
