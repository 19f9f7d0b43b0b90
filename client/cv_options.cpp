#include "cv_options.h"

cv_options opt;
Timer main_timer;

void parse_command_line(int, char**) {}
void debug_print(const char*, ...) {}
