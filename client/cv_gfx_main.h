// The producer side of the graphics shared record.
#ifndef CV_GFX_MAIN_H
#define CV_GFX_MAIN_H

// Creates the shared record through BOINC, constructs it and makes it the
// client's state pointer; exits -202 when BOINC cannot create it.
void cv_graphics_init();

// Its trace line.
constexpr const char* STARTING_CLIENT_TEXT = "In cv_gfx_main: in cv_graphics_init(): Starting client.\n";

#endif
