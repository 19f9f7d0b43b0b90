// The viewer's computing, kept apart from the drawing: preferences, the four
// information texts, the graph refresh clock, and the camera swing and mouse
// arithmetic. Nothing here touches OpenGL.
#ifndef CV_GFX_LOGIC_H
#define CV_GFX_LOGIC_H

#include <string>

#include "cv_shmem.h"

void cv_gfx_logic_placeholder();

#endif
