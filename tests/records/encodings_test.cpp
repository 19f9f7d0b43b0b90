#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encodings.h"
#include "xml_text.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes B(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes decode(const std::string& text, const char* encoding) {
    return xml_decode(text.c_str(), text.size(), encoding);
}

std::string encode(const bytes& b, int encoding) { return xml_encode(b.data(), b.size(), encoding); }

TEST(EncodingNames, LookupSkipsToTheFirstNameLetter) {
    const struct {
        const char* text;
        xml_encoding value;
    } cases[] = {
        {"x-xml-entity", x_xml_entity},  {"x-xml-cdata", x_xml_cdata}, {"x-xml-values", x_xml_values},
        {"quoted-printable", quoted_printable}, {"base64\">", base64}, {"\"x-base85\"", x_base85},
        {"x-velmaroc\">\n", x_velmaroc}, {"x-hex", x_hex},             {"x-csv", x_csv},
        {"x-uuencode", x_uuencode},      {"8bit", eight_bit},          {"binary", binary},
        {"x_xml_entity", unknown_encoding}, {"", unknown_encoding},    {"none", unknown_encoding},
        {nullptr, unknown_encoding},
    };
    for (const auto& c : cases) EXPECT_EQ(encoding_from_name(c.text), c.value) << (c.text ? c.text : "null");
    EXPECT_STREQ(encoding_name(x_velmaroc), "x-velmaroc");
    EXPECT_STREQ(encoding_name(12), "x-xml-entity");
    EXPECT_STREQ(encoding_name(-1), "x-xml-entity");
}

struct example {
    bytes data;
    int encoding;
    std::string text;
};

TEST(Encode, WorkedExamples) {
    xml_indent_reset();
    const example cases[] = {
        {B("abc"), x_velmaroc, "\nA)V8\n"},
        {bytes(3, 0), x_velmaroc, "\n    \n"},
        {bytes(3, 0xFF), x_velmaroc, "\n____\n"},
        {B("abcd"), x_base85, "Vv8/e"},
        {B("abc"), x_base85, "AXTd_"},
        {B("a"), x_base85, "1C___"},
        {bytes(4, 0), x_base85, "z"},
        {bytes(2, 0), x_base85, "z"},
        {B("abcd"), base64, "YWJjZA==\n\r"},
        {B("ab"), base64, "YWI=\n\r"},
        {B("abc"), base64, "YWJj\n\r"},
        {bytes{1, 2, 250}, x_csv, "\n  1,2,250\n"},
        {bytes{0xAB, 0x01, 0x7F}, x_hex, "ab017f"},
        {B("a<b&\"'>\x01\x80 z"), x_xml_entity, "a&lt;b&amp;&quot;&apos;&gt;&#001;&#128; z"},
        {B("a\x01]]>b]]"), x_xml_cdata, "<![CDATA[a&&#01;&&endcdt;b]]]]>"},
        {B("a=b\x01\xff"), quoted_printable, "a=3Db=01=FF"},
        {B("<a&>"), quoted_printable, "<a&>"},
        {B("abc"), x_xml_values, "a,b,c"},
        {B("abc"), x_uuencode, ""},
        {B("a\x01\xff"), eight_bit, "a\x01\xff"},
        {B("a\x01\xff"), binary, "a\x01\xff"},
        {B("a<"), 12, "a&lt;"},
        {B("a<"), 99, "a&lt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.data, c.encoding), c.text) << encoding_name(c.encoding);
    EXPECT_EQ(xml_indent_level(), 0);
}

TEST(Decode, WorkedExamples) {
    testing::internal::CaptureStderr();
    const struct {
        std::string text;
        const char* encoding;
        bytes data;
    } cases[] = {
        {"\nA)V8\n", "x-velmaroc", B("abc")},
        {"\n____\n    \n", "x-velmaroc", bytes{0xFF, 0xFF, 0xFF, 0, 0, 0}},
        {"zVv8/e", "x-base85", bytes{0, 0, 0, 0, 'a', 'b', 'c', 'd'}},
        {"AXTd_", "x-base85", bytes{'a', 'b', 'c', 0}},
        {"1C___", "x-base85", bytes{'a', 0, 0, 0}},
        {"Vv8/e\n\r  zz", "x-base85", bytes{'a', 'b', 'c', 'd', 0, 0, 0, 0, 0, 0, 0, 0}},
        {"AXTd", "x-base85", bytes{'a', 'b', 'c', 0}},  // a group cut by the end reads as padded
        {"YWJjZA==\n\r", "base64", B("abcd")},
        {"YWJj\n\rZA==", "base64", B("abcd")},
        {"  YWI=", "base64", B("ab")},
        {"YWI", "base64", B("ab")},  // short last group
        {"a,b, c", "x-xml-values", B("abc")},
        {"  a\n,,b", "x-xml-values", B("ab")},
        {"\n  1,2,250\n", "x-csv", bytes{1, 2, 250}},
        {"-5, 300,x7", "x-csv", bytes{5, 44, 7}},
        {"", "x-csv", bytes{}},
        {"AB\ncd\n0", "x-hex", bytes{0xAB, 0xCD, 0}},
        {"=41=\n\rB=4a", "quoted-printable", B("ABJ")},
        {"=41=\n\rB", "quoted-printable", B("AB")},
        {"a=\nb=", "quoted-printable", B("a=\nb=")},  // '=' that starts no escape stays
        {"a&lt;b&amp;lt;", "x-xml-entity", B("a<b&lt;")},
        {"a&#038;b&#065;", "x-xml-entity", B("a&bA")},
        {"a&unknown;b", "x-xml-entity", B("a&unknown;b")},
        {"AT&T&#;", "x-xml-entity", B("AT&T&#;")},
        {"a&lt;", "x_xml_entity", B("a<")},  // an unmatched name decodes as x-xml-entity
        {"<![CDATA[a&&#01;&&endcdt;b]]>", "x-xml-cdata", B("<![CDATA[a\x01]]>b]]>")},
        {"a&b&&c", "x-xml-cdata", B("a&b&&c")},
        {"abc", "x-uuencode", bytes{}},
        {"a\x01\xff", "8bit", B("a\x01\xff")},
        {"a\x01\xff", "binary", B("a\x01\xff")},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.text, c.encoding), c.data) << c.encoding << ": " << c.text;
    testing::internal::GetCapturedStderr();
}

TEST(Decode, VelmarocStopsAtTheGivenLengthAndAtNul) {
    std::string text = "\nA)V8\n</data>";
    EXPECT_EQ(xml_decode(text.c_str(), 6, "x-velmaroc"), B("abc"));
    EXPECT_EQ(xml_decode(text.c_str(), 4, "x-velmaroc"), (bytes{'a', 'b', 3}));
    char with_nul[] = "\nA)V8\0A)V8\n";
    EXPECT_EQ(xml_decode(with_nul, sizeof with_nul - 1, "x-velmaroc"), B("abc"));
    // Short groups at a line end: two or three characters read as if padded
    // with spaces; a single character gives nothing.
    EXPECT_EQ(decode("A)\nA)V\nA\n", "x-velmaroc"), (bytes{'a', 2, 0, 'a', 98, 3}));
    // Characters outside the alphabet between lines are skipped; inside a
    // line above '`' they are taken modulo 256.
    EXPECT_EQ(decode("\x7f\xff\tA)V8", "x-velmaroc"), B("abc"));
}

TEST(Decode, EntityAndCdataTakeZeroLengthAsUpToNul) {
    EXPECT_EQ(xml_decode("a&lt;b", 0, "x-xml-entity"), B("a<b"));
    EXPECT_EQ(xml_decode("<![CDATA[x]]>", 0, "x-xml-cdata"), B("<![CDATA[x]]>"));
    EXPECT_EQ(xml_decode("abc", 0, "x-hex"), bytes{});
    EXPECT_EQ(xml_decode(nullptr, 5, "x-hex"), bytes{});
}

// A text of many unknown entities (a hostile name) writes one message, not
// one per entity, and keeps every one as text.
TEST(Decode, ManyUnknownEntitiesAreReportedOnce) {
    std::string entities, cdata;
    for (int i = 0; i < 100000; i++) {
        entities += "&a;";
        cdata += "&&a;";
    }
    for (const char* enc : {"x-xml-entity", "x-xml-cdata"}) {
        const std::string& in = std::string(enc) == "x-xml-entity" ? entities : cdata;
        testing::internal::CaptureStderr();
        const bytes out = xml_decode(in.c_str(), in.size(), enc);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown XML entity \"&a;\"\n") << enc;
        EXPECT_EQ(out.size(), in.size()) << enc;
    }
}

TEST(Decode, NeverReadsPastTheGivenLength) {
    // The text lies in a buffer of exactly its length, without a NUL: under
    // the address sanitizer any read beyond it fails the test.
    const char* names[] = {"x-xml-cdata", "x-xml-values", "quoted-printable", "base64", "x-base85",
                           "x-velmaroc",  "x-hex",        "x-csv",            "x-uuencode", "8bit",
                           "binary",      "x-xml-entity"};
    const std::string texts[] = {"&", "&&", "&&endcdt", "&lt", "=", "=4", "=\n", "YW", "Y", "AXT",
                                 "_", "z", "\nA)V", "A", "a", "12", "&#12", "<![CDATA[&&#1"};
    for (const char* name : names) {
        for (const std::string& t : texts) {
            std::unique_ptr<char[]> buf(new char[t.size()]);
            std::memcpy(buf.get(), t.data(), t.size());
            testing::internal::CaptureStderr();
            bytes got = xml_decode(buf.get(), t.size(), name);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(got, decode(t, name)) << name << ": " << t;
        }
    }
}

TEST(Decode, EveryDecoderStopsAtNul) {
    // What follows a NUL inside the given length is never decoded.
    const std::string texts[] = {"YWJj", "AXTd_", "\nA)V8\n", "ab01", "1,2", "a&lt;", "=41", "a,b"};
    testing::internal::CaptureStderr();
    for (int enc = 0; enc <= 12; enc++) {
        for (const std::string& t : texts) {
            std::string with_tail = t + '\0' + t + t;
            EXPECT_EQ(xml_decode(with_tail.c_str(), with_tail.size(), encoding_name(enc)), decode(t, encoding_name(enc)))
                << encoding_name(enc) << ": " << t;
        }
    }
    testing::internal::GetCapturedStderr();
}

TEST(Encode, LineLayout) {
    // base64: 19 groups to a line, LF CR after each line and once at the end.
    std::string b64 = encode(bytes(57, 'x'), base64);
    EXPECT_EQ(b64.size(), 76u + 4u);
    EXPECT_EQ(b64.substr(76), "\n\r\n\r");
    // x-velmaroc: 16 groups to a line.
    std::string vel = encode(bytes(51, 'x'), x_velmaroc);
    ASSERT_EQ(vel.size(), 1u + 64 + 1 + 4 + 1);
    EXPECT_EQ(vel[0], '\n');
    EXPECT_EQ(vel[65], '\n');
    EXPECT_EQ(vel.substr(70), "\n");
    EXPECT_EQ(encode(bytes(48, 'x'), x_velmaroc).substr(65), "\n\n");
    // x-base85: a line is broken before a group once it holds more than 74.
    std::string b85 = encode(bytes(64, 'x'), x_base85);
    EXPECT_EQ(b85.size(), 75u + 2 + 5);
    EXPECT_EQ(b85.substr(75, 2), "\n\r");
    // x-hex: LF after every 38 bytes, nothing at the end.
    std::string hex = encode(bytes(76, 0x5A), x_hex);
    EXPECT_EQ(hex.size(), 152u + 2);
    EXPECT_EQ(hex[76], '\n');
    EXPECT_EQ(hex.back(), '\n');
    // quoted-printable: the 75th printable character starts a new line.
    std::string qp = encode(bytes(75, 'q'), quoted_printable);
    EXPECT_EQ(qp, std::string(74, 'q') + "=\n\r" + "q");
    // Escapes count three: the 25th of a line is preceded by the soft break.
    std::string escaped;
    for (int i = 0; i < 24; i++) escaped += "=3D";
    EXPECT_EQ(encode(bytes(25, '='), quoted_printable), escaped + "=\n\r=3D");
}

TEST(Encode, CsvWrapsPastColumn73AndKeepsTheLevel) {
    xml_indent_reset();
    xml_indent(4);
    bytes values(100, 200);
    std::string text = encode(values, x_csv);
    EXPECT_EQ(xml_indent_level(), 4);
    // 17 values fill a line: six spaces and 68 characters pass column 73.
    std::string full = "\n      ";
    for (int i = 0; i < 17; i++) full += "200,";
    std::string expect = "";
    for (int l = 0; l < 5; l++) expect += full;
    expect += "\n      ";
    for (int i = 0; i < 14; i++) expect += "200,";
    expect += "200\n    ";
    EXPECT_EQ(text, expect);
    EXPECT_EQ(decode(text, "x-csv"), values);
    xml_indent_reset();
}

TEST(Encode, FloatsAsTextOrLittleEndianImages) {
    xml_indent_reset();
    const float v[] = {1.5f, -2.25f, 1e-7f, 123456789.0f};
    EXPECT_EQ(xml_encode(v, 4, x_csv), "\n  1.5,-2.25,1e-07,1.23457e+08\n");
    EXPECT_EQ(xml_encode(v, 4, x_xml_values), "1.5,-2.25,1e-07,1.23457e+08");
    EXPECT_EQ(xml_encode(v, 1, x_hex), "0000c03f");
    for (int enc : {x_xml_entity, quoted_printable, base64, x_base85, x_hex}) {
        bytes image = decode(xml_encode(v, 4, enc), encoding_name(enc));
        image.resize(16);
        std::uint32_t u;
        std::memcpy(&u, &v[3], 4);
        EXPECT_EQ(image[12] | image[13] << 8 | image[14] << 16 | std::uint32_t(image[15]) << 24, u)
            << encoding_name(enc);
    }
}

// What each encoding gives back for a payload it is handed.
bytes carried(const bytes& p, int enc) {
    bytes out = p;
    switch (enc) {
    case x_base85: out.resize((p.size() + 3) / 4 * 4, 0); break;
    case x_velmaroc: out.resize((p.size() + 2) / 3 * 3, 0); break;
    case x_uuencode: out.clear(); break;
    case x_xml_cdata: {
        std::string s = "<![CDATA[" + std::string(p.begin(), p.end()) + "]]>";
        out.assign(s.begin(), s.end());
        break;
    }
    default: break;
    }
    return out;
}

// Whether the text form can hold the payload at all.
bool can_carry(const bytes& p, int enc) {
    auto has = [&](unsigned char c) { return std::find(p.begin(), p.end(), c) != p.end(); };
    switch (enc) {
    case x_xml_values:
        return std::none_of(p.begin(), p.end(),
                            [](unsigned char c) { return c == 0 || c == ',' || c == ' ' || (c >= 9 && c <= 13); });
    case eight_bit:
    case binary: return !has(0);  // the text ends at its NUL
    case x_xml_cdata:
        for (std::size_t i = 0; i + 1 < p.size(); i++)
            if (p[i] == '&' && p[i + 1] == '&') return false;
        return true;
    default: return true;
    }
}

TEST(RoundTrip, EveryEncodingCarriesItsPayloads) {
    std::vector<bytes> payloads = {{}, {'x'}, {0}, {0xFF}, B("abc"), B("abcd"), B("abcde"),
                                   bytes(3, 0), bytes(4, 0xFF), bytes(5, '&'), B("]]>"), B("=\n\r")};
    bytes all(256);
    for (int i = 0; i < 256; i++) all[i] = static_cast<unsigned char>(i);
    payloads.push_back(all);
    bytes run(5000);
    std::uint32_t s = 12345;
    for (auto& b : run) b = static_cast<unsigned char>((s = s * 1103515245u + 12345u) >> 23);
    payloads.push_back(run);
    bytes zeros(200, 0);
    zeros[77] = 1;
    payloads.push_back(zeros);

    xml_indent_reset();
    for (int enc = 0; enc <= 12; enc++) {
        for (std::size_t i = 0; i < payloads.size(); i++) {
            const bytes& p = payloads[i];
            if (!can_carry(p, enc)) continue;
            std::string text = encode(p, enc);
            testing::internal::CaptureStderr();
            bytes got = decode(text, encoding_name(enc));
            std::string messages = testing::internal::GetCapturedStderr();
            EXPECT_EQ(got, carried(p, enc)) << encoding_name(enc) << " payload " << i << " (" << p.size() << " bytes)";
            // A '&' before an escape makes the CDATA reader try an entity.
            if (enc != x_xml_cdata) {
                EXPECT_EQ(messages, "") << encoding_name(enc) << " payload " << i;
            }
        }
    }
    EXPECT_EQ(xml_indent_level(), 0);
}

TEST(RoundTrip, Base85GroupsThatUseTheUnderscoreDigit) {
    // A full group whose first digit would be 83 ('z') starts with '_'.
    bytes top(4, 0xFF);
    std::string text = encode(top, x_base85);
    ASSERT_EQ(text.size(), 5u);
    EXPECT_EQ(text[0], '_');
    EXPECT_EQ(decode(text, "x-base85"), top);
    // A last group whose last kept digit is 84 ('_') would lose a byte to
    // the padding count; it is written as the zero-padded full group.
    bytes tail = {'=', '\n', '\r'};
    text = encode(tail, x_base85);
    EXPECT_EQ(text.find('_'), std::string::npos) << text;
    EXPECT_EQ(decode(text, "x-base85"), (bytes{'=', '\n', '\r', 0}));
    // Every last group of one to three bytes survives.
    for (int n = 1; n <= 3; n++) {
        for (int v = 1; v < 65536; v += 7) {
            bytes p(static_cast<std::size_t>(n), 0);
            p[0] = static_cast<unsigned char>(v >> 8);
            p[n - 1] = static_cast<unsigned char>(v);
            bytes expect = p;
            expect.resize(4, 0);
            ASSERT_EQ(decode(encode(p, x_base85), "x-base85"), expect) << n << " " << v;
        }
    }
}

}  // namespace
