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

#include "cv_client.h"
#include "cv_shmem.h"

REDUCED_ARRAY_GEN graph_gen;

namespace {

// Geometry the cell bounds below were computed for.
int bounds_sdimx = -1;
int bounds_rdimx = -1;
// Cell c averages source columns first[c] .. first[c + 1] - 1.
int first[MAX_DIMX + 1];
// Columns per cell when every cell has the same number, else 0.
int uniform_width = 0;
float cells[MAX_DIMX];

// True when the reducer would map each source row to one row of cells by
// averaging (rather than accumulating several source rows into one), the
// only case reduce_row reproduces.
bool row_path_applies(const REDUCED_ARRAY_GEN& g) {
    return g.reduce_method == REDUCE_METHOD_AVG && g.rdimy == g.sdimy && g.rdimx > 0 &&
           g.rdimx <= MAX_DIMX && g.rdimx < g.sdimx &&
           static_cast<long long>(g.sdimx) * g.rdimx <= 0x7fffffffLL;
}

// The reducer's column-to-cell rule, cell = column * rdimx / sdimx.
void compute_bounds(int sdimx, int rdimx) {
    bounds_sdimx = sdimx;
    bounds_rdimx = rdimx;
    int cell = -1;
    for (int i = 0; i < sdimx; i++) {
        const int c = (i * rdimx) / sdimx;
        while (cell < c) first[++cell] = i;
    }
    while (cell < rdimx) first[++cell] = sdimx;
    uniform_width = (sdimx % rdimx == 0) ? sdimx / rdimx : 0;
    for (int c = 0; uniform_width && c < rdimx; c++) {
        if (first[c + 1] - first[c] != uniform_width) uniform_width = 0;
    }
}

float finish_cell(float sum, int count) {
    return count > 1 ? sum / static_cast<float>(count) : sum;
}

// Averages one source row into `out`. Eight cells are summed side by side,
// each along its own columns in order, so the additions of one cell stay in
// the reducer's sequence while eight independent sums keep the adder busy.
void reduce_row(const float* __restrict in, float* __restrict out, int rdimx) {
    int c = 0;
    const int w = uniform_width;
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
        for (int i = first[c]; i < first[c + 1]; i++) s += in[i];
        out[c] = finish_cell(s, first[c + 1] - first[c]);
    }
}

// Copies the generator's data block into the shared record. Cells past
// rdimx * rdimy never change while the dimensions stay, so after one whole
// copy only the live cells and the trailing fields are copied again: the
// record holds the same bytes as after a whole copy.
void publish_graph() {
    static int shown_dimx = -1, shown_dimy = -1;
    graph_data_t& dst = client.shmem->graph_data;
    const REDUCED_ARRAY_DATA& src = graph_gen;
    const long cells_used = static_cast<long>(src.rdimx) * src.rdimy;
    if (src.rdimx != shown_dimx || src.rdimy != shown_dimy || cells_used < 0 ||
        cells_used > MAX_DATA) {
        memcpy(&dst, &src, sizeof(graph_data_t));
        shown_dimx = src.rdimx;
        shown_dimy = src.rdimy;
        return;
    }
    memcpy(dst.rdata, src.rdata, sizeof(float) * static_cast<size_t>(cells_used));
    memcpy(&dst.rdimx, &src.rdimx, sizeof(graph_data_t) - offsetof(graph_data_t, rdimx));
}

}  // namespace

void graph_reset(int columns, int rows) {
    graph_gen.init_data(columns, rows);
    if (row_path_applies(graph_gen) &&
        (graph_gen.sdimx != bounds_sdimx || graph_gen.rdimx != bounds_rdimx)) {
        compute_bounds(graph_gen.sdimx, graph_gen.rdimx);
    }
}

void graph_add_row(const float* series) {
    REDUCED_ARRAY_GEN& g = graph_gen;
    if (g.scury >= g.sdimy) return;
    if (row_path_applies(g) && g.sdimx == bounds_sdimx && g.rdimx == bounds_rdimx) {
        reduce_row(series, cells, g.rdimx);
        // A source as wide as the cells is copied into its row unchanged.
        const int sdimx = g.sdimx;
        g.sdimx = g.rdimx;
        g.add_source_row(cells);
        g.sdimx = sdimx;
    } else {
        g.add_source_row(const_cast<float*>(series));
    }
    publish_graph();
}
