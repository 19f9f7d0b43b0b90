// The graphics shared record: the only thing that crosses between the search
// client and the viewer. Both programs include this header; the layout is
// the whole contract, so every offset is pinned below.
#ifndef CV_SHMEM_H
#define CV_SHMEM_H

#include <cstddef>
#include <cstdint>

#include "cv_state.h"

constexpr const char* CV_SHMEM_NAME = "corvane";
constexpr int PULSE_SNAPSHOT_LEN = 256;

struct pulse_snapshot_t {
    float samples[PULSE_SNAPSHOT_LEN];
    int32_t count;
};

// Mirror of BOINC's REDUCED_ARRAY_DATA (checked against it where reduce.h
// is included), so this header stays free of BOINC includes.
struct graph_data_t {
    float rdata[65536];
    int32_t rdimx;
    int32_t rdimy;
    float rdata_max;
    float rdata_min;
};

struct cv_shmem {
    int32_t reserved0;
    int32_t reserved4;   // 4 at creation
    int32_t reserved8;   // 0 at creation
    int32_t reserved12;
    state_t state;
    double reserved2848; // 0.0 at creation
    double cpu_time;
    char status_text[80];
    // The word at offset 3968 is the snapshot's count: cleared at creation.
    pulse_snapshot_t pulse_snapshot;
    graph_data_t graph_data;
};

static_assert(sizeof(pulse_snapshot_t) == 1028, "pulse_snapshot layout");
static_assert(offsetof(pulse_snapshot_t, count) == 1024, "pulse_snapshot layout");
static_assert(sizeof(graph_data_t) == 262160, "graph_data layout");
static_assert(offsetof(graph_data_t, rdimx) == 262144, "graph_data layout");
static_assert(offsetof(graph_data_t, rdimy) == 262148, "graph_data layout");
static_assert(offsetof(graph_data_t, rdata_max) == 262152, "graph_data layout");
static_assert(offsetof(graph_data_t, rdata_min) == 262156, "graph_data layout");
static_assert(sizeof(cv_shmem) == 266136, "cv_shmem layout");
static_assert(offsetof(cv_shmem, reserved4) == 4, "cv_shmem layout");
static_assert(offsetof(cv_shmem, reserved8) == 8, "cv_shmem layout");
static_assert(offsetof(cv_shmem, state) == 16, "cv_shmem layout");
static_assert(offsetof(cv_shmem, reserved2848) == 2848, "cv_shmem layout");
static_assert(offsetof(cv_shmem, cpu_time) == 2856, "cv_shmem layout");
static_assert(offsetof(cv_shmem, status_text) == 2864, "cv_shmem layout");
static_assert(offsetof(cv_shmem, pulse_snapshot) == 2944, "cv_shmem layout");
static_assert(offsetof(cv_shmem, pulse_snapshot) + offsetof(pulse_snapshot_t, count) == 3968,
              "cv_shmem layout");
static_assert(offsetof(cv_shmem, graph_data) == 3972, "cv_shmem layout");

// Constructs a record in place: what the search does once BOINC has
// created it, and what a test does with its own.
void construct_shmem(cv_shmem& shm);

#endif
