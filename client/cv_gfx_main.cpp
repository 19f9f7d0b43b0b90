#include "cv_shmem.h"

void cv_graphics_init() {}
void construct_shmem(cv_shmem&) {}
