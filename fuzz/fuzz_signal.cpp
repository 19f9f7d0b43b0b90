// The signal reader on arbitrary text, then the result-file writer on it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "records.h"
#include "xml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    cv_signal s;
    s.parse_xml(text, "cv_signal");
    std::string again = s.print_xml(false, false, true, "cv_signal");
    if (xml_indent_level() != 0) __builtin_trap();
    // The CDATA reader keeps the section markers, and x-xml-values,
    // quoted-printable, 8bit and binary carry '<' as it is (their bytes may
    // close the element early), so only the other encodings must read back
    // to the same text.
    const int e = s.time_series.encoding;
    if (e == x_xml_cdata || e == x_xml_values || e == quoted_printable || e == eight_bit ||
        e == binary)
        return 0;
    cv_signal back;
    back.parse_xml(again, "cv_signal");
    if (back.print_xml(false, false, true, "cv_signal") != again) __builtin_trap();
    return 0;
}
