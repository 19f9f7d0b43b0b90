/*
 * Writes records as XML with print_xml, reads the text back with parse_xml, and checks both the
 * layout and the recovered fields. make_header and make_signal build filled records, and the
 * expect_equal helpers compare a read-back copy with its source. Other tests feed hand-written XML
 * to parse_xml to pin down partial, damaged or oversized input, and unread_header_numbers is run
 * on headers with one number spoiled. Printing relies on an indent level shared through
 * xml_text.h, so a test that raises it has to lower it again before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "records.h"
#include "xml_text.h"

namespace {

// The indent level outlives a single print_xml call, so each test starts from zero and TearDown
// expects zero again. A print that raises the level without lowering it fails in the test that
// caused it, and the second reset keeps that failure from shifting later layouts.
class Records : public testing::Test {
protected:
    void SetUp() override { xml_indent_reset(); }
    void TearDown() override {
        EXPECT_EQ(xml_indent_level(), 0);
        xml_indent_reset();
    }
};

// Zeroes the whole field first, so the text is terminated and no old bytes stay behind it. At most
// capacity - 1 bytes are copied. The capacity must be at least 1, because it is unsigned and 0 - 1
// would wrap to a huge count.
void set_text(char* field, std::size_t capacity, const char* text) {
    std::memset(field, 0, capacity);
    std::memcpy(field, text, std::min(std::strlen(text), capacity - 1));
}

// Builds the reference header for the round trips. Its doubles have at most 14 significant digits,
// the precision print_xml writes, so they can be compared exactly after reading back. The nested
// ids all differ (7, 3, 4, 5, 6), so an id taken from the wrong record shows up.
workunit_header make_header() {
    workunit_header h;
    // Does not fit in 32 bits, so a reader that narrows the id fails the comparison.
    h.id = 123456789012;
    set_text(h.name, sizeof h.name, "wu_1.2&3");
    tape_info& t = h.tape_info.rec;
    t.id = 7;
    set_text(t.name, sizeof t.name, "tape<&>1");
    t.start_time = 2451545.25;
    t.last_block_time = 2451546.75;
    t.last_block_done = 12;
    t.wu_count = 3;
    t.beam = 1;
    t.polarization = 1;
    receiver_cfg& r = h.receiver_cfg.rec;
    r.id = 3;
    r.s4_id = 1;
    set_text(r.name, sizeof r.name, "ALFA \"center\" 'beam'");
    r.beam_width = 0.05;
    // Four digits before the point and ten after it: one more would be rounded away in the XML.
    r.center_freq = 1420.4057517667;
    r.latitude = 18.34417;
    r.longitude = -66.75278;
    r.elevation = 497;
    r.diameter = 305;
    r.az_orientation = 90.5;
    r.az_corr_coeff.data = {1.5f, -0.25f, 3e-05f};
    r.zen_corr_coeff.data = {2.5f};
    r.array_az_ellipse = 0.125;
    r.array_za_ellipse = 0.375;
    r.array_angle = 45;
    recorder_cfg& c = h.recorder_cfg.rec;
    c.id = 4;
    set_text(c.name, sizeof c.name, "rec-1");
    c.bits_per_sample = 2;
    c.sample_rate = 2.5e6;
    c.beams = 7;
    c.version = 1.25;
    splitter_cfg& s = h.splitter_cfg.rec;
    s.id = 5;
    s.version = 2;
    s.blocks_per_wu = 16;
    analysis_cfg& a = h.analysis_cfg.rec;
    a.id = 6;
    a.dm_low = -10;
    a.dm_high = 1000;
    a.dm_chunk_small = 4;
    a.dm_chunk_large = 64;
    a.fold_buf_bytes_short = 1048576;
    a.max_coadd = 9;
    a.fft_len = 32768;
    a.high_pass = 0.5;
    a.ffa_threshold = 7.25;
    threshold_t t0, t1;
    t0.coadds = 0;
    t0.threshold = 6.5;
    t1.coadds = 3;
    t1.threshold = 7.125;
    a.thresholds.data = {t0, t1};
    h.data_desc.start = {2451545.5, 1.25, -3.5};
    h.data_desc.end = {2451545.6, 1.3, -3.4};
    h.data_desc.block_num = 17;
    h.data_desc.nsamples = 33554432;
    return h;
}

void expect_equal(const coordinate_t& a, const coordinate_t& b) {
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.ra, b.ra);
    EXPECT_EQ(a.dec, b.dec);
}

// Compares the five nested configurations, ids included, and leaves the header's own id, name and
// data_desc to the workunit_header overload of expect_equal.
void expect_equal_configs(const workunit_header& a, const workunit_header& b) {
    const tape_info &ta = a.tape_info.rec, &tb = b.tape_info.rec;
    EXPECT_EQ(ta.id, tb.id);
    EXPECT_STREQ(ta.name, tb.name);
    EXPECT_EQ(ta.start_time, tb.start_time);
    EXPECT_EQ(ta.last_block_time, tb.last_block_time);
    EXPECT_EQ(ta.last_block_done, tb.last_block_done);
    EXPECT_EQ(ta.wu_count, tb.wu_count);
    EXPECT_EQ(ta.beam, tb.beam);
    EXPECT_EQ(ta.polarization, tb.polarization);
    const receiver_cfg &ra = a.receiver_cfg.rec, &rb = b.receiver_cfg.rec;
    EXPECT_EQ(ra.id, rb.id);
    EXPECT_EQ(ra.s4_id, rb.s4_id);
    EXPECT_STREQ(ra.name, rb.name);
    EXPECT_EQ(ra.beam_width, rb.beam_width);
    EXPECT_EQ(ra.center_freq, rb.center_freq);
    EXPECT_EQ(ra.latitude, rb.latitude);
    EXPECT_EQ(ra.longitude, rb.longitude);
    EXPECT_EQ(ra.elevation, rb.elevation);
    EXPECT_EQ(ra.diameter, rb.diameter);
    EXPECT_EQ(ra.az_orientation, rb.az_orientation);
    EXPECT_EQ(ra.az_corr_coeff.data, rb.az_corr_coeff.data);
    EXPECT_EQ(ra.zen_corr_coeff.data, rb.zen_corr_coeff.data);
    EXPECT_EQ(ra.az_corr_coeff.encoding, rb.az_corr_coeff.encoding);
    EXPECT_EQ(ra.array_az_ellipse, rb.array_az_ellipse);
    EXPECT_EQ(ra.array_za_ellipse, rb.array_za_ellipse);
    EXPECT_EQ(ra.array_angle, rb.array_angle);
    const recorder_cfg &ca = a.recorder_cfg.rec, &cb = b.recorder_cfg.rec;
    EXPECT_EQ(ca.id, cb.id);
    EXPECT_STREQ(ca.name, cb.name);
    EXPECT_EQ(ca.bits_per_sample, cb.bits_per_sample);
    EXPECT_EQ(ca.sample_rate, cb.sample_rate);
    EXPECT_EQ(ca.beams, cb.beams);
    EXPECT_EQ(ca.version, cb.version);
    const splitter_cfg &sa = a.splitter_cfg.rec, &sb = b.splitter_cfg.rec;
    EXPECT_EQ(sa.id, sb.id);
    EXPECT_EQ(sa.version, sb.version);
    EXPECT_EQ(sa.blocks_per_wu, sb.blocks_per_wu);
    const analysis_cfg &aa = a.analysis_cfg.rec, &ab = b.analysis_cfg.rec;
    EXPECT_EQ(aa.id, ab.id);
    EXPECT_EQ(aa.dm_low, ab.dm_low);
    EXPECT_EQ(aa.dm_high, ab.dm_high);
    EXPECT_EQ(aa.dm_chunk_small, ab.dm_chunk_small);
    EXPECT_EQ(aa.dm_chunk_large, ab.dm_chunk_large);
    EXPECT_EQ(aa.fold_buf_bytes_short, ab.fold_buf_bytes_short);
    EXPECT_EQ(aa.max_coadd, ab.max_coadd);
    EXPECT_EQ(aa.fft_len, ab.fft_len);
    EXPECT_EQ(aa.high_pass, ab.high_pass);
    EXPECT_EQ(aa.ffa_threshold, ab.ffa_threshold);
    // ASSERT_EQ returns from this helper when the sizes differ, so the loop never indexes past the
    // shorter list. The caller still carries on with its remaining checks.
    ASSERT_EQ(aa.thresholds.data.size(), ab.thresholds.data.size());
    for (std::size_t i = 0; i < aa.thresholds.data.size(); i++) {
        EXPECT_EQ(aa.thresholds.data[i].coadds, ab.thresholds.data[i].coadds) << i;
        EXPECT_EQ(aa.thresholds.data[i].threshold, ab.thresholds.data[i].threshold) << i;
    }
}

void expect_equal(const workunit_header& a, const workunit_header& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_STREQ(a.name, b.name);
    expect_equal_configs(a, b);
    expect_equal(a.data_desc.start, b.data_desc.start);
    expect_equal(a.data_desc.end, b.data_desc.end);
    EXPECT_EQ(a.data_desc.block_num, b.data_desc.block_num);
    EXPECT_EQ(a.data_desc.nsamples, b.data_desc.nsamples);
}

// Builds a signal that holds a result, which holds the header from make_header. Element names
// repeat across the levels with different values: id is 99, 77 and 123456789012, reserved is 9 and
// 14, ra is 13.5 and 1.25. A reader that takes a nested element for the signal's own is therefore
// caught.
cv_signal make_signal() {
    cv_signal s;
    s.id = 99;
    boinc_result& r = s.resultid.rec;
    r.id = 77;
    r.boinc_result_id = 555;
    r.wuid.rec = make_header();
    r.received = 2451544.5;
    r.hostid = 11;
    r.versionid = 12;
    r.return_code = 13;
    r.overflow = 1;
    r.reserved = 14;
    s.fft_num = 3;
    s.peak_bin = 1234;
    s.peak_power = 55.5;
    s.scale = 2;
    s.dm = -120;
    s.period = 0.25;
    s.ffa_scale = 4;
    s.num_std_devs = 8.75;
    s.ra = 13.5;
    s.decl = -7.25;
    s.time = 2451545.123;
    s.qpix = 42;
    s.rfi_found = 1;
    s.reserved = 9;
    // A field of its own beside the array. SignalTimeSeriesEncodings grows the array without
    // changing it, so the reader cannot use it as the element count.
    s.time_series_len = 3;
    s.time_series.data = {0, 17, 255};
    return s;
}

// Leaves out id and resultid, because the form used for result files omits both; tests that print
// them check them separately.
void expect_equal_own_fields(const cv_signal& a, const cv_signal& b) {
    EXPECT_EQ(a.fft_num, b.fft_num);
    EXPECT_EQ(a.peak_bin, b.peak_bin);
    EXPECT_EQ(a.peak_power, b.peak_power);
    EXPECT_EQ(a.scale, b.scale);
    EXPECT_EQ(a.dm, b.dm);
    EXPECT_EQ(a.period, b.period);
    EXPECT_EQ(a.ffa_scale, b.ffa_scale);
    EXPECT_EQ(a.num_std_devs, b.num_std_devs);
    EXPECT_EQ(a.ra, b.ra);
    EXPECT_EQ(a.decl, b.decl);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.qpix, b.qpix);
    EXPECT_EQ(a.rfi_found, b.rfi_found);
    EXPECT_EQ(a.reserved, b.reserved);
    EXPECT_EQ(a.time_series_len, b.time_series_len);
    EXPECT_EQ(a.time_series.data, b.time_series.data);
    EXPECT_EQ(a.time_series.encoding, b.time_series.encoding);
}

TEST_F(Records, CoordinateLayoutAtLevelTwo) {
    // Raises the shared level by two, so the outer tag starts at two spaces and its children at
    // four. Printing must leave the level where it found it, and the matching -2 below satisfies
    // TearDown.
    xml_indent(2);
    coordinate_t c{2451545.5, 1.25, -3.5};
    EXPECT_EQ(c.print_xml(false, false, false, "start"),
              "  <start>\n"
              "    <time>2451545.5</time>\n"
              "    <ra>1.25</ra>\n"
              "    <dec>-3.5</dec>\n"
              "  </start>\n");
    EXPECT_EQ(xml_indent_level(), 2);
    xml_indent(-2);
}

// Digits past the fourteenth are rounded: 2451545.123456789012 has seven digits before the point,
// so seven follow it, giving 2451545.1234568. Very large and very small values switch to exponent
// form, and negative zero keeps its sign.
TEST_F(Records, DoublesWithFourteenSignificantDigits) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {2451545.123456789012, "2451545.1234568"},
        {1e-20, "1e-20"},
        {-0.0, "-0"},
        {123456789012345678.0, "1.2345678901235e+17"},
        {305, "305"},
    };
    for (const auto& c : cases) {
        // coordinate_t is only a carrier for the value. Searching for the complete time element
        // keeps 305 from matching inside a longer number.
        coordinate_t p{c.v, 0, 0};
        std::string xml = p.print_xml(false, false, false, "p");
        EXPECT_NE(xml.find(std::string("<time>") + c.text + "</time>"), std::string::npos) << xml;
    }
}

TEST_F(Records, HeaderWithFullReferencesReadsBackEqual) {
    workunit_header h = make_header();
    // The flags of print_xml, in order: nested records in full instead of by id, the records' own
    // ids, and nested records left out. The third wins over the first, as
    // HeaderIdentifierOnlyAndSkippedForms shows. A reference by id carries that id even when the
    // second flag is false.
    std::string xml = h.print_xml(true, true, false, "workunit_header");
    workunit_header back;
    back.parse_xml(xml, "workunit_header");
    expect_equal(back, h);

    // Without ids the configurations still read back whole, and the header's
    // own id is not taken from a nested configuration.
    std::string no_ids = h.print_xml(true, false, false, "workunit_header");
    // A new record is needed, because a scalar whose element is missing keeps its old value and
    // would still show the earlier id.
    workunit_header back2;
    back2.parse_xml(no_ids, "workunit_header");
    EXPECT_EQ(back2.id, 0);
    EXPECT_EQ(back2.tape_info.rec.id, 0);
    EXPECT_STREQ(back2.name, h.name);
    EXPECT_EQ(back2.analysis_cfg.rec.thresholds.data.size(), 2u);
    EXPECT_EQ(back2.data_desc.nsamples, h.data_desc.nsamples);
}

TEST_F(Records, HeaderFullReferencesLayout) {
    std::string xml = make_header().print_xml(true, false, false, "workunit_header");
    // Each length attribute counts every character between the start and end tags, line feeds and
    // indentation included. For az_corr_coeff that is 1 + 6 spaces + 15 characters of values + 1 +
    // 4 spaces = 27; for zen_corr_coeff it is 1 + 6 + 3 + 1 + 4 = 15. A change of indentation
    // therefore changes these numbers too.
    const char* expected_parts[] = {
        "<workunit_header>\n  <name>wu_1.2&amp;3</name>\n  <tape_info>\n"
        "    <name>tape&lt;&amp;&gt;1</name>\n",
        "  <receiver_cfg>\n    <s4_id>1</s4_id>\n"
        "    <name>ALFA &quot;center&quot; &apos;beam&apos;</name>\n",
        "    <center_freq>1420.4057517667</center_freq>\n",
        "    <az_corr_coeff length=27 encoding=\"x-csv\">\n      1.5,-0.25,3e-05\n    </az_corr_coeff>\n"
        "    <zen_corr_coeff length=15 encoding=\"x-csv\">\n      2.5\n    </zen_corr_coeff>\n",
        "    <sample_rate>2500000</sample_rate>\n",
        "  <analysis_cfg>\n    <dm_low>-10</dm_low>\n",
        "    <ffa_threshold>7.25</ffa_threshold>\n"
        "    <thresholds>\n"
        "    <threshold_t>\n      <coadds>0</coadds>\n      <threshold>6.5</threshold>\n    </threshold_t>\n"
        "    <threshold_t>\n      <coadds>3</coadds>\n      <threshold>7.125</threshold>\n    </threshold_t>\n"
        "    </thresholds>\n  </analysis_cfg>\n  <data_desc>\n",
        "    <nsamples>33554432</nsamples>\n  </data_desc>\n</workunit_header>\n",
    };
    std::size_t pos = 0;
    for (const char* part : expected_parts) {
        // Searching from the end of the previous part enforces the order; text between two parts
        // is allowed and goes unchecked. Comparing pos with the size afterwards makes the last
        // part end the document.
        std::size_t at = xml.find(part, pos);
        ASSERT_NE(at, std::string::npos) << "missing, in order:\n" << part << "\nin:\n" << xml;
        pos = at + std::strlen(part);
    }
    EXPECT_EQ(pos, xml.size());
}

// The data_desc block, nested one level deep. It is not a reference, so the id-only form and the
// skipped form both write it in full.
const char* const data_desc_text =
    "  <data_desc>\n"
    "    <start>\n"
    "      <time>2451545.5</time>\n"
    "      <ra>1.25</ra>\n"
    "      <dec>-3.5</dec>\n"
    "    </start>\n"
    "    <end>\n"
    "      <time>2451545.6</time>\n"
    "      <ra>1.3</ra>\n"
    "      <dec>-3.4</dec>\n"
    "    </end>\n"
    "    <block_num>17</block_num>\n"
    "    <nsamples>33554432</nsamples>\n"
    "  </data_desc>\n";

TEST_F(Records, HeaderIdentifierOnlyAndSkippedForms) {
    workunit_header h = make_header();
    EXPECT_EQ(h.print_xml(false, true, false, "workunit_header"),
              std::string("<workunit_header>\n"
                          "  <id>123456789012</id>\n"
                          "  <name>wu_1.2&amp;3</name>\n"
                          "  <tape_info><id>7</id></tape_info>\n"
                          "  <receiver_cfg><id>3</id></receiver_cfg>\n"
                          "  <recorder_cfg><id>4</id></recorder_cfg>\n"
                          "  <splitter_cfg><id>5</id></splitter_cfg>\n"
                          "  <analysis_cfg><id>6</id></analysis_cfg>\n") +
                  data_desc_text + "</workunit_header>\n");
    // The third flag drops the five configurations although the first asks for them in full, and
    // the false second flag drops the id. The outer tag follows the name passed in.
    EXPECT_EQ(h.print_xml(true, false, true, "wuid"),
              std::string("<wuid>\n  <name>wu_1.2&amp;3</name>\n") + data_desc_text + "</wuid>\n");

    // An identifier-only reference fills the identifier and nothing else.
    workunit_header back;
    // Preset to differ from the header's 0.05, which shows that an id-only reference leaves the
    // other scalars alone.
    back.receiver_cfg.rec.beam_width = 9;
    back.parse_xml(h.print_xml(false, true, false, "workunit_header"), "workunit_header");
    EXPECT_EQ(back.id, h.id);
    EXPECT_EQ(back.tape_info.rec.id, 7);
    EXPECT_EQ(back.analysis_cfg.rec.id, 6);
    EXPECT_EQ(back.receiver_cfg.rec.beam_width, 9);
    EXPECT_STREQ(back.tape_info.rec.name, "");
    EXPECT_TRUE(back.receiver_cfg.rec.az_corr_coeff.data.empty());
}

TEST_F(Records, BoincResultIdentifierReferences) {
    boinc_result r = make_signal().resultid.rec;
    // The second flag is false, so the result's own id, 77, is not written, yet the wuid reference
    // still carries the header's id. The field boinc_result_id appears as the element
    // boinc_result.
    std::string xml = r.print_xml(false, false, false, "resultid");
    EXPECT_EQ(xml,
              "<resultid>\n  <boinc_result>555</boinc_result>\n  <wuid><id>123456789012</id></wuid>\n"
              "  <received>2451544.5</received>\n  <hostid>11</hostid>\n  <versionid>12</versionid>\n"
              "  <return_code>13</return_code>\n  <overflow>1</overflow>\n  <reserved>14</reserved>\n"
              "</resultid>\n");
    cv_signal s = make_signal();
    std::string sig = s.print_xml(false, true, false, "cv_signal");
    EXPECT_NE(sig.find("\n  <resultid><id>77</id></resultid>\n"), std::string::npos) << sig;
}

TEST_F(Records, BoincResultReadsBackUnderItsOwnName) {
    // The record holds a field named like itself; the whole record is read.
    boinc_result r = make_signal().resultid.rec;
    boinc_result back;
    // The inner boinc_result element, holding 555, closes before wuid, hostid and reserved. A
    // reader that stopped at the first end tag, as extract_element does, would lose all that
    // follows; the checks on hostid and reserved catch that.
    back.parse_xml(r.print_xml(true, true, false, "boinc_result"), "boinc_result");
    EXPECT_EQ(back.id, 77);
    EXPECT_EQ(back.boinc_result_id, 555);
    EXPECT_EQ(back.reserved, 14);
    EXPECT_EQ(back.hostid, 11);
    expect_equal(back.wuid.rec, r.wuid.rec);
}

// The signal from make_signal printed with flags false, false, true, hence no id and no resultid.
// The length of 16 is 1 + 4 spaces + 8 characters of values + 1 + 2 spaces.
const char* const result_file_signal =
    "<cv_signal>\n"
    "  <fft_num>3</fft_num>\n"
    "  <peak_bin>1234</peak_bin>\n"
    "  <peak_power>55.5</peak_power>\n"
    "  <scale>2</scale>\n"
    "  <dm>-120</dm>\n"
    "  <period>0.25</period>\n"
    "  <ffa_scale>4</ffa_scale>\n"
    "  <num_std_devs>8.75</num_std_devs>\n"
    "  <ra>13.5</ra>\n"
    "  <decl>-7.25</decl>\n"
    "  <time>2451545.123</time>\n"
    "  <qpix>42</qpix>\n"
    "  <rfi_found>1</rfi_found>\n"
    "  <reserved>9</reserved>\n"
    "  <time_series_len>3</time_series_len>\n"
    "  <time_series length=16 encoding=\"x-csv\">\n"
    "    0,17,255\n"
    "  </time_series>\n"
    "</cv_signal>\n";

TEST_F(Records, SignalAsTheResultFileWritesItReadsBackEqual) {
    cv_signal s = make_signal();
    std::string xml = s.print_xml(false, false, true, "cv_signal");
    EXPECT_EQ(xml, result_file_signal);
    cv_signal back;
    back.parse_xml(xml, "cv_signal");
    expect_equal_own_fields(back, s);
    EXPECT_EQ(back.id, 0);
    EXPECT_EQ(back.resultid.rec.boinc_result_id, 0);

    cv_signal copy = back;  // copies own the time series
    back.time_series.data[0] = 1;
    EXPECT_EQ(copy.time_series.data[0], 0);
}

TEST_F(Records, SignalWithReferencesReadsBackItsOwnFields) {
    // The nested result and header carry id, time, ra and reserved elements
    // before the signal's own; the signal still reads its own.
    cv_signal s = make_signal();
    // With full set, the whole result and header stand before the signal's fields; otherwise only
    // the result's id does, so there is nothing more of the result to compare.
    for (bool full : {true, false}) {
        cv_signal back;
        back.parse_xml(s.print_xml(full, true, false, "cv_signal"), "cv_signal");
        expect_equal_own_fields(back, s);
        EXPECT_EQ(back.id, 99);
        EXPECT_EQ(back.resultid.rec.id, 77);
        if (full) {
            EXPECT_EQ(back.resultid.rec.reserved, 14);
            expect_equal(back.resultid.rec.wuid.rec, s.resultid.rec.wuid.rec);
        }
    }
}

TEST_F(Records, SignalTimeSeriesEncodings) {
    cv_signal s = make_signal();
    s.time_series.data.clear();
    // Multiplying by 7 and keeping the low byte visits all 256 byte values in the first 256 steps,
    // because 7 is odd; the last 32 steps repeat some.
    for (int i = 0; i < 288; i++) s.time_series.data.push_back(static_cast<unsigned char>(i * 7));
    // Markup among the bytes must not end the element early (quoted-printable
    // carries '<' as it is, like x-xml-values, so it is not among these).
    const std::string markup = "</time_series><cv_signal>";
    // Takes 24 of the 25 characters, so the data ends in a cv_signal tag without its closing
    // bracket. The array then holds 312 bytes.
    s.time_series.data.insert(s.time_series.data.end(), markup.begin(), markup.begin() + 24);
    for (int enc : {x_csv, x_hex, base64, x_xml_entity, x_velmaroc, x_base85}) {
        s.time_series.encoding = enc;
        cv_signal back;
        back.parse_xml(s.print_xml(false, false, true, "cv_signal"), "cv_signal");
        EXPECT_EQ(back.time_series.data, s.time_series.data) << encoding_name(enc);
        EXPECT_EQ(back.time_series.encoding, enc);
    }
}

TEST_F(Records, SignalTimeSeriesEdgeForms) {
    // Keeps whatever the reader prints about odd input out of the test output. GetCapturedStderr
    // below has to end the capture, since only one can be active at a time.
    testing::internal::CaptureStderr();
    const struct {
        const char* element;
        std::vector<unsigned char> data;
        int encoding;
    } cases[] = {
        {"<time_series length=3 encoding=\"foo\">a&lt;b</time_series>", {'a', '<', 'b'}, unknown_encoding},
        {"<time_series>x&amp;y</time_series>", {'x', '&', 'y'}, x_xml_entity},
        {"<time_series length=9\nencoding=\"x-hex\">0aFF</time_series>", {10, 255}, x_hex},
        {"<time_series length=0 encoding=\"x-xml-entity\"></time_series>", {}, x_xml_entity},
        {"<time_series length=9 encoding=\"x-csv\">\n1,\n2,3\n</time_series>", {1, 2, 3}, x_csv},
        {"<time_series length=4 encoding=\"x-velmaroc\">\nA)V8\n</time_series>", {'a', 'b', 'c'}, x_velmaroc},
    };
    // An unknown encoding name is recorded as unknown_encoding while the text is still decoded as
    // entities; a missing attribute means x_xml_entity. The length is not binding: 0aFF has four
    // characters under length=9 and still gives 10 and 255. Line feeds may separate attributes and
    // comma-separated values.
    for (const auto& c : cases) {
        cv_signal s;
        // Old contents that the element must replace, even when its length is 0.
        s.time_series.data = {9, 9};
        s.parse_xml(std::string("<cv_signal><fft_num>1</fft_num>") + c.element + "</cv_signal>", "cv_signal");
        EXPECT_EQ(s.time_series.data, c.data) << c.element;
        EXPECT_EQ(s.time_series.encoding, c.encoding) << c.element;
        EXPECT_EQ(s.fft_num, 1);
    }
    testing::internal::GetCapturedStderr();

    // Empty: no element written; read back, the array stays empty and x-csv.
    cv_signal e;
    // The space after the name keeps the search from matching time_series_len.
    EXPECT_EQ(e.print_xml(false, false, true, "cv_signal").find("time_series "), std::string::npos);
    cv_signal back;
    back.parse_xml(e.print_xml(false, false, true, "cv_signal"), "cv_signal");
    EXPECT_TRUE(back.time_series.data.empty());
    EXPECT_EQ(back.time_series.encoding, x_csv);
}

TEST_F(Records, ReceiverArrays) {
    receiver_cfg r;
    std::string empty = r.print_xml(true, true, false, "receiver_cfg");
    // One search covers az_corr_coeff and zen_corr_coeff, which share this ending. An empty array
    // writes no element at all.
    EXPECT_EQ(empty.find("corr_coeff"), std::string::npos);
    r.az_corr_coeff.data = {1.5f, 2.5f};
    std::string xml = r.print_xml(true, true, false, "receiver_cfg");
    EXPECT_NE(xml.find("  <az_corr_coeff length=15 encoding=\"x-csv\">\n    1.5,2.5\n  </az_corr_coeff>\n"),
              std::string::npos)
        << xml;
    receiver_cfg back;
    // Preset so that the emptying can be seen. Scalars behave differently: they keep their value
    // when their element is absent, as LenientReading shows.
    back.zen_corr_coeff.data = {7};
    back.parse_xml(xml, "receiver_cfg");
    EXPECT_EQ(back.az_corr_coeff.data, (std::vector<float>{1.5f, 2.5f}));
    // A coefficient element missing from a present record empties the array.
    EXPECT_TRUE(back.zen_corr_coeff.data.empty());
    // Values are read as comma-separated text whatever the attributes say.
    back.parse_xml("<receiver_cfg><az_corr_coeff length=1 encoding=\"base64\">\n3,-4.5e2,\n\n5"
                   "</az_corr_coeff></receiver_cfg>",
                   "receiver_cfg");
    // Neither length=1 nor base64 has an effect. Line feeds are skipped without adding entries,
    // and -4.5e2 is read as -450.
    EXPECT_EQ(back.az_corr_coeff.data, (std::vector<float>{3, -450, 5}));
}

TEST_F(Records, ThresholdsReadInOrderAndRowLiterals) {
    analysis_cfg a = make_header().analysis_cfg.rec;
    analysis_cfg back;
    back.parse_xml(a.print_xml(true, true, false, "analysis_cfg"), "analysis_cfg");
    ASSERT_EQ(back.thresholds.data.size(), 2u);
    EXPECT_EQ(back.thresholds.data[1].coadds, 3);
    EXPECT_EQ(back.thresholds.data[1].threshold, 7.125);

    // "<threshold_t" not followed by a tag delimiter: a row literal whose
    // first two values are coadds and threshold.
    const struct {
        const char* thresholds;
        int coadds;
        double threshold;
    } rows[] = {
        {"<threshold_t(4,5.5)></threshold_t>", 4, 5.5},
        {"<threshold_t(2,\"7,5\")></threshold_t>", 2, 7},
        {"<threshold_t(ROW(1,2),'8.5')></threshold_t>", 0, 8.5},
        {"<threshold_t(LIST(1,2,3))></threshold_t>", 0, 0},
        {"<threshold_t(x)>", 0, 0},
    };
    // In (2,"7,5") the quoted comma does not separate values, and reading the number stops at it,
    // giving 7. ROW(1,2) counts as one value that is no number, so coadds is 0 while '8.5' still
    // lands in threshold. LIST(1,2,3) is also a single value, so both fields are 0.
    for (const auto& r : rows) {
        analysis_cfg c;
        c.parse_xml(std::string("<analysis_cfg><thresholds>") + r.thresholds + "</thresholds></analysis_cfg>",
                    "analysis_cfg");
        // Each row yields one entry, even the last one, which has no end tag.
        ASSERT_EQ(c.thresholds.data.size(), 1u) << r.thresholds;
        EXPECT_EQ(c.thresholds.data[0].coadds, r.coadds) << r.thresholds;
        EXPECT_EQ(c.thresholds.data[0].threshold, r.threshold) << r.thresholds;
    }
}

TEST_F(Records, TextFieldsAreCutAtCapacity) {
    tape_info t;
    t.parse_xml("<tape_info><name>" + std::string(25, 'n') + "</name></tape_info>", "tape_info");
    EXPECT_EQ(std::string(t.name), std::string(19, 'n'));
    workunit_header h;
    h.parse_xml("<workunit_header><name>" + std::string(130, 'w') + "</name></workunit_header>",
                "workunit_header");
    EXPECT_EQ(std::string(h.name), std::string(127, 'w'));
    // Entities count as the byte they stand for.
    h.parse_xml("<workunit_header><name>" + std::string(126, 'w') + "&lt;&gt;</name></workunit_header>",
                "workunit_header");
    // Decoding comes before the cut: 126 letters and two decoded bytes make 128, so the first
    // bracket fits as the 127th byte and the second is dropped.
    EXPECT_EQ(std::string(h.name), std::string(126, 'w') + "<");
    // A full-capacity text is written whole and read back the same.
    set_text(t.name, sizeof t.name, "0123456789012345678");
    tape_info back;
    back.parse_xml(t.print_xml(true, true, false, "tape_info"), "tape_info");
    EXPECT_STREQ(back.name, t.name);
}

TEST_F(Records, LenientReading) {
    tape_info t;
    // Values set beforehand tell an absent element from an empty one: beam keeps its 5, while name
    // is cleared.
    t.beam = 5;
    t.wu_count = 1;
    set_text(t.name, sizeof t.name, "old");
    t.parse_xml("<tape_info><wu_count>\n  8xyz</wu_count><name></name><polarization>abc</polarization>"
                "<start_time> 1.5e3 </start_time></tape_info>",
                "tape_info");
    EXPECT_EQ(t.beam, 5);          // absent
    EXPECT_EQ(t.wu_count, 8);      // formatted input stops at the first stranger
    EXPECT_STREQ(t.name, "");      // empty element
    EXPECT_EQ(t.polarization, 0);  // unreadable
    EXPECT_EQ(t.start_time, 1500);

    // From here on t is reused. wu_count staying at 8 shows that a foreign root element, an
    // unclosed record and a number beyond the field's range each leave it unchanged.
    t.parse_xml("<other><wu_count>9</wu_count></other>", "tape_info");
    EXPECT_EQ(t.wu_count, 8);
    t.parse_xml("<tape_info><wu_count>9</wu_count>", "tape_info");  // never closed
    EXPECT_EQ(t.wu_count, 8);
    t.parse_xml("<tape_info><wu_count>99999999999</wu_count></tape_info>", "tape_info");  // out of range
    EXPECT_EQ(t.wu_count, 8);
    // The element name may be passed with its angle brackets, and blanks before the tag do no
    // harm.
    t.parse_xml("  <tape_info>\n    <wu_count>-3</wu_count>\n  </tape_info>\n", "<tape_info>");
    EXPECT_EQ(t.wu_count, -3);
}

}  // namespace

namespace {

TEST_F(Records, LongArraysReadBackWhole) {
    receiver_cfg r;
    analysis_cfg a;
    // Steps of 0.5 and 0.25 are exact in binary and need few decimal digits, so values up to 699.5
    // and 504.75 can be compared exactly after the round trip.
    for (int i = 0; i < 2000; i++) {
        r.az_corr_coeff.data.push_back(static_cast<float>(i) * 0.5f - 300.0f);
        threshold_t t;
        t.coadds = i % 15;
        t.threshold = 5 + i * 0.25;
        a.thresholds.data.push_back(t);
    }
    a.thresholds.encoding = x_csv;  // entries separated by commas, still found by their tags
    receiver_cfg rb;
    rb.parse_xml(r.print_xml(true, true, false, "receiver_cfg"), "receiver_cfg");
    EXPECT_EQ(rb.az_corr_coeff.data, r.az_corr_coeff.data);
    analysis_cfg ab;
    ab.parse_xml(a.print_xml(true, true, false, "analysis_cfg"), "analysis_cfg");
    ASSERT_EQ(ab.thresholds.data.size(), a.thresholds.data.size());
    for (std::size_t i = 0; i < a.thresholds.data.size(); i++) {
        EXPECT_EQ(ab.thresholds.data[i].coadds, a.thresholds.data[i].coadds);
        EXPECT_EQ(ab.thresholds.data[i].threshold, a.thresholds.data[i].threshold);
    }
}

// Numeric fields whose text is no number of their type are listed with
// their path and text; a header written by print_xml has none.
TEST_F(Records, UnreadNumbersAreListedWithPathAndText) {
    const workunit_header h = make_header();
    const std::string good = h.print_xml(true, true, false, "workunit_header");
    // The unspoiled text has to give an empty list, or the count of one expected for each case
    // below would prove nothing.
    EXPECT_TRUE(unread_header_numbers(good).empty());

    struct Case {
        const char* tag;
        const char* text;
        const char* path;
    };
    // Stricter than parse_xml, which reads 8xyz as 8: here a stray character after the number is
    // reported, as are empty text, nan, inf and numbers too large for the type, such as 1e400.
    // List entries appear in the path with an index from zero.
    const Case cases[] = {
        {"fft_len", "banana", "analysis_cfg.fft_len"},
        {"fft_len", "4096x", "analysis_cfg.fft_len"},
        {"fft_len", "", "analysis_cfg.fft_len"},
        {"dm_low", "99999999999", "analysis_cfg.dm_low"},
        {"high_pass", "nan", "analysis_cfg.high_pass"},
        {"nsamples", "inf", "data_desc.nsamples"},
        {"bits_per_sample", "two", "recorder_cfg.bits_per_sample"},
        {"ra", "1e400", "data_desc.start.ra"},
        {"threshold", "-inf", "analysis_cfg.thresholds.threshold_t[0].threshold"},
    };
    for (const Case& c : cases) {
        std::string text = good;
        const std::string open = std::string("<") + c.tag + ">";
        // The first match decides the path: ra occurs in start before end, and threshold in entry
        // 0. The closing bracket in the pattern keeps threshold from matching thresholds.
        const std::size_t a = text.find(open);
        ASSERT_NE(a, std::string::npos) << c.tag;
        // The next opening bracket begins the end tag, so exactly the old value is replaced, for
        // example 32768 by banana.
        const std::size_t b = text.find('<', a + open.size());
        text.replace(a + open.size(), b - a - open.size(), c.text);
        const std::vector<unread_number> u = unread_header_numbers(text);
        ASSERT_EQ(u.size(), 1u) << c.tag << "=" << c.text;
        EXPECT_EQ(u[0].field, c.path);
        EXPECT_EQ(u[0].text, c.text);
    }
    // Blanks and line feeds around a number are no fault.
    std::string spaced = good;
    // The 9 is the length of the start tag, so the blanks go directly before 32768.
    const std::size_t a = spaced.find("<fft_len>") + 9;
    spaced.insert(a, "\n  ");
    EXPECT_TRUE(unread_header_numbers(spaced).empty());
}

}  // namespace
