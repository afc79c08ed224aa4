// The memory a run needs, told from the grid headers before anything is
// allocated, against what the set-up then holds.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "driver/history.h"
#include "driver/run_context.h"
#include "driver/memory_check.h"
#include "driver/options.h"
#include "driver/preflight.h"
#include "driver/setup.h"

using namespace pelago;

namespace {

struct setup_result {
    std::unique_ptr<run_context> ctx = std::make_unique<run_context>();
    int rc = -1;
    std::string err;
};

// Parses and sets up "pelago <args...>" as a pre-flight run (which creates
// no file) and keeps the context.
setup_result set_up(const std::vector<std::string>& args) {
    std::vector<std::string> all{"pelago"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("-P");
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    setup_result r;
    init_nest_state(r.ctx->s);
    testing::internal::CaptureStderr();
    const int argc = static_cast<int>(all.size());
    if (parse_command_line(argc, argv.data(), r.ctx->cfg, r.ctx->s) == 0) {
        post_scan_checks(r.ctx->cfg, r.ctx->s);
        r.ctx->cfg.cmd_line = command_line_text(argc, argv.data());
        r.rc = run_setup(*r.ctx);
    }
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

}  // namespace

// The estimate covers what the set-up allocates, and by a few per cent at most: the
// arrays of every level, the work arrays and maxima, the arrival tracker, on
// Cartesian and geographical grids, with one nested level or none.
TEST(MemoryCheck, NeedFromTheHeadersCoversWhatTheSetupAllocates) {
    testutil::temp_dir d;
    const std::string p = d.file("p.grd"), s = d.file("s.grd"), c = d.file("c.grd");
    const std::string gp = d.file("gp.grd"), gs = d.file("gs.grd");
    testutil::write_ascii_grid(p, 41, 31, 0, 12000, 0, 9000, std::vector<double>(41 * 31, -200));
    testutil::write_ascii_grid(s, 41, 31, 0, 12000, 0, 9000, std::vector<double>(41 * 31, 0));
    // A ratio-3 child whose outer cell edges lie on parent cell edges.
    testutil::write_ascii_grid(c, 18, 18, 1400, 3100, 1400, 3100, std::vector<double>(324, -200));
    testutil::write_ascii_grid(gp, 61, 41, 10, 16, 40, 44, std::vector<double>(61 * 41, -3000));
    testutil::write_ascii_grid(gs, 61, 41, 10, 16, 40, 44, std::vector<double>(61 * 41, 0));
    const std::vector<std::vector<std::string>> runs = {
        {p, s, "-t1", "-N10", "-Gout,5"},
        {p, s, "-t1", "-N10", "-Gout,5", "-M", "-Sn+s", "-M-", "-a", "-Epm"},
        {p, s, "-1" + c, "-t1", "-N10", "-Gout,5", "-M", "-S"},
        {gp, gs, "-f", "-t5", "-N10", "-Gout,5", "-M", "-Arun.sww"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        setup_result r = set_up(args);
        ASSERT_EQ(r.rc, 0) << r.err;
        const run_context& ctx = *r.ctx;
        std::array<grid_header, MAX_LEVELS> nested{};
        for (int L = 1; L <= ctx.nlev; ++L) {
            nested[L].nx = static_cast<int16_t>(ctx.s.hdr[L].nx);
            nested[L].ny = static_cast<int16_t>(ctx.s.hdr[L].ny);
        }
        const memory_need need = run_memory_need(ctx, nested, ctx.nlev);
        long long held = output_bytes(ctx);
        for (int L = 0; L <= ctx.nlev; ++L) held += level_bytes(ctx.s, L);
        EXPECT_GE(need.total(), static_cast<unsigned long long>(held));
        EXPECT_LE(static_cast<double>(need.total()), 1.05 * static_cast<double>(held));
    }
}
