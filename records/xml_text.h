// Text-level XML pieces: the entity table, tag scanning and indentation.
#ifndef CV_XML_TEXT_H
#define CV_XML_TEXT_H

#include <cstddef>
#include <string>

struct entity_pair {
    unsigned char value;
    const char* text;  // with the leading '&' and trailing ';'; null ends the table
};

constexpr int ENTITY_COUNT = 152;
extern const entity_pair entity_table[ENTITY_COUNT + 1];

// amp points at an '&' inside a NUL-terminated text.
unsigned char decode_entity(const char* amp);
std::string entity_for_char(unsigned char c);

bool has_tag(const std::string& text, const std::string& name);
// Offset of the first start tag (or end tag, for a name starting with '/'),
// or text.size() when there is none.
std::size_t find_tag(const std::string& text, const std::string& name);
bool extract_element(const std::string& text, const std::string& name, std::string& out);

// Process-wide indentation level; returns min(level, 40) spaces.
std::string xml_indent(int step);
int xml_indent_level();
void xml_indent_reset();

#endif
