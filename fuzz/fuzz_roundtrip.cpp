// Encode then decode with every encoding that carries arbitrary bytes; the
// bytes must come back (x-base85 and x-velmaroc pad their last group with
// zero bytes).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encodings.h"

static const int lossless[] = {x_xml_entity, quoted_printable, base64, x_base85, x_velmaroc, x_hex, x_csv};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int enc = lossless[data[0] % (sizeof lossless / sizeof lossless[0])];
    std::vector<unsigned char> in(data + 1, data + size);
    std::string text = xml_encode(in.data(), in.size(), enc);
    std::vector<unsigned char> out = xml_decode(text.c_str(), text.size(), encoding_name(enc));
    std::size_t group = enc == x_base85 ? 4 : enc == x_velmaroc ? 3 : 1;
    std::vector<unsigned char> expect = in;
    expect.resize((in.size() + group - 1) / group * group, 0);
    if (out != expect) __builtin_trap();
    return 0;
}
