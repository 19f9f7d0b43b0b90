// The viewer's graph of the current data chunk: BOINC's reducer, fed the
// power series of every positive-sign DM, and its copy in the shared record.
#ifndef CV_GRAPH_H
#define CV_GRAPH_H

#include "reduce.h"

#include "cv_shmem.h"

class viewer_graph {
public:
    // Starts the graph of a data chunk: the reducer's init_data(columns, rows).
    void reset(int columns, int rows);
    // Adds one source row of `columns` values to the reducer and copies its
    // data block into dst. Rows past the last are ignored.
    void add_row(const float* series, graph_data_t& dst);

    // The reducer (zero-initialised: it averages its cells).
    const REDUCED_ARRAY_GEN& generator() const { return gen_; }

private:
    bool row_path_applies() const;
    void compute_bounds(int sdimx, int rdimx);
    void reduce_row(const float* __restrict in, float* __restrict out, int rdimx) const;
    void publish(graph_data_t& dst, int row);

    REDUCED_ARRAY_GEN gen_{};
    // Geometry the cell bounds below were computed for.
    int bounds_sdimx_ = -1;
    int bounds_rdimx_ = -1;
    // Cell c averages source columns first_[c] .. first_[c + 1] - 1.
    int first_[MAX_DIMX + 1] = {};
    // Columns per cell when every cell has the same number, else 0.
    int uniform_width_ = 0;
    float cells_[MAX_DIMX] = {};
    // Dimensions of the last whole copy into the shared record.
    int shown_dimx_ = -1;
    int shown_dimy_ = -1;
};

#endif
