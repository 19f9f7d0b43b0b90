// The reducer turns 16384 columns into 256 cells with an integer division
// per column, which costs about half an inverse transform per row. The
// cells are averaged here instead, each in the reducer's own order (sum
// from 0 in column order, then one division by the count), and the reducer
// is handed the finished row as a source as wide as its cells, which it
// copies as it stands. Its row counters, extremes and data block end up
// with the same bytes as after feeding the whole row.
#include "cv_graph.h"

#include <cstddef>
#include <cstring>

// graph_data is copied byte for byte from the generator's data block.
static_assert(sizeof(REDUCED_ARRAY_DATA) == sizeof(graph_data_t),
              "graph_data_t must mirror REDUCED_ARRAY_DATA");
static_assert(offsetof(REDUCED_ARRAY_DATA, rdimx) == offsetof(graph_data_t, rdimx) &&
                  offsetof(REDUCED_ARRAY_DATA, rdimy) == offsetof(graph_data_t, rdimy) &&
                  offsetof(REDUCED_ARRAY_DATA, rdata_max) == offsetof(graph_data_t, rdata_max) &&
                  offsetof(REDUCED_ARRAY_DATA, rdata_min) == offsetof(graph_data_t, rdata_min),
              "graph_data_t must mirror REDUCED_ARRAY_DATA");

namespace {

float finish_cell(float sum, int count) { return count > 1 ? sum / static_cast<float>(count) : sum; }

}  // namespace

// True when the reducer would map each source row to one row of cells by
// averaging (rather than accumulating several source rows into one), the
// only case reduce_row reproduces.
bool viewer_graph::row_path_applies() const {
    const REDUCED_ARRAY_GEN& g = gen_;
    return g.reduce_method == REDUCE_METHOD_AVG && g.rdimy == g.sdimy && g.rdimx > 0 && g.rdimx <= MAX_DIMX &&
           g.rdimx < g.sdimx && static_cast<long long>(g.sdimx) * g.rdimx <= 0x7fffffffLL;
}

// The reducer's column-to-cell rule, cell = column * rdimx / sdimx.
void viewer_graph::compute_bounds(int sdimx, int rdimx) {
    bounds_sdimx_ = sdimx;
    bounds_rdimx_ = rdimx;
    int cell = -1;
    for (int i = 0; i < sdimx; i++) {
        const int c = (i * rdimx) / sdimx;
        while (cell < c) first_[++cell] = i;
    }
    while (cell < rdimx) first_[++cell] = sdimx;
    uniform_width_ = (sdimx % rdimx == 0) ? sdimx / rdimx : 0;
    for (int c = 0; uniform_width_ && c < rdimx; c++) {
        if (first_[c + 1] - first_[c] != uniform_width_) uniform_width_ = 0;
    }
}

// Averages one source row into `out`. Eight cells are summed side by side,
// each along its own columns in order, so the additions of one cell stay in
// the reducer's sequence while eight independent sums keep the adder busy.
void viewer_graph::reduce_row(const float* __restrict in, float* __restrict out, int rdimx) const {
    int c = 0;
    const int w = uniform_width_;
    if (w > 0) {
        for (; c + 8 <= rdimx; c += 8) {
            const float* p = in + static_cast<ptrdiff_t>(c) * w;
            float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (int k = 0; k < w; k++) {
                for (int j = 0; j < 8; j++) s[j] += p[j * w + k];
            }
            for (int j = 0; j < 8; j++) out[c + j] = finish_cell(s[j], w);
        }
    }
    for (; c < rdimx; c++) {
        float s = 0.0f;
        for (int i = first_[c]; i < first_[c + 1]; i++) s += in[i];
        out[c] = finish_cell(s, first_[c + 1] - first_[c]);
    }
}

// Copies the generator's data block into the shared record. Cells past
// rdimx * rdimy never change while the dimensions stay, so after one whole
// copy only the live cells and the trailing fields are copied again: the
// record holds the same bytes as after a whole copy.
void viewer_graph::publish(graph_data_t& dst) {
    const REDUCED_ARRAY_DATA& src = gen_;
    const long cells_used = static_cast<long>(src.rdimx) * src.rdimy;
    if (src.rdimx != shown_dimx_ || src.rdimy != shown_dimy_ || cells_used < 0 || cells_used > MAX_DATA) {
        memcpy(&dst, &src, sizeof(graph_data_t));
        shown_dimx_ = src.rdimx;
        shown_dimy_ = src.rdimy;
        return;
    }
    memcpy(dst.rdata, src.rdata, sizeof(float) * static_cast<size_t>(cells_used));
    memcpy(&dst.rdimx, &src.rdimx, sizeof(graph_data_t) - offsetof(graph_data_t, rdimx));
}

void viewer_graph::reset(int columns, int rows) {
    gen_.init_data(columns, rows);
    if (row_path_applies() && (gen_.sdimx != bounds_sdimx_ || gen_.rdimx != bounds_rdimx_)) {
        compute_bounds(gen_.sdimx, gen_.rdimx);
    }
}

void viewer_graph::add_row(const float* series, graph_data_t& dst) {
    REDUCED_ARRAY_GEN& g = gen_;
    if (g.scury >= g.sdimy) return;
    if (row_path_applies() && g.sdimx == bounds_sdimx_ && g.rdimx == bounds_rdimx_) {
        reduce_row(series, cells_, g.rdimx);
        // A source as wide as the cells is copied into its row unchanged.
        const int sdimx = g.sdimx;
        g.sdimx = g.rdimx;
        g.add_source_row(cells_);
        g.sdimx = sdimx;
    } else {
        g.add_source_row(const_cast<float*>(series));
    }
    publish(dst);
}
