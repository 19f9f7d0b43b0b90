// The viewer's graph: rows fed through viewer_graph::add_row must leave the shared
// record and the reducer's counters exactly as BOINC's reducer fed the
// whole source rows leaves its own data block.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reduce.h"

#include "cv_client.h"
#include "cv_graph.h"
#include "cv_shmem.h"
#include "cv_test_util.h"

namespace {

struct Geometry {
    int columns;
    int rows;
    int fed;  // rows offered, more than `rows` where the extra must be ignored
};

// Power-like values with the awkward ones mixed in: zeros, denormals, huge
// values that overflow a cell's sum, infinities and NaN.
std::vector<float> source_row(int columns, std::mt19937& rng, int row) {
    std::exponential_distribution<float> expo(1.0f);
    std::vector<float> v(columns);
    for (auto& x : v) x = expo(rng);
    if (row % 3 == 1) {
        v[0] = 0.0f;
        v[columns / 2] = std::numeric_limits<float>::denorm_min();
        v[columns - 1] = 3.0e38f;
        if (columns > 2) v[columns - 2] = 3.0e38f;
    }
    if (row % 4 == 2) {
        v[columns / 3] = std::numeric_limits<float>::infinity();
        v[(2 * columns) / 3] = std::numeric_limits<float>::quiet_NaN();
    }
    return v;
}

class GraphRows : public ::testing::TestWithParam<Geometry> {};

TEST_P(GraphRows, SameBytesAsReducer) {
    const Geometry g = GetParam();
    // One record and one graph per process, as in the client: each case
    // starts from what the one before left, the reference from the same.
    static graph_data_t* shown = new graph_data_t();
    static viewer_graph* graph = new viewer_graph();
    auto ref = std::make_unique<REDUCED_ARRAY_GEN>();
    memcpy(static_cast<void*>(ref.get()), &graph->generator(), sizeof(REDUCED_ARRAY_GEN));

    std::mt19937 rng(1000u * g.columns + g.rows);
    // Two data chunks per kernel path: each starts from the record the
    // one before left.
    for (int chunk = 0; chunk < 6; chunk++) {
        cvtest::KernelPath use(cvtest::all_kernel_paths[chunk / 2]);
        graph->reset(g.columns, g.rows);
        ref->init_data(g.columns, g.rows);
        for (int r = 0; r < g.fed; r++) {
            std::vector<float> row = source_row(g.columns, rng, r);
            graph->add_row(row.data(), *shown);
            if (ref->scury < ref->sdimy) ref->add_source_row(row.data());
            SCOPED_TRACE(::testing::Message() << cvtest::path_name(cvtest::all_kernel_paths[chunk / 2])
                                              << " chunk " << chunk << " row " << r);
            ASSERT_EQ(0, memcmp(shown, static_cast<REDUCED_ARRAY_DATA*>(ref.get()), sizeof(graph_data_t)));
            const REDUCED_ARRAY_GEN& gen = graph->generator();
            ASSERT_EQ(ref->scury, gen.scury);
            ASSERT_EQ(ref->nvalid_rows, gen.nvalid_rows);
            ASSERT_EQ(ref->sdimx, gen.sdimx);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, GraphRows,
    ::testing::Values(Geometry{16384, 8, 10},    // the default: 64 columns per cell
                      Geometry{4096, 8, 8},       // 16 columns per cell
                      Geometry{12288, 8, 8},      // 48 columns per cell
                      Geometry{16384, 128, 128},  // the most rows a row each
                      Geometry{16384, 200, 200},  // more rows than cells: rows accumulate
                      Geometry{1000, 8, 8},       // cells of 3 and 4 columns
                      Geometry{2050, 5, 5},       // 256 cells of 8 or 9 columns
                      Geometry{256, 8, 8},        // a column per cell
                      Geometry{100, 3, 4},        // fewer columns than the cell cap
                      Geometry{512, 1, 2}),       // one row
    [](const ::testing::TestParamInfo<Geometry>& g) {
        return std::to_string(g.param.columns) + "x" + std::to_string(g.param.rows);
    });

}  // namespace
