// The twelve field encodings of array-valued record fields and raw data.
#ifndef CV_ENCODINGS_H
#define CV_ENCODINGS_H

#include <cstddef>
#include <string>
#include <vector>

enum xml_encoding : int {
    x_xml_entity = 0,
    x_xml_cdata = 1,
    x_xml_values = 2,
    quoted_printable = 3,
    base64 = 4,
    x_base85 = 5,
    x_velmaroc = 6,
    x_hex = 7,
    x_csv = 8,
    x_uuencode = 9,
    eight_bit = 10,
    binary = 11,
    unknown_encoding = 12,
};

// Name of an encoding value; values outside 0..11 name "x-xml-entity".
const char* encoding_name(int encoding);
// Value 0..11 of the first name found in text, or 12.
xml_encoding encoding_from_name(const char* text);

std::string xml_encode(const unsigned char* bytes, std::size_t n, int encoding);
std::string xml_encode(const float* values, std::size_t n, int encoding);
// Threshold lists have only the textual forms: x-csv, and x-xml-values for
// every other encoding.
struct threshold_t;
std::string xml_encode(const threshold_t* values, std::size_t n, int encoding);

// Decodes length characters of text (text lies inside a NUL-terminated
// buffer; decoding never goes past text + length nor past its NUL). For
// x-xml-entity and x-xml-cdata a length of 0 means up to the NUL. The name
// is looked up with encoding_from_name; no match decodes as x-xml-entity.
std::vector<unsigned char> xml_decode(const char* text, std::size_t length,
                                      const char* encoding_text);

template <class T>
struct encoded_array {
    int encoding;
    std::vector<T> data;
    explicit encoded_array(int enc = x_xml_entity) : encoding(enc) {}
};

#endif
