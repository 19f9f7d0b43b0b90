// The catalogue end to end, the same tests on SQLite and on a real
// PostgreSQL server started here: real results of the search (made once),
// ingestion with its sifting and flags, list, the report in headless
// Chromium, malformed results, schema versions and a kill mid-ingest.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "catalog.h"
#include "catalog_db.h"
#include "cv_digest.h"
#include "cv_test_util.h"

using namespace cvtest;

namespace {

// Wraps a string as one single-quoted shell word, so spaces and $ in a path reach the program as
// they are. Nothing can be escaped inside single quotes, so each embedded quote closes the word,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The effective user decides two things: whether the PostgreSQL tools are run through runuser, and
// whether Chromium gets --no-sandbox.
bool is_root() { return geteuid() == 0; }

// The first folder of PATH holding name, else "".
std::string on_path(const std::string& name) {
    // An unset PATH is read as an empty one: the loop then never runs and the result is "". Empty
    // entries between colons are skipped, not taken as the current folder.
    const char* path = getenv("PATH");
    std::stringstream ss(path ? path : "");
    for (std::string dir; std::getline(ss, dir, ':');)
        if (!dir.empty() && is_executable(dir + "/" + name)) return dir + "/" + name;
    return "";
}

// An initdb on PATH wins, and its folder is taken to hold pg_ctl too. Otherwise the versioned
// folders are tried from 20 down to 11, so the newest installed server is used; "" means none was
// found.
std::string postgres_bin_dir() {
    const std::string initdb = on_path("initdb");
    if (!initdb.empty()) return initdb.substr(0, initdb.rfind('/'));
    for (int v = 20; v >= 11; v--) {
        const std::string d = "/usr/lib/postgresql/" + std::to_string(v) + "/bin";
        if (is_executable(d + "/initdb")) return d;
    }
    return "";
}

// Binding to port 0 lets the kernel choose an unused loopback port, and getsockname reads back
// which one it was. The result is 0 if either call fails.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    // The probe socket has to be closed before returning, or the server could not bind the same
    // port.
    close(fd);
    return port;
}

// A PostgreSQL server of its own on a loopback port, its data in a
// temporary folder; as root it runs as the postgres system user.
class pg_server {
public:
    // Brings the server up in a fixed order: find the tools, own the folder, pick a port, run
    // initdb, start. Each failure fills error and returns false at once; started_ is set only
    // after the last step, so the destructor never tries to stop a server that did not start.
    bool start(std::string& error) {
        const std::string bin = postgres_bin_dir();
        if (bin.empty()) {
            error = "no initdb on PATH nor under /usr/lib/postgresql (tools/install-deps.sh installs it)";
            return false;
        }
        if (dir_.path().empty()) {
            error = "no temporary folder";
            return false;
        }
        // Prefix for each server command. It stays empty for an ordinary user; as root it switches
        // to the postgres user, because initdb and the server refuse to run as root. The folder
        // must change owner first, since that user creates the data, socket and log files in it.
        std::string as;
        if (is_root()) {
            passwd* pw = getpwnam("postgres");
            if (!pw || chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                error = "running as root, but the postgres user cannot own " + dir_.path();
                return false;
            }
            as = "runuser -u postgres -- ";
        }
        port_ = free_port();
        // Kept with its runuser prefix and data folder, so that start and the destructor's stop
        // address the same server as the same user.
        ctl_ = as + quote(bin + "/pg_ctl") + " -D " + quote(dir_ / "data");
        // The superuser is named catalog because uri() connects under that name, and trust
        // authentication is why uri() carries no password. Skipping the sync to disk only saves
        // time: the data is thrown away with the folder.
        const std::string init = as + quote(bin + "/initdb") + " -D " + quote(dir_ / "data") +
                                 " -U catalog -A trust -E UTF8 --no-sync >" + quote(dir_ / "initdb.log") + " 2>&1";
        if (run_shell(init) != 0) {
            error = "initdb failed: " + read_file(dir_ / "initdb.log");
            return false;
        }
        // The Unix socket goes into the temporary folder because the default socket folder may not
        // be writable for this user. Switching fsync off does not touch what the kill test checks:
        // that test kills the client program, while the server keeps running.
        const std::string opts = "-p " + std::to_string(port_) + " -k " + dir_.path() +
                                 " -c listen_addresses=127.0.0.1 -c fsync=off";
        // With -w, pg_ctl returns only when the server is ready or 60 seconds have passed, so a
        // true result means uri() can be used at once. The options are quoted as a whole because
        // -o takes them as a single argument.
        if (run_shell(ctl_ + " -l " + quote(dir_ / "server.log") + " -w -t 60 -o " + quote(opts) + " start >/dev/null") != 0) {
            error = "pg_ctl start failed: " + read_file(dir_ / "server.log");
            return false;
        }
        started_ = true;
        return true;
    }
    // The body of a destructor runs before the members are destroyed, so the server has stopped
    // (-w waits for it) before dir_ goes. Fast mode disconnects clients that are still there
    // instead of waiting for them.
    ~pg_server() {
        if (started_) run_shell(ctl_ + " -m fast -w stop >/dev/null 2>&1");
    }
    std::string uri(const std::string& db) const {
        return "postgresql://catalog@127.0.0.1:" + std::to_string(port_) + "/" + db;
    }
    // A fresh, empty database for one test.
    std::string new_database() {
        // Names run catalog_1, catalog_2 and so on, unique within this server and free of
        // characters that would need quoting in SQL. The statement is sent over a connection to
        // the standing database postgres, since the new one does not exist yet.
        const std::string name = "catalog_" + std::to_string(++count_);
        catalog::open_database(uri("postgres"))->run("CREATE DATABASE " + name);
        return uri(name);
    }

private:
    TempDir dir_{"catalog_pg"};
    int port_ = 0;
    std::string ctl_;
    bool started_ = false;
    int count_ = 0;
};

// ---- real results, made once ---------------------------------------------

// Rewrites each <tag>value</tag> with f(value); `first_only` stops after one.
std::string map_tag(const std::string& text, const std::string& tag, const std::function<std::string(const std::string&)>& f,
                    bool first_only = false) {
    // Works on plain text, not on parsed XML: only a bare <tag> without attributes matches. What
    // lies outside the values is copied byte for byte, and a text without the tag comes back
    // unchanged.
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t a = text.find(open, at);
        // An opening tag without a closing one ends the loop just like no tag at all; the rest is
        // then copied untouched by the return.
        const size_t b = a == std::string::npos ? a : text.find(close, a);
        if (b == std::string::npos) break;
        out += text.substr(at, a + open.size() - at);
        out += f(text.substr(a + open.size(), b - a - open.size()));
        // Continues at the closing tag, not after it, so the next piece copies it. With
        // <ra>1</ra><ra>2</ra> and f giving 9, the pieces are "<ra>", "9", "</ra><ra>", "9" and
        // finally "</ra>".
        at = b;
        if (first_only) break;
    }
    return out + text.substr(at);
}

// Ten fixed decimals, where std::to_string would give six. For a time in days the last digit is
// 1e-10 day, about 8.6 microseconds; six decimals would round it to 0.0864 seconds.
std::string num(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10f", v);
    return buf;
}

// The same result under another work unit name, sky position and time, as
// the search would have written it there: a repeating pulse keeps the
// position 0, 0 the fold search gives it.
std::string variant(const std::string& base, const std::string& name, double ra, double dec, double shift_days) {
    // Times are shifted in each piece of text, but ra, dec and decl are replaced only when move is
    // true. The caller passes false for a repeating pulse, whose position must stay as it is.
    const auto shifted = [&](const std::string& text, bool move) {
        std::string t = text;
        if (move) {
            t = map_tag(t, "ra", [&](const std::string&) { return num(ra); });
            t = map_tag(t, "dec", [&](const std::string&) { return num(dec); });
            t = map_tag(t, "decl", [&](const std::string&) { return num(dec); });
        }
        return map_tag(t, "time", [&](const std::string& v) { return num(std::atof(v.c_str()) + shift_days); });
    };
    // Only the first <name> is replaced. The new name is inserted as it stands, so a caller who
    // wants markup characters in it must pass them already escaped, as the Chromium test does.
    const std::string named = map_tag(base, "name", [&](const std::string&) { return name; }, true);
    std::string out;
    size_t at = 0;
    // Cuts the text into pieces outside and inside <cv_signal> elements, because only the inside
    // pieces depend on the kind of signal. Each closing tag travels with the outside piece that
    // follows it, since at is set to its start.
    for (;;) {
        const size_t a = named.find("<cv_signal>", at);
        const size_t b = a == std::string::npos ? a : named.find("</cv_signal>", a);
        if (b == std::string::npos) break;
        out += shifted(named.substr(at, a - at), true);
        const std::string signal = named.substr(a, b - a);
        // A signal whose period is exactly 0 is a single pulse and moves with the work unit. The
        // test is textual, so it relies on the result file writing that period as a plain 0.
        out += shifted(signal, signal.find("<period>0</period>") != std::string::npos);
        at = b;
    }
    return out + shifted(named.substr(at), true);
}

// Filled once by runs() and then read by each test of the fixture. A non-empty error means a
// search failed and the texts must not be used; SetUp checks it before a test body runs.
struct corpus {
    TempDir dir{"catalog_runs"};
    std::string injected, noise;  // result file texts
    std::string error;
};

// The chunk sizes are the tolerances the sifting test allows around the injected DMs. They repeat
// the --dm-chunk-small 8 and --dm-chunk-large 32 that run_search writes as literals, so a change
// has to be made in both places.
constexpr int kPulseDm = 290, kTrainDm = 256, kChunkSmall = 8, kChunkLarge = 32;
// Must agree with the literal period=700 in the --train option that runs() passes.
constexpr double kTrainPeriod = 700;

// Makes a work unit and searches it in a folder of its own, named by tag, which also becomes the
// work unit's name. injections is left unquoted on purpose: it holds several options that the
// shell has to split, or nothing for pure noise. Success needs both a zero exit status and a
// pulse.out; otherwise c.error carries what the search wrote to stderr.txt.
bool run_search(corpus& c, const std::string& tag, const std::string& injections, std::string& out) {
    const std::string dir = c.dir / tag;
    mkdir(dir.c_str(), 0755);
    const std::string mk = "cd " + quote(dir) + " && " + quote(bin_path("cv_mkwu")) + " --out in.dat --name " + tag +
                           " --seed 5 --datasize 262144 --fft-len 16384 --dm-low 256 --dm-high 320"
                           " --dm-chunk-large 32 --dm-chunk-small 8 --max-coadd 8 --fold-buf-bytes-short 32768 " +
                           injections + " >mkwu.txt 2>&1 && " + quote(bin_path("corvane")) +
                           " -standalone -pulse_limit_single0 -pulse_limit_rep0 >stdout.txt 2>&1";
    if (run_shell(mk) != 0 || !exists(dir + "/pulse.out")) {
        c.error = "the search of " + tag + " failed: " + read_file(dir + "/stderr.txt");
        return false;
    }
    out = read_file(dir + "/pulse.out");
    return true;
}

// Plain pointers, so that shared_parts can destroy both objects while the test program is still
// running normally. They stay null until the first test that needs them calls runs() or server().
corpus* g_runs = nullptr;
pg_server* g_server = nullptr;

corpus& runs() {
    // The static initialiser runs the two searches on the first call only; later calls return the
    // same object. The && skips the noise search when the first one failed, so error keeps the
    // first cause. The reference must not be used after shared_parts has deleted the object.
    static corpus* c = [] {
        auto* k = g_runs = new corpus;
        run_search(*k, "injected",
                   "--pulse dm=" + std::to_string(kPulseDm) + ",sign=1,pos=700000,width=8,amp=8 --train dm=" +
                       std::to_string(kTrainDm) + ",sign=1,period=700,width=16,amp=1",
                   k->injected) &&
            run_search(*k, "noise", "", k->noise);
        return k;
    }();
    return *c;
}

// Starts the server on the first call only, so a run of the SQLite tests alone needs no
// PostgreSQL. A failed start is remembered too: later calls return nullptr with the same message
// instead of trying again.
pg_server* server(std::string& error) {
    static std::string start_error;
    static pg_server* s = [] {
        auto* p = g_server = new pg_server;
        if (!p->start(start_error)) {
            delete p;
            g_server = nullptr;
            return static_cast<pg_server*>(nullptr);
        }
        return p;
    }();
    error = start_error;
    return s;
}

// Stops the server and removes the runs' folder when the tests end.
struct shared_parts : ::testing::Environment {
    // Either pointer may still be null when no test needed that part; deleting null does nothing.
    void TearDown() override {
        delete g_server;
        g_server = nullptr;
        delete g_runs;
        g_runs = nullptr;
    }
};
::testing::Environment* const kShared = ::testing::AddGlobalTestEnvironment(new shared_parts);

// ---- the fixture -------------------------------------------------------------

struct ran {
    // The -1 is no exit status of the program; it stands until a command has been run.
    int status = -1;
    std::string out, err;
};

class Catalog : public ::testing::TestWithParam<std::string> {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on the runs
    // and on db_. For SQLite db_ is only a path in the test's own folder and no file is made here;
    // for PostgreSQL the server is shared, but each test gets a new database on it.
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        corpus& c = runs();
        ASSERT_TRUE(c.error.empty()) << c.error;
        if (GetParam() == "sqlite") {
            db_ = tmp_ / "catalog.sqlite";
        } else {
            std::string error;
            pg_server* s = server(error);
            ASSERT_NE(s, nullptr) << error;
            db_ = s->new_database();
        }
    }

    // Uses EXPECT because the ASSERT macros return without a value, which a function returning a
    // string cannot do.
    std::string put(const std::string& name, const std::string& text) {
        const std::string p = tmp_ / name;
        EXPECT_TRUE(write_file(p, text));
        return p;
    }

    // Ingest checks results against the validator's pulse limits; the runs
    // here search without limits.
    ran catalog(const std::vector<std::string>& args) {
        // Each argument is quoted, so paths and hostile names arrive unchanged. All calls write
        // the same out.txt and err.txt; the texts are copied into the result before returning, so
        // an earlier ran stays valid after the next call.
        std::string cmd = quote(bin_path("cv_catalog"));
        for (const std::string& a : args) cmd += " " + quote(a);
        if (!args.empty() && args[0] == "ingest") cmd += " --limits 0,0";
        ran r;
        r.status = run_shell(cmd + " >" + quote(tmp_ / "out.txt") + " 2>" + quote(tmp_ / "err.txt"));
        r.out = read_file(tmp_ / "out.txt");
        r.err = read_file(tmp_ / "err.txt");
        return r;
    }

    // Opens a new connection on each call. That lets count() poll a database while another process
    // is writing to it.
    std::unique_ptr<catalog::database> open() { return catalog::open_database(db_); }

    int64_t count(const std::string& sql) {
        // A query that yields no value gives -1, which no COUNT can return, so it cannot pass for
        // an empty table.
        auto v = open()->scalar(sql);
        return v ? std::atoll(v->c_str()) : -1;
    }

    TempDir tmp_{"catalog_e2e"};
    std::string db_;
};

// The newline ending the last line adds no empty entry, and an empty text gives no lines at all.
// The tests rely on this when they take size() as the number of messages or rows.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// Reads one CSV line with a single flag for being inside quotes; commas there belong to the cell.
// The line a,"b,""c""",d gives the three cells a, then b,"c", then d. A cell containing a line
// break is not handled, as the text is split into lines first.
std::vector<std::string> csv_cells(const std::string& line) {
    std::vector<std::string> out;
    std::string cell;
    bool q = false;
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        if (q) {
            // A doubled quote inside a quoted cell stands for one quote; the ++i steps over the
            // second so that it does not end the cell.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') cell += line[++i];
            else if (c == '"') q = false;
            else cell += c;
        } else if (c == '"') {
            q = true;
        } else if (c == ',') {
            out.push_back(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    // The last cell has no comma after it, so it is added here. An empty line therefore gives one
    // empty cell, and a trailing comma gives an empty last one.
    out.push_back(cell);
    return out;
}


// ---- the tests ---------------------------------------------------------------

// Each injected signal is exactly one candidate at its DM and period; the
// noise-only unit gives (almost) none; a second ingest changes nothing.
TEST_P(Catalog, IngestSiftsInjectedSignalsAndIsIdempotent) {
    const std::string inj = put("injected.out", runs().injected);
    const std::string noise = put("noise.out", runs().noise);
    ran r = catalog({"ingest", "--db", db_, inj, noise});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ingested 2 results"), std::string::npos) << r.out;

    auto db = open();
    std::vector<catalog::row> rows;
    // The numeric indexes below follow the order of this column list: 0 kind, 1 dm, 2 period, 3
    // number of signals, 4 work unit name.
    db->run("SELECT c.kind, c.dm, c.period_samples, c.n_signals, r.wu_name FROM candidates c"
            " JOIN results r ON r.id = c.result_id ORDER BY c.id",
            {}, &rows);
    int trains = 0, singles = 0, noise_cands = 0, train_ok = 0, pulse_ok = 0;
    for (const auto& row : rows) {
        // "noise" is the tag runs() gave the unit without injections, stored as its work unit
        // name. Its candidates are counted apart so that they cannot upset the exact counts for
        // the injected unit.
        if (catalog::col_text(row, 4) == "noise") {
            noise_cands++;
            continue;
        }
        const bool train = catalog::col_text(row, 0) == "train";
        (train ? trains : singles)++;
        const int64_t dm = catalog::col_int(row, 1);
        // A train may be off by one large DM chunk (224 to 288 around 256) and by 1% in period
        // (693 to 707 samples around 700). The single pulse is held to a small chunk, 282 to 298
        // around 290.
        if (train && std::llabs(dm - kTrainDm) <= kChunkLarge &&
            std::fabs(catalog::col_double(row, 2) / kTrainPeriod - 1) <= 0.01)
            train_ok++;
        if (!train && std::llabs(dm - kPulseDm) <= kChunkSmall) pulse_ok++;
    }
    // Taken together the four checks say that there is one candidate of each kind and that it is
    // the injected one; the _ok counts alone would let spurious extra candidates pass.
    EXPECT_EQ(trains, 1);
    EXPECT_EQ(singles, 1);
    EXPECT_EQ(train_ok, 1);
    EXPECT_EQ(pulse_ok, 1);
    const int64_t signals = count("SELECT COUNT(*) FROM signals");
    const int64_t linked = count("SELECT COUNT(*) FROM signals WHERE candidate_id IS NOT NULL");
    std::printf("sifting: %lld signals (%lld in candidates) into %d candidates of the injected unit, %d of the"
                " noise-only one\n",
                static_cast<long long>(signals), static_cast<long long>(linked), trains + singles, noise_cands);
    EXPECT_LE(noise_cands, 2);

    const int64_t results = count("SELECT COUNT(*) FROM results");
    const int64_t cands = count("SELECT COUNT(*) FROM candidates");
    // The same file is named twice in this batch, and the expected 3 counts files given, not
    // distinct results.
    r = catalog({"ingest", "--db", db_, inj, noise, inj});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ingested 0 results"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 already present"), std::string::npos) << r.out;
    EXPECT_EQ(count("SELECT COUNT(*) FROM results"), results);
    EXPECT_EQ(count("SELECT COUNT(*) FROM signals"), signals);
    EXPECT_EQ(count("SELECT COUNT(*) FROM candidates"), cands);
}

// A malformed result is skipped with one line naming it and why; the good
// ones are stored and the exit status says some were skipped.
TEST_P(Catalog, MalformedResultsAreSkippedWithoutStoppingTheBatch) {
    const std::string good = runs().injected;
    // Cutting the text at this tag leaves a proper header and signals but no closing part, which
    // makes the "unfinished" case below.
    const size_t best = good.find("<best_pulses>");
    ASSERT_NE(best, std::string::npos);
    struct {
        const char* file;
        std::string text;
        const char* why;
    } bad[] = {
        {"cut_early.out", good.substr(0, 200), "not a result file"},
        {"words.out", "no result here\n", "not a result file"},
        {"unfinished.out", good.substr(0, best), "unfinished"},
        {"nameless.out", map_tag(good, "name", [](const std::string&) { return std::string(); }, true),
         "no work unit header with a name"},
        // What the validator's init refuses, ingest refuses.
        {"nan.out", map_tag(good, "peak_power", [](const std::string&) { return std::string("nan"); }, true),
         "refused by the validator"},
        {"coadd.out", map_tag(good, "max_coadd", [](const std::string&) { return std::string("-5"); }, true),
         "refused by the validator: work unit header: implausible max_coadd -5"},
        {"negative.out", map_tag(good, "nsamples", [](const std::string&) { return std::string("-1"); }, true),
         "refused by the validator"},
    };
    std::vector<std::string> args = {"ingest", "--db", db_, put("good.out", good)};
    for (const auto& b : bad) args.push_back(put(b.file, b.text));
    args.push_back(tmp_ / "missing.out");
    ran r = catalog(args);
    EXPECT_EQ(r.status, 3) << r.err;
    const auto lines = lines_of(r.err);
    // One line for each bad file and one for missing.out. The exact count also shows that the good
    // file caused no message.
    EXPECT_EQ(lines.size(), std::size(bad) + 1) << r.err;
    for (const auto& b : bad) {
        SCOPED_TRACE(b.file);
        bool found = false;
        // The file name and the reason must stand in the same line, so a right reason reported for
        // another file does not count.
        for (const std::string& l : lines)
            if (l.find(std::string("skipped ") + (tmp_ / b.file) + ": ") != std::string::npos &&
                l.find(b.why) != std::string::npos)
                found = true;
        EXPECT_TRUE(found) << r.err;
    }
    EXPECT_NE(r.err.find("skipped " + (tmp_ / "missing.out") + ": cannot open it"), std::string::npos) << r.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM results"), 1);
}

// The assimilator hands ingest what the project's database says of the
// canonical result: its work unit and the SHA-256 the validator recorded.
// A file replaced since, or one whose header names another unit, is
// skipped and nothing of it is stored.
TEST_P(Catalog, TheProjectsRecordOfAResultDecidesWhatIsStored) {
    const std::string good = runs().injected;
    std::string name;
    // map_tag serves as a reader here: the lambda stores the value in name and returns it
    // unchanged, and the resulting text is dropped.
    map_tag(good, "name", [&](const std::string& n) { return name = n; }, true);
    ASSERT_FALSE(name.empty());
    const std::string judged = sha256_hex(good);
    // The replaced file: the judged one with its strongest power raised.
    const std::string replaced =
        map_tag(good, "peak_power", [](const std::string& p) { return std::to_string(std::stod(p) * 3); }, true);
    // This file is given together with its own correct hash, so only the comparison of work unit
    // names can refuse it. The replaced file is the reverse: right name, wrong hash.
    const std::string renamed = map_tag(good, "name", [](const std::string&) { return std::string("other_0_0_1"); }, true);
    struct {
        const char* file;
        std::string text;
        std::string sha256;
        const char* why;
    } refused[] = {
        {"replaced.out", replaced, judged, "its SHA-256 is not the one the validator recorded for it"},
        {"renamed.out", renamed, sha256_hex(renamed), "its header names the work unit other_0_0_1, not "},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.file);
        const ran r = catalog({"ingest", "--db", db_, "--wu", name, "--sha256", c.sha256, "--canonical", put(c.file, c.text)});
        EXPECT_EQ(r.status, 3) << r.err;
        // The whole error output is compared, so one line and nothing else may appear. For
        // renamed.out the reason ends in "not ", followed by the name that was asked for.
        EXPECT_EQ(r.err, "cv_catalog: skipped " + (tmp_ / c.file) + ": " + c.why +
                             (std::string(c.file) == "renamed.out" ? name + "\n" : "\n"));
        EXPECT_EQ(count("SELECT COUNT(*) FROM results"), 0);
    }
    // Upper-case digits name the same hash; the judged file is stored.
    std::string upper = judged;
    // toupper is defined only for values of unsigned char and EOF, hence the cast before the call.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const ran r = catalog({"ingest", "--db", db_, "--wu", name, "--sha256", upper, "--canonical", put("judged.out", good)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM results WHERE role = 'primary'"), 1);
}

// A database of another schema version is refused with a message saying
// which, and left as it was.
TEST_P(Catalog, OtherSchemaVersionsAreRefused) {
    ASSERT_EQ(catalog({"ingest", "--db", db_, put("a.out", runs().injected)}).status, 0);
    for (const char* v : {"0", "99"}) {
        SCOPED_TRACE(v);
        // Writes the version straight into the table, past the program. The second pass overwrites
        // the "0" of the first, so each version is tried on the same stored result.
        open()->run("UPDATE catalog_meta SET value = ? WHERE key = 'schema_version'", {v});
        // A different name, position and time make this a result that is not stored yet. Without
        // the version check the count below would therefore become 2.
        ran r = catalog({"ingest", "--db", db_, put("b.out", variant(runs().injected, "other", 3, 3, 1))});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("schema version ") + v), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(v[0] == '0' ? "older" : "newer"), std::string::npos) << r.err;
        EXPECT_EQ(count("SELECT COUNT(*) FROM results"), 1);
        // Reading is refused as well as writing, with the same status for a database error.
        EXPECT_EQ(catalog({"list", "--db", db_}).status, 1);
    }
}

// ---- one recording, split, searched: one source, one candidate --------------

// A 2-channel recording with, in channel 1, a pulse, a pulse just after a
// transform boundary (its wrap echo lies one transform earlier) and a train;
// split into 6 work units (3 per polarisation), each searched by two hosts.
struct recording_runs {
    // Built once by rec_runs() and shared by the tests on the recording. Each host folder holds a
    // copy of the manifest beside the results, so ingest can place them without --manifest; wu_dir
    // keeps the original for the tests that name it.
    TempDir dir{"catalog_rec"};
    std::string error;
    std::string wu_dir, host_a, host_b;  // host folders hold NAME.out and the manifest
};

// kRecEdge lies in the first transform of the second unit: its echo lies in
// the first unit.
constexpr int64_t kRecPulse = 60000, kRecBoundary = 129024 + 8 * 4096 + 8, kRecEdge = 129024 + 2048 + 8;
// In samples, and equal to the literal period=1000 in the --train option below; both have to
// change together.
constexpr double kRecPeriod = 1000;

recording_runs& rec_runs() {
    static recording_runs* r = [] {
        auto* k = new recording_runs;
        const std::string d = k->dir.path();
        const std::string mk = quote(bin_path("cv_mkwu")) + " --guppi " + quote(d + "/rec.raw") +
                               " --nchan 2 --signal-chan 1 --datasize 65536 --seed 11 --jd0 2461000.75"
                               " --pulse dm=264,pos=" + std::to_string(kRecPulse) + ",amp=8"
                               " --pulse dm=270,width=16,pos=" + std::to_string(kRecBoundary) + ",amp=9"
                               " --pulse dm=268,width=16,pos=" + std::to_string(kRecEdge) + ",amp=9"
                               " --train dm=264,period=1000,amp=1 >" + quote(d + "/mk.txt") + " 2>&1 && " +
                               quote(bin_path("cv_split")) + " " + quote(d + "/rec.raw") + " --out " +
                               quote(d + "/wu") + " >" + quote(d + "/split.txt") + " 2>&1";
        // Returns early with empty folder names, so a test must check error before it uses the
        // paths.
        if (run_shell(mk) != 0) {
            k->error = "making the recording failed: " + read_file(d + "/mk.txt") + read_file(d + "/split.txt");
            return k;
        }
        k->wu_dir = d + "/wu";
        for (const char* host : {"a", "b"}) {
            const std::string out = d + "/" + host;
            mkdir(out.c_str(), 0755);
            run_shell("cp " + quote(d + "/wu/rec_manifest.csv") + " " + quote(out));
            for (const std::string& f : list_dir(d + "/wu")) {
                // The length is tested first because size() - 3 would wrap round for a shorter
                // name, and compare would then throw.
                if (f.size() < 3 || f.compare(f.size() - 3, 3, ".wu") != 0) continue;
                const std::string stem = f.substr(0, f.size() - 3), run = out + "/run_" + stem;
                // The search reads in.dat from the current folder and writes pulse.out there, so
                // each work unit needs a folder of its own. The result is then copied up as
                // NAME.out beside the manifest.
                mkdir(run.c_str(), 0755);
                if (run_shell("cp " + quote(d + "/wu/" + f) + " " + quote(run + "/in.dat") + " && cd " + quote(run) +
                              " && " + quote(bin_path("corvane")) + " -standalone >out.txt 2>&1 && cp pulse.out " +
                              quote(out + "/" + stem + ".out")) != 0)
                    k->error = "the search of " + f + " failed";
            }
        }
        k->host_a = d + "/a";
        k->host_b = d + "/b";
        return k;
    }();
    return *r;
}

// Sorted, so the order of ingestion does not depend on the order in which the folder is listed.
// The manifest and the run_ folders are left out because their names do not end in .out.
std::vector<std::string> results_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& f : list_dir(dir))
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".out") == 0) out.push_back(dir + "/" + f);
    std::sort(out.begin(), out.end());
    return out;
}

// Maps each header name to its position, so the tests on the recording look cells up by name and
// keep working when columns are added or moved.
std::map<std::string, size_t> csv_columns(const std::string& header) {
    std::map<std::string, size_t> m;
    const std::vector<std::string> cells = csv_cells(header);
    for (size_t i = 0; i < cells.size(); i++) m[cells[i]] = i;
    return m;
}

// Both polarisations and overlapping work units are one candidate; the
// train is one at its fundamental and not interference-like; the boundary
// pulse's echo is merged and noted, also when it lies in the unit before;
// times are the recording's; the second host's results are replicas and
// change nothing.
TEST_P(Catalog, OneSourceInARecordingIsOneCandidate) {
    recording_runs& rr = rec_runs();
    ASSERT_TRUE(rr.error.empty()) << rr.error;
    std::vector<std::string> args = {"ingest", "--db", db_};
    for (const std::string& f : results_in(rr.host_a)) args.push_back(f);
    ran r = catalog(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // All twelve units are given, six for each of the two channels, although signals were injected
    // in channel 1 only.
    EXPECT_NE(r.out.find("ingested 12 results"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("in no manifest"), std::string::npos) << r.out;
    const ran listed = catalog({"list", "--db", db_, "--format", "csv"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<std::string> ls = lines_of(listed.out);
    ASSERT_GE(ls.size(), 2u);
    auto col = csv_columns(ls[0]);
    int pulses = 0, boundary = 0, edge = 0, trains = 0;
    for (size_t i = 1; i < ls.size(); i++) {
        const std::vector<std::string> c = csv_cells(ls[i]);
        SCOPED_TRACE(ls[i]);
        EXPECT_EQ(c[col["recording"]], "rec");
        EXPECT_EQ(c[col["time_frame"]], "recording");
        const int dm = std::abs(std::atoi(c[col["dm"]].c_str()));
        EXPECT_GE(std::atoi(c[col["dm_min"]].c_str()), 256);
        EXPECT_LE(std::atoi(c[col["dm_max"]].c_str()), 271);
        if (c[col["kind"]] == "train") {
            // Converts milliseconds to samples at 2.5 MHz: the injected 1000 samples are listed as
            // 0.4 ms, and 0.4 * 1e-3 * 2.5e6 gives 1000 again. The 1% tolerance accepts 990 to
            // 1010.
            const double period = std::atof(c[col["period_ms"]].c_str()) * 1e-3 * 2.5e6;
            if (std::fabs(period / kRecPeriod - 1) <= 0.01) {
                trains++;
                EXPECT_EQ(c[col["flags"]].find("rfi"), std::string::npos);
                EXPECT_NE(c[col["seen_in"]].find("rec_1_0_0 (pol 0)"), std::string::npos);
                EXPECT_NE(c[col["seen_in"]].find("rec_1_1_1 (pol 1)"), std::string::npos);
            }
            continue;
        }
        // Counted from the start of the recording, not of the work unit, so it compares directly
        // with the injected positions.
        const int64_t sample = std::atoll(c[col["sample"]].c_str());
        const bool both = c[col["seen_in"]].find("(pol 0)") != std::string::npos &&
                          c[col["seen_in"]].find("(pol 1)") != std::string::npos;
        if (std::llabs(sample - kRecPulse) <= 32 && std::abs(dm - 264) <= 8) {
            pulses++;
            EXPECT_TRUE(both);
            // 60000 samples at 2.5 MHz after MJD 61000.25 (06:00 UTC).
            EXPECT_NEAR(std::atof(c[col["t_rec_s"]].c_str()), 0.024, 32 / 2.5e6);
            // Sample 60000 is 60000 / 2.5e6 = 0.024 s after the start. The prefix compares the
            // time down to 0.1 ms. In days that is about 2.8e-7, which gives the 61000.2500002
            // expected of the MJD.
            EXPECT_EQ(c[col["utc"]].substr(0, 24), "2025-11-21T06:00:00.0240");
            EXPECT_EQ(c[col["mjd"]].substr(0, 13), "61000.2500002");
        }
        if (std::llabs(sample - kRecBoundary) <= 64 && std::abs(dm - 270) <= 16) {
            boundary++;
            EXPECT_TRUE(both);
        }
        // The position is 129024 + 2048 + 8 = 131080. Its echo lies 4096 samples earlier at
        // 126984, before 129024 and so in the preceding unit; that is why rec_1_0_0 must be among
        // the units that saw it.
        if (std::llabs(sample - kRecEdge) <= 64 && std::abs(dm - 268) <= 16) {
            edge++;
            EXPECT_NE(c[col["notes"]].find("one transform earlier"), std::string::npos);
            EXPECT_NE(c[col["seen_in"]].find("rec_1_0_0 (pol 0)"), std::string::npos);
        }
        // No candidate one transform before a boundary pulse: its echo is
        // merged, also from the unit before.
        EXPECT_GT(std::llabs(sample - (kRecBoundary - 4096)), 200);
        // Holds for each listed pulse, whatever its DM. Trains never get here, as their branch
        // ends in continue.
        EXPECT_GT(std::llabs(sample - (kRecEdge - 4096)), 200);
    }
    EXPECT_EQ(pulses, 1) << listed.out;
    EXPECT_EQ(boundary, 1) << listed.out;
    EXPECT_EQ(edge, 1) << listed.out;
    EXPECT_EQ(trains, 1) << listed.out;

    // The second host: the same bytes are already present, a result that
    // differs is a replica; the list is unchanged. The validator's canonical
    // choice of the other one swaps the observation, not the list.
    args = {"ingest", "--db", db_};
    for (const std::string& f : results_in(rr.host_b)) args.push_back(f);
    const std::string other = put("rec_1_1_0.out", map_tag(read_file(rr.host_b + "/rec_1_1_0.out"), "peak_power",
                                                           [](std::string v) {
                                                               // Changes only the last digit of the first peak
                                                               // power: a final 1 becomes 2, anything else becomes
                                                               // 1. The text thus differs from host b's own file in
                                                               // any case, while the signal stays practically the
                                                               // same. The value must not be empty.
                                                               v.back() = v.back() == '1' ? '2' : '1';
                                                               return v;
                                                           },
                                                           true));
    args.push_back(other);
    // A result away from its manifest is placed by naming the manifest.
    args.insert(args.begin() + 3, {"--manifest", rr.wu_dir + "/rec_manifest.csv"});
    r = catalog(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ingested 0 results"), std::string::npos) << r.out;
    // Hosts planning their own FFTs may differ in a last digit: those are
    // replicas too.
    const int64_t replicas = count("SELECT COUNT(*) FROM results WHERE role = 'replica'");
    EXPECT_GE(replicas, 1);
    // Thirteen files were given, the twelve of host b and the altered one. Each must be either a
    // replica or already present, so the two numbers add up to 13.
    EXPECT_NE(r.out.find(std::to_string(replicas) + " replicas, " + std::to_string(13 - replicas) + " already present"),
              std::string::npos)
        << r.out;
    // Reduces a list to kind, DM, flags and repeats of each row and sorts it, so that neither the
    // order of rows nor the other columns matter in the comparison.
    auto shape = [&](const std::string& csv) {
        std::vector<std::string> out;
        const std::vector<std::string> l = lines_of(csv);
        for (size_t i = 1; i < l.size(); i++) {
            const std::vector<std::string> c = csv_cells(l[i]);
            out.push_back(c[col["kind"]] + " " + c[col["dm"]] + " " + c[col["flags"]] + " " + c[col["repeats"]]);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(shape(catalog({"list", "--db", db_, "--format", "csv"}).out), shape(listed.out));
    r = catalog({"ingest", "--db", db_, "--manifest", rr.wu_dir + "/rec_manifest.csv", "--canonical", other});
    ASSERT_EQ(r.status, 0) << r.err;
    // Making the altered file canonical promotes it and turns the former primary of that unit into
    // a replica, so both totals stay as they were. Only one primary is marked canonical, since no
    // other ingest in this test used the option.
    EXPECT_EQ(count("SELECT COUNT(*) FROM results WHERE role = 'primary'"), 12);
    EXPECT_EQ(count("SELECT COUNT(*) FROM results WHERE role = 'replica'"), replicas);
    EXPECT_EQ(count("SELECT COUNT(*) FROM results WHERE role = 'primary' AND canonical = 1"), 1);
    EXPECT_EQ(shape(catalog({"list", "--db", db_, "--format", "csv"}).out).size(), shape(listed.out).size());
}

// PRESTO's .singlepulse table and Heimdall's candidate lines, checked by
// hand against the pulse at sample 60000 of the recording.
TEST_P(Catalog, ExportsSinglePulseFormats) {
    recording_runs& rr = rec_runs();
    ASSERT_TRUE(rr.error.empty()) << rr.error;
    std::vector<std::string> args = {"ingest", "--db", db_};
    for (const std::string& f : results_in(rr.host_a)) args.push_back(f);
    ASSERT_EQ(catalog(args).status, 0);
    ran r = catalog({"list", "--db", db_, "--format", "singlepulse"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ls = lines_of(r.out);
    ASSERT_GE(ls.size(), 3u);
    EXPECT_EQ(ls[0], "# DM      Sigma      Time (s)     Sample    Downfact");
    bool found = false;
    for (const std::string& l : ls) {
        double dm = 0, sigma = 0, t = 0;
        long long sample = 0;
        int down = 0;
        // Skips the header and any line that does not give all five numbers; found makes sure
        // afterwards that the wanted row was really read.
        if (l[0] == '#' || std::sscanf(l.c_str(), "%lf %lf %lf %lld %d", &dm, &sigma, &t, &sample, &down) != 5) continue;
        if (std::llabs(sample - kRecPulse) > 32) continue;
        found = true;
        // 264 / 18.35 is about 14.39, the value in the sample row below. The tolerance of 0.6
        // corresponds to about 11 DM indices.
        EXPECT_NEAR(dm, 264 / 18.35, 0.6);  // pc/cm^3, about 18.35 indices per pc/cm^3 here
        EXPECT_NEAR(t, sample / 2.5e6, 1e-6);
        EXPECT_GT(sigma, 6);
        // A power of two has one bit set, so and-ing it with the number one below gives 0: 16 & 15
        // is 0, while 12 & 11 is 8.
        EXPECT_EQ(down & (down - 1), 0) << down;  // a coadd width
        // The columns have a fixed width, so each data row has to be as long as this sample row.
        // Only its length matters, not its numbers.
        EXPECT_EQ(l.size(), std::string("  14.39   14.86      0.024000      60000       1").size()) << l;
    }
    EXPECT_TRUE(found) << r.out;
    r = catalog({"list", "--db", db_, "--format", "heimdall"});
    ASSERT_EQ(r.status, 0) << r.err;
    found = false;
    for (const std::string& l : lines_of(r.out)) {
        double snr = 0, t = 0, dm = 0;
        long long sample = 0, begin = 0, end = 0;
        int filter = 0, trial = 0, members = 0;
        // Each line must give all nine fields, not just the row looked for: this format has no
        // header line to skip.
        ASSERT_EQ(std::sscanf(l.c_str(), "%lf\t%lld\t%lf\t%d\t%d\t%lf\t%d\t%lld\t%lld", &snr, &sample, &t, &filter,
                              &trial, &dm, &members, &begin, &end),
                  9)
            << l;
        if (std::llabs(sample - kRecPulse) > 32) continue;
        found = true;
        EXPECT_NEAR(t, sample / 2.5e6, 1e-6);
        EXPECT_GE(filter, 0);
        EXPECT_LE(filter, 7);
        // The trial number counts DM steps from the lowest DM searched, 256, so DM 264 is trial 8;
        // 0 to 16 are accepted.
        EXPECT_NEAR(trial, 264 - 256, 8);
        EXPECT_LE(begin, sample);
        EXPECT_GT(end, sample);
        EXPECT_GT(members, 1);
    }
    EXPECT_TRUE(found) << r.out;
    // With --out the table goes into a folder instead of standard output, in a file named after
    // the recording.
    const std::string out = tmp_ / "sp";
    ASSERT_EQ(catalog({"list", "--db", db_, "--format", "singlepulse", "--out", out}).status, 0);
    EXPECT_TRUE(exists(out + "/rec.singlepulse"));
}

// Hostile text: a name that is not UTF-8 is refused with one line and the
// batch goes on (PostgreSQL stopped it before); a name a spreadsheet would
// run is neutralised in the CSV; the JSON is plain ASCII here.
TEST_P(Catalog, HostileNamesHarmNothing) {
    // The byte 0xff cannot occur in UTF-8, so this name is invalid whatever follows it. The bad
    // file comes first in the batch, so the two stored results show that ingestion went on after
    // it.
    const std::string bad = put("bad.out", variant(runs().injected, "bad\xff\x01", 1, 1, 0));
    const std::string formula = put("formula.out", variant(runs().injected, "=HYPERLINK(1)", 2, 2, 1));
    const std::string good = put("good.out", variant(runs().injected, "after", 3, 3, 2));
    ran r = catalog({"ingest", "--db", db_, bad, formula, good});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("skipped " + bad + ": "), std::string::npos) << r.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM results"), 2);
    r = catalog({"list", "--db", db_, "--format", "csv"});
    // The expected cell has an apostrophe before the equals sign, which makes a spreadsheet take
    // it as text. The next check makes sure that no cell begins with the bare formula.
    EXPECT_NE(r.out.find(",'=HYPERLINK(1),"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(",=HYPERLINK"), std::string::npos) << r.out;
    r = catalog({"list", "--db", db_, "--format", "json"});
    // Read as unsigned char on purpose: where plain char is signed, bytes from 0x80 up would be
    // negative and pass the comparison.
    for (unsigned char c : r.out) EXPECT_LT(c, 0x80);
}

// A report is built aside and swapped in whole: pages of an earlier report
// (here one more candidate's) never stay beside the new ones.
TEST_P(Catalog, ReportReplacesAnEarlierOneWhole) {
    ASSERT_EQ(catalog({"ingest", "--db", db_, put("a.out", runs().injected)}).status, 0);
    const std::string dir = tmp_ / "report";
    ASSERT_EQ(catalog({"report", "--db", db_, "--out", dir}).status, 0);
    // Plants a page that the new report will not write itself, standing for a candidate that has
    // since gone. It can only disappear if the folder is replaced as a whole.
    ASSERT_TRUE(write_file(dir + "/cand-999.html", "an earlier run's page"));
    ran r = catalog({"report", "--db", db_, "--out", dir, "--max-pages", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(dir + "/cand-999.html"));
    EXPECT_TRUE(exists(dir + "/index.html"));
    size_t pages = 0;
    // Adds 1 for each name ending in .html. The size test comes first because size() - 5 would
    // wrap round for a shorter name.
    for (const std::string& f : list_dir(dir)) pages += f.size() > 5 && f.compare(f.size() - 5, 5, ".html") == 0;
    EXPECT_EQ(pages, 2u);  // the index and one candidate
    // The new report is built under a .building- name beside the target, so a leftover in the
    // parent folder would mean that the swap did not finish cleanly.
    for (const std::string& f : list_dir(tmp_.path())) EXPECT_EQ(f.find(".building-"), std::string::npos) << f;
}

// Reading commands open the database read-only: a missing one is an error
// and is not made.
TEST_P(Catalog, ReadingCommandsNeedAnExistingDatabase) {
    if (GetParam() != "sqlite") GTEST_SKIP() << "a file of its own";
    const std::string missing = tmp_ / "nosuch.sqlite";
    for (const char* cmd : {"list", "report"}) {
        SCOPED_TRACE(cmd);
        std::vector<std::string> a = {cmd, "--db", missing};
        // report needs --out; without it the program would stop with usage status 2 before looking
        // at the database.
        if (std::string(cmd) == "report") a.insert(a.end(), {"--out", tmp_ / "rep"});
        ran r = catalog(a);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "cv_catalog: no database " + missing + " (ingest makes one)\n");
        EXPECT_FALSE(exists(missing));
    }
}

// Starts the program directly, not through a shell, so the returned pid is the program's own and a
// SIGKILL reaches it. args is taken by value because argv points into its strings. args[0] must be
// a full path, as execv does not search PATH.
pid_t start_program(std::vector<std::string> args) {
    const pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit ends the child without running the exit handlers
        // or flushing the buffers it copied from the test program, and keeps it from going on as a
        // second test run.
        _exit(127);
    }
    return pid;
}

// Waits for the child and collects it. A child ended by a signal gives -1, as does a failed wait,
// so a comparison with 0 also catches a crash.
int wait_program(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A kill at any instant leaves every stored result whole; the next run
// completes the batch to what one clean run stores.
TEST_P(Catalog, KillDuringIngestLeavesAConsistentDatabase) {
    std::vector<std::string> args = {bin_path("cv_catalog"), "ingest", "--db", db_, "--limits", "0,0"};
    catalog::prepare_schema(*open());  // the schema, for the polling below
    constexpr int kFiles = 120;
    for (int i = 0; i < kFiles; i++)
        args.push_back(put("k" + std::to_string(i) + ".out",
                           variant(runs().injected, "kill_" + std::to_string(i), 0.15 * i, -80 + 1.3 * i, 3 * i)));
    // The same database is used throughout, so stored results add up and the thresholds rise with
    // them: the kill comes after at least 5, 25 and 45 results. The 20 second limit keeps a stuck
    // ingest from hanging the test.
    for (int attempt = 0; attempt < 3; attempt++) {
        const pid_t pid = start_program(args);
        // Kill once some results are in (at a different point each time).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            const int64_t n = count("SELECT COUNT(*) FROM results");
            if (n >= 5 + attempt * 20) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, SIGKILL);
        // Waiting makes sure the process is gone before the checks, so nothing can be stored while
        // they run.
        wait_program(pid);
        // Every result is whole: its signals and candidates all there.
        EXPECT_EQ(count("SELECT COUNT(*) FROM results r WHERE (SELECT COUNT(*) FROM signals s WHERE s.result_id = r.id)"
                        " <> r.n_single + r.n_repeat + r.n_best"),
                  0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM results r WHERE (SELECT COUNT(*) FROM candidates c WHERE c.result_id = r.id)"
                        " <> r.n_candidates"),
                  0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM signals s WHERE s.candidate_id IS NOT NULL AND NOT EXISTS"
                        " (SELECT 1 FROM candidates c WHERE c.id = s.candidate_id)"),
                  0);
    }
    // Drops the program path, which catalog() adds itself. The files already stored are given
    // again and must be taken as present.
    std::vector<std::string> again(args.begin() + 1, args.end());
    ran r = catalog(again);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM results"), kFiles);
    // Each file is a copy of the injected result, which sifts into one pulse and one train.
    EXPECT_EQ(count("SELECT COUNT(*) FROM candidates"), 2 * kFiles);
    // The files differ only in name, position and time, so the number of signals in any one row
    // holds for all of them.
    const int64_t per = count("SELECT n_single + n_repeat + n_best FROM results LIMIT 1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM signals"), per * kFiles);
}

// Two assimilators on one database at once, over the same files in opposite
// orders (a fresh database, so both also race to make the schema): each
// result is stored once and the flags come out as from one run.
TEST_P(Catalog, TwoAssimilatorsAtOnceStoreEachResultOnce) {
    std::vector<std::string> files;
    for (int i = 0; i < 24; i++)  // six sky positions, four times each
        files.push_back(put("p" + std::to_string(i) + ".out",
                            variant(runs().injected, "pair_" + std::to_string(i), 2.0 * (i % 6), 10.0 * (i % 6), 1.5 * i)));
    std::vector<std::string> forward = {bin_path("cv_catalog"), "ingest", "--db", db_, "--limits", "0,0"};
    forward.insert(forward.end(), files.begin(), files.end());
    // The same files in reverse, so the two processes begin at opposite ends and meet on the same
    // results on the way.
    std::vector<std::string> backward = {bin_path("cv_catalog"), "ingest", "--db", db_, "--limits", "0,0"};
    backward.insert(backward.end(), files.rbegin(), files.rend());
    const pid_t a = start_program(forward), b = start_program(backward);
    EXPECT_EQ(wait_program(a), 0);
    EXPECT_EQ(wait_program(b), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM results"), 24);
    // As many distinct names as rows means that no work unit was stored twice.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT wu_name) FROM results"), 24);
    EXPECT_EQ(count("SELECT COUNT(*) FROM candidates"), 48);
    // Each candidate repeats the 3 others of its kind at its position: as one
    // run gives.
    auto links_of = [&](const std::string& db) {
        // Sums the last cell of each row, the number of links to other candidates, leaving out the
        // header. A sum does not depend on row order or on ids, which may differ between two runs.
        int64_t sum = 0;
        const std::vector<std::string> ls = lines_of(catalog({"list", "--db", db, "--format", "csv"}).out);
        for (size_t i = 1; i < ls.size(); i++) sum += std::atoll(csv_cells(ls[i]).back().c_str());
        return sum;
    };
    const int64_t links = links_of(db_);
    std::string error;
    // The second database is of the same kind as the first. For PostgreSQL the server is already
    // running, as SetUp would have failed otherwise.
    const std::string one = GetParam() == "sqlite" ? tmp_ / "one.sqlite" : server(error)->new_database();
    std::vector<std::string> single = {"ingest", "--db", one};
    single.insert(single.end(), files.begin(), files.end());
    ASSERT_EQ(catalog(single).status, 0);
    EXPECT_EQ(links_of(one), links);
    // Two sums of 0 would also be equal; this makes sure there were links to compare.
    EXPECT_GT(links, 0);
}

// The program has different names on different systems. An empty result means none was found,
// which the browser test reports as a failure, not a skip.
std::string chromium() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        const std::string p = on_path(name);
        if (!p.empty()) return p;
    }
    return "";
}

// Loads a page headless: its rendered DOM (or, with a shot path, a
// screenshot). Returns the exit status.
int browse(const TempDir& tmp, const std::string& url, const std::string& out, const std::string& shot = "") {
    // A new profile folder for each call, so that no page load depends on what an earlier one left
    // behind.
    const std::string profile = tmp / ("profile" + std::to_string(std::rand()));
    // timeout ends a browser that hangs and then returns a non-zero status, so the caller's check
    // fails instead of the test waiting for ever.
    std::string cmd = "timeout 120 " + quote(chromium()) +
                      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                      " --disable-component-update --disable-sync --user-data-dir=" + quote(profile);
    // Chromium refuses to start as root while its sandbox is on.
    if (is_root()) cmd += " --no-sandbox";
    if (shot.empty())
        cmd += " --dump-dom " + quote(url) + " >" + quote(out);
    else
        cmd += " --window-size=1280,720 --screenshot=" + quote(shot) + " " + quote(url) + " >" + quote(out);
    // The browser's messages go to a file named after out with .err added, which the test prints
    // when a load fails.
    return run_shell(cmd + " 2>" + quote(out + ".err"));
}

// The sigma cells (data-v of the tenth column) of the rendered rows.
std::vector<double> column_values(const std::string& dom, int column) {
    // column counts the <td> cells of a row from 0, so 8 is the ninth of them. The values come
    // from data-v, not from the text shown, and in the order the rows have in the page, which is
    // what the sorting checks compare.
    std::vector<double> out;
    const size_t body = dom.find("<tbody>");
    for (size_t at = dom.find("<tr", body); at != std::string::npos; at = dom.find("<tr", at + 3)) {
        const size_t end = dom.find("</tr>", at);
        const std::string row = dom.substr(at, end - at);
        size_t cell = 0;
        for (int k = 0; k <= column; k++) cell = row.find("<td", cell + 1);
        const size_t v = row.find("data-v=\"", cell);
        // A row without the value ends the scan, so the result is shorter than the table and the
        // callers' comparison with the number of candidates fails.
        if (cell == std::string::npos || v == std::string::npos) break;
        // The 8 skips data-v=" itself; atof then stops at the closing quote.
        out.push_back(std::atof(row.c_str() + v + 8));
    }
    return out;
}

// The report in a real browser: one row per candidate, sorting by a column
// works, a hostile work unit name shows as text; a screenshot is kept.
TEST_P(Catalog, ReportRendersInHeadlessChromium) {
    ASSERT_FALSE(chromium().empty()) << "no chromium on PATH (tools/install-deps.sh installs it)";
    // Escaped here because variant() puts the name into the result file as it stands, where bare
    // markup would break the XML. Ingest has to turn it back into the text held in raw below.
    const std::string hostile = "&lt;b&gt;bold&lt;/b&gt;&lt;script&gt;document.title=&apos;owned&apos;&lt;/script&gt;&quot;x";
    ran r = catalog({"ingest", "--db", db_, put("a.out", runs().injected), put("n.out", runs().noise),
                     put("h.out", variant(runs().injected, hostile, 4, 4, 1)),
                     put("c.out", variant(runs().injected, "copy", 9, -9, 3))});
    ASSERT_EQ(r.status, 0) << r.err;
    r = catalog({"list", "--db", db_, "--format", "csv"});
    const std::string raw = "<b>bold</b><script>document.title='owned'</script>\"x";
    // The first 20 characters end just after <script>d, before any quote; a quote would be doubled
    // in the CSV and spoil a plain search.
    ASSERT_NE(r.out.find(raw.substr(0, 20)), std::string::npos) << "the name is read with its markup: " << r.out;

    const std::string dir = tmp_ / "report";
    r = catalog({"report", "--db", db_, "--out", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    const int64_t n = static_cast<int64_t>(lines_of(catalog({"list", "--db", db_, "--format", "csv"}).out).size()) - 1;
    ASSERT_GT(n, 3);
    const std::string html = read_file(dir + "/index.html");
    EXPECT_EQ(html.find("<script>document"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;bold&lt;/b&gt;&lt;script&gt;document.title=&#39;owned&#39;"), std::string::npos);
    for (const std::string& f : list_dir(dir)) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    EXPECT_TRUE(exists(dir + "/cand-1.html"));
    EXPECT_GT(file_size(dir + "/cand-1-series.png"), 1000);
    EXPECT_GT(file_size(dir + "/cand-1-dm.png"), 1000);

    const std::string url = "file://" + dir + "/index.html";
    ASSERT_EQ(browse(tmp_, url, tmp_ / "dom.html"), 0) << read_file(tmp_ / "dom.html.err");
    const std::string dom = read_file(tmp_ / "dom.html");
    // The script in the name would set the title to "owned", so an unchanged title shows that the
    // browser took it as text.
    EXPECT_NE(dom.find("<title>Corvane candidates</title>"), std::string::npos) << "a name's script ran";
    EXPECT_EQ(static_cast<int64_t>(column_values(dom, 8).size()), n);
    EXPECT_NE(dom.find("&lt;b&gt;bold&lt;/b&gt;&lt;script&gt;"), std::string::npos);
    // The browser writes text back escaped, so a bare <b>bold</b> in the DOM would mean the name
    // had become a real element.
    EXPECT_EQ(dom.find("<b>bold</b>"), std::string::npos);

    // Each fragment goes with the index of its column as column_values() counts it. A fragment
    // without a direction is expected to sort ascending.
    struct {
        const char* fragment;
        int column;
        bool descending;
    } sorts[] = {{"#sort=sigma", 8, false}, {"#sort=dm_pc:desc", 6, true}, {"#sort=time_s", 4, false}};
    for (const auto& s : sorts) {
        SCOPED_TRACE(s.fragment);
        ASSERT_EQ(browse(tmp_, url + s.fragment, tmp_ / "sorted.html"), 0);
        const std::string sorted = read_file(tmp_ / "sorted.html");
        // The 6 skips "#sort=", so the first case looks for data-sorted="sigma:asc" and the second
        // for data-sorted="dm_pc:desc".
        EXPECT_NE(sorted.find(std::string("data-sorted=\"") + (s.fragment + 6) + (s.descending ? "" : ":asc") + "\""),
                  std::string::npos);
        const std::vector<double> v = column_values(sorted, s.column);
        ASSERT_EQ(static_cast<int64_t>(v.size()), n);
        // Equal neighbours are allowed in both directions, since several candidates may share a
        // value.
        for (size_t i = 1; i < v.size(); i++) EXPECT_TRUE(s.descending ? v[i - 1] >= v[i] : v[i - 1] <= v[i]) << i;
    }
    // Written outside the test's temporary folder so that it is still there afterwards, with the
    // backend in its name so that the two runs do not overwrite each other.
    const std::string shot = std::string(CV_BIN_DIR) + "/../catalog-report-" + GetParam() + ".png";
    ASSERT_EQ(browse(tmp_, url + "#sort=sigma:desc", tmp_ / "shot.txt", shot), 0) << read_file(tmp_ / "shot.txt.err");
    EXPECT_GT(file_size(shot), 10000);
}

TEST(CatalogProgram, HelpAndUsageErrors) {
    TempDir tmp("catalog_cli", TempDir::enter_now);
    for (const char* flag : {"--help", "-h"}) {
        EXPECT_EQ(run_program(bin_path("cv_catalog"), {flag}, "help.txt"), 0);
        const std::string help = read_file("help.txt");
        EXPECT_NE(help.find("Usage: cv_catalog ingest --db DB RESULT..."), std::string::npos);
        EXPECT_NE(help.find("Exit status: 0 done; 1 database error"), std::string::npos);
        EXPECT_NE(help.find("2 usage error"), std::string::npos);
    }
    // Status 2 is for arguments that do not make sense, status 1 for a database that cannot be
    // opened. Among the first are a hash too short to be a SHA-256, a proper one given for two
    // files when it can describe only one, and --format given to ingest.
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"merge", "--db", "x.sqlite"}, 2},
        {{"ingest", "--db", "x.sqlite"}, 2},
        {{"ingest", "r.out"}, 2},
        {{"list", "--db", "x.sqlite", "--min-sigma", "lots"}, 2},
        {{"list", "--db"}, 2},
        {{"report", "--db", "x.sqlite"}, 2},
        {{"ingest", "--db", "x.sqlite", "--format", "csv", "r.out"}, 2},
        {{"list", "--db", tmp.path()}, 1},  // a folder is no database
        {{"list", "--db", "postgresql://nobody@127.0.0.1:1/none"}, 1},
        {{"ingest", "--db", "x.sqlite", "--sha256", "12ab", "r.out"}, 2},
        {{"ingest", "--db", "x.sqlite", "--sha256", std::string(64, 'a'), "r.out", "s.out"}, 2},
        {{"ingest", "--db", "x.sqlite", "--wu", "", "r.out"}, 2},
    };
    for (const auto& c : cases) {
        // The empty argument list is tested first, because c.args[0] does not exist for it.
        SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0] + " ... " + c.args.back());
        EXPECT_EQ(run_program(bin_path("cv_catalog"), c.args, "out.txt"), c.status);
    }
}

// Runs each TEST_P once per backend. SetUp treats any value other than "sqlite" as PostgreSQL, and
// the value is also used as the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, Catalog, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
