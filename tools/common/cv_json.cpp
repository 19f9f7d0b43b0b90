/*
 * Builds a quoted JSON literal byte by byte, reading unsigned values so that bytes from 0x80 up
 * are not taken for control codes.
 */
#include "cv_json.h"

#include <cstdio>

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
