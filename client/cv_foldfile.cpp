// Fold buffers and the fold file (placeholder definitions).
#include "cv_client.h"
#include "cv_foldbuf.h"

void feed_fold_buffers(int, const float*, int) {}
void Foldfile::write() {}
int Foldfile::read() { return 1; }
void Foldfile::remove() {}
