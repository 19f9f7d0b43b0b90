#include "cv_fileio.h"
#include "cv_client.h"

void Outfile::open() {}
void Outfile::write_header() {}
void Outfile::write_signal(const cv_signal& s) { (void)s; }
void Outfile::write(std::vector<cv_signal> signals) { (void)signals; }
int Outfile::complete() { return 0; }
cv_signal to_signal(const best_pulse_t& bp) { (void)bp; return cv_signal(); }
