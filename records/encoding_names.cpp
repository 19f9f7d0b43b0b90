/*
 * Converts encoding numbers to names and back through one table, whose order must match the
 * xml_encoding values because the index is the number.
 */
#include <cstring>

#include "encodings.h"

static const char* const encoding_names[12] = {
    "x-xml-entity", "x-xml-cdata", "x-xml-values", "quoted-printable", "base64", "x-base85",
    "x-velmaroc",   "x-hex",       "x-csv",        "x-uuencode",       "8bit",   "binary"};

const char* encoding_name(int encoding) {
    if (encoding < 0 || encoding > 11) return encoding_names[0];
    return encoding_names[encoding];
}

xml_encoding encoding_from_name(const char* text) {
    // Matching is by prefix at the first x, q, b or 8, so text may follow the name.
    if (!text) return unknown_encoding;
    while (*text && !strchr("xqb8", *text)) text++;
    for (int e = 0; e < 12; e++) {
        if (strncmp(text, encoding_names[e], strlen(encoding_names[e])) == 0)
            return static_cast<xml_encoding>(e);
    }
    return unknown_encoding;
}
