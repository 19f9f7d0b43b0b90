#include "xml_text.h"

const entity_pair entity_table[ENTITY_COUNT + 1] = {};

unsigned char decode_entity(const char* amp) { return amp ? '&' : 0; }
std::string entity_for_char(unsigned char c) { return std::string(1, static_cast<char>(c)); }
bool has_tag(const std::string& text, const std::string& name) { return text.find(name) != std::string::npos; }
std::size_t find_tag(const std::string& text, const std::string&) { return text.size(); }
bool extract_element(const std::string&, const std::string&, std::string& out) { out.clear(); return false; }
std::string xml_indent(int) { return std::string(); }
int xml_indent_level() { return 0; }
void xml_indent_reset() {}
