#include "cv_fileio.h"

void Statefile::read() {}
void Statefile::write() {}
void Statefile::remove() {}
void print(const state_t&) {}
