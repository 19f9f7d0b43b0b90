// The catalogue's ingestion of arbitrary text into an SQLite database in
// memory: no crash and no database error, whatever the text; a text that is
// stored is stored whole, and storing it again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "catalog.h"

namespace {

int64_t count(catalog::database& db, const char* sql) {
    auto v = db.scalar(sql);
    return v ? std::atoll(v->c_str()) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static catalog::database* db = [] {
        auto d = catalog::open_database(":memory:");
        catalog::prepare_schema(*d);
        return d.release();
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const catalog::ingest_outcome o = catalog::ingest_text(*db, text, "fuzz");
        if (o.kind == catalog::ingest_outcome::skipped) {
            if (o.why.empty() || count(*db, "SELECT COUNT(*) FROM results") != 0) abort();
            return 0;
        }
        if (o.kind != catalog::ingest_outcome::stored) abort();
        if (count(*db, "SELECT COUNT(*) FROM signals") != o.signals) abort();
        if (count(*db, "SELECT COUNT(*) FROM candidates") != o.candidates) abort();
        if (count(*db, "SELECT COUNT(*) FROM signals WHERE candidate_id IS NOT NULL AND candidate_id NOT IN"
                       " (SELECT id FROM candidates)") != 0)
            abort();
        if (catalog::ingest_text(*db, text, "fuzz").kind != catalog::ingest_outcome::present) abort();
        db->run("DELETE FROM signals");
        db->run("DELETE FROM candidates");
        db->run("DELETE FROM results");
    } catch (const catalog::db_error&) {
        abort();
    }
    return 0;
}
