// The process-wide Client (placeholder definitions).
#include "cv_client.h"
#include "cv_platform.h"
#include "cv_timer.h"
#include "cv_options.h"

Client client;

void Client::init() {}
void Client::finish() {}
void Client::write_checkpoint() {}
void Client::finish_early() {
    platform.finish(0);
    cv_exit(0);
}
int fold_level(int n) {
    int l = 0;
    while (n > 1) { n >>= 1; ++l; }
    return l;
}
