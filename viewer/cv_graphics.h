// What the viewer's drawing files share: the process-wide viewer state owned
// by the callbacks, and the scene and panel entry points.
#ifndef CV_GRAPHICS_H
#define CV_GRAPHICS_H

#include "app_ipc.h"
#include "cv_gfx_logic.h"
#include "cv_shmem.h"

extern viewer_prefs prefs;
extern view_state view;
extern cv_shmem* shmem;         // the attached shared record, null until it exists
extern APP_INIT_DATA init_data;
extern int viewport_width, viewport_height;
extern pulse_snapshot_t viewer_snapshot; // the search's snapshot as of the last graph refresh

// Scene (cv_scene.cpp): loading and the whole frame.
void scene_build();
void scene_frame(double t, double dt);

// Information layer (cv_panels.cpp) of prefs.text_style.
void panels_build();
void panels_draw(double dt);

#endif
