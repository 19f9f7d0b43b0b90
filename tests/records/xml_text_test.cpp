/*
 * Pins down the text helpers beneath the XML records: decoding and encoding of entities, finding
 * tags, cutting out elements, and the running indent level. The entity functions are checked
 * against names and values of entity_table, while the tag functions work on plain strings. The
 * indent level is shared state, so its test resets it first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xml_text.h"

namespace {

TEST(EntityTable, HoldsAllPairsInAscendingOrder) {
    // A null text marks the end of the table. The size is asserted before the fixed indexes below
    // are used.
    int n = 0;
    while (entity_table[n].text) n++;
    ASSERT_EQ(n, ENTITY_COUNT);
    for (int i = 1; i < n; i++) EXPECT_LE(entity_table[i - 1].value, entity_table[i].value) << i;
    // The Latin-1 block has exactly one name per value, 160 to 255.
    for (int v = 160; v <= 255; v++) EXPECT_EQ(entity_table[56 + v - 160].value, v);
    // Value v of the block sits at index 56 + v - 160, so 160 is at 56 and 255 at 151; index 55 is
    // the last entry before it.
    EXPECT_STREQ(entity_table[56].text, "&nbsp;");
    EXPECT_STREQ(entity_table[151].text, "&yuml;");
    EXPECT_STREQ(entity_table[55].text, "&emdash;");
}

struct entity_case {
    const char* text;
    unsigned char value;
};

TEST(DecodeEntity, KnownNamesAndNumbers) {
    // Numbers are reduced to their low byte: 300 - 256 = 44, and 321 - 256 = 65, which is 'A'.
    // Text after the semicolon is ignored, and the semicolon may be missing at the end of the
    // string.
    const entity_case cases[] = {
        {"&lt;", '<'},        {"&lf;", 10},          {"&bel;", 7},        {"&#300;", 44},
        {"&#65;", 'A'},       {"&#065;rest", 'A'},   {"&amp;", '&'},      {"&dquot;", '"'},
        {"&yuml;", 255},      {"&Scaron;", 138},     {"&nbsp; x", 160},   {"&lt", '<'},
        {"&#321;", 'A'},      {"&#1000000000000;", 0},  // only the low byte of the number
    };
    for (const auto& c : cases) EXPECT_EQ(decode_entity(c.text), c.value) << c.text;
}

TEST(DecodeEntity, UnknownEntitiesAreReportedAndGiveAmpersand) {
    // The message supplies its own semicolon, so a lone ampersand is reported with one. The 31
    // characters kept include the ampersand, leaving 30 of the 40 letters.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"&foo;", "Unknown XML entity \"&foo;\"\n"},
        {"&LT;", "Unknown XML entity \"&LT;\"\n"},  // names are case-sensitive
        {"&#;", "Unknown XML entity \"&#;\"\n"},    // "&#" without a number
        {"&#x41;", "Unknown XML entity \"&#x41;\"\n"},
        {"&", "Unknown XML entity \"&;\"\n"},
        // The name is cut after 31 characters, so a long one never matches.
        {"&" + std::string(40, 'a') + ";", "Unknown XML entity \"&" + std::string(30, 'a') + ";\"\n"},
        {"&lt" + std::string(40, ' ') + ";", "Unknown XML entity \"&lt" + std::string(28, ' ') + ";\"\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        unsigned char v = decode_entity(c.text.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(v, '&') << c.text;
    }
}

TEST(EntityForChar, FirstNameOfTheValueElseNumeric) {
    // Values without a name become a three-digit number padded with zeros, which decode_entity
    // reads back: 'A' gives 065.
    const struct {
        unsigned char c;
        const char* text;
    } cases[] = {
        {'"', "&quot;"}, {150, "&ndash;"}, {145, "&lsquo;"}, {95, "&lowbar;"}, {'&', "&amp;"},
        {'A', "&#065;"}, {0, "&#000;"},    {128, "&#128;"},  {255, "&yuml;"},   {7, "&bel;"},
    };
    for (const auto& c : cases) EXPECT_EQ(entity_for_char(c.c), c.text) << int(c.c);
}

TEST(TagScanning, DelimitedNamesOnly) {
    const struct {
        std::string text, name;
        std::size_t at;  // npos: not found
    } cases[] = {
        {"<time_series length=3>", "time", std::string::npos},
        {"<time_series length=3>", "time_series", 0},
        {"  <workunit_header>", "<workunit_header", 2},
        {"  <workunit_headers>", "<workunit_header", std::string::npos},
        {"<data length=12 encoding=\"x-velmaroc\">", "data", 0},
        {"<a><name>x</name>", "<name>", 3},
        {"<a><name>x</name>", "name", 3},
        {"<a><name>x</name>", "/name", 10},
        {"<a><name>x</name>", "</name>", 10},
        {"<ab><a,", "a", 4},
        {"<ab><a", "a", 4},  // the end of the text delimits
        {"<a\n", "a", 0},
        {"<ab>", "", std::string::npos},
        {"<ab>", "<", std::string::npos},
        {"", "a", std::string::npos},
    };
    for (const auto& c : cases) {
        // find_tag returns the text's size when nothing matches. For an empty text that is 0, the
        // same as a match at the start, so has_tag is needed to tell them apart.
        std::size_t expect = c.at == std::string::npos ? c.text.size() : c.at;
        EXPECT_EQ(find_tag(c.text, c.name), expect) << c.text << " / " << c.name;
        EXPECT_EQ(has_tag(c.text, c.name), c.at != std::string::npos) << c.text << " / " << c.name;
    }
}

TEST(TagScanning, PatternIsCutAtItsLimit) {
    // 8,191 characters of pattern: "<" and 8,190 of the name.
    std::string text = "<" + std::string(8190, 'a') + ">";
    EXPECT_EQ(find_tag(text, std::string(9000, 'a')), 0u);
    EXPECT_TRUE(has_tag(text, std::string(8190, 'a')));
    // The text has one more 'a' where the shorter name ends, and a letter is no delimiter.
    EXPECT_FALSE(has_tag(text, std::string(8189, 'a')));
}

TEST(ExtractElement, FromStartTagThroughEndTagName) {
    std::string out = "old";
    EXPECT_TRUE(extract_element("<a>\n  <b x=1>v</b>\n</a>", "b", out));
    // The result stops before the closing bracket of the end tag.
    EXPECT_EQ(out, "<b x=1>v</b");
    EXPECT_TRUE(extract_element("<a><b>v</b></a>", "a", out));
    EXPECT_EQ(out, "<a><b>v</b></a");
    // The first end tag closes the element.
    EXPECT_TRUE(extract_element("<b>1<b>2</b>3</b>", "b", out));
    EXPECT_EQ(out, "<b>1<b>2</b");
    EXPECT_TRUE(extract_element("<time_series>1</time_series><time>5</time>", "time", out));
    EXPECT_EQ(out, "<time>5</time");

    out = "kept";
    EXPECT_FALSE(extract_element("<a><b>v</a>", "b", out));
    EXPECT_FALSE(extract_element("<a>v</a>", "b", out));
    EXPECT_FALSE(extract_element("v</b>", "b", out));
    EXPECT_FALSE(extract_element("", "b", out));
}

// Each call adds its argument to the level and returns that many spaces, 40 at most. The level
// itself goes on past 40: 2 + 42 = 44, so -40 leaves 4. Below zero it is cut, so -10 from 4 gives
// 0.
TEST(XmlIndent, LevelIsClampedAtZeroAndFortySpaces) {
    xml_indent_reset();
    EXPECT_EQ(xml_indent(-2), "");
    EXPECT_EQ(xml_indent_level(), 0);
    EXPECT_EQ(xml_indent(2), "  ");
    EXPECT_EQ(xml_indent(0), "  ");
    EXPECT_EQ(xml_indent(42), std::string(40, ' '));
    EXPECT_EQ(xml_indent_level(), 44);
    EXPECT_EQ(xml_indent(0), std::string(40, ' '));
    EXPECT_EQ(xml_indent(-40), "    ");
    EXPECT_EQ(xml_indent(-10), "");
    EXPECT_EQ(xml_indent_level(), 0);
}

}  // namespace
