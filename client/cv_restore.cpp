#include "cv_fileio.h"

void read_signal_vector(std::vector<cv_signal>& list) { (void)list; }
