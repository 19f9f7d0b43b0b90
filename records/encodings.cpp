/*
 * Turns byte, float and threshold arrays into text in a chosen encoding, and such text back into
 * bytes. xml_encode selects an encoder by number and xml_decode a decoder by name, both falling
 * back to the entity form. Each encoder and its decoder must agree on group size, padding and line
 * breaks: the base64, x-base85 and x-velmaroc decoders work one line at a time and take a group
 * cut by a line end as a short one. The x-csv writer also moves the indentation level that
 * xml_indent keeps.
 */
#include "encodings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "records.h"
#include "xml_scan.h"
#include "xml_text.h"

namespace {

using bytes_t = std::vector<unsigned char>;

const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// x-base85 digits 61..82 after '0'-'9', 'A'-'Z', 'a'-'y'; then 'z' and '_'.
constexpr char base85_punct[] = "!#$()*+,-./:;=?@^`{|}~";

// Digits 83 and 84 have a second meaning by position: 'z' at the start of a group stands for a
// whole zero group, and '_' at its end is padding. base85_digits and encode_base85 keep the two
// readings apart.
constexpr char base85_char(unsigned d) {
    if (d < 10) return static_cast<char>('0' + d);
    if (d < 36) return static_cast<char>('A' + d - 10);
    if (d < 61) return static_cast<char>('a' + d - 36);
    if (d < 83) return base85_punct[d - 61];
    return d == 83 ? 'z' : '_';
}

// Index of an alphabet character, or -1 for a character of no alphabet.
struct base85_table {
    signed char index[256];
};

constexpr base85_table make_base85_table() {
    base85_table t{};
    // Zero is a valid digit, so the entries must be -1 before the 85 digits are filled in.
    for (int c = 0; c < 256; c++) t.index[c] = -1;
    for (unsigned d = 0; d < 85; d++) t.index[static_cast<unsigned char>(base85_char(d))] = static_cast<signed char>(d);
    return t;
}

constexpr base85_table b85 = make_base85_table();

// Takes both cases because encode_hex writes lower-case digits and encode_quoted_printable
// upper-case ones.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_line(char c) { return c == '\n' || c == '\r' || c == '\0'; }

// End of the line that starts at p: the first LF, CR or NUL, or end.
const char* line_end(const char* p, const char* end) {
    while (p < end && !ends_line(*p)) p++;
    return p;
}

// ---- encoders over bytes --------------------------------------------------

void encode_entity(const unsigned char* b, std::size_t n, std::string& out) {
    out.reserve(n + n / 4 + 8);
    char buf[8];
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = b[i];
        if (c < 0x20 || c > 0x7E) {
            // Three digits at least, so byte 9 becomes "&#009;"; the longest form takes six
            // characters and its NUL, which fits buf.
            std::snprintf(buf, sizeof buf, "&#%.3d;", c);
            out += buf;
        } else if (c == '"' || c == '&' || c == '\'' || c == '<' || c == '>') {
            out += entity_for_char(c);
        } else {
            out += static_cast<char>(c);
        }
    }
}

void encode_cdata(const unsigned char* b, std::size_t n, std::string& out) {
    out.reserve(n + n / 4 + 16);
    out += "<![CDATA[";
    char buf[8];
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = b[i];
        // Control bytes get a doubled '&' in front, so that decode_cdata can tell them from a
        // plain '&' in the data: byte 10 becomes "&&#10;".
        if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "&&#%.2d;", c);
            out += buf;
        } else if (c == ']' && i + 2 < n && b[i + 1] == ']' && b[i + 2] == '>') {
            // A literal "]]>" would close the section early. The three bytes are replaced
            // together, two skipped here and one by the loop.
            out += "&&endcdt;";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "]]>";
}

void encode_quoted_printable(const unsigned char* b, std::size_t n, std::string& out) {
    out.reserve(n + n / 2 + 8);
    static const char soft_break[] = "=\n\r";
    // Characters written since the last soft break.
    int line = 0;
    char buf[8];
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = b[i];
        if (c >= 0x20 && c <= 0x7E && c != '=') {
            // The break goes in before the character that would be the 75th, so a line holds at
            // most 74 characters and the '=' of the break.
            if (++line > 74) {
                out += soft_break;
                line = 1;
            }
            out += static_cast<char>(c);
        } else {
            // An escape is counted as a whole before it is written, so it is never split: after 70
            // characters the count becomes 73, the break comes first and the escape starts the new
            // line with a count of 3.
            line += 3;
            if (line > 72) {
                out += soft_break;
                line = 3;
            }
            std::snprintf(buf, sizeof buf, "=%.2X", c);
            out += buf;
        }
    }
}

void encode_base64(const unsigned char* b, std::size_t n, std::string& out) {
    out.reserve(n / 3 * 4 + n / 57 * 2 + 8);
    std::size_t groups = 0;
    for (std::size_t i = 0; i < n; i += 3) {
        std::size_t k = std::min<std::size_t>(3, n - i);
        // The missing bytes of a short last group stay zero in v, and '=' takes the place of the
        // digits that would hold only such bits. The single byte 0x4D gives "TQ==".
        std::uint32_t v = static_cast<std::uint32_t>(b[i]) << 16;
        if (k > 1) v |= static_cast<std::uint32_t>(b[i + 1]) << 8;
        if (k > 2) v |= b[i + 2];
        out += base64_alphabet[(v >> 18) & 63];
        out += base64_alphabet[(v >> 12) & 63];
        out += k > 1 ? base64_alphabet[(v >> 6) & 63] : '=';
        out += k > 2 ? base64_alphabet[v & 63] : '=';
        // 19 groups are 76 characters, or 57 bytes. Breaks fall only between groups, because
        // decode_base64 never joins a group across lines.
        if (++groups % 19 == 0) out += "\n\r";
    }
    out += "\n\r";
}

// Digits d0..d4 of a group of n bytes of big-endian value v (not zero).
void base85_digits(std::uint64_t v, std::size_t n, unsigned d[5]) {
    // Scales a short group so that its value lies in digits d0..dn and the rest are zero. One byte
    // is multiplied by 85, 85 and 84: 255 gives d0 = 3 and d1 = 0, since 255 = 3 * 85 + 0.
    for (std::size_t m = n; m < 4; m++) v *= m < 3 ? 85 : 84;
    // The last digit is in base 84, not 85, so it is at most 83 and a full group can never end in
    // '_', which would read as padding. 84 * 85^4 still exceeds 2^32, so four bytes fit.
    d[4] = static_cast<unsigned>(v % 84);
    v /= 84;
    for (int j = 3; j >= 1; j--) {
        d[j] = static_cast<unsigned>(v % 85);
        v /= 85;
    }
    d[0] = static_cast<unsigned>(v % 85);
    // A 32-bit value gives a first digit of at most 83, so 84 is free to stand in for it;
    // decode_base85 turns a leading '_' back into 83.
    if (d[0] == 83) d[0] = 84;  // 'z' alone means a zero group
}

void encode_base85(const unsigned char* b, std::size_t n, std::string& out) {
    out.reserve(n / 4 * 5 + n / 60 * 2 + 8);
    std::size_t line = 0;
    for (std::size_t i = 0; i < n; i += 4) {
        std::size_t k = std::min<std::size_t>(4, n - i);
        std::uint64_t v = 0;
        for (std::size_t j = 0; j < k; j++) v = (v << 8) | b[i + j];
        char group[5];
        std::size_t len = 5;
        // A zero group is one character even when it is short, and it decodes to four zero bytes.
        if (v == 0) {
            group[0] = 'z';
            len = 1;
        } else {
            unsigned d[5];
            base85_digits(v, k, d);
            // For example, the single byte 84 has the digits 0 and 84 and would be written
            // "0____", which reads back as zero. As a full group it is "RR910", which gives 84, 0,
            // 0, 0.
            if (k < 4 && d[k] == 84) {
                // Digit 84 is '_' and would read as one more padding
                // position; the zero-padded full group decodes to the same
                // bytes (padding positions decode as zeros either way).
                v <<= 8 * (4 - k);
                k = 4;
                base85_digits(v, k, d);
            }
            // k bytes need k + 1 digits; '_' fills the other places and tells the decoder how many
            // bytes are missing.
            for (std::size_t j = 0; j < 5; j++) group[j] = j <= k ? base85_char(d[j]) : '_';
        }
        // Tested before a group is added, so groups stay whole and a line can reach 79 characters.
        if (line > 74) {
            out += "\n\r";
            line = 0;
        }
        out.append(group, len);
        line += len;
    }
}

void encode_velmaroc(const unsigned char* b, std::size_t n, std::string& out) {
    out.reserve((n + 2) / 3 * 4 + n / 48 + 4);
    out += '\n';
    std::size_t groups = 0;
    for (std::size_t i = 0; i < n; i += 3) {
        // A short last group is completed with zero bytes.
        unsigned a = b[i];
        unsigned c1 = i + 1 < n ? b[i + 1] : 0;
        unsigned c2 = i + 2 < n ? b[i + 2] : 0;
        // The 24 bits are cut into four digits from the low end, the first byte lowest, and 32 is
        // added to each to give characters 32 to 95. Bytes 1, 2, 3 have the digits 1, 8, 48, 0 and
        // become "!(P " with a space at the end, so trailing spaces are data.
        char g[4] = {static_cast<char>((a & 0x3F) + 32),
                     static_cast<char>(((a >> 6) | ((c1 & 0x0F) << 2)) + 32),
                     static_cast<char>(((c1 >> 4) | ((c2 & 0x03) << 4)) + 32),
                     static_cast<char>((c2 >> 2) + 32)};
        out.append(g, 4);
        if (++groups % 16 == 0) out += '\n';
    }
    out += '\n';
}

void encode_hex(const unsigned char* b, std::size_t n, std::string& out) {
    static const char digits[] = "0123456789abcdef";
    out.reserve(2 * n + n / 38 + 2);
    for (std::size_t i = 0; i < n; i++) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
        // 38 bytes make a line of 76 characters, and no pair of digits is split.
        if ((i + 1) % 38 == 0) out += '\n';
    }
}

// x-xml-values and x-csv share the value lists; put writes one value.
template <class Put>
void encode_values(std::size_t n, Put put, std::string& out) {
    for (std::size_t i = 0; i < n; i++) {
        if (i) out += ',';
        put(i, out);
    }
}

template <class Put>
void encode_csv(std::size_t n, Put put, std::string& out) {
    out += '\n';
    // Raises the indentation level by 2 for the list; the call with -2 at the end must stay paired
    // with it, or later output keeps the wrong level.
    out += xml_indent(2);
    std::size_t line_start = out.size();
    for (std::size_t i = 0; i < n; i++) {
        put(i, out);
        if (i + 1 < n) {
            out += ',';
            // The cap of 40 leaves room for values on a line however deep the nesting; without it
            // a level above 73 would break the line after every comma.
            std::size_t indent = static_cast<std::size_t>(std::min(xml_indent_level(), 40));
            // Measured after the comma, so a value is never split but a line may run past 73
            // characters.
            if (indent + (out.size() - line_start) > 73) {
                out += '\n';
                out += xml_indent(0);
                line_start = out.size();
            }
        }
    }
    out += '\n';
    out += xml_indent(-2);
}

void put_float(float v, std::string& out) {
    char buf[32];
    // %g keeps six significant digits, so the value lists are not exact for floats: 0.123456789 is
    // written as 0.123457.
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    out += buf;
}

void put_byte_decimal(unsigned char v, std::string& out) {
    // Just enough for "255" and its NUL.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(v));
    out += buf;
}

// ---- decoders -------------------------------------------------------------

void decode_cdata(const char* p, const char* end, bytes_t& out) {
    out.reserve(static_cast<std::size_t>(end - p));
    // Set by the first unrecognised entity; from then on scan_entity gets false as its last
    // argument.
    bool reported = false;
    while (p < end) {
        if (*p != '&') {
            out.push_back(static_cast<unsigned char>(*p++));
        } else if (end - p >= 9 && std::memcmp(p, "&&endcdt;", 9) == 0) {
            out.insert(out.end(), {']', ']', '>'});
            p += 9;
        } else if (p + 1 < end && p[1] == '&') {
            entity_result e = scan_entity(p + 1, end, !reported);
            reported = reported || !e.recognized;
            out.push_back(e.value);
            // When the entity is not recognised only the first '&' is passed, and the second is
            // looked at again in the next round.
            p += e.recognized ? 1 + e.consumed : 1;
        } else {
            out.push_back('&');
            p++;
        }
    }
}

void decode_values(const char* p, const char* end, bytes_t& out) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (p < end && space(*p)) p++;
    while (p < end) {
        // One character is one byte, not a number: "A,B" gives 0x41 and 0x42, and "12,3" gives the
        // three characters '1', '2' and '3'.
        out.push_back(static_cast<unsigned char>(*p++));
        while (p < end && (space(*p) || *p == ',')) p++;
    }
}

void decode_quoted_printable(const char* p, const char* end, bytes_t& out) {
    out.reserve(static_cast<std::size_t>(end - p));
    while (p < end) {
        if (*p != '=') {
            out.push_back(static_cast<unsigned char>(*p++));
        } else if (end - p >= 3 && p[1] == '\n' && p[2] == '\r') {
            p += 3;
        } else {
            int v = 0, digits = 0;
            // Takes one or two hex digits, so "=3D" gives '=' and "=A" before a character that is
            // no hex digit gives byte 10. The bound is checked before each digit is read.
            while (digits < 2 && p + 1 + digits < end && hex_value(p[1 + digits]) >= 0)
                v = v * 16 + hex_value(p[1 + digits++]);
            if (digits == 0) {
                out.push_back('=');  // not an escape: keep the text
                p++;
            } else {
                out.push_back(static_cast<unsigned char>(v));
                p += 1 + digits;
            }
        }
    }
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void decode_base64(const char* p, const char* end, bytes_t& out) {
    out.reserve(static_cast<std::size_t>(end - p) / 4 * 3 + 3);
    while (p < end) {
        while (p < end && *p != '\0' && *p != '=' && base64_value(*p) < 0) p++;
        // Skipping bad characters happens only before a line's first group; inside the line they
        // hold their place and count as digit 0.
        if (p >= end || *p == '\0') break;
        const char* le = line_end(p, end);
        // A group needs two characters to fill one byte, so a single one left at the line end is
        // dropped.
        while (le - p >= 2) {
            // A group cut by the line end counts as if padded with '='.
            char c[4] = {p[0], p[1], le - p > 2 ? p[2] : '=', le - p > 3 ? p[3] : '='};
            std::uint32_t v = 0;
            for (char ch : c) v = (v << 6) | static_cast<std::uint32_t>(std::max(base64_value(ch), 0));
            out.push_back(static_cast<unsigned char>(v >> 16));
            // The padding decides how many bytes come out: "TQ==" gives one byte, 0x4D, a group
            // with only its last '=' gives two, and a group without padding gives three.
            if (c[2] != '=' || c[3] != '=') {
                if (c[3] != '=') {
                    out.push_back(static_cast<unsigned char>(v >> 8));
                    out.push_back(static_cast<unsigned char>(v));
                } else {
                    out.push_back(static_cast<unsigned char>(v >> 8));
                }
            }
            p += std::min<std::ptrdiff_t>(4, le - p);
        }
        p = le;
    }
}

void decode_base85(const char* p, const char* end, bytes_t& out) {
    out.reserve(static_cast<std::size_t>(end - p) / 5 * 4 + 4);
    while (p < end) {
        while (p < end && *p != '\0' && b85.index[static_cast<unsigned char>(*p)] < 0) p++;
        if (p >= end || *p == '\0') break;
        const char* le = line_end(p, end);
        while (p < le) {
            // Only at the start of a group does 'z' mean four zero bytes; further on it is the
            // digit 83.
            if (*p == 'z') {
                out.insert(out.end(), 4, 0);
                p++;
                continue;
            }
            // Characters missing at the line end count as '_'.
            std::size_t have = static_cast<std::size_t>(std::min<std::ptrdiff_t>(5, le - p));
            // Counts missing characters first, then walks back over '_' from the last one present.
            // It stops at the first other character, so a '_' further in keeps its value as digit
            // 84.
            std::size_t pad = 5 - have;
            while (pad < 5 && p[4 - pad] == '_') pad++;
            std::size_t digits = 5 - pad;
            std::uint64_t v = 0;
            for (std::size_t j = 0; j < digits; j++) {
                if (j) v *= j < 4 ? 85 : 84;
                // A leading '_' is the 83 that base85_digits replaced. A character outside the
                // alphabet has index -1 and adds nothing.
                int d = j == 0 && p[0] == '_' ? 83 : b85.index[static_cast<unsigned char>(p[j])];
                if (d > 0) v += static_cast<unsigned>(d);
            }
            // Moves a short value to the top bytes: "30___" has three padding positions, so 3 * 85
            // + 0 = 255 is shifted by 24 bits and gives 255, 0, 0, 0. The mask drops what
            // malformed digits push beyond 32 bits.
            v = (v << (8 * pad)) & 0xFFFFFFFFu;
            unsigned char g[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                  static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
            // Four bytes come out of every group, so the result can be up to three zero bytes
            // longer than what was encoded.
            out.insert(out.end(), g, g + 4);
            p += have;
        }
        p = le;
    }
}

// Whether any byte of w is below 14, the range that holds LF, CR and NUL.
inline bool may_end_line(std::uint64_t w) {
    // Subtracting 14 sets the top bit of a byte that was below 14, and ~w rules out bytes that had
    // it already. A borrow can only mark bytes above a true hit, so the answer for the whole word
    // is right.
    return ((w - 0x0E0E0E0E0E0E0E0Eull) & ~w & 0x8080808080808080ull) != 0;
}

// Digits s0..s3 (each character minus 32, modulo 256) of the group at q,
// joined into the 24-bit value whose bytes are the group's three bytes.
inline std::uint32_t velmaroc_group(const unsigned char* q) {
    std::uint32_t x = static_cast<std::uint32_t>(q[0]) | static_cast<std::uint32_t>(q[1]) << 8 |
                      static_cast<std::uint32_t>(q[2]) << 16 | static_cast<std::uint32_t>(q[3]) << 24;
    // Bytewise subtraction of 32 without borrows between the bytes.
    std::uint32_t s = ((x | 0x80808080u) - 0x20202020u) ^ (~x & 0x80808080u);
    // The first digit is lowest, the reverse of encode_velmaroc's split: digits 1, 8, 48, 0 join
    // to 0x030201, which is read from the low byte up as 1, 2, 3.
    return (s & 0xFFu) | ((s >> 8) & 0xFFu) << 6 | ((s >> 16) & 0xFFu) << 12 | (s >> 24) << 18;
}

void decode_velmaroc(const char* p, const char* end, bytes_t& out) {
    // Every group of four characters (at least two at a line end) gives three
    // bytes; a line that holds more than the reserve grows the output. One
    // byte of slack lets each group be stored as a whole word.
    std::size_t w = 0;
    out.resize(static_cast<std::size_t>(end - p) / 4 * 3 + 4);
    unsigned char* o = out.data();
    while (p < end) {
        // A space is digit 0 and must not be skipped, even at the start of a line.
        while (p < end && (static_cast<unsigned char>(*p) < 32 || static_cast<unsigned char>(*p) > 96)) {
            if (*p == '\0') {
                // Moving end to the NUL stops the outer loop as well.
                end = p;
                break;
            }
            p++;
        }
        if (p >= end) break;
        const char* le = p;
        while (end - le >= 8) {
            std::uint64_t word;
            std::memcpy(&word, le, 8);
            // A hit may be a character such as tab that ends no line, so it only stops the fast
            // scan; line_end then finds the exact place byte by byte.
            if (may_end_line(word)) break;
            le += 8;
        }
        le = line_end(le, end);
        // Groups of this line, rounded up, at three bytes each, plus one for the fourth byte that
        // the word store writes beyond the last group.
        std::size_t need = (static_cast<std::size_t>(le - p) + 3) / 4 * 3 + 1;
        if (w + need > out.size()) {
            out.resize(std::max(out.size() * 2, w + need));
            // Growing may move the buffer, so the pointer must be taken again.
            o = out.data();
        }
        const unsigned char* q = reinterpret_cast<const unsigned char*>(p);
        const unsigned char* qe = reinterpret_cast<const unsigned char*>(le);
        while (qe - q >= 4) {
            std::uint32_t v = velmaroc_group(q);
            unsigned char g[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16), 0};
            // Stores four bytes but advances by three; the spare zero is overwritten by the next
            // group or cut off by the last resize.
            std::memcpy(o + w, g, 4);
            w += 3;
            q += 4;
        }
        // One leftover character holds only six bits, less than a byte, and is dropped.
        if (qe - q >= 2) {
            // A short last group reads as if completed with spaces (digit 0).
            unsigned char padded[4] = {q[0], q[1], qe - q > 2 ? q[2] : static_cast<unsigned char>(' '), ' '};
            std::uint32_t v = velmaroc_group(padded);
            o[w] = static_cast<unsigned char>(v);
            o[w + 1] = static_cast<unsigned char>(v >> 8);
            o[w + 2] = static_cast<unsigned char>(v >> 16);
            w += 3;
        }
        p = le;
    }
    out.resize(w);
}

void decode_hex(const char* p, const char* end, bytes_t& out) {
    std::size_t n = static_cast<std::size_t>(end - p);
    out.reserve(n / 2 + 1);
    for (std::size_t i = 0; i < n; i += 2) {
        while (i < n && hex_value(p[i]) < 0) i++;
        if (i >= n) break;
        int v = hex_value(p[i]);
        // A digit without a partner is a byte of its own, and the step of 2 also passes the
        // character after it: "a", LF, "1f" gives 0x0A and 0x1F.
        if (i + 1 < n && hex_value(p[i + 1]) >= 0) v = v * 16 + hex_value(p[i + 1]);
        out.push_back(static_cast<unsigned char>(v));
    }
}

void decode_csv(const char* p, const char* end, bytes_t& out) {
    out.reserve(static_cast<std::size_t>(end - p) / 2 + 1);
    while (p < end && !is_digit(*p)) p++;
    while (p < end) {
        // Masking at each digit keeps the value modulo 256 without overflow: "300" runs through 3
        // and 30 to 44. Signs and points count as separators, so "1.5" gives 1 and 5.
        unsigned v = 0;
        while (p < end && is_digit(*p)) v = (v * 10 + static_cast<unsigned>(*p++ - '0')) & 0xFFu;
        out.push_back(static_cast<unsigned char>(v));
        while (p < end && !is_digit(*p)) p++;
    }
}

}  // namespace

void decode_entity_text(const char* p, const char* end, bytes_t& out) {
    // Adds to what out already holds, so the reserve counts the present size too.
    out.reserve(out.size() + static_cast<std::size_t>(end - p));
    bool reported = false;
    while (p < end) {
        // Finding the next '&' lets the plain text before it be copied in one piece.
        const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
        const char* stop = amp ? amp : end;
        out.insert(out.end(), p, stop);
        p = stop;
        if (!amp) break;
        // A recognised entity is replaced whole; an unknown one keeps its
        // text, only the '&' being taken here.
        entity_result e = scan_entity(p, end, !reported);
        reported = reported || !e.recognized;
        out.push_back(e.value);
        p += e.recognized ? e.consumed : 1;
    }
}

std::string xml_encode(const unsigned char* bytes, std::size_t n, int encoding) {
    std::string out;
    // Null counts as empty, but the result need not be: x-xml-cdata still writes its markers, and
    // base64, x-velmaroc and x-csv their line breaks.
    if (!bytes) n = 0;
    switch (encoding) {
    case x_xml_cdata: encode_cdata(bytes, n, out); break;
    case x_xml_values:
        out.reserve(2 * n);
        encode_values(n, [&](std::size_t i, std::string& o) { o += static_cast<char>(bytes[i]); }, out);
        break;
    case quoted_printable: encode_quoted_printable(bytes, n, out); break;
    case base64: encode_base64(bytes, n, out); break;
    case x_base85: encode_base85(bytes, n, out); break;
    case x_velmaroc: encode_velmaroc(bytes, n, out); break;
    case x_hex: encode_hex(bytes, n, out); break;
    case x_csv:
        out.reserve(4 * n + 16);
        encode_csv(n, [&](std::size_t i, std::string& o) { put_byte_decimal(bytes[i], o); }, out);
        break;
    case x_uuencode: break;
    case eight_bit:
    case binary:
        if (n) out.assign(reinterpret_cast<const char*>(bytes), n);
        break;
    default: encode_entity(bytes, n, out); break;
    }
    return out;
}

std::string xml_encode(const float* values, std::size_t n, int encoding) {
    std::string out;
    if (!values) n = 0;
    if (encoding == x_xml_values) {
        // In the two list forms floats are written as decimal text, and xml_decode would return
        // the characters or digit runs of that text, not float images.
        encode_values(n, [&](std::size_t i, std::string& o) { put_float(values[i], o); }, out);
        return out;
    }
    if (encoding == x_csv) {
        encode_csv(n, [&](std::size_t i, std::string& o) { put_float(values[i], o); }, out);
        return out;
    }
    // The byte encodings carry each float as its 4-byte little-endian image.
    std::vector<unsigned char> image(4 * n);
    for (std::size_t i = 0; i < n; i++) {
        std::uint32_t u;
        std::memcpy(&u, &values[i], 4);
        // Shifting puts the low byte first on any host: 1.0f is 0x3F800000 and becomes 00 00 80
        // 3F.
        for (int k = 0; k < 4; k++) image[4 * i + k] = static_cast<unsigned char>(u >> (8 * k));
    }
    return xml_encode(image.data(), image.size(), encoding);
}

std::string xml_encode(const threshold_t* values, std::size_t n, int encoding) {
    std::string out;
    if (!values) n = 0;
    auto put = [&](std::size_t i, std::string& o) { o += values[i].print_xml(true, false, true, "threshold_t"); };
    if (encoding == x_csv) {
        encode_csv(n, put, out);
    } else {
        // The elements follow each other without a comma, unlike in the x-csv form.
        for (std::size_t i = 0; i < n; i++) put(i, out);
    }
    return out;
}

std::vector<unsigned char> xml_decode(const char* text, std::size_t length, const char* encoding_text) {
    std::vector<unsigned char> out;
    if (!text) return out;
    xml_encoding enc = encoding_from_name(encoding_text);
    // With the other encodings a length of 0 gives no bytes, so their callers must pass the real
    // length.
    if (length == 0 && (enc == x_xml_cdata || enc >= unknown_encoding || enc == x_xml_entity))
        length = std::strlen(text);
    // x-velmaroc stops at a NUL on its own, in its one pass.
    const char* end = enc == x_velmaroc ? text + length : text + strnlen(text, length);
    switch (enc) {
    case x_xml_cdata: decode_cdata(text, end, out); break;
    case x_xml_values: decode_values(text, end, out); break;
    case quoted_printable: decode_quoted_printable(text, end, out); break;
    case base64: decode_base64(text, end, out); break;
    case x_base85: decode_base85(text, end, out); break;
    case x_velmaroc: decode_velmaroc(text, end, out); break;
    case x_hex: decode_hex(text, end, out); break;
    case x_csv: decode_csv(text, end, out); break;
    case x_uuencode: break;
    case eight_bit:
    case binary: out.assign(text, end); break;
    default: decode_entity_text(text, end, out); break;
    }
    return out;
}
