#include "graphics2.h"

void app_graphics_init() {}
void app_graphics_render(int, int, double) {}
void app_graphics_resize(int, int) {}
void boinc_app_mouse_button(int, int, int, int) {}
void boinc_app_mouse_move(int, int, int, int, int) {}
void boinc_app_key_press(int, int) {}
void boinc_app_key_release(int, int) {}

int main(int argc, char** argv) {
    boinc_graphics_loop(argc, argv);
    return 0;
}
