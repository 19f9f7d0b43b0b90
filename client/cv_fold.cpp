// Threshold tables and the fast folding search (placeholder, being filled in).
#include "cv_client.h"

int Science::fast_fold(float*, int, bool, bool, bool, int, int, double) { return 0; }
void Science::build_threshold_table(int** out, bool, bool, double) { *out = nullptr; }
