/*
 * Converts between XML entities and single-byte characters, locates tags and whole elements in
 * text, and keeps the indentation depth for written XML. Both entity directions walk the same
 * table from the top until its null text, so the order of entries decides which name is written
 * for a shared value. Tag searches first turn the caller's name into a pattern with tag_pattern,
 * then let find_pattern reject longer names that merely begin the same way. The functions taking
 * std::string are thin layers over the view-based ones. Only the indentation level persists from
 * one call to the next.
 */
#include "xml_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "xml_scan.h"

// Windows-1252 values; where names share a value the first one is written.
const entity_pair entity_table[ENTITY_COUNT + 1] = {
    {7, "&bel;"},      {10, "&lf;"},      {13, "&cr;"},      {32, "&sp;"},
    {33, "&excl;"},    {34, "&quot;"},    {34, "&dquot;"},   {35, "&num;"},
    {36, "&dollar;"},  {37, "&percnt;"},  {38, "&amp;"},     {39, "&apos;"},
    {40, "&lpar;"},    {41, "&rpar;"},    {42, "&ast;"},     {43, "&plus;"},
    {44, "&comma;"},   {45, "&hyphen;"},  {45, "&minus;"},   {46, "&period;"},
    {47, "&sol;"},     {58, "&colon;"},   {59, "&semi;"},    {60, "&lt;"},
    {61, "&equals;"},  {62, "&gt;"},      {63, "&quest;"},   {64, "&commat;"},
    {91, "&lsqb;"},    {92, "&bsol;"},    {93, "&rsqb;"},    {94, "&circ;"},
    {95, "&lowbar;"},  {95, "&horbar;"},  {96, "&grave;"},   {123, "&lcub;"},
    {124, "&verbar;"}, {125, "&rcub;"},   {126, "&tilde;"},  {130, "&lsquor;"},
    {132, "&ldquor;"}, {133, "&ldots;"},  {138, "&Scaron;"}, {139, "&lsaquo;"},
    {140, "&OElig;"},  {145, "&lsquo;"},  {145, "&rsquor;"}, {146, "&rsquo;"},
    {147, "&ldquo;"},  {147, "&rdquor;"}, {148, "&rdquo;"},  {149, "&bull;"},
    {150, "&ndash;"},  {150, "&endash;"}, {151, "&mdash;"},  {151, "&emdash;"},
    {160, "&nbsp;"},   {161, "&iexcl;"},  {162, "&cent;"},   {163, "&pound;"},
    {164, "&curren;"}, {165, "&yen;"},    {166, "&brvbar;"}, {167, "&sect;"},
    {168, "&uml;"},    {169, "&copy;"},   {170, "&ordf;"},   {171, "&laquo;"},
    {172, "&not;"},    {173, "&shy;"},    {174, "&reg;"},    {175, "&macr;"},
    {176, "&deg;"},    {177, "&plusmn;"}, {178, "&sup2;"},   {179, "&sup3;"},
    {180, "&acute;"},  {181, "&micro;"},  {182, "&para;"},   {183, "&middot;"},
    {184, "&cedil;"},  {185, "&sup1;"},   {186, "&ordm;"},   {187, "&raquo;"},
    {188, "&frac14;"}, {189, "&frac12;"}, {190, "&frac34;"}, {191, "&iquest;"},
    {192, "&Agrave;"}, {193, "&Aacute;"}, {194, "&Acirc;"},  {195, "&Atilde;"},
    {196, "&Auml;"},   {197, "&Aring;"},  {198, "&AElig;"},  {199, "&Ccedil;"},
    {200, "&Egrave;"}, {201, "&Eacute;"}, {202, "&Ecirc;"},  {203, "&Euml;"},
    {204, "&Igrave;"}, {205, "&Iacute;"}, {206, "&Icirc;"},  {207, "&Iuml;"},
    {208, "&ETH;"},    {209, "&Ntilde;"}, {210, "&Ograve;"}, {211, "&Oacute;"},
    {212, "&Ocirc;"},  {213, "&Otilde;"}, {214, "&Ouml;"},   {215, "&times;"},
    {216, "&Oslash;"}, {217, "&Ugrave;"}, {218, "&Uacute;"}, {219, "&Ucirc;"},
    {220, "&Uuml;"},   {221, "&Yacute;"}, {222, "&THORN;"},  {223, "&szlig;"},
    {224, "&agrave;"}, {225, "&aacute;"}, {226, "&acirc;"},  {227, "&atilde;"},
    {228, "&auml;"},   {229, "&aring;"},  {230, "&aelig;"},  {231, "&ccedil;"},
    {232, "&egrave;"}, {233, "&eacute;"}, {234, "&ecirc;"},  {235, "&euml;"},
    {236, "&igrave;"}, {237, "&iacute;"}, {238, "&icirc;"},  {239, "&iuml;"},
    {240, "&eth;"},    {241, "&ntilde;"}, {242, "&ograve;"}, {243, "&oacute;"},
    {244, "&ocirc;"},  {245, "&otilde;"}, {246, "&ouml;"},   {247, "&divide;"},
    {248, "&oslash;"}, {249, "&ugrave;"}, {250, "&uacute;"}, {251, "&ucirc;"},
    {252, "&uuml;"},   {253, "&yacute;"}, {254, "&thorn;"},  {255, "&yuml;"},
    {0, nullptr},
};

// An entity name is looked at through at most this many characters; the
// buffer adds the ';' and the NUL.
constexpr std::size_t ENTITY_CHARS = 31;

entity_result scan_entity(const char* text, const char* end, bool report) {
    char buf[ENTITY_CHARS + 2];
    std::size_t n = 0;
    // The end test comes first, so text[n] is not read outside the range. At most 31 characters
    // are copied, which leaves room in buf for the semicolon and the NUL.
    while (text + n < end && n < ENTITY_CHARS && text[n] != ';' && text[n] != '\0') {
        buf[n] = text[n];
        n++;
    }
    bool has_semicolon = text + n < end && text[n] == ';';
    // The semicolon is added even when the text has none, so "&lt" at the end of the range still
    // matches "&lt;". It then counts as 3 characters consumed instead of 4.
    buf[n] = ';';
    buf[n + 1] = '\0';
    std::size_t consumed = n + (has_semicolon ? 1 : 0);

    // The comparison is exact and case-sensitive: "&Auml;" gives 196 and "&auml;" gives 228.
    for (const entity_pair* e = entity_table; e->text; e++) {
        if (std::strcmp(buf, e->text) == 0) return {e->value, true, consumed};
    }
    if (n >= 3 && buf[1] == '#' && buf[2] >= '0' && buf[2] <= '9') {
        // Low 8 bits of the number, however many digits it has.
        unsigned value = 0;
        // Masking at each step keeps the sum from overflowing and yields the same low byte as
        // masking once at the end: "&#300;" goes 3, 30, then 300 & 255 = 44.
        for (std::size_t i = 2; i < n && buf[i] >= '0' && buf[i] <= '9'; i++)
            value = (value * 10 + static_cast<unsigned>(buf[i] - '0')) & 0xFFu;
        return {static_cast<unsigned char>(value), true, consumed};
    }
    if (report) std::fprintf(stderr, "Unknown XML entity \"%s\"\n", buf);
    // Only the ampersand counts as consumed, so the characters after it remain to be read as
    // ordinary text.
    return {'&', false, 1};
}

unsigned char decode_entity(const char* amp) {
    if (!amp) return '&';
    // The length is bounded at 32, enough for 31 entity characters and a following semicolon, so a
    // long text is not measured to its end.
    return scan_entity(amp, amp + strnlen(amp, ENTITY_CHARS + 1)).value;
}

std::string entity_for_char(unsigned char c) {
    // The loop stops on the null text before comparing values, so character 0 does not match the
    // terminator and gets the numeric form.
    for (const entity_pair* e = entity_table; e->text; e++) {
        if (e->value == c) return e->text;
    }
    char buf[8];
    // Three digits are the minimum width, so 9 becomes "&#009;". The longest result, "&#255;",
    // needs 7 bytes with its NUL.
    std::snprintf(buf, sizeof buf, "&#%.3d;", c);
    return buf;
}

bool is_tag_delimiter(char c) {
    switch (c) {
    case '\0': case '\n': case '\r': case ' ': case ',': case '<': case '>':
        return true;
    default:
        return false;
    }
}

std::string tag_pattern(std::string_view name) {
    std::string pattern;
    if (name.empty() || name.front() != '<') pattern = "<";
    // The length limit includes the '<' added above. For "/name" this gives "</name", so one
    // function serves start and end tags.
    pattern.append(name.substr(0, TAG_PATTERN_MAX - pattern.size()));
    while (!pattern.empty() && is_tag_delimiter(pattern.back())) pattern.pop_back();
    return pattern;
}

std::size_t find_pattern(std::string_view text, std::string_view pattern, std::size_t from) {
    // An empty pattern would be found at every offset, so it counts as no match.
    if (pattern.empty()) return std::string_view::npos;
    // A hit inside a longer name resumes one character on: "<pulse" in "<pulses><pulse>" is
    // refused at 0, where an 's' follows, and accepted at 8.
    for (std::size_t at = text.find(pattern, from); at != std::string_view::npos;
         at = text.find(pattern, at + 1)) {
        std::size_t after = at + pattern.size();
        if (after == text.size() || is_tag_delimiter(text[after])) return at;
    }
    return std::string_view::npos;
}

bool find_element(std::string_view text, std::string_view name, std::string_view& out) {
    std::string start = tag_pattern(name);
    // The bare name, so "<name>" and "name" find the same end tag.
    std::string_view bare(start);
    if (!bare.empty()) bare.remove_prefix(1);
    // A name that is empty or already an end tag has no element of its own. Here out keeps its
    // former value, as on the other failures.
    if (bare.empty() || bare.front() == '/') return false;
    std::size_t s = find_pattern(text, start);
    if (s == std::string_view::npos) return false;
    std::string end = "</";
    end.append(bare);
    // Searching from the start tag skips a stray end tag before it. The first end tag after it
    // wins, so nested elements of the same name are not balanced.
    std::size_t e = find_pattern(text, end, s);
    if (e == std::string_view::npos) return false;
    // The view points into text and stops before the closing '>': "<a>1</a>" yields "<a>1</a".
    out = text.substr(s, e + end.size() - s);
    return true;
}

bool has_tag(const std::string& text, const std::string& name) {
    if (text.empty()) return false;
    return find_pattern(text, tag_pattern(name)) != std::string_view::npos;
}

std::size_t find_tag(const std::string& text, const std::string& name) {
    std::size_t at = find_pattern(text, tag_pattern(name));
    // With the size as the not-found value, callers such as read_xml_record test for a hit with a
    // plain less-than.
    return at == std::string_view::npos ? text.size() : at;
}

bool extract_element(const std::string& text, const std::string& name, std::string& out) {
    std::string_view element;
    if (!find_element(text, name, element)) return false;
    out.assign(element);
    return true;
}

static int indent_level = 0;

std::string xml_indent(int step) {
    long sum = static_cast<long>(indent_level) + step;
    // The level is held between 0 and 1 << 30. Steps below zero are forgotten: level 1 with step
    // -3 gives 0, and the next +1 gives 1.
    indent_level = sum < 1 ? 0 : static_cast<int>(std::min<long>(sum, 1 << 30));
    // The new level sets the width, so step 0 repeats the current indentation. Only the spaces
    // stop at 40; the level counts on, so equal steps in and out still return to the same depth.
    return std::string(static_cast<std::size_t>(std::min(indent_level, 40)), ' ');
}

int xml_indent_level() { return indent_level; }

void xml_indent_reset() { indent_level = 0; }
