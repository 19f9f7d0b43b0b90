// The SHA-256 of a result's bytes: what the validator records of each file
// it judges and the catalogue checks before it stores one, so that a file
// replaced after it was judged is never taken for the judged one.
#ifndef CV_DIGEST_H
#define CV_DIGEST_H

#include <string>

// 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& data);

// True when text is 64 hexadecimal digits (either case).
bool is_sha256_hex(const std::string& text);

#endif
