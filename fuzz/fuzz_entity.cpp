// decode_entity on any NUL-terminated text that starts with '&'.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = "&";
    text.append(reinterpret_cast<const char*>(data), size);
    unsigned char v = decode_entity(text.c_str());
    // A value with a name in the table writes as that name, which reads back.
    std::string name = entity_for_char(v);
    if (decode_entity(name.c_str()) != v) __builtin_trap();
    return 0;
}
