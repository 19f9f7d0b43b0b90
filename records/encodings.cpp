#include "encodings.h"

std::string xml_encode(const unsigned char*, std::size_t, int) { return std::string(); }
std::string xml_encode(const float*, std::size_t, int) { return std::string(); }
std::vector<unsigned char> xml_decode(const char*, std::size_t, const char*) { return {}; }
