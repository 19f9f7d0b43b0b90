// The validator's two checks on arbitrary bytes: the input is one result,
// or two separated by a NUL byte. init and compare never crash, and compare
// finds a result that passed init equivalent to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cv_validate.h"

using namespace validate;

namespace {

bool parse(const std::string& text, loaded_result& r) {
    std::string why;
    return parse_result(text, "fuzz", r, why) == ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = all.find('\0');
    loaded_result a, b;
    if (!parse(all.substr(0, cut), a)) return 0;
    std::string why;
    const bool valid_a = check_result(a, limits(), why);
    if (!valid_a && why.empty()) abort();
    if (valid_a && !compare_results(a.file, a.file, limits(), tolerances(), why)) abort();
    if (cut == std::string::npos || !parse(all.substr(cut + 1), b)) return 0;
    const bool valid_b = check_result(b, limits(), why);
    // compare is only ever called on valid results; it must still not
    // crash on others.
    const bool ab = compare_results(a.file, b.file, limits(), tolerances(), why);
    if (!ab && why.empty()) abort();
    if (valid_a && valid_b && ab != compare_results(b.file, a.file, limits(), tolerances(), why)) abort();
    return 0;
}
