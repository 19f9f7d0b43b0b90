// The producer side of the graphics shared record: its creation.
#include "cv_gfx_main.h"

#include <cerrno>
#include <cstdio>

#include "graphics2.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_options.h"
#include "cv_shmem.h"

// Asks BOINC for a block of sizeof(cv_shmem) bytes, ends the process when it gets null, and
// otherwise sets client.shmem before construct_shmem runs on the block through it.
void cv_graphics_init() {
    trace_print("%s", STARTING_CLIENT_TEXT);
    void* p = boinc_graphics_make_shmem(CV_SHMEM_NAME, static_cast<int>(sizeof(cv_shmem)));
    if (!p) {
        cv_fatal(exit_status::no_shared_memory, "boinc_graphics_make_shmem failed: %d\n", errno);
    }
    client.shmem = static_cast<cv_shmem*>(p);
    construct_shmem(*client.shmem);
}
