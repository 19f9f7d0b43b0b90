// cv_badwu: makes malformed work units from a valid one, for the tests that
// check the search client fails in order (message, defined exit status)
// instead of crashing, hanging or reading out of bounds.
//
//   cv_badwu --list
//       prints one line per case: NAME EXPECT [MESSAGE]
//   cv_badwu --base WU --case NAME --out FILE
//       writes case NAME, made from the valid work unit WU, to FILE
//   cv_badwu --base WU --all DIR
//       writes every case to DIR/NAME.wu and DIR/manifest.txt
//
// EXPECT is what the search client must do with the case:
//   ok       finish normally (status 0, complete "pulse.out")
//   -N       end with exit status -N (MESSAGE, if given, is a part of the
//            message on standard error)
//   error    end with some non-zero status and a message
//   defined  either of the two above; the design leaves the choice open
//   run      may also still be running at the test's deadline (the input
//            asks for a search far longer than a test can wait)
//
// The base is expected in the form the maker writes: the header fields one
// per line as "<tag>value</tag>", then "<data length=N encoding=...>".
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cv_cli.h"

namespace {

// The option names here must match the strings main passes to args.value and args.has, and the
// EXPECT words in the help text must match those used in the case table.
const cli::program kProgram = {
    "cv_badwu",
    "Usage: cv_badwu --list\n"
    "       cv_badwu --base WU --case NAME --out FILE\n"
    "       cv_badwu --base WU --all DIR",
    "Writes malformed work units made from the valid work unit WU.\n"
    "--list prints NAME EXPECT [MESSAGE] per case; EXPECT is ok, -N (that\n"
    "exit status), error (non-zero status and a message), defined (either)\n"
    "or run (may still run at a test's deadline).",
    {{"--list", "", "print the cases"},
     {"--base", "WU", "the valid work unit the cases are made from"},
     {"--case", "NAME", "the case to write (see --list)"},
     {"--out", "FILE", "where --case writes it"},
     {"--all", "DIR", "write every case to DIR/NAME.wu and DIR/manifest.txt"}},
    "Exit status: 0 done; 1 a file that cannot be read or written, or a base\n"
    "that is no work unit; 2 wrong arguments (an unknown option or case, one\n"
    "missing).",
    false,
};

// A base or an output file that does not do: status 1.
[[noreturn]] void fail(const std::string& msg) {
    // Errors go to standard error, so standard output carries nothing but the --list lines.
    std::fprintf(stderr, "cv_badwu: %s\n", msg.c_str());
    // Ending the process here matters to the callers: set_field, for example, goes on to use
    // offsets that find_element sets only on success.
    std::exit(1);
}

// A work unit together with the places where the case makers cut it. The offsets index this text
// and no other, so once a maker has changed a copy it must call locate again before using offsets
// that lie behind the change. In a base of the expected form they rise in the order declared.
struct Wu {
    std::string text;
    size_t header_begin = 0;  // start of the line with <workunit_header>
    size_t header_end = 0;    // just after the line with </workunit_header>
    size_t data_begin = 0;    // the '<' of "<data "
    size_t data_text = 0;     // first character after the start tag's '>'
    size_t data_close = 0;    // the '<' of "</data>"
    size_t data_end = 0;      // just after "</data>"
};

// Start of the line that holds position p. The search runs backwards from p - 1, so a p that is
// itself a line feed counts as part of the line it ends. In "ab\ncd", p = 4 finds the line feed at
// 2 and gives 3; p = 0 gives 0.
size_t line_begin(const std::string& s, size_t p) {
    size_t b = s.rfind('\n', p == 0 ? 0 : p - 1);
    return (b == std::string::npos || p == 0) ? 0 : b + 1;
}

// Position just after the line feed that ends the line holding p, or the end of the text when the
// last line has none. Together with line_begin this gives a range that can be erased without
// leaving an empty line.
size_t line_end(const std::string& s, size_t p) {
    size_t e = s.find('\n', p);
    return e == std::string::npos ? s.size() : e + 1;
}

// Finds the header and the data element by plain text search, without parsing XML, and ends the
// program if a part is missing. The makers therefore get offsets that were all found. It also runs
// on changed texts, to get fresh offsets after an edit.
Wu locate(const std::string& text) {
    Wu w;
    w.text = text;
    size_t hs = text.find("<workunit_header>");
    size_t he = text.find("</workunit_header>");
    if (hs == std::string::npos || he == std::string::npos) fail("base has no workunit_header element");
    w.header_begin = line_begin(text, hs);
    // The header range takes whole lines, so the data element has to start on a later line than
    // </workunit_header>. If both shared a line, header_end would lie behind "<data " and the next
    // search would miss it.
    w.header_end = line_end(text, he);
    // The blank in "<data " keeps tags such as <data_desc> from matching, and starting at
    // header_end skips the header altogether.
    w.data_begin = text.find("<data ", w.header_end);
    if (w.data_begin == std::string::npos) fail("base has no data element after the header");
    // The start tag ends at the first '>', so an attribute value must not contain that character.
    size_t gt = text.find('>', w.data_begin);
    w.data_close = text.find("</data>", w.data_begin);
    if (gt == std::string::npos || w.data_close == std::string::npos) fail("base data element is not closed");
    w.data_text = gt + 1;
    // 7 is the length of "</data>".
    w.data_end = w.data_close + 7;
    return w;
}

// The first "<tag>...</tag>" inside [from, to) of s.
bool find_element(const std::string& s, const std::string& tag, size_t from, size_t to, size_t* open,
                  size_t* inner, size_t* close, size_t* end) {
    // The tag is matched with its closing '>', so "<dm_low>" does not match a longer name that
    // begins the same way, nor an element with attributes.
    const std::string o = "<" + tag + ">", c = "</" + tag + ">";
    size_t a = s.find(o, from);
    if (a == std::string::npos || a >= to) return false;
    // The first end tag after the start tag closes the element. An element nested in another of
    // the same name would be paired wrongly.
    size_t b = s.find(c, a + o.size());
    if (b == std::string::npos || b >= to) return false;
    *open = a;
    *inner = a + o.size();
    *close = b;
    *end = b + c.size();
    // The four results are written only on this path. After a false return they keep whatever the
    // caller had in them, which may be uninitialised.
    return true;
}

// Returns a copy of the work unit with the content of the first <tag> in the header replaced.
// Later elements of the same name stay as they are, so "time" changes just the first <time>. The
// value goes in unescaped, and the offsets in w no longer fit the result behind the change.
std::string set_field(const Wu& w, const std::string& tag, const std::string& value) {
    size_t o, i, c, e;
    if (!find_element(w.text, tag, w.header_begin, w.header_end, &o, &i, &c, &e))
        fail("base header has no <" + tag + "> element");
    std::string s = w.text;
    s.replace(i, c - i, value);
    return s;
}

// Replaces every <tag>...</tag> of the header with the given content.
std::string set_every(const Wu& w, const std::string& tag, const std::string& value) {
    std::string s = w.text;
    // The range is copied into locals because each replacement moves the end of the header in s,
    // while w keeps describing the unchanged text.
    size_t from = w.header_begin, to = w.header_end, o, i, c, e;
    int n = 0;
    while (find_element(s, tag, from, to, &o, &i, &c, &e)) {
        s.replace(i, c - i, value);
        // Moves the end of the range by the change in length: a 5-character name replaced by 1000
        // characters adds 995. For a shorter value the unsigned difference wraps around, and the
        // addition wraps back to the right sum.
        to += value.size() - (c - i);
        // Going on behind the inserted value means its content is never searched for tags, and the
        // loop gets past the element it has just changed.
        from = i + value.size();
        ++n;
    }
    if (n == 0) fail("base header has no <" + tag + "> element");
    return s;
}

// Removes the whole line(s) of element tag (start line to end line).
std::string drop_element(const Wu& w, const std::string& tag) {
    // Both results are tested together below. If the start tag is missing, a is npos, and the
    // second search from there finds nothing either.
    size_t a = w.text.find("<" + tag + ">", w.header_begin);
    size_t b = w.text.find("</" + tag + ">", a);
    if (a == std::string::npos || b == std::string::npos || b > w.header_end)
        fail("base header has no <" + tag + "> element");
    std::string s = w.text;
    // At this point s is still equal to w.text, so a and b are valid in it. An element spanning
    // several lines goes as a whole, from the line of its start tag to the line of its end tag,
    // along with anything else on those two lines.
    s.erase(line_begin(s, a), line_end(s, b) - line_begin(s, a));
    return s;
}

std::string drop_line_with(const Wu& w, const std::string& what) {
    // Searches the whole text, not just the header. For the two header tags it is called with,
    // this finds the same first occurrence that locate used.
    size_t a = w.text.find(what);
    if (a == std::string::npos) fail("base has no \"" + what + "\"");
    std::string s = w.text;
    s.erase(line_begin(s, a), line_end(s, a) - line_begin(s, a));
    return s;
}

// The data start tag rewritten with the given attribute text.
std::string data_tag(const Wu& w, const std::string& attrs) {
    std::string s = w.text;
    // The range runs from '<' up to and including '>', so the old tag disappears completely. An
    // attribute the caller does not pass in attrs is thereby removed.
    s.replace(w.data_begin, w.data_text - w.data_begin, "<data " + attrs + ">");
    return s;
}

// Returns the attribute as written, name and quotes included, ready to be passed to data_tag.
std::string attr_encoding(const Wu& w) {
    std::string tag = w.text.substr(w.data_begin, w.data_text - w.data_begin);
    size_t e = tag.find("encoding=");
    if (e == std::string::npos) fail("base data element has no encoding attribute");
    // This search cannot fail, because the tag text ends with '>'. The value is cut at the first
    // blank, so it must not contain one.
    size_t end = tag.find_first_of(" >", e);
    return tag.substr(e, end - e);
}

// Works like attr_encoding: it returns "length=N" as it stands in the base, so a case can keep the
// length while changing the rest of the tag.
std::string attr_length(const Wu& w) {
    std::string tag = w.text.substr(w.data_begin, w.data_text - w.data_begin);
    size_t e = tag.find("length=");
    if (e == std::string::npos) fail("base data element has no length attribute");
    size_t end = tag.find_first_of(" >", e);
    return tag.substr(e, end - e);
}

std::string garbage(size_t n, unsigned seed, bool with_lf) {
    // A fixed seed gives the same bytes in every run, since the standard defines the output
    // sequence of mt19937. A failing case can thus be made again exactly.
    std::mt19937 rng(seed);
    std::string g(n, '\0');
    for (auto& ch : g) {
        ch = static_cast<char>(rng() & 0xFF);
        if (!with_lf && ch == '\n') ch = 'x';
        if (ch == '<') ch = '{';  // no chance of a stray tag
    }
    return g;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text. Without that, turning "\n" into "\r\n" would
    // find its own line feed again and never end. The string to replace must not be empty.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// One row of the table: what to write and what the client should do with it. --list and the
// manifest both print the first three members separated by blanks, so name and expect must not
// contain any; message comes last and may.
struct Case {
    // Must be unique and usable as a file name. --all writes to DIR/NAME.wu, so a repeated name
    // would overwrite the earlier file, and --case stops at the first match.
    std::string name;
    std::string expect;
    std::string message;
    // Builds the text of the case from the located base. It runs when the case is written, so
    // listing the cases needs no base.
    std::function<std::string(const Wu&)> make;
};

// These fragments must follow the wording of the client's own messages; if that changes, the
// expectations that use them have to change too.
constexpr const char* kHeaderMsg = "Error parsing WU header";
constexpr const char* kRawMsg = "Error reading raw data: Expected";
// 10485760 characters without a line feed. It sits at namespace scope so that the makers can use
// it without each holding a copy.
const std::string kMiB10(10u << 20, 'L');

// Builds the whole table, in the order in which --list and the manifest show it. The makers
// outlive this function, so those that need a loop value capture it by copy; a reference to a
// local would dangle by the time they run.
std::vector<Case> cases() {
    std::vector<Case> v;
    auto add = [&](std::string n, std::string e, std::string m, std::function<std::string(const Wu&)> f) {
        v.push_back({std::move(n), std::move(e), std::move(m), std::move(f)});
    };

    // Truncated files.
    add("empty", "-4", kHeaderMsg, [](const Wu&) { return std::string(); });
    add("trunc_in_header", "-4", kHeaderMsg,
        [](const Wu& w) { return w.text.substr(0, (w.header_begin + w.header_end) / 2); });
    add("trunc_after_header", "error", "", [](const Wu& w) { return w.text.substr(0, w.header_end); });
    // Keeps just "<dat", so the file ends inside the tag name.
    add("trunc_in_data_tag", "error", "", [](const Wu& w) { return w.text.substr(0, w.data_begin + 4); });
    add("trunc_in_data", "error", "",
        [](const Wu& w) { return w.text.substr(0, (w.data_text + w.data_close) / 2); });
    // All the data text is present here and just the end tag is missing, unlike the previous case,
    // which loses half of the text.
    add("trunc_before_data_end", "error", "", [](const Wu& w) { return w.text.substr(0, w.data_close); });
    // Leaves "</da" at the end of the file.
    add("trunc_in_data_end_tag", "error", "", [](const Wu& w) { return w.text.substr(0, w.data_close + 4); });

    // Missing and duplicated tags.
    add("no_header_start", "-4", kHeaderMsg, [](const Wu& w) { return drop_line_with(w, "<workunit_header>"); });
    add("no_header_end", "-4", kHeaderMsg, [](const Wu& w) { return drop_line_with(w, "</workunit_header>"); });
    add("dup_header", "ok", "", [](const Wu& w) {
        std::string s = w.text;
        // The copy is identical to the first header, so the values are the same whichever of the
        // two is read.
        s.insert(w.header_end, w.text.substr(w.header_begin, w.header_end - w.header_begin));
        return s;
    });
    add("no_data_element", "error", "", [](const Wu& w) {
        std::string s = w.text;
        s.erase(w.data_begin, w.data_end - w.data_begin);
        return s;
    });
    add("dup_data_element", "ok", "", [](const Wu& w) {
        std::string s = w.text;
        s.insert(w.data_end, "\n" + w.text.substr(w.data_begin, w.data_end - w.data_begin));
        return s;
    });
    add("no_analysis_cfg", "-4", kHeaderMsg, [](const Wu& w) { return drop_element(w, "analysis_cfg"); });
    add("no_recorder_cfg", "-4", kHeaderMsg, [](const Wu& w) { return drop_element(w, "recorder_cfg"); });
    add("no_data_desc", "-4", kHeaderMsg, [](const Wu& w) { return drop_element(w, "data_desc"); });
    add("no_nsamples", "-4", kHeaderMsg, [](const Wu& w) { return drop_element(w, "nsamples"); });
    // data_tag writes back what it is given and nothing else, so passing one attribute drops the
    // other. The next case does the same the other way round.
    add("no_encoding_attr", "error", "", [](const Wu& w) { return data_tag(w, attr_length(w)); });
    add("no_length_attr", "ok", "", [](const Wu& w) { return data_tag(w, attr_encoding(w)); });
    add("no_data_tag_close", "error", "", [](const Wu& w) {
        std::string s = w.text;
        s.erase(w.data_text - 1, 1);  // "<data length=.. encoding=".."" and the text right after
        return s;
    });
    add("dup_field_first_wins", "ok", "", [](const Wu& w) {
        // A second, invalid dm_low after the first: the first element wins.
        size_t o, i, c, e;
        find_element(w.text, "dm_low", w.header_begin, w.header_end, &o, &i, &c, &e);
        std::string s = w.text;
        s.insert(e, "<dm_low>-77</dm_low>");
        return s;
    });
    add("unclosed_field", "defined", "", [](const Wu& w) {
        size_t o, i, c, e;
        find_element(w.text, "dm_chunk_large", w.header_begin, w.header_end, &o, &i, &c, &e);
        std::string s = w.text;
        s.erase(c, e - c);
        return s;
    });

    // length= values.
    for (auto [n, val, exp, msg] : std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"length_int_max", "2147483647", "defined", ""},
             {"length_overflow", "99999999999999999999999", "defined", ""},
             {"length_negative", "-5", "ok", ""},
             {"length_int_min", "-2147483648", "ok", ""},
             {"length_zero", "0", "ok", ""},
             {"length_garbage", "abc", "ok", ""},
             {"length_too_small", "10", "-5", kRawMsg},
             {"length_past_end_tag", "", "defined", ""}}) {
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding directly.
        add(n, exp, msg, [val = val](const Wu& w) {
            std::string len = val;
            // An empty value stands for a length that depends on the base, so it is worked out
            // when the case is made: data text of 43000 characters gives length=48000, which
            // reaches 5000 past the start of the end tag.
            if (len.empty()) len = std::to_string(w.data_close - w.data_text + 5000);
            return data_tag(w, "length=" + len + " " + attr_encoding(w));
        });
    }

    // Absurd numbers in every analysis_cfg field (the base: fft_len 4096,
    // datasize 32768, DMs 256..272 in one large chunk of 16, small 4,
    // max_coadd 8, fold_buf_bytes_short 16384).
    struct F {
        const char* field;
        const char* tag;
        const char* value;
        const char* expect;
        const char* message;
    };
    // Many rows sit on either side of a limit: max_coadd 15 is accepted and 16 refused. The
    // real-valued fields separate two overflows: 1e400 does not fit a double, while 1e300 does but
    // becomes inf as a float, as the expected message shows. With 2 bits per sample, nsamples
    // 131084 asks for 32771 bytes where the base holds 32768, and 131060 asks for 32765.
    const std::vector<F> fields = {
        {"dm_low", "neg", "-1", "-4", kHeaderMsg},
        {"dm_low", "intmax", "2147483647", "-4", kHeaderMsg},
        {"dm_low", "intmin", "-2147483648", "-4", kHeaderMsg},
        {"dm_low", "overflow", "99999999999", "-4", "analysis_cfg.dm_low=99999999999 is not a valid number"},
        {"dm_low", "garbage", "abc", "-4", "analysis_cfg.dm_low=abc is not a valid number"},
        {"dm_high", "neg", "-1", "-4", kHeaderMsg},
        {"dm_high", "zero", "0", "-4", kHeaderMsg},
        {"dm_high", "intmax", "2147483647", "run", ""},
        {"dm_high", "intmin", "-2147483648", "-4", kHeaderMsg},
        {"dm_high", "overflow", "99999999999", "-4", "analysis_cfg.dm_high=99999999999"},
        {"dm_high", "garbage", "abc", "-4", "analysis_cfg.dm_high=abc"},
        {"dm_chunk_small", "neg", "-1", "-4", ""},
        {"dm_chunk_small", "zero", "0", "-4", ""},
        {"dm_chunk_small", "three", "3", "-4", ""},
        {"dm_chunk_small", "above_large", "32", "-4", ""},
        {"dm_chunk_small", "intmax", "2147483647", "-4", kHeaderMsg},
        {"dm_chunk_small", "intmin", "-2147483648", "-4", ""},
        {"dm_chunk_small", "overflow", "99999999999", "-4", "analysis_cfg.dm_chunk_small=99999999999"},
        {"dm_chunk_small", "garbage", "abc", "-4", "analysis_cfg.dm_chunk_small=abc"},
        {"dm_chunk_large", "neg", "-1", "-4", ""},
        {"dm_chunk_large", "zero", "0", "-4", ""},
        {"dm_chunk_large", "six", "6", "-4", ""},
        {"dm_chunk_large", "intmax", "2147483647", "-4", kHeaderMsg},
        {"dm_chunk_large", "intmin", "-2147483648", "-4", ""},
        {"dm_chunk_large", "overflow", "99999999999", "-4", "analysis_cfg.dm_chunk_large=99999999999"},
        {"dm_chunk_large", "garbage", "abc", "-4", "analysis_cfg.dm_chunk_large=abc"},
        {"fold_buf_bytes_short", "neg", "-1", "-4", kHeaderMsg},
        {"fold_buf_bytes_short", "zero", "0", "-4", kHeaderMsg},
        {"fold_buf_bytes_short", "intmax", "2147483647", "-4", ""},
        {"fold_buf_bytes_short", "intmin", "-2147483648", "-4", kHeaderMsg},
        {"fold_buf_bytes_short", "overflow", "99999999999", "-4",
         "analysis_cfg.fold_buf_bytes_short=99999999999"},
        {"fold_buf_bytes_short", "garbage", "abc", "-4", "analysis_cfg.fold_buf_bytes_short=abc"},
        {"fold_buf_bytes_short", "above_data", "100000", "defined", ""},
        {"fold_buf_bytes_short", "odd", "1001", "defined", ""},
        {"max_coadd", "neg", "-1", "-4", kHeaderMsg},
        {"max_coadd", "zero", "0", "-4", kHeaderMsg},
        {"max_coadd", "fifteen", "15", "ok", ""},
        {"max_coadd", "sixteen", "16", "-4", kHeaderMsg},
        {"max_coadd", "intmax", "2147483647", "-4", kHeaderMsg},
        {"max_coadd", "intmin", "-2147483648", "-4", kHeaderMsg},
        {"max_coadd", "overflow", "99999999999", "-4", "analysis_cfg.max_coadd=99999999999"},
        {"max_coadd", "garbage", "abc", "-4", "analysis_cfg.max_coadd=abc"},
        {"fft_len", "neg", "-1", "-4", kHeaderMsg},
        {"fft_len", "zero", "0", "-4", ""},
        {"fft_len", "twelve", "12", "-4", ""},
        {"fft_len", "not_mult8", "4100", "-4", ""},
        {"fft_len", "whole_data", "131072", "defined", ""},
        {"fft_len", "above_data", "262144", "-4", kHeaderMsg},
        {"fft_len", "intmax", "2147483647", "-4", kHeaderMsg},
        {"fft_len", "intmin", "-2147483648", "-4", kHeaderMsg},
        {"fft_len", "overflow", "99999999999", "-4", "analysis_cfg.fft_len=99999999999"},
        {"fft_len", "garbage", "abc", "-4", "analysis_cfg.fft_len=abc"},
        {"fft_len", "banana", "banana", "-4",
         "analysis_cfg.fft_len=banana is not a valid number for this field"},
        {"fft_len", "trailing", "4096x", "-4", "analysis_cfg.fft_len=4096x"},
        {"fft_len", "empty", "", "-4", "analysis_cfg.fft_len= is not"},
        {"high_pass", "neg", "-1", "defined", ""},
        {"high_pass", "huge", "1e30", "defined", ""},
        {"high_pass", "overflow", "1e400", "-4", "analysis_cfg.high_pass=1e400"},
        {"high_pass", "beyond_float", "1e300", "-4", "high_pass=inf leaves no pass band"},
        {"high_pass", "nan", "nan", "-4", "analysis_cfg.high_pass=nan"},
        {"high_pass", "inf", "inf", "-4", "analysis_cfg.high_pass=inf"},
        {"high_pass", "garbage", "abc", "-4", "analysis_cfg.high_pass=abc"},
        {"ffa_threshold", "neg", "-1", "defined", ""},
        {"ffa_threshold", "huge", "1e30", "defined", ""},
        {"ffa_threshold", "overflow", "1e400", "-4", "analysis_cfg.ffa_threshold=1e400"},
        {"ffa_threshold", "beyond_float", "1e300", "-4", "ffa_threshold=inf is not finite"},
        {"ffa_threshold", "nan", "NaN", "-4", "analysis_cfg.ffa_threshold=NaN"},
        {"ffa_threshold", "garbage", "abc", "-4", "analysis_cfg.ffa_threshold=abc"},
        {"coadds", "neg", "-1", "-4", ""},
        {"coadds", "garbage", "one", "-4", "analysis_cfg.thresholds.threshold_t[0].coadds=one"},
        {"coadds", "fifteen", "15", "-4", ""},
        {"coadds", "huge", "1000000", "-4", ""},
        {"coadds", "intmin", "-2147483648", "-4", ""},
        {"threshold", "neg", "-1e30", "ok", ""},
        {"threshold", "overflow", "1e400", "-4", "analysis_cfg.thresholds.threshold_t[0].threshold=1e400"},
        {"threshold", "nan", "nan", "-4", "analysis_cfg.thresholds.threshold_t[0].threshold=nan"},
        {"threshold", "inf", "inf", "-4", "analysis_cfg.thresholds.threshold_t[0].threshold=inf"},
        {"threshold", "minus_inf", "-inf", "-4", "analysis_cfg.thresholds.threshold_t[0].threshold=-inf"},
        {"threshold", "garbage", "high", "-4", "analysis_cfg.thresholds.threshold_t[0].threshold=high"},
        // Position and time of the data (the first <time>, <ra>, <dec> are the start's).
        {"time", "nan", "nan", "-4", "data_desc.start.time=nan"},
        {"time", "garbage", "yesterday", "-4", "data_desc.start.time=yesterday"},
        {"ra", "inf", "inf", "-4", "data_desc.start.ra=inf"},
        {"dec", "garbage", "north", "-4", "data_desc.start.dec=north"},
        {"s4_id", "garbage", "one", "-4", "receiver_cfg.s4_id=one"},
        // Fields only repeated in the result file are not the search's concern.
        {"beam_width", "garbage", "wide", "ok", ""},
        {"center_freq", "nan", "nan", "ok", ""},
        // Raw size fields: datasize = bits_per_sample * nsamples / 8.
        {"nsamples", "zero", "0", "-4", kHeaderMsg},
        {"nsamples", "neg", "-4", "-4", kHeaderMsg},
        {"nsamples", "intmax", "2147483647", "error", ""},
        {"nsamples", "garbage", "many", "-4", "data_desc.nsamples=many"},
        {"nsamples", "intmin", "-2147483648", "-4", kHeaderMsg},
        {"nsamples", "plus_12", "131084", "-5", kRawMsg},
        {"nsamples", "minus_12", "131060", "-5", kRawMsg},
        {"bits_per_sample", "zero", "0", "-4", kHeaderMsg},
        {"bits_per_sample", "neg", "-2", "-4", kHeaderMsg},
        {"bits_per_sample", "intmax", "2147483647", "error", ""},
        {"bits_per_sample", "four", "4", "-5", kRawMsg},
        {"bits_per_sample", "garbage", "two", "-4", "recorder_cfg.bits_per_sample=two"},
    };
    for (const F& f : fields) {
        // The name joins field and tag, giving "fft_len_twelve" for instance, so a tag may occur
        // just once per field.
        add(std::string(f.field) + "_" + f.tag, f.expect, f.message,
            [f](const Wu& w) { return set_field(w, f.field, f.value); });
    }
    add("threshold_list_huge", "ok", "", [](const Wu& w) {
        size_t o, i, c, e;
        if (!find_element(w.text, "threshold_t", w.header_begin, w.header_end, &o, &i, &c, &e))
            fail("base header has no threshold_t element");
        std::string one = w.text.substr(o, e - o), many;
        // The copies go in right behind the first threshold_t, so the list grows by 5000 valid
        // entries and keeps the ones it had.
        for (int k = 0; k < 5000; ++k) many += one;
        std::string s = w.text;
        s.insert(e, many);
        return s;
    });

    // Wrong encodings for x-velmaroc text.
    for (const char* enc : {"base64", "x-hex", "x-uuencode", "binary", "x-csv", "x_velmaroc", "nonsense"}) {
        add(std::string("encoding_") + enc, "-5", kRawMsg, [enc](const Wu& w) {
            // Only the name of the encoding changes. The length and the data text stay those of
            // the base, so the text is valid but labelled wrongly.
            return data_tag(w, attr_length(w) + " encoding=\"" + std::string(enc) + "\"");
        });
    }
    add("data_line_missing", "-5", kRawMsg, [](const Wu& w) {
        std::string s = w.text;
        // Starting one character in skips a line feed directly behind the start tag, so a is the
        // end of the first data line.
        size_t a = s.find('\n', w.data_text + 1);  // second data line
        size_t b = s.find('\n', a + 1);
        // Removes the line feed at a and the second line, but keeps the line feed at b, so the
        // first line is followed directly by the third.
        s.erase(a, b - a);
        // Leaving out length= means the shortened text cannot also disagree with a stale length.
        // locate is called because data_tag works on the text inside a Wu.
        return data_tag(locate(s), attr_encoding(w));
    });

    // Binary garbage.
    add("garbage_only", "-4", kHeaderMsg, [](const Wu&) { return garbage(1 << 16, 1, true); });
    add("garbage_before_header", "ok", "",
        [](const Wu& w) { return garbage(1 << 16, 2, true) + "\n" + w.text; });
    add("garbage_after_data", "ok", "", [](const Wu& w) { return w.text + garbage(1 << 16, 3, true); });
    add("garbage_in_data", "defined", "", [](const Wu& w) {
        std::string s = w.text;
        size_t mid = (w.data_text + w.data_close) / 2;
        // Overwrites without changing the size, so length= still fits. The data text has to be
        // about 2 KiB or longer, or the 1024 bytes would run into the end tag.
        s.replace(mid, 1024, garbage(1024, 4, true));
        return s;
    });
    add("garbage_replaces_data", "defined", "", [](const Wu& w) {
        std::string s = w.text;
        // The garbage is exactly as long as the text it replaces, so the length attribute still
        // agrees and the end tag stays where it was.
        s.replace(w.data_text, w.data_close - w.data_text, garbage(w.data_close - w.data_text, 5, true));
        return s;
    });
    add("nul_in_header", "defined", "", [](const Wu& w) {
        std::string s = w.text;
        // The explicit count is needed: built from the literal alone, the string would end at the
        // first NUL and nothing would be inserted.
        s.insert((w.header_begin + w.header_end) / 2, std::string("\0\0\0", 3));
        return s;
    });
    add("nul_in_data", "defined", "", [](const Wu& w) {
        std::string s = w.text;
        // Overwrites one character instead of inserting, so the length of the data does not
        // change.
        s[(w.data_text + w.data_close) / 2] = '\0';
        return s;
    });

    // Line ends.
    add("cr_only", "error", "", [](const Wu& w) { return replace_all(w.text, "\n", "\r"); });
    // CR LF with the length= of the converted text, and with the LF count
    // (a text-mode copy of the file): the latter decodes short.
    add("crlf", "ok", "", [](const Wu& w) {
        // Each line feed adds a character, so all later offsets move and the converted text has to
        // be located afresh before it is measured.
        Wu x = locate(replace_all(w.text, "\n", "\r\n"));
        return data_tag(x, "length=" + std::to_string(x.data_close - x.data_text) + " " + attr_encoding(x));
    });
    add("crlf_stale_length", "-5", kRawMsg, [](const Wu& w) { return replace_all(w.text, "\n", "\r\n"); });
    add("no_line_ends_header_one_line", "ok", "", [](const Wu& w) {
        // The line feed that ends the header becomes a blank as well, so one is put back below to
        // keep the data on its own line.
        std::string head = replace_all(w.text.substr(0, w.header_end), "\n", " ");
        return head + "\n" + w.text.substr(w.header_end);
    });

    // 10 MiB lines without a line end.
    add("long_line_only", "-4", kHeaderMsg, [](const Wu&) { return "<workunit_header>" + kMiB10; });
    add("long_line_before_header", "ok", "", [](const Wu& w) { return kMiB10 + "\n" + w.text; });
    add("long_line_in_header", "ok", "", [](const Wu& w) {
        std::string s = w.text;
        // The long line goes in as the second line of the header, between the start tag and the
        // first field.
        s.insert(line_end(s, w.header_begin), kMiB10 + "\n");
        return s;
    });
    add("long_line_after_data", "ok", "", [](const Wu& w) { return w.text + kMiB10; });
    // Keeps the line with the header start tag, so the file ends inside a header whose last line
    // has no line end.
    add("long_line_ends_file_in_header", "-4", kHeaderMsg,
        [](const Wu& w) { return w.text.substr(0, line_end(w.text, w.header_begin)) + kMiB10; });

    // Names longer than every capacity (128, 255, 64, 20 and the state's 64).
    add("names_1000", "ok", "", [](const Wu& w) { return set_every(w, "name", std::string(1000, 'N')); });
    add("name_10mib", "ok", "", [](const Wu& w) { return set_field(w, "name", kMiB10); });
    add("names_entities", "ok", "", [](const Wu& w) {
        std::string n;
        // 22 characters per round, 8800 in all, mixing named and numeric entities with an
        // undefined one.
        for (int k = 0; k < 400; ++k) n += "&amp;&lt;&#255;&bogus;";
        return set_every(w, "name", n);
    });
    add("receiver_name_used_long", "ok", "", [](const Wu& w) {
        // Located again because the new s4_id may differ in length from the old one, which would
        // move the end of the header that set_every searches up to.
        Wu x = locate(set_field(w, "s4_id", "7"));
        return set_every(x, "name", std::string(300, 'R'));
    });
    add("receiver_s4_id_neg", "ok", "", [](const Wu& w) { return set_field(w, "s4_id", "-1"); });
    add("long_tag_name", "ok", "", [](const Wu& w) {
        std::string s = w.text;
        std::string t(100000, 't');
        // A complete, properly closed element on a line of its own, so its 100000-character name
        // is the one thing unusual about it.
        s.insert(line_end(s, w.header_begin), "<" + t + ">1</" + t + ">\n");
        return s;
    });
    return v;
}

// Reads the whole base as bytes, and rejects an empty file here with a clearer message than locate
// would give.
std::string slurp(const std::string& path) {
    struct stat st;
    // Checked first because on some systems a folder can be opened like a file and fails only on
    // reading. If stat itself fails, the open below reports the reason.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail(path + " is a folder, not a work unit");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str().empty()) fail(path + " is empty, not a work unit");
    return ss.str();
}

void spill(const std::string& path, const std::string& data) {
    // Binary mode keeps line ends exactly as the case made them, which the CR and CR LF cases
    // depend on. The folder must already exist, since opening a stream does not create it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // This covers a failed open too, because writing to a stream that did not open leaves it in a
    // failed state.
    if (!out) fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    const cli::args args(kProgram, argc, argv);
    const std::string base = args.value("--base"), name = args.value("--case"), out = args.value("--out"),
                      all = args.value("--all");
    const bool list = args.has("--list");
    const std::vector<Case> table = cases();
    // Handled before the other options are checked, so --list needs no base and takes precedence
    // over whatever else is given.
    if (list) {
        for (const Case& c : table)
            std::printf("%s %s%s%s\n", c.name.c_str(), c.expect.c_str(), c.message.empty() ? "" : " ",
                        c.message.c_str());
        return 0;
    }
    // An option with an empty value counts as missing here and in the checks that follow.
    if (base.empty()) args.fail("--base WU is required (or --list)");
    if (!all.empty() && (!name.empty() || !out.empty())) args.fail("--all goes without --case and --out");
    if (all.empty() && (name.empty() || out.empty())) args.fail("--case NAME and --out FILE, or --all DIR, are required");
    bool known = false;
    for (const Case& c : table) known = known || c.name == name;
    // Checked before the base is read, so a mistyped case name is reported as such even when the
    // base is unusable.
    if (all.empty() && !known) args.fail("no case named " + name + "; --list names them");
    // Located once and passed to every maker as const, so no case can affect the next.
    const Wu wu = locate(slurp(base));
    if (!all.empty()) {
        std::string manifest;
        for (const Case& c : table) {
            // If a maker or a write fails, the program ends here: the files already written stay,
            // and the manifest is not written because it comes last.
            spill(all + "/" + c.name + ".wu", c.make(wu));
            // Same layout as a --list line, so one reader can handle both.
            manifest += c.name + " " + c.expect + (c.message.empty() ? "" : " " + c.message) + "\n";
        }
        spill(all + "/manifest.txt", manifest);
        return 0;
    }
    for (const Case& c : table) {
        if (c.name == name) {
            spill(out, c.make(wu));
            return 0;
        }
    }
    // Not reached, since the check on known has made sure that the loop finds the name.
    return 0;
}
