// Bounded scanning helpers shared by the encodings and the record readers.
// They work on views, so nothing is copied while an element is searched and
// no scan can pass the end of the text it was given.
#ifndef CV_XML_SCAN_H
#define CV_XML_SCAN_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Longest tag pattern, "<" and the name included.
constexpr std::size_t TAG_PATTERN_MAX = 8191;

bool is_tag_delimiter(char c);

// "<name" from a name given as "name", "<name>", "/name" or "</name>":
// leading '<' kept or added, cut at TAG_PATTERN_MAX, trailing delimiters
// removed. Empty when nothing of a name is left.
std::string tag_pattern(std::string_view name);

// Offset of the first occurrence of pattern at or after from that is followed
// by a tag delimiter (or the end of text), else npos.
std::size_t find_pattern(std::string_view text, std::string_view pattern,
                         std::size_t from = 0);

// The element called name (start tag through end tag name), or false.
bool find_element(std::string_view text, std::string_view name, std::string_view& out);

// One entity at text[0] == '&', at most end - text characters looked at.
// recognized is false for names outside the table and for "&#" without a
// decimal digit (those write the unknown-entity message). consumed is the
// number of characters the entity occupies, its ';' included when present.
// report false keeps an unknown entity's message back: a text reports its
// first unknown entity only, however many it holds.
struct entity_result {
    unsigned char value;
    bool recognized;
    std::size_t consumed;
};
entity_result scan_entity(const char* text, const char* end, bool report = true);

// x-xml-entity decoding of exactly the range [text, end), appended to out;
// the first unknown entity in it is reported, the others are not.
void decode_entity_text(const char* text, const char* end, std::vector<unsigned char>& out);

#endif
