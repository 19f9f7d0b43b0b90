#include "cv_gfx_logic.h"

void cv_gfx_logic_placeholder() {}
