/*
 * Turns argument words into checked options and positionals from a program's table, and writes the
 * help from the same table. The args constructor runs parse, which just records what it found, and
 * then acts on the outcome: help and version print and exit, an error goes to usage_error, and a
 * good line stays in r_. The getters read r_ afterwards, so the text of a number is checked when
 * whole or real asks for it, and a bad one ends the process at that call.
 */
#include "cv_cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cv_version.h"

namespace cli {

namespace {

// The first match in table order wins. The empty checks keep an empty name or alias from matching.
// The result points into p.options and is valid no longer than p.
const option* find_option(const program& p, const std::string& word) {
    for (const option& o : p.options)
        if ((!o.name.empty() && word == o.name) || (!o.alias.empty() && word == o.alias)) return &o;
    return nullptr;
}

std::string left_column(const option& o) {
    std::string s = o.alias.empty() ? o.name : o.alias + ", " + o.name;
    if (!o.value.empty()) s += " " + o.value;
    return s;
}

// The value in "NAME=VALUE" form of a long option: the option's spelling up
// to the '='.
bool split_equals(const std::string& word, std::string& name, std::string& value) {
    // The first '=' splits, so "--k=a=b" gives the value "a=b", and "--k=" gives an empty value
    // that still counts as given.
    const std::size_t eq = word.find('=');
    if (word.rfind("--", 0) != 0 || eq == std::string::npos) return false;
    name = word.substr(0, eq);
    value = word.substr(eq + 1);
    return true;
}

std::string range_text(double lo, double hi) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "from %.10g to %.10g", lo, hi);
    return buf;
}

}  // namespace

std::string help_text(const program& p) {
    // A left column wider than this stands on its own line.
    constexpr std::size_t kWidest = 24;
    struct row {
        std::string left, help;
        bool text;
    };
    std::vector<row> rows;
    for (const option& o : p.options) rows.push_back({o.name.empty() ? "" : left_column(o), o.help, o.name.empty()});
    rows.push_back({"--version", "print the program's name and version", false});
    rows.push_back({"-h, --help", "this text", false});
    std::size_t width = 0;
    for (const row& r : rows)
        if (!r.text && r.left.size() <= kWidest) width = std::max(width, r.left.size());
    // The two added columns are the gap before the help text. indent is two wider still, for the
    // two spaces that start an option's line.
    width += 2;
    const std::string indent(width + 2, ' ');

    std::string out = p.usage + "\n";
    if (!p.about.empty()) out += p.about + (p.about.back() == '\n' ? "" : "\n");
    // rows holds at least the two entries added above, so front() is valid for an empty table too.
    if (!rows.front().text) out += "Options:\n";
    for (const row& r : rows) {
        if (r.text) {
            out += r.help + (!r.help.empty() && r.help.back() == '\n' ? "" : "\n");
            continue;
        }
        std::string line = "  " + r.left;
        // The break is taken only for a left part over kWidest, since width exceeds the others by
        // at least two. With width 12, "--top N" (7 characters) gets 5 spaces.
        line += r.left.size() + 2 > width ? "\n" + indent : std::string(width - r.left.size(), ' ');
        // Further lines of a help text line up under its first.
        for (char c : r.help) {
            line += c;
            if (c == '\n') line += indent;
        }
        out += line + "\n";
    }
    if (!p.after.empty()) out += p.after + (p.after.back() == '\n' ? "" : "\n");
    return out;
}

bool parse_whole(const std::string& text, long lo, long hi, long& out) {
    // strtol skips leading white space by itself, so the first character is checked here.
    if (text.empty() || !(text[0] == '-' || text[0] == '+' || (text[0] >= '0' && text[0] <= '9'))) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // end must have moved and reached the terminator, which refuses "-" and "12x". Without the
    // ERANGE test a number too big for long would be clamped to its limit and could pass as that.
    // On failure out keeps its value.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_real(const std::string& text, double lo, double hi, double& out) {
    // strtod also reads hexadecimal, "inf" and "nan": only decimal forms here.
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The character filter lets "1e" and "--5" through; the end tests refuse them.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool parse_whole_pair(const std::string& text, long lo, long hi, long& a, long& b) {
    // A second comma stays in the right half, where parse_whole refuses it, so "1,2,3" fails.
    const std::size_t comma = text.find(',');
    long x = 0, y = 0;
    if (comma == std::string::npos || !parse_whole(text.substr(0, comma), lo, hi, x) ||
        !parse_whole(text.substr(comma + 1), lo, hi, y))
        return false;
    // Stored after both halves have passed, so a failure leaves a and b as they were.
    a = x;
    b = y;
    return true;
}

// Stops at the first help, version or error from the left, so --help wins over a mistake after it
// but not over one before it.
parse_result parse(const program& p, const std::vector<std::string>& argv) {
    parse_result r;
    auto fail = [&r](const std::string& why) {
        r.what = parse_result::wrong;
        r.error = why;
        return r;
    };
    bool options_end = false;
    for (std::size_t i = 0; i < argv.size(); i++) {
        const std::string& word = argv[i];
        // A lone "-" and an empty word are positionals. A negative number meant as a positional
        // has to follow "--".
        if (options_end || word == "-" || word.empty() || word[0] != '-') {
            if (!p.positionals) return fail("unexpected argument " + word);
            r.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            options_end = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            r.what = parse_result::help;
            return r;
        }
        if (word == "--version") {
            r.what = parse_result::version;
            return r;
        }
        std::string name = word, value;
        const bool inline_value = split_equals(word, name, value);
        const option* o = find_option(p, name);
        if (!o) return fail("unknown option " + name);
        if (o->value.empty()) {
            if (inline_value) return fail(o->name + " takes no value");
        } else if (!inline_value) {
            if (i + 1 >= argv.size()) return fail(o->name + " needs a value (" + o->value + ")");
            // The next word is taken as it stands, even with a leading '-', so "--min -5" works.
            // Advancing i keeps it from being read again as an option.
            value = argv[++i];
        }
        if (!o->repeats) {
            for (const auto& g : r.given)
                if (g.first == o->name) return fail(o->name + " given twice");
        }
        // Stored under the option's name even when the alias was typed, so the duplicate check and
        // the getters deal with one spelling.
        r.given.emplace_back(o->name, value);
    }
    return r;
}

void usage_error(const std::string& name, const std::string& why) {
    std::fprintf(stderr, "%s: %s (see --help)\n", name.c_str(), why.c_str());
    std::exit(kUsageStatus);
}

args::args(const program& p, int argc, char** argv) : p_(p) {
    // Leaves out the program name in argv[0]. With argc 0 both bounds are argv and the list is
    // empty.
    r_ = parse(p, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0)));
    switch (r_.what) {
        case parse_result::help:
            std::fputs(help_text(p).c_str(), stdout);
            std::exit(0);
        case parse_result::version:
            std::printf("%s %s\n", p.name.c_str(), CV_VERSION);
            std::exit(0);
        case parse_result::wrong:
            // Does not return, so control cannot fall into the next case.
            usage_error(p.name, r_.error);
        case parse_result::ok:
            break;
    }
}

bool args::has(const std::string& name) const {
    for (const auto& g : r_.given)
        if (g.first == name) return true;
    return false;
}

std::string args::value(const std::string& name, const std::string& fallback) const {
    std::string v = fallback;
    // Runs on after a match so that a later value replaces an earlier one. A flag that was given
    // yields "", not the fallback.
    for (const auto& g : r_.given)
        if (g.first == name) v = g.second;
    return v;
}

std::vector<std::string> args::values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& g : r_.given)
        if (g.first == name) out.push_back(g.second);
    return out;
}

const std::string& args::single(const std::string& what) const {
    if (r_.positional.empty()) fail("no " + what + " given");
    if (r_.positional.size() > 1) fail("more than one " + what + " given");
    return r_.positional[0];
}

long args::whole(const std::string& name, long fallback, long lo, long hi) const {
    // The fallback is not checked against lo and hi, so it may lie outside them.
    if (!has(name)) return fallback;
    long v = 0;
    if (!parse_whole(value(name), lo, hi, v))
        fail(name + ": a whole number " + range_text(static_cast<double>(lo), static_cast<double>(hi)) + ", not \"" +
             value(name) + "\"");
    return v;
}

double args::real(const std::string& name, double fallback, double lo, double hi) const {
    if (!has(name)) return fallback;
    double v = 0;
    if (!parse_real(value(name), lo, hi, v))
        fail(name + ": a number " + range_text(lo, hi) + ", not \"" + value(name) + "\"");
    return v;
}

}  // namespace cli
