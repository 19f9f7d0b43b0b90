// Tag scanning: the input up to its first '|' is the name, the rest the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::size_t bar = in.find('|');
    if (bar == std::string::npos) return 0;
    std::string name = in.substr(0, bar), text = in.substr(bar + 1);
    std::size_t at = find_tag(text, name);
    if (at > text.size()) __builtin_trap();
    if (has_tag(text, name) != (at < text.size())) __builtin_trap();
    std::string element;
    if (extract_element(text, name, element) && text.compare(at, element.size(), element) != 0) __builtin_trap();
    return 0;
}
