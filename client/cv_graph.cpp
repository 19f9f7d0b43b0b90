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

#include "cv_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CV_GRAPH_AVX 1
#endif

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

#ifdef CV_GRAPH_AVX
// Cells of w columns, w a multiple of 8, eight cells to a vector: an 8 x 8
// tile (eight columns of each of eight cells) is transposed so that one
// vector holds the same column of the eight cells, and the tile's columns
// are added in order, so every lane sums its cell as the scalar loop does.
__attribute__((target("avx"))) inline __m256 add_tile(__m256 s, const float* p, ptrdiff_t w) {
    __m256 r[8];
    for (int j = 0; j < 8; j++) r[j] = _mm256_loadu_ps(p + j * w);
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    // Columns 0 .. 7 of the tile, in order.
    s = _mm256_add_ps(s, _mm256_permute2f128_ps(u0, u4, 0x20));
    s = _mm256_add_ps(s, _mm256_permute2f128_ps(u1, u5, 0x20));
    s = _mm256_add_ps(s, _mm256_permute2f128_ps(u2, u6, 0x20));
    s = _mm256_add_ps(s, _mm256_permute2f128_ps(u3, u7, 0x20));
    s = _mm256_add_ps(s, _mm256_permute2f128_ps(u0, u4, 0x31));
    s = _mm256_add_ps(s, _mm256_permute2f128_ps(u1, u5, 0x31));
    s = _mm256_add_ps(s, _mm256_permute2f128_ps(u2, u6, 0x31));
    s = _mm256_add_ps(s, _mm256_permute2f128_ps(u3, u7, 0x31));
    return s;
}

// Two groups of eight cells side by side: each sum is a chain of w
// dependent additions, and two chains keep the adder busier. Returns the
// cells done.
__attribute__((target("avx"))) int reduce_cells_avx(const float* __restrict in, float* __restrict out,
                                                    int cells, int w) {
    // w >= 8, so every cell is divided by its count.
    const __m256 count = _mm256_set1_ps(static_cast<float>(w));
    const ptrdiff_t wd = w;
    int c = 0;
    for (; c + 16 <= cells; c += 16) {
        const float* p = in + c * wd;
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
        for (int k = 0; k < w; k += 8) {
            s0 = add_tile(s0, p + k, wd);
            s1 = add_tile(s1, p + 8 * wd + k, wd);
        }
        _mm256_storeu_ps(out + c, _mm256_div_ps(s0, count));
        _mm256_storeu_ps(out + c + 8, _mm256_div_ps(s1, count));
    }
    for (; c + 8 <= cells; c += 8) {
        const float* p = in + c * wd;
        __m256 s = _mm256_setzero_ps();
        for (int k = 0; k < w; k += 8) s = add_tile(s, p + k, wd);
        _mm256_storeu_ps(out + c, _mm256_div_ps(s, count));
    }
    return c;
}
#endif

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
#ifdef CV_GRAPH_AVX
    const kernel_path path = active_kernel_path();
    if (w >= 8 && w % 8 == 0 && (path == kernel_path::avx || path == kernel_path::avx512))
        c = reduce_cells_avx(in, out, rdimx, w);
#endif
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
// copy only the live cells and the trailing fields are copied again, and
// only row `row` of the cells when that is the only one the last source
// row changed (row < 0: any of them): the record holds the same bytes as
// after a whole copy.
void viewer_graph::publish(graph_data_t& dst, int row) {
    const REDUCED_ARRAY_DATA& src = gen_;
    const long cells_used = static_cast<long>(src.rdimx) * src.rdimy;
    if (src.rdimx != shown_dimx_ || src.rdimy != shown_dimy_ || cells_used < 0 || cells_used > MAX_DATA) {
        memcpy(&dst, &src, sizeof(graph_data_t));
        shown_dimx_ = src.rdimx;
        shown_dimy_ = src.rdimy;
        return;
    }
    if (row >= 0 && row < src.rdimy) {
        const size_t at = static_cast<size_t>(row) * static_cast<size_t>(src.rdimx);
        memcpy(dst.rdata + at, src.rdata + at, sizeof(float) * static_cast<size_t>(src.rdimx));
    } else {
        memcpy(dst.rdata, src.rdata, sizeof(float) * static_cast<size_t>(cells_used));
    }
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
    // With a row of cells per source row, the source row changes only its
    // own row of cells; otherwise rows accumulate and finish each other.
    const int row = g.rdimy == g.sdimy ? g.scury : -1;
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
    publish(dst, row);
}
