// The tools' command lines, from one table per program: flags and valued
// options ("--k v" and "--k=v"), positional arguments, --help generated from
// the table, --version, strict numbers, and one usage-error path (a line
// "PROGRAM: WHY (see --help)" on standard error, exit status 2).
//
//   const cli::program kProgram = {"cv_summary", "Usage: cv_summary [--top N] FILE",
//       "Summarises a result file ...", {{"--top", "N", "how many of each kind (default 5)"}},
//       "Exit status: 0 summarised; 1 ...; 2 wrong arguments.\n"};
//   const cli::args a(kProgram, argc, argv);       // exits for --help, --version, errors
//   const long top = a.whole("--top", 5, 0, 1000000);
//   const std::string path = a.single("result file");  // exactly one, else a usage error
#ifndef CV_CLI_H
#define CV_CLI_H

#include <string>
#include <vector>

namespace cli {

// The exit status of every wrong command line.
constexpr int kUsageStatus = 2;

// A row of a program's table. A row without a name is text of the help
// (a heading, a paragraph), printed as it stands among the options.
struct option {
    std::string name;       // "--top"
    std::string value;      // what it takes, as shown in the help ("N"); empty for a flag
    std::string help;       // its help text; lines after the first are indented with it
    std::string alias = {}; // a short form ("-o"), taking the value as the next argument
    bool repeats = false;   // may be given more than once (values() has them all)
};

// A text row: a heading or a paragraph of the help among the options.
inline option text(const std::string& t) { return {"", "", t}; }

struct program {
    std::string name;               // as in messages: "cv_summary"
    std::string usage;              // the help's first line(s): "Usage: cv_summary [--top N] FILE"
    std::string about;              // what the program does: the help's paragraph after usage
    std::vector<option> options;    // --help, -h and --version are added by the kit
    std::string after;              // the help's last part (the exit statuses)
    bool positionals = true;        // whether arguments other than options are allowed
};

// The program with every option allowed again, the last one counting: for
// tools whose callers add to a base command line.
inline program last_counts(program p) {
    for (option& o : p.options) o.repeats = true;
    return p;
}

// The help text: usage, about, the options aligned in two columns (with
// --version and -h, --help), after. "Options:" heads the list unless the
// table starts with a text row of its own; an option whose left column is
// too wide for the others has its help on the lines below it.
std::string help_text(const program& p);

// Whole text as a decimal integer (an optional sign, digits, nothing else)
// within [lo, hi]; as a finite decimal number within [lo, hi]. No spaces,
// no hexadecimal, no trailing text.
bool parse_whole(const std::string& text, long lo, long hi, long& out);
bool parse_real(const std::string& text, double lo, double hi, double& out);
// "A,B": two whole numbers within [lo, hi] (the tools' pulse limits S,R).
bool parse_whole_pair(const std::string& text, long lo, long hi, long& a, long& b);

// A parsed command line, without the exits: what the tests drive.
struct parse_result {
    enum kind { ok, help, version, wrong } what = ok;
    std::string error;                                          // why, with what == wrong
    std::vector<std::pair<std::string, std::string>> given;     // options in order: name, value ("" for flags)
    std::vector<std::string> positional;
};
parse_result parse(const program& p, const std::vector<std::string>& argv);

// Prints "NAME: WHY (see --help)" on standard error and exits with status 2.
[[noreturn]] void usage_error(const std::string& name, const std::string& why);

// A program's parsed command line. Its constructor answers --help and
// --version (on standard output, status 0) and wrong command lines (the
// usage error) by ending the process.
class args {
public:
    args(const program& p, int argc, char** argv);
    explicit args(const program& p, const parse_result& parsed) : p_(p), r_(parsed) {}

    bool has(const std::string& name) const;       // given at least once
    // The last value given, else fallback.
    std::string value(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> values(const std::string& name) const;  // in order
    const std::vector<std::string>& positional() const { return r_.positional; }
    // Every option given, in order: name and value ("" for a flag), for a
    // program whose options act in the order they come.
    const std::vector<std::pair<std::string, std::string>>& given() const { return r_.given; }
    // The one positional argument, else the usage error "no WHAT given" or
    // "more than one WHAT given".
    const std::string& single(const std::string& what) const;
    // The option's value as a strict number in [lo, hi], else a usage error
    // that names the option and the range; fallback when it is not given.
    long whole(const std::string& name, long fallback, long lo, long hi) const;
    double real(const std::string& name, double fallback, double lo, double hi) const;
    // The usage error of this program.
    [[noreturn]] void fail(const std::string& why) const { usage_error(p_.name, why); }

private:
    program p_;  // a copy, so a table built in the call is safe to pass
    parse_result r_;
};

}  // namespace cli

#endif
