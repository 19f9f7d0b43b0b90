// The command-line kit: the two spellings of a valued option, flags, the
// positional arguments, strict numbers, the generated help and the one
// usage-error path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv_cli.h"

namespace {

// Exercises the command-line kit on one option table, which parsing, typed access and the help
// text all read. cli::parse turns the words into a parse_result without exiting, so faults can be
// compared as plain values. cli::args wraps such a result and answers by the long option name; a
// bad number shows up when it is asked for, and then the process ends with status 2. In a table
// row an empty value name makes a flag, the fourth field is the short spelling and the last one
// lets the option repeat.
const cli::program kProg = {
    "cv_example", "Usage: cv_example [options] FILE", "Does an example.",
    {{"--top", "N", "how many (default 5)"},
     {"--out", "FILE", "where to write\n(default out.txt)", "-o"},
     {"--keep", "", "keep the files"},
     {"--pulse", "KEYS", "a pulse to add (repeatable)", "", true}},
    "Exit status: 0 done; 2 wrong arguments."};

// The words go in without the program's name, unlike the argc and argv form that the death tests
// use.
cli::parse_result parse(std::vector<std::string> argv) { return cli::parse(kProg, argv); }

TEST(CliParse, ValuedOptionsTakeBothSpellingsAndFlagsNone) {
    const auto spaced = parse({"--top", "3", "-o", "a.png", "--keep", "in.txt"});
    const auto joined = parse({"--top=3", "--out=a.png", "--keep", "in.txt"});
    // Both spellings run through the same checks, so -o and --out= must end up under the one name
    // --out.
    for (const auto& r : {spaced, joined}) {
        ASSERT_EQ(r.what, cli::parse_result::ok) << r.error;
        const cli::args a(kProg, r);
        EXPECT_EQ(a.whole("--top", 5, 0, 10), 3);
        EXPECT_EQ(a.value("--out"), "a.png");
        EXPECT_TRUE(a.has("--keep"));
        EXPECT_EQ(a.positional(), std::vector<std::string>{"in.txt"});
    }
    const cli::args none(kProg, parse({}));
    // An option that is absent gives the caller's default, here 5.
    EXPECT_EQ(none.whole("--top", 5, 0, 10), 5);
    EXPECT_EQ(none.value("--out", "out.txt"), "out.txt");
    EXPECT_FALSE(none.has("--keep"));
}

TEST(CliParse, ValuesKeepTheirTextAndOrder) {
    // A value that looks like an option or is empty is still the value.
    const cli::args a(kProg, parse({"--pulse", "dm=3", "--out", "-x", "--pulse=", "--", "--top", "-"}));
    // Without the joined "=", the next word is taken whole, so "dm=3" is not split. "--pulse="
    // adds an empty value, which is kept as a second entry.
    EXPECT_EQ(a.values("--pulse"), (std::vector<std::string>{"dm=3", ""}));
    EXPECT_EQ(a.value("--out"), "-x");
    // After "--", and a lone "-", everything is positional.
    EXPECT_EQ(a.positional(), (std::vector<std::string>{"--top", "-"}));
}

TEST(CliParse, HelpAndVersionAnswerFromAnyPlace) {
    EXPECT_EQ(parse({"in.txt", "--help"}).what, cli::parse_result::help);
    EXPECT_EQ(parse({"-h"}).what, cli::parse_result::help);
    // The unknown option behind --version does not turn the answer into an error.
    EXPECT_EQ(parse({"--top", "3", "--version", "--bogus"}).what, cli::parse_result::version);
}

TEST(CliParse, WrongCommandLinesNameTheirFault) {
    struct row {
        std::vector<std::string> argv;
        const char* error;
    };
    // Messages use the long name even when the short one was typed, and an unknown option is named
    // without its "=1". Giving --top twice is a fault even across the two spellings, because its
    // row is not marked repeatable.
    const row rows[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus=1"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"--top"}, "--top needs a value (N)"},
        {{"in", "-o"}, "--out needs a value (FILE)"},
        {{"--keep=yes"}, "--keep takes no value"},
        {{"--top", "1", "--top=2"}, "--top given twice"},
    };
    for (const row& r : rows) {
        const auto p = parse(r.argv);
        EXPECT_EQ(p.what, cli::parse_result::wrong) << r.error;
        EXPECT_EQ(p.error, r.error);
    }
    // Unless the program lets the last one count.
    const cli::program again = cli::last_counts(kProg);
    // last_counts gives back a changed program and leaves kProg strict, so the second --top
    // replaces the first.
    EXPECT_EQ(cli::args(again, cli::parse(again, {"--top", "1", "--top=2"})).whole("--top", 5, 0, 10), 2);
    // Works on a copy, since the other tests share kProg.
    cli::program closed = kProg;
    closed.positionals = false;
    EXPECT_EQ(cli::parse(closed, {"in.txt"}).error, "unexpected argument in.txt");
}

TEST(CliNumbers, OnlyWholeDecimalTextInRange) {
    long w = -1;
    EXPECT_TRUE(cli::parse_whole("12", 0, 100, w));
    EXPECT_EQ(w, 12);
    EXPECT_TRUE(cli::parse_whole("-7", -10, 10, w));
    EXPECT_EQ(w, -7);
    // "101" and "-1" are proper numbers outside 0 to 100, and the 20-digit one does not fit a
    // long. The rest are not pure decimal digits, and blanks on either side count as a fault.
    for (const char* bad : {"", " 12", "12 ", "12x", "0x10", "1e3", "1.0", "+", "101", "-1", "99999999999999999999"})
        EXPECT_FALSE(cli::parse_whole(bad, 0, 100, w)) << '"' << bad << '"';

    double d = 0;
    EXPECT_TRUE(cli::parse_real("1.5", 0, 10, d));
    EXPECT_EQ(d, 1.5);
    EXPECT_TRUE(cli::parse_real("-2e3", -1e4, 0, d));
    EXPECT_EQ(d, -2000);
    // "1e999" overflows a double and "11" is above the limit. The words nan and inf and the
    // hexadecimal form are refused although strtod would read them.
    for (const char* bad : {"", "nan", "inf", "-inf", "0x1p3", "1.5 ", " 1", "1,5", "1e999", "11", "."})
        EXPECT_FALSE(cli::parse_real(bad, 0, 10, d)) << '"' << bad << '"';
}

TEST(CliNumbers, APairIsTwoWholeNumbersAndAComma) {
    long a = -1, b = -1;
    EXPECT_TRUE(cli::parse_whole_pair("30,0", 0, 100, a, b));
    EXPECT_EQ(a, 30);
    EXPECT_EQ(b, 0);
    // Both halves are held to the same range, and no blank is allowed after the comma.
    for (const char* bad : {"", "30", "30,", ",30", "30,30,30", "30, 30", "3x,1", "-1,5", "101,1", "1.5,2"})
        EXPECT_FALSE(cli::parse_whole_pair(bad, 0, 100, a, b)) << '"' << bad << '"';
}

TEST(CliHelp, GeneratedFromTheTable) {
    // The widest left part, "-o, --out FILE", sets the help column: 2 + 14 + 2 = 18. A line break
    // inside a help text continues at that column. The --version and --help rows are added by
    // help_text and are not in the table.
    EXPECT_EQ(cli::help_text(kProg),
              "Usage: cv_example [options] FILE\n"
              "Does an example.\n"
              "Options:\n"
              "  --top N         how many (default 5)\n"
              "  -o, --out FILE  where to write\n"
              "                  (default out.txt)\n"
              "  --keep          keep the files\n"
              "  --pulse KEYS    a pulse to add (repeatable)\n"
              "  --version       print the program's name and version\n"
              "  -h, --help      this text\n"
              "Exit status: 0 done; 2 wrong arguments.\n");
}

TEST(CliHelp, TextRowsStandAsTheyAreAndAWideOptionPutsItsHelpBelow) {
    // The empty description must leave no blank line, while the line break inside the "Signals"
    // text must make one.
    const cli::program sections = {"cv_example",
                                   "Usage: cv_example [options]",
                                   "",
                                   {cli::text("Output"),
                                    {"--out", "FILE", "where to write"},
                                    cli::text("\nSignals"),
                                    {"--pulse", "dm=D,sign=S,pos=SAMPLE", "a pulse\n(repeatable)", "", true},
                                    cli::text("  A paragraph.")},
                                   "Exit status: 0 done."};
    // The --pulse row is too wide to set the column, which stays at 14, the width "-h, --help"
    // needs. Its help therefore starts on the next line.
    EXPECT_EQ(cli::help_text(sections),
              "Usage: cv_example [options]\n"
              "Output\n"
              "  --out FILE  where to write\n"
              "\n"
              "Signals\n"
              "  --pulse dm=D,sign=S,pos=SAMPLE\n"
              "              a pulse\n"
              "              (repeatable)\n"
              "  A paragraph.\n"
              "  --version   print the program's name and version\n"
              "  -h, --help  this text\n"
              "Exit status: 0 done.\n");
    // A text row is no option.
    EXPECT_EQ(cli::parse(sections, {"--out", "a", "--pulse", "p", "--pulse=q"}).what, cli::parse_result::ok);
    // given() keeps the order of the command line across different options, so --out stays between
    // the two pulses.
    const auto in_order = cli::args(sections, cli::parse(sections, {"--pulse", "p", "--out", "a", "--pulse=q"}));
    EXPECT_EQ(in_order.given(),
              (std::vector<std::pair<std::string, std::string>>{{"--pulse", "p"}, {"--out", "a"}, {"--pulse", "q"}}));
}

using CliDeathTest = ::testing::Test;

TEST_F(CliDeathTest, WrongCommandLinesExitTwoWithOneLine) {
    std::vector<std::string> words = {"cv_example", "--bogus"};
    std::vector<char*> argv;
    // argv points into the strings of words, so words has to outlive the call and must not change
    // after this loop.
    for (std::string& w : words) argv.push_back(w.data());
    // The pattern is anchored at both ends, so the one line must be all that reaches stderr. The
    // exit happens in a child process and the test itself carries on.
    EXPECT_EXIT(cli::args(kProg, 2, argv.data()), ::testing::ExitedWithCode(2),
                "^cv_example: unknown option --bogus \\(see --help\\)\n$");
    // Parsing accepts "3x" because it stores the text; whole() is where it has to be a number, so
    // the exit comes there.
    const cli::args a(kProg, parse({"--top", "3x"}));
    EXPECT_EXIT(a.whole("--top", 5, 0, 10), ::testing::ExitedWithCode(2),
                "^cv_example: --top: a whole number from 0 to 10, not \"3x\" \\(see --help\\)\n$");
    // The caller's wording for the argument is used in the two messages below, for none given and
    // for more than one.
    EXPECT_EQ(cli::args(kProg, parse({"a.out"})).single("result file"), "a.out");
    EXPECT_EXIT(cli::args(kProg, parse({})).single("result file"), ::testing::ExitedWithCode(2),
                "^cv_example: no result file given \\(see --help\\)\n$");
    EXPECT_EXIT(cli::args(kProg, parse({"a", "b"})).single("result file"), ::testing::ExitedWithCode(2),
                "^cv_example: more than one result file given \\(see --help\\)\n$");
}

}  // namespace
