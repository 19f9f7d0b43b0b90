// Work unit reader: work units made by cv_mkwu read back, layout variants,
// and the failures with their messages and statuses.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cv_client.h"
#include "cv_wufile.h"
#include "fileio_fixture.h"

using namespace fileio_test;

namespace {

// Checks a work unit reader by making real work unit files with cv_mkwu, optionally rewriting
// their text, and reading them back through the fixture's client. Each test first puts in.dat in
// place, then calls init(), which fills client.header, and then read_raw_data(), which is held to
// the datasize stored in cv_state(). Successful reads are compared with raw.bin, the maker's own
// copy of the bytes, or with the maker's parameters. Failing reads end the process, so they run as
// death tests that check both exit status and message. The last two tests leave files aside and
// drive read_xml_record() on string streams.
class WufileTest : public WorkFolder {
protected:
    // Makes "in.dat" (and "raw.bin") with cv_mkwu and the given options.
    void make(const std::string& opts) {
        // A failed ASSERT here only leaves this helper, not the calling test, so the test goes on
        // and reports further failures. The options are shown to tell which call broke.
        ASSERT_EQ(run(bin("cv_mkwu") + " --out in.dat --raw-out raw.bin --unchecked " + opts), 0) << opts;
    }
    // Call it after init(), since both factors come from the parsed header. With 2 bits per
    // sample, 32768 samples give 2 * 32768 / 8 = 8192 bytes; multiplying first keeps the integer
    // division from losing the fraction of a byte per sample.
    void set_datasize_from_header() {
        cv_state().datasize =
            client.header.recorder_cfg.rec.bits_per_sample * client.header.data_desc.nsamples / 8;
    }
    // init + read_raw_data with datasize taken from the header.
    void read_all() {
        client.wufile.init();
        // Has to stand between the two reads: the header supplies the numbers, and read_raw_data()
        // checks its byte count against the result.
        set_datasize_from_header();
        client.wufile.read_raw_data();
        client.wufile.finish();
    }
    std::string raw_bytes() const { return std::string(client.raw_data.begin(), client.raw_data.end()); }
};

struct EncodingCase {
    const char* name;
    int datasize;
};

class WufileEncodingTest : public WufileTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(WufileEncodingTest, ReadsTheMakersBytes) {
    const EncodingCase& c = GetParam();
    make(std::string("--encoding ") + c.name + " --datasize " + std::to_string(c.datasize) + " --seed 7");
    read_all();
    // For sizes that are no multiple of 3 this also shows that x-velmaroc padding is dropped: 4
    // bytes travel as two groups, 6 bytes decoded, and 4 must remain.
    EXPECT_EQ(client.raw_data.size(), static_cast<size_t>(c.datasize));
    std::string expected = read_file("raw.bin");
    ASSERT_EQ(expected.size(), static_cast<size_t>(c.datasize));
    // Comparing inside EXPECT_TRUE makes a mismatch print the encoding's name instead of thousands
    // of binary bytes.
    EXPECT_TRUE(raw_bytes() == expected) << c.name;
}

// 32768 is no multiple of 3, so x-velmaroc arrives with one padding byte;
// 3000 is, and 4 and 2 leave two and one padding bytes.
INSTANTIATE_TEST_SUITE_P(Encodings, WufileEncodingTest,
                         ::testing::Values(EncodingCase{"x-velmaroc", 32768}, EncodingCase{"x-velmaroc", 3000},
                                           EncodingCase{"x-velmaroc", 4}, EncodingCase{"x-velmaroc", 2},
                                           EncodingCase{"x-hex", 4096}, EncodingCase{"base64", 4096},
                                           EncodingCase{"x-base85", 4096}, EncodingCase{"x-csv", 4096},
                                           EncodingCase{"x-xml-entity", 4096},
                                           EncodingCase{"quoted-printable", 4096}),
                         [](const ::testing::TestParamInfo<EncodingCase>& p) {
                             // The size is part of the name because x-velmaroc occurs four times
                             // and GoogleTest wants unique names.
                             std::string n = std::string(p.param.name) + "_" + std::to_string(p.param.datasize);
                             // GoogleTest names may hold only letters, digits and underscores, so
                             // "x-velmaroc_4" becomes "x_velmaroc_4". The cast matters because
                             // isalnum() is undefined for negative char values.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST_F(WufileTest, HeaderFieldsEqualTheMakersParameters) {
    // The values are chosen per option, so a field filled from the wrong element shows up. The
    // fractions, such as 125.5 and 20.25, are exact in binary and survive the trip through text
    // unchanged.
    make("--name wu_fields --fft-len 8192 --datasize 8192 --dm-low 3 --dm-high 40 --dm-chunk-large 32 "
         "--dm-chunk-small 8 --max-coadd 6 --fold-buf-bytes-short 2048 --high-pass 125.5 --ffa-threshold 2.5 "
         "--threshold 0=20.25 --threshold 3=40 --receiver-s4-id 7 --receiver-name \"my feed\" "
         "--ra0 1.25 --ra1 1.5 --dec0 -10.5 --dec1 -10.25 --jd0 2450000.5 --jd1 2450000.75");
    read_all();
    const workunit_header& h = client.header;
    EXPECT_STREQ(h.name, "wu_fields");
    const analysis_cfg& a = h.analysis_cfg.rec;
    EXPECT_EQ(a.fft_len, 8192);
    EXPECT_EQ(a.dm_low, 3);
    EXPECT_EQ(a.dm_high, 40);
    EXPECT_EQ(a.dm_chunk_large, 32);
    EXPECT_EQ(a.dm_chunk_small, 8);
    EXPECT_EQ(a.max_coadd, 6);
    EXPECT_EQ(a.fold_buf_bytes_short, 2048);
    EXPECT_DOUBLE_EQ(a.high_pass, 125.5);
    EXPECT_DOUBLE_EQ(a.ffa_threshold, 2.5);
    // Must be an ASSERT, as the lines below index both entries. The list holds only the thresholds
    // given, each with its own level: entry 1 belongs to coadds 3, although max_coadd is 6.
    ASSERT_EQ(a.thresholds.data.size(), 2u);
    EXPECT_EQ(a.thresholds.data[0].coadds, 0);
    EXPECT_DOUBLE_EQ(a.thresholds.data[0].threshold, 20.25);
    EXPECT_EQ(a.thresholds.data[1].coadds, 3);
    EXPECT_DOUBLE_EQ(a.thresholds.data[1].threshold, 40);
    EXPECT_EQ(h.receiver_cfg.rec.s4_id, 7);
    EXPECT_STREQ(h.receiver_cfg.rec.name, "my feed");
    EXPECT_EQ(h.recorder_cfg.rec.bits_per_sample, 2);
    // Four 2-bit samples fit in a byte, so 8192 bytes hold 32768 samples.
    EXPECT_EQ(h.data_desc.nsamples, 8192 * 4);
    EXPECT_DOUBLE_EQ(h.data_desc.start.ra, 1.25);
    EXPECT_DOUBLE_EQ(h.data_desc.end.ra, 1.5);
    EXPECT_DOUBLE_EQ(h.data_desc.start.dec, -10.5);
    EXPECT_DOUBLE_EQ(h.data_desc.end.dec, -10.25);
    EXPECT_DOUBLE_EQ(h.data_desc.start.time, 2450000.5);
    EXPECT_DOUBLE_EQ(h.data_desc.end.time, 2450000.75);
    EXPECT_EQ(cv_state().datasize, 8192);
}

TEST_F(WufileTest, DefaultWorkUnitHasTheDefaultThresholdsPerLevel) {
    make("");
    read_all();
    const analysis_cfg& a = client.header.analysis_cfg.rec;
    // Without --threshold options the maker writes one entry for each level from 0 to max_coadd -
    // 1, in order, so index and coadds agree below.
    ASSERT_EQ(a.thresholds.data.size(), static_cast<size_t>(a.max_coadd));
    for (size_t s = 0; s < a.thresholds.data.size(); s++) {
        EXPECT_EQ(a.thresholds.data[s].coadds, static_cast<int>(s));
        // Compared in single precision, where EXPECT_FLOAT_EQ allows a difference of four units in
        // the last place.
        EXPECT_FLOAT_EQ(static_cast<float>(a.thresholds.data[s].threshold), default_thresholds[s]);
    }
}

// Rewrites of one made work unit that the reader must still take.
struct LayoutCase {
    const char* what;
    // Takes the whole text of in.dat and returns the text that replaces it.
    std::string (*edit)(const std::string&);
};

std::string lines_before(const std::string& t) { return "junk line\n<other>x</other>\n\n" + t; }
// Sets length= to the true character count of the data element's text.
std::string fix_length(const std::string& t) {
    // Skips the 7 characters of "length=" to reach the number. The first match in the text is
    // used, and the number must be followed by a space, so another attribute has to come after it.
    size_t l = t.find("length=") + 7;
    size_t sp = t.find(' ', l);
    // Counting starts right after the '>', so the line feed that follows the start tag is part of
    // the length.
    size_t begin = t.find('>', l) + 1;
    size_t end = t.find("</data", begin);
    return t.substr(0, l) + std::to_string(end - begin) + t.substr(sp);
}
// Each line feed gains a carriage return, which lengthens the data text, so length= is counted
// anew. A text of 261 characters with 5 line feeds would become 266.
std::string crlf(const std::string& t) {
    std::string out;
    for (char c : t) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return fix_length(out);
}
// Only the text up to the header's end tag is changed. The line feed after that tag stays, so the
// data element still starts on its own line.
std::string header_on_one_line(const std::string& t) {
    size_t end = t.find("</workunit_header>") + std::strlen("</workunit_header>");
    std::string head = t.substr(0, end);
    for (char& c : head)
        if (c == '\n') c = ' ';
    return head + t.substr(end);
}
std::string without_length(const std::string& t) {
    size_t at = t.find("<data length=");
    // at + 6 is the first letter of "length", just past the space in "<data ", so this finds the
    // space after the number. The tail keeps that space and the next attribute still stands apart
    // from "<data".
    size_t sp = t.find(' ', at + 6);
    return t.substr(0, at) + "<data" + t.substr(sp);
}
std::string text_between(const std::string& t) {
    size_t at = t.find("<data ");
    return t.substr(0, at) + "between header and data\n" + t.substr(at) + "after the data\n";
}

class WufileLayoutTest : public WufileTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WufileLayoutTest, ReadsHeaderAndData) {
    make("--datasize 3000 --seed 3");
    // Only in.dat is rewritten; raw.bin keeps the maker's bytes as the reference for the
    // comparison below.
    write_file("in.dat", GetParam().edit(read_file("in.dat")));
    read_all();
    EXPECT_STREQ(client.header.name, "cv_mkwu_test");
    EXPECT_EQ(client.header.analysis_cfg.rec.fft_len, 4096);
    EXPECT_TRUE(raw_bytes() == read_file("raw.bin")) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Layouts, WufileLayoutTest,
                         ::testing::Values(LayoutCase{"lines_before", lines_before}, LayoutCase{"crlf", crlf},
                                           LayoutCase{"header_on_one_line", header_on_one_line},
                                           LayoutCase{"without_length", without_length},
                                           LayoutCase{"text_between", text_between}),
                         [](const ::testing::TestParamInfo<LayoutCase>& p) { return std::string(p.param.what); });

TEST_F(WufileTest, HeaderIsResetBeforeParsing) {
    make("--datasize 3000");
    // Plants values that a previous header could have left behind. init() has to replace the name
    // with the file's and bring wu_count back from 99 to 0.
    std::strcpy(client.header.receiver_cfg.rec.name, "stale");
    client.header.tape_info.rec.wu_count = 99;
    client.wufile.init();
    EXPECT_STREQ(client.header.receiver_cfg.rec.name, "synthetic feed");
    EXPECT_EQ(client.header.tape_info.rec.wu_count, 0);
}

TEST_F(WufileTest, LengthBeyondTheTextStopsAtTheEndOfTheFile) {
    make("--datasize 3000 --encoding x-hex --length 2000000000");
    // Everything after the element is decoded too, so the size check fails
    // in order instead of reading past the text.
    client.wufile.init();
    set_datasize_from_header();
    // The call runs in a child process, so its exit does not end the test program. An exit status
    // keeps only the low 8 bits, which turns -5 into 251. The pattern is anchored at both ends, so
    // no other output may appear.
    EXPECT_EXIT(client.wufile.read_raw_data(), ::testing::ExitedWithCode(256 - 5),
                "^Error reading raw data: Expected 3000 bytes, read [0-9]+\\.\n$");
}

TEST_F(WufileTest, ShortLengthReadsOnlyThatManyCharacters) {
    // The leading LF and four lines of 64 characters with their LFs: 64 groups.
    make("--datasize 3000 --length 261");
    client.wufile.init();
    set_datasize_from_header();
    // 4 lines of 64 characters make 256, or 64 groups of 4, and each group decodes to 3 bytes:
    // 192.
    EXPECT_EXIT(client.wufile.read_raw_data(), ::testing::ExitedWithCode(256 - 5),
                "^Error reading raw data: Expected 3000 bytes, read 192\\.\n$");
}

// The failures, each on a work unit broken in one way.
struct FailureCase {
    const char* what;
    const char* mkwu_opts;
    std::string (*edit)(const std::string&);
    // Tells which call must end the process: init() when true, otherwise read_raw_data() after an
    // init() that succeeds.
    bool fails_in_init;
    // The negative status handed to exit; the test adds 256 to get what the parent process sees,
    // so -4 is expected as 252.
    int status;
    const char* message;
};

// Leaves the file alone, for cases where the maker's options, such as an odd --nsamples, already
// cause the failure.
std::string same(const std::string& t) { return t; }
std::string no_header_end(const std::string& t) {
    size_t at = t.find("</workunit_header>");
    return t.substr(0, at);
}
std::string empty(const std::string&) { return std::string(); }
// Replaced by a folder of that name (the test body sees this edit).
std::string as_directory(const std::string&) { return std::string(); }
// What a GUPPI recording begins with: 80-character header cards, then data.
std::string guppi(const std::string&) {
    // Cards follow one another without line feeds, each filled with spaces to 80 characters. A
    // card text must not be longer than 80, or the unsigned subtraction would wrap around.
    std::string t;
    for (const char* card : {"BACKEND = 'GUPPI   '", "SRC_NAME= 'J1810+1744'", "OBSNCHAN=                    4",
                             "BLOCSIZE=                 8192", "END"})
        t += std::string(card) + std::string(80 - std::strlen(card), ' ');
    // The explicit length of 4 is needed because the third byte is zero; without it the string
    // would end after two bytes.
    return t + std::string("\x01\x80\x00\xff", 4);
}
// The tab and the line feed are there to show that the message prints control characters as '?'.
std::string plain_text(const std::string&) { return "hello\tworld\n"; }
// The header stays whole, so init() succeeds and the failure comes only from read_raw_data().
std::string no_data(const std::string& t) { return t.substr(0, t.find("<data ")); }
std::string no_data_end(const std::string& t) { return t.substr(0, t.find("</data>")); }
// The file ends inside the data start tag.
std::string start_tag_open(const std::string& t) { return t.substr(0, t.find('>', t.find("<data "))); }
std::string no_encoding(const std::string& t) {
    size_t at = t.find(" encoding=\"");
    // Skips the 11 characters of the attribute's name, equals sign and opening quote, so the quote
    // found is the closing one. The whole attribute goes, including the space before it.
    size_t q = t.find('"', at + 11);
    return t.substr(0, at) + t.substr(q + 1);
}
std::string data_on_header_line(const std::string& t) {
    size_t end = t.find("</workunit_header>") + std::strlen("</workunit_header>");
    size_t nl = t.find('\n', end);
    // Drops the one line feed after the header's end tag, so the data start tag shares its line.
    // The reader is expected to report no data element then.
    return t.substr(0, nl) + t.substr(nl + 1);
}
std::string extra_group(const std::string& t) {
    size_t at = t.find("</data>");
    // Four spaces form one more x-velmaroc group, hence 3003 bytes instead of 3000. The length is
    // counted again, as otherwise the new group would lie beyond it and not be read.
    return fix_length(t.substr(0, at) + "    \n" + t.substr(at));
}

class WufileFailureTest : public WufileTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WufileFailureTest, Ends) {
    const FailureCase& c = GetParam();
    make(c.mkwu_opts);
    // The function's address serves as a marker, since a folder cannot be written as file text.
    // The made file has to be removed first because mkdir() fails on an existing name.
    if (c.edit == as_directory) {
        ASSERT_EQ(unlink("in.dat"), 0);
        ASSERT_EQ(mkdir("in.dat", 0755), 0);
    } else {
        write_file("in.dat", c.edit(read_file("in.dat")));
    }
    // Messages are stored as plain text, so characters such as '.' and '?' are quoted before use
    // as a pattern.
    const std::string re = "^" + re_quote(c.message) + "$";
    if (c.fails_in_init) {
        EXPECT_EXIT(client.wufile.init(), ::testing::ExitedWithCode(256 + c.status), re);
    } else {
        // Runs in the test process itself, not in a child, so a case with fails_in_init wrongly
        // set to false would end the whole test program here.
        client.wufile.init();
        set_datasize_from_header();
        EXPECT_EXIT(client.wufile.read_raw_data(), ::testing::ExitedWithCode(256 + c.status), re);
    }
}

// For the --nsamples cases the expected size is samples / 4: 12012 gives 3003, 11988 gives 2997
// and 11996 gives 2999. A surplus of one or two bytes passes as x-velmaroc padding, while three
// does not.
INSTANTIATE_TEST_SUITE_P(
    Failures, WufileFailureTest,
    ::testing::Values(
        // The design's line, then what was missing and the text read last.
        FailureCase{"no_header_end", "", no_header_end, true, -4,
                    "Error parsing WU header.\nworkunit_header: no </workunit_header> end tag; the file "
                    "ends with \"samples>131072</nsamples>   </data_desc>\"\n"},
        // No header at all: the design's line, then what the file is instead.
        FailureCase{"empty_file", "", empty, true, -4,
                    "Error parsing WU header.\nworkunit_header: no <workunit_header> start tag in the file\n"
                    "in.dat is empty\n"},
        FailureCase{"directory", "", as_directory, true, -4,
                    "Error parsing WU header.\nworkunit_header: no <workunit_header> start tag in the file\n"
                    "in.dat is a directory, not a file\n"},
        FailureCase{"guppi_recording", "", guppi, true, -4,
                    "Error parsing WU header.\nworkunit_header: no <workunit_header> start tag in the file\n"
                    "in.dat is a GUPPI raw recording, not a work unit: cv_split makes work units of it\n"},
        FailureCase{"other_text", "", plain_text, true, -4,
                    "Error parsing WU header.\nworkunit_header: no <workunit_header> start tag in the file\n"
                    "in.dat holds no work unit; it begins with \"hello?world?\"\n"},
        FailureCase{"no_data", "", no_data, false, -4, "Error reading raw data: no data element.\n"},
        FailureCase{"data_on_header_line", "", data_on_header_line, false, -4,
                    "Error reading raw data: no data element.\n"},
        FailureCase{"no_data_end", "", no_data_end, false, -4,
                    "Error reading raw data: data element has no end tag.\n"},
        FailureCase{"start_tag_open", "", start_tag_open, false, -4,
                    "Error reading raw data: data start tag not closed.\n"},
        FailureCase{"no_encoding", "", no_encoding, false, -4,
                    "Error reading raw data: data element has no encoding.\n"},
        FailureCase{"wrong_nsamples", "--datasize 3000 --nsamples 12012", same, false, -5,
                    "Error reading raw data: Expected 3003 bytes, read 3000.\n"},
        FailureCase{"three_over", "--datasize 3000 --nsamples 11988", same, false, -5,
                    "Error reading raw data: Expected 2997 bytes, read 3000.\n"},
        // Three more bytes than datasize are not padding.
        FailureCase{"extra_group", "--datasize 3000", extra_group, false, -5,
                    "Error reading raw data: Expected 3000 bytes, read 3003.\n"},
        // Padding forgiveness is for x-velmaroc only.
        FailureCase{"hex_one_more", "--datasize 3000 --encoding x-hex --nsamples 11996", same, false, -5,
                    "Error reading raw data: Expected 2999 bytes, read 3000.\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.what); });

// make() is not called, so there is no in.dat to open; -3 is seen as 253.
TEST_F(WufileTest, MissingWorkUnitEndsWithStatusMinus3) {
    EXPECT_EXIT(client.wufile.init(), ::testing::ExitedWithCode(256 - 3),
                "^Error opening wufile in\\.dat: No such file or directory\n$");
}

TEST(ReadXmlRecordTest, TextAfterTheEndTagIsSeenFirstByTheNextRead) {
    // Text left over from a read is kept per record type outside the stream, so leftovers of an
    // earlier test must go first.
    clear_xml_pending<cv_signal>();
    std::istringstream in("<cv_signal><peak_bin>1</peak_bin></cv_signal><cv_signal><peak_bin>2</peak_bin>\n"
                          "</cv_signal>\n");
    cv_signal a, b;
    read_xml_record(in, a, "cv_signal");
    ASSERT_FALSE(in.fail());
    // The second record starts on the line where the first one ended, so this read needs both the
    // kept text and the next line.
    read_xml_record(in, b, "cv_signal");
    ASSERT_FALSE(in.fail());
    EXPECT_EQ(a.peak_bin, 1);
    EXPECT_EQ(b.peak_bin, 2);
    // Both records are used up, so a further read has to set the stream's fail state rather than
    // hand out the old record as new.
    read_xml_record(in, b, "cv_signal");
    EXPECT_TRUE(in.fail());
}

TEST(ReadXmlRecordTest, ElementCutOffWithoutLineFeedFails) {
    clear_xml_pending<cv_signal>();
    std::istringstream in("<cv_signal>\n  <peak_bin>4</peak_bin>");
    cv_signal a;
    read_xml_record(in, a, "cv_signal");
    EXPECT_TRUE(in.fail());
    // Clears again after the failed read, so the half element cannot end up in front of a later
    // cv_signal read.
    clear_xml_pending<cv_signal>();
}

}  // namespace
