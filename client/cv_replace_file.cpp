#include "cv_fileio.h"

int replace_file(const std::string&, const void*, std::size_t) { return -1; }
