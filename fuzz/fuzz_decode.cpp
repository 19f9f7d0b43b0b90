// Every decoder on arbitrary text. The first byte picks the encoding name; the
// text lies in a buffer of exactly its length, so reading past the given
// length is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "encodings.h"

static const char* const names[] = {"x-xml-entity", "x-xml-cdata", "x-xml-values", "quoted-printable",
                                    "base64",       "x-base85",    "x-velmaroc",   "x-hex",
                                    "x-csv",        "x-uuencode",  "8bit",         "binary",
                                    "x_xml_entity"};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const char* name = names[data[0] % (sizeof names / sizeof names[0])];
    size_t n = size - 1;
    std::unique_ptr<char[]> text(new char[n]);
    std::memcpy(text.get(), data + 1, n);
    std::vector<unsigned char> out = xml_decode(text.get(), n, name);
    // No decoder yields more than four bytes per character (the x-base85 "z").
    if (out.size() > 4 * n + 4) __builtin_trap();
    return 0;
}
