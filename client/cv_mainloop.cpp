// The search's main loop (placeholder, being filled in).
#include "cv_client.h"

void Science::mainloop() {}
