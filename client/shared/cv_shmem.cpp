// Construction of the graphics shared record.
#include "cv_shmem.h"

#include <cstring>
#include <type_traits>

// The viewer maps the same bytes; only a plain record means the same there.
static_assert(std::is_trivially_copyable_v<cv_shmem> && std::is_standard_layout_v<cv_shmem>,
              "cv_shmem must stay a plain record");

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
