// cv_validate: the checks a BOINC project runs on returned results, shaped
// for the script validator (one command per result, one per pair, the
// answer in the exit status and one line on standard error).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cv_cli.h"
#include "cv_json.h"
#include "cv_output.h"
#include "cv_validate.h"
#include "replica.h"

using namespace validate;

namespace {

// The exit statuses described at the end are the values of enum status, which the commands return
// unchanged, so text and enum have to stay in step.
const cli::program kProgram = {
    "cv_validate",
    "Usage: cv_validate [--limits S,R] init RESULT\n"
    "       cv_validate [--limits S,R] [--replica CLIENT --work-unit IN.DAT] compare RESULT_A RESULT_B\n"
    "       cv_validate [--limits S,R] [--replica CLIENT --work-unit IN.DAT] [--json] quorum RESULT...\n"
    "       cv_validate [--limits S,R] --replica CLIENT --work-unit IN.DAT spot RESULT\n"
    "       cv_validate [--limits S,R] [--replica CLIENT] [--csv FILE] measure LIST",
    "Checks results (\"pulse.out\") of the search client for a BOINC project.\n"
    "\n"
    "  init     is RESULT a finished, well-formed result of a plausible work\n"
    "           unit, within the pulse limits?\n"
    "  compare  are the two results equivalent (same work unit, same detections\n"
    "           within the tolerances of the README's \"Validating results\")?\n"
    "  quorum   the canonical result (the one agreeing with most others, ties by\n"
    "           order) and, one line per file, whether each agrees with it:\n"
    "           \"FILE canonical|agrees|differs|invalid|unreadable\"; --json\n"
    "           prints one JSON object instead.\n"
    "  spot     is RESULT, which others agree with, the work unit's own? Its\n"
    "           header must be the work unit's, and its strongest single pulse\n"
    "           and strongest repeating pulse must be found again by a replica\n"
    "           search (accounts that return the same forgery agree with each\n"
    "           other).\n"
    "  measure  LIST holds lines \"agree|reject RESULT_A RESULT_B [LABEL [S,R\n"
    "           [IN.DAT]]]\": pairs expected to agree, and tampered results (B)\n"
    "           expected to be rejected by init or compare (S,R: that pair's\n"
    "           limits; IN.DAT: its work unit, for --replica).\n"
    "           Prints the counts, the false rejections and acceptances and\n"
    "           the largest difference per field; --csv FILE writes one row\n"
    "           per pair.\n"
    "\n"
    "With --replica, an entry present in one result only (what honest hosts\n"
    "differ by at a threshold, and what a cheaper run is padded with) must\n"
    "also be found by CLIENT, the project's search client, run on the work\n"
    "unit for that entry's part of the search only (one DM).\n",
    {{"--limits", "S,R",
      "the search's -pulse_limit_single and -pulse_limit_rep\n(default 30,30; 0 means no limit)"},
     {"--json", "", "quorum as JSON"},
     {"--csv", "FILE", "measure: one row per pair into FILE"},
     {"--replica", "CLIENT", "confirm entries in one result only by a replica search\nwith this search client"},
     {"--work-unit", "IN.DAT", "the results' work unit, for --replica"}},
    "\n"
    "Exit status: 0 valid / equivalent / a quorum of two or more / confirmed\n"
    "(measure: no false rejection or acceptance); 1 invalid / not equivalent /\n"
    "no two agree / refuted;\n"
    "2 transient: a file missing or unreadable, or a command line error (the\n"
    "result is not judged). One line on standard error says why.",
    true,
};

// Being noreturn, it can stand as the last statement of main and needs no return after it in the
// commands. cmd_measure also uses it for a bad line in LIST.
[[noreturn]] void fail_usage(const std::string& msg) { cli::usage_error("cv_validate", msg); }

// Serves both the --limits option and the limits field of a measure line. On false lim keeps the
// values it had.
bool parse_limits(const std::string& v, limits& lim) {
    long s = 0, r = 0;
    if (!cli::parse_whole_pair(v, 0, INT_MAX, s, r)) return false;
    lim.single = static_cast<int>(s);
    lim.rep = static_cast<int>(r);
    return true;
}

// Reads and checks one result; the status of init.
status load_checked(const std::string& path, const limits& lim, loaded_result& r, std::string& why) {
    // The two failures stay apart: a file that could not be read keeps transient, while one that
    // was read but fails check_result becomes invalid. check_result runs only on a result that
    // loaded.
    status st = load_result(path, r, why);
    if (st == ok && !check_result(r, lim, why)) st = invalid;
    return st;
}

// The status converts straight to the exit status. A valid result prints nothing.
int cmd_init(const std::string& path, const limits& lim) {
    loaded_result r;
    std::string why;
    const status st = load_checked(path, lim, r, why);
    if (st != ok) std::fprintf(stderr, "cv_validate: %s: %s\n", path.c_str(), why.c_str());
    return st;
}

// check is null without --replica, and the comparison then rests on the two files alone. Both
// results must pass the checks of init first, and the first one that fails decides the exit
// status.
int cmd_compare(const std::string& pa, const std::string& pb, const limits& lim, entry_check* check) {
    loaded_result a, b;
    std::string why;
    // The pairs hold references, so load_checked fills a and b themselves and not copies. The
    // first pair spells out its type, from which the list takes the type of {pb, b}.
    for (const auto& [path, r] : {std::pair<const std::string&, loaded_result&>(pa, a), {pb, b}}) {
        const status st = load_checked(path, lim, r, why);
        if (st != ok) {
            std::fprintf(stderr, "cv_validate: %s: %s\n", path.c_str(), why.c_str());
            return st;
        }
    }
    const status st = compare_confirmed(a.file, b.file, lim, tolerances(), check, why);
    if (st == ok) return ok;
    // transient means that a check could not run, so the message must not claim that the results
    // differ.
    if (st == transient)
        std::fprintf(stderr, "cv_validate: %s and %s not judged: %s\n", pa.c_str(), pb.c_str(), why.c_str());
    else
        std::fprintf(stderr, "cv_validate: %s and %s differ: %s\n", pa.c_str(), pb.c_str(), why.c_str());
    return st;
}

// Takes the check by reference because a spot check has no form without a replica; main refuses
// the command before it would dereference a null one.
int cmd_spot(const std::string& path, const limits& lim, entry_check& check) {
    loaded_result r;
    std::string why;
    status st = load_checked(path, lim, r, why);
    if (st != ok) {
        std::fprintf(stderr, "cv_validate: %s: %s\n", path.c_str(), why.c_str());
        return st;
    }
    // The strongest entries of this one result are searched for again in the work unit; no second
    // result is involved.
    st = spot_check(r.file, lim, tolerances(), check, why);
    if (st == invalid)
        std::fprintf(stderr, "cv_validate: %s refuted: %s\n", path.c_str(), why.c_str());
    else if (st == transient)
        std::fprintf(stderr, "cv_validate: %s not judged: %s\n", path.c_str(), why.c_str());
    return st;
}

// At most this many results in one quorum: BOINC quorums are a handful,
// and each valid result is kept in memory.
constexpr std::size_t kMaxQuorum = 16;

// Two numberings are in use here: i counts the files as given, k only the valid ones, and
// valid_at[k] leads from k back to i. The pointers in valid point into loaded, which therefore has
// to live as long as they are used.
int cmd_quorum(const std::vector<std::string>& paths, const limits& lim, bool json, entry_check* check) {
    if (paths.size() > kMaxQuorum)
        fail_usage("quorum takes at most " + std::to_string(kMaxQuorum) + " results");
    std::vector<std::unique_ptr<loaded_result>> loaded(paths.size());
    std::vector<std::string> state(paths.size()), reason(paths.size());
    std::vector<const result_file*> valid;
    std::vector<std::size_t> valid_at;
    bool any_unreadable = false;
    for (std::size_t i = 0; i < paths.size(); i++) {
        loaded[i] = std::make_unique<loaded_result>();
        const status st = load_checked(paths[i], lim, *loaded[i], reason[i]);
        if (st == ok) {
            // The text was needed by check_result only. A result may be up to 4 MiB, so sixteen
            // kept texts could hold 64 MiB.
            loaded[i]->text = std::string();  // only the records are needed from here on
            valid.push_back(&loaded[i]->file);
            valid_at.push_back(i);
        } else {
            // Valid results keep an empty state for now; it is filled in once the canonical result
            // is known.
            state[i] = st == transient ? "unreadable" : "invalid";
            any_unreadable = any_unreadable || st == transient;
        }
    }
    std::vector<bool> agree;
    // With no valid result the list is empty and canon names nothing. The loops over k then do not
    // run and quorum stays false, so canon is not used as an index.
    const std::size_t canon = pick_canonical(valid, lim, tolerances(), agree, check);
    std::size_t agreeing = 0;
    // Each true counts as one. For three valid results with agree = {true, true, false} the sum is
    // 2, and with canon 0 the states become canonical, agrees, differs. A sum of 1 makes no
    // quorum.
    for (std::size_t k = 0; k < valid.size(); k++) agreeing += agree[k];
    // Without two that agree no result is canonical: which one would be
    // named then depends on nothing but the order of the arguments.
    const bool quorum = agreeing >= 2;
    // Without a quorum every valid result is given as "differs", the one picked included.
    for (std::size_t k = 0; k < valid.size(); k++)
        state[valid_at[k]] = quorum && k == canon ? "canonical" : quorum && agree[k] ? "agrees" : "differs";
    if (json) {
        // The canonical path is looked up only when there is a quorum, which keeps valid_at[canon]
        // from being read while valid_at is empty.
        std::printf("{\"canonical\": %s, \"quorum\": %s, \"results\": [",
                    !quorum ? "null" : json_string(paths[valid_at[canon]]).c_str(),
                    quorum ? "true" : "false");
        for (std::size_t i = 0; i < paths.size(); i++) {
            std::printf("%s{\"file\": %s, \"status\": \"%s\"", i ? ", " : "", json_string(paths[i]).c_str(),
                        state[i].c_str());
            // The reason is the one from loading and checking the file. A result that merely
            // differs from the canonical one gets none here, since pick_canonical returns no text.
            if (!reason[i].empty()) std::printf(", \"reason\": %s", json_string(reason[i]).c_str());
            std::printf("}");
        }
        std::printf("]}\n");
    } else {
        for (std::size_t i = 0; i < paths.size(); i++)
            std::printf("%s %s\n", paths[i].c_str(), state[i].c_str());
    }
    // A quorum decides the exit status even when other files were invalid or unreadable.
    if (quorum) return ok;
    std::fprintf(stderr, "cv_validate: no two of the %zu results agree\n", paths.size());
    // An unreadable file might have completed the quorum, so its presence makes the outcome
    // transient. Only when every file could be read is the set judged invalid.
    return any_unreadable ? transient : invalid;
}

// Each pair is judged as compare would judge it, and the verdict is held against the expectation
// in LIST. Pairs are counted and the run goes on after a wrong verdict, but a malformed line ends
// it.
int cmd_measure(const std::string& list, const limits& all_lim, const std::string& csv,
                const std::string& client) {
    std::ifstream in(list);
    if (!in) fail_usage("cannot open " + list);
    // Rows are collected in memory and written in one go at the end, so a run that stops at a bad
    // line leaves no partial CSV file. A null pointer means that no CSV was asked for.
    std::unique_ptr<std::ostringstream> out;
    if (!csv.empty()) {
        out = std::make_unique<std::ostringstream>();
        *out << "expect,label,result_a,result_b,verdict,reason,matched,switched,marginal_only,displaced,"
                "peak_power_rel,num_std_devs,period_rel,position,time_series,one_sided,switch_dm,switch_period_rel\n";
    }
    long agree_pairs = 0, reject_pairs = 0, false_rejections = 0, false_acceptances = 0;
    field_stats all;
    // One replica search per work unit, its parts run once for all its pairs.
    std::map<std::string, std::unique_ptr<replica_search>> replicas;
    long replica_runs = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string expect, pa, pb, label, lim_text, wu;
        // Fields are split at white space, so paths and labels cannot contain any. Lines with
        // fewer than three fields, blank ones included, are passed over.
        if (!(ls >> expect >> pa >> pb)) continue;
        // The optional fields go by position, and those not there stay empty. Limits therefore
        // need a label before them: in "agree a.out b.out 50,50" the 50,50 would be taken as the
        // label.
        ls >> label >> lim_text >> wu;
        limits lim = all_lim;
        if ((expect != "agree" && expect != "reject") || (!lim_text.empty() && !parse_limits(lim_text, lim)))
            fail_usage("bad line in " + list + ": " + line);
        loaded_result a, b;
        std::string why;
        // Fresh for each pair: when a file fails its checks, the comparison is not run and the CSV
        // row shows zeros.
        field_stats st;
        bool equivalent = false;
        if (load_checked(pa, lim, a, why) != ok)
            why = pa + ": " + why;
        else if (load_checked(pb, lim, b, why) != ok)
            why = pb + ": " + why;
        else {
            entry_check* check = nullptr;
            if (!client.empty() && !wu.empty()) {
                // The lookup creates an empty entry the first time a work unit is named, and the
                // next line fills it. Ten pairs naming the same IN.DAT share one replica_search.
                std::unique_ptr<replica_search>& r = replicas[wu];
                if (!r) r = std::make_unique<replica_search>(replica_config{client, wu, "", 3600});
                check = r.get();
            }
            // Only ok counts as equivalent. A check that could not run (transient) leaves the pair
            // rejected, with why giving the reason.
            equivalent = compare_confirmed(a.file, b.file, lim, tolerances(), check, why, &st) == ok;
        }
        if (expect == "agree") {
            agree_pairs++;
            false_rejections += !equivalent;
            // Only pairs expected to agree are merged, so the differences put into tampered
            // results do not enlarge the maxima printed at the end.
            all.merge(st);
            if (!equivalent)
                std::fprintf(stderr, "cv_validate: false rejection (%s): %s\n", label.c_str(), why.c_str());
        } else {
            reject_pairs++;
            false_acceptances += equivalent;
            if (equivalent)
                std::fprintf(stderr, "cv_validate: false acceptance (%s): %s\n", label.c_str(), pb.c_str());
        }
        if (out) {
            char nums[200];
            // The values must follow the order of the CSV heading from "matched" on. The buffer
            // suffices: four longs of up to 20 characters, five %.3g of up to 10, three ints of up
            // to 11 and 11 commas come to 174, plus the terminating zero.
            std::snprintf(nums, sizeof nums, "%ld,%ld,%ld,%ld,%.3g,%.3g,%.3g,%.3g,%d,%d,%d,%.3g", st.matched,
                          st.dm_switched, st.marginal_only, st.displaced, st.peak_power_rel, st.num_std_devs,
                          st.period_rel, st.position, st.time_series, st.one_sided_max, st.switch_dm,
                          st.switch_period_rel);
            *out << expect << ',' << csv_field(label) << ',' << csv_field(pa) << ',' << csv_field(pb) << ','
                 << (equivalent ? "equivalent" : "rejected") << ',' << csv_field(why) << ',' << nums << '\n';
        }
    }
    // The run counts have to be read before clear() destroys the searches.
    for (const auto& [wu, r] : replicas) replica_runs += r->runs();
    replicas.clear();
    std::string error;
    // When the CSV file cannot be written the command ends here, without printing the summary.
    if (out && !write_file_atomic(csv, out->str(), error)) {
        std::fprintf(stderr, "cv_validate: %s\n", error.c_str());
        return transient;
    }
    std::printf("pairs expected to agree: %ld (false rejections: %ld)\n", agree_pairs, false_rejections);
    std::printf("tampered results: %ld (false acceptances: %ld)\n", reject_pairs, false_acceptances);
    // These totals and the maxima below come from the merged statistics, that is, from the pairs
    // expected to agree.
    std::printf(
        "entry pairs compared: %ld, kept detection switched: %ld, marginal entries in one result only: %ld,"
        " displaced: %ld\n",
        all.matched, all.dm_switched, all.marginal_only, all.displaced);
    std::printf(
        "largest difference: peak_power %.3g (relative), num_std_devs %.3g, period %.3g (relative), "
        "time/position %.3g, time series %d counts\n",
        all.peak_power_rel, all.num_std_devs, all.period_rel, all.position, all.time_series);
    std::printf(
        "most entries in one result only, in one pair: %d; kept detections of one group: dm up to %d apart, "
        "periods up to %.3g (relative)\n",
        all.one_sided_max, all.switch_dm, all.switch_period_rel);
    if (!client.empty()) std::printf("replica searches: %ld\n", replica_runs);
    // A single wrong verdict in either direction makes the status 1. A list without pairs has none
    // and ends in 0.
    return false_rejections == 0 && false_acceptances == 0 ? ok : invalid;
}

}  // namespace

int main(int argc, char** argv) {
    const cli::args a(cli::last_counts(kProgram), argc, argv);
    limits lim;
    if (a.has("--limits") && !parse_limits(a.value("--limits"), lim))
        fail_usage("--limits takes S,R (two counts, 0 for none), not \"" + a.value("--limits") + "\"");
    const bool json = a.has("--json");
    const std::string csv = a.value("--csv");
    const std::string client = a.value("--replica");
    const std::string wu = a.value("--work-unit");
    // A copy, because the command is removed from the front; from then on args.size() counts files
    // only.
    std::vector<std::string> args = a.positional();
    if (args.empty()) fail_usage("no command");
    const std::string cmd = args[0];
    args.erase(args.begin());
    // Handled before the replica options are looked at, so init neither needs nor uses them.
    if (cmd == "init" && args.size() == 1) return cmd_init(args[0], lim);
    // True when exactly one of the two is given. For commands other than measure, a work unit
    // below therefore implies a client.
    if (cmd != "measure" && client.empty() != wu.empty())
        fail_usage("--replica and --work-unit go together");
    if (cmd == "measure" && !wu.empty()) fail_usage("measure takes each pair's work unit from LIST");
    std::unique_ptr<replica_search> replica;
    // Stays null without a work unit, and get() then passes null to compare and quorum, which run
    // without confirmation.
    if (!wu.empty()) replica = std::make_unique<replica_search>(replica_config{client, wu, "", 3600});
    if (cmd == "compare" && args.size() == 2) return cmd_compare(args[0], args[1], lim, replica.get());
    if (cmd == "quorum" && !args.empty()) return cmd_quorum(args, lim, json, replica.get());
    // Has to come before the next line, which dereferences replica.
    if (cmd == "spot" && !replica) fail_usage("spot needs --replica and --work-unit");
    if (cmd == "spot" && args.size() == 1) return cmd_spot(args[0], lim, *replica);
    if (cmd == "measure" && args.size() == 1) return cmd_measure(args[0], lim, csv, client);
    // A known command that gets this far had the wrong number of files, so it is told apart from
    // an unknown one.
    if (cmd == "init" || cmd == "compare" || cmd == "quorum" || cmd == "spot" || cmd == "measure")
        fail_usage("wrong number of files for " + cmd);
    fail_usage("unknown command \"" + cmd + "\"");
}
