// The work unit header reader on arbitrary text, then the writer on what it
// read (text fields must stay within their capacities and NUL-terminated),
// and the listing of numeric fields that do not read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "records.h"
#include "xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    workunit_header h;
    h.parse_xml(text, "workunit_header");
    if (h.name[sizeof h.name - 1] != '\0' || h.tape_info.rec.name[sizeof h.tape_info.rec.name - 1] != '\0' ||
        h.receiver_cfg.rec.name[sizeof h.receiver_cfg.rec.name - 1] != '\0' ||
        h.recorder_cfg.rec.name[sizeof h.recorder_cfg.rec.name - 1] != '\0')
        __builtin_trap();
    std::string again = h.print_xml(true, true, false, "workunit_header");
    if (xml_indent_level() != 0) __builtin_trap();
    // What the writer wrote reads back to the same text.
    workunit_header back;
    back.parse_xml(again, "workunit_header");
    if (back.print_xml(true, true, false, "workunit_header") != again) __builtin_trap();
    // The check of numeric fields sees the same text; what it lists is a
    // field path and the content before its end tag.
    for (const unread_number& u : unread_header_numbers(text))
        if (u.field.empty() || u.text.find('<') != std::string::npos) __builtin_trap();
    if (!unread_header_numbers(again).empty()) __builtin_trap();
    return 0;
}
