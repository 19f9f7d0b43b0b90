// Progress fraction (placeholder definition).
#include "cv_client.h"

void progress_update(double) {}
