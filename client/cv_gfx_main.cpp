// The producer side of the graphics shared record: creation and construction.
#include "cv_shmem.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "graphics2.h"
#include "reduce.h"

#include "cv_client.h"
#include "cv_exit.h"
#include "cv_platform.h"

// The viewer maps the same bytes; only a plain record means the same there.
static_assert(std::is_trivially_copyable_v<cv_shmem> && std::is_standard_layout_v<cv_shmem>,
              "cv_shmem must stay a plain record");
// graph_data is copied byte for byte from the generator's data block.
static_assert(sizeof(REDUCED_ARRAY_DATA) == sizeof(graph_data_t),
              "graph_data_t must mirror REDUCED_ARRAY_DATA");
static_assert(offsetof(REDUCED_ARRAY_DATA, rdimx) == offsetof(graph_data_t, rdimx) &&
                  offsetof(REDUCED_ARRAY_DATA, rdimy) == offsetof(graph_data_t, rdimy) &&
                  offsetof(REDUCED_ARRAY_DATA, rdata_max) == offsetof(graph_data_t, rdata_max) &&
                  offsetof(REDUCED_ARRAY_DATA, rdata_min) == offsetof(graph_data_t, rdata_min),
              "graph_data_t must mirror REDUCED_ARRAY_DATA");

void construct_shmem(cv_shmem& shm) {
    shm.reserved4 = 4;
    shm.reserved8 = 0;
    // A segment that a viewer kept alive still holds the last run's state;
    // construction assumes the zeroes of a fresh segment.
    memset(&shm.state, 0, sizeof shm.state);
    construct_state(shm.state);
    shm.reserved2848 = 0.0;
    memset(shm.status_text, 0, sizeof shm.status_text);
    // The reserved word at 3968 is the snapshot's count.
    shm.pulse_snapshot.count = 0;
}

void cv_graphics_init() {
    printf("In cv_gfx_main: in cv_graphics_init(): Starting client.\n");
    fflush(stdout);
    fprintf(stderr, "In cv_gfx_main: in cv_graphics_init(): Starting client.\n");
    void* p = boinc_graphics_make_shmem(CV_SHMEM_NAME, static_cast<int>(sizeof(cv_shmem)));
    if (!p) {
        cv_fatal(exit_status::no_shared_memory, "boinc_graphics_make_shmem failed: %d\n", errno);
    }
    client.shmem = static_cast<cv_shmem*>(p);
    construct_shmem(*client.shmem);
}
