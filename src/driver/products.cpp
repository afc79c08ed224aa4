#include "driver/products.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netcdf.h>

#include "io/file_system.h"
#include "io/staged_file.h"
#include "output/nc_util.h"

namespace pelago {

namespace {

const char* const most_suffixes[3] = {"_ha.nc", "_ua.nc", "_va.nc"};

// A temporary name beside `final_name` for a product created at setup; it is
// renamed by commit_setup_products once the whole setup has succeeded, so a
// refused run never replaces an existing file. Empty when the directory does
// not take a new file (the creator then reports the final name).
std::string stage_product(run_context& ctx, const std::string& final_name) {
    std::string tmp;
    const int fd = create_staged(final_name, tmp);
    if (fd < 0) return final_name;
    close(fd);
    ctx.staged.emplace_back(tmp, final_name);
    return tmp;
}

// The products of a pre-flight check: each one checked to be creatable,
// without creating it, with the messages of a failed creation; the
// maregraph sample buffers as a run has them.
int check_products(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    auto refuse = [](const std::string& name, const char* dashes, const char* failure) {
        std::fprintf(stderr, dashes, name.c_str());
        std::fputs(failure, stderr);
        return -1;
    };
    if (cfg.sww && !can_create_file(cfg.sww_file))
        return refuse(cfg.sww_file, "PELAGO: Unable to create file -- %s -- exiting\n",
                      "PELAGO: failure to create ANUGA SWW file.\n");
    if (cfg.most) {
        for (const char* v : {"_ha.nc", "_ua.nc", "_va.nc"})
            if (!can_create_file(cfg.most_base + v))
                return refuse(cfg.most_base + v, "PELAGO: Unable to create file %s - exiting\n",
                              "PELAGO: failure to create one or more of the MOST files\n");
    } else if (cfg.write_nc3d && !can_create_file(cfg.nc3d_file)) {
        return refuse(cfg.nc3d_file, "PELAGO: Unable to create file %s - exiting\n",
                      "PELAGO: failure to create netCDF file\n");
    }
    if (cfg.mareg_on && cfg.mareg_netcdf) {
        if (alloc_mareg_buffers(ctx.mbuf, ctx.gauges.count, ctx.n_samples) != 0) return -1;
    }
    return 0;
}

}  // namespace

void note_most_lost(run_context& ctx) {
    for (const char* suffix : most_suffixes) note_lost(&ctx.lost, ctx.cfg.most_base + suffix);
}

int setup_products(run_context& ctx) {
    if (ctx.cfg.preflight) return check_products(ctx);
    // The processes of a split run other than 0 send rows to process 0,
    // which alone writes the products.
    if (ctx.decomposed && ctx.rank != 0) return 0;
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    const out_window& w = ctx.win;
    const std::size_t win_nm = static_cast<std::size_t>(w.width()) * static_cast<std::size_t>(w.height());
    // A benchmark compares the runs with and without the per-record sync.
    const bool sync = std::getenv("PELAGO_NO_RECORD_SYNC") == nullptr;
    // 37. SWW.
    if (cfg.sww) {
        const float* elevation = ctx.sww_elevation_in_work ? s.work.data()
                                 : ctx.sww_elevation.empty() ? nullptr
                                                             : ctx.sww_elevation.data();
        ctx.sww_elevation_in_work = false;
        const int rc = create_sww(s, stage_product(ctx, cfg.sww_file), cfg.cmd_line, ctx.sww,
                                  w.win_col0, w.win_row0, w.win_col1, w.win_row1, w.win_x0,
                                  w.win_y0, cfg.save_level, elevation);
        std::vector<float>().swap(ctx.sww_elevation);
        if (rc < 0) {
            std::fprintf(stderr, "PELAGO: failure to create ANUGA SWW file.\n");
            return -1;
        }
        ctx.sww.sync = sync;
        if (alloc_array(ctx.product_buf, win_nm, "(sww_buf)")) return -1;
    }
    // 38. MOST triplet, otherwise the 3D stack.
    if (cfg.most) {
        // The three files share a temporary stem, reserved by a file of its own.
        std::string base = cfg.most_base;
        std::string reserved;
        const int fd = create_staged(cfg.most_base, reserved);
        if (fd >= 0) {
            close(fd);
            base = reserved;
            for (const char* suffix : most_suffixes)
                ctx.staged.emplace_back(base + suffix, cfg.most_base + suffix);
        }
        const int rc = create_most_files(s, s.work, base, cfg.cmd_line, ctx.most, w, cfg.save_level);
        if (!reserved.empty()) unlink(reserved.c_str());
        if (rc < 0) {
            std::fprintf(stderr, "PELAGO: failure to create one or more of the MOST files\n");
            return -1;
        }
        ctx.most.sync = sync;
        if (ctx.product_buf.empty() && alloc_array(ctx.product_buf, win_nm, "(most_buf)")) return -1;
    } else if (cfg.write_nc3d) {
        const level_header& h = s.hdr[cfg.save_level];
        // The stack always holds the whole save level, so its coordinates start at
        // the level's first node whatever window the Surfer grids use.
        const float* elevation = ctx.stack_elevation ? s.work.data() : nullptr;
        ctx.stack_elevation = false;
        if (create_nc_file(s, s.work, stage_product(ctx, cfg.nc3d_file), "z", cfg.cmd_line,
                           ctx.stack.ids, h.nx, h.ny, h.x_min, h.y_min, 0, cfg.save_level,
                           elevation) < 0) {
            std::fprintf(stderr, "PELAGO: failure to create netCDF file\n");
            return -1;
        }
        ctx.stack_open = true;
        ctx.stack.sync = sync;
    }
    // 40. Maregraph sample buffers of the netCDF form.
    if (cfg.mareg_on && cfg.mareg_netcdf) {
        if (alloc_mareg_buffers(ctx.mbuf, ctx.gauges.count, ctx.n_samples) != 0) return -1;
    }
    return 0;
}

int commit_setup_products(run_context& ctx) {
    // A directory in the way of any name refuses the run before a file is
    // renamed, so that the products of one kind (the MOST triplet) are all
    // renamed or none.
    for (const auto& staged : ctx.staged) {
        struct stat st {};
        if (stat(staged.second.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "PELAGO: Unable to create file %s (%s) - exiting\n",
                         staged.second.c_str(), std::strerror(EISDIR));
            return -1;
        }
    }
    std::size_t done = 0;
    for (; done < ctx.staged.size(); ++done) {
        const auto& [tmp, final_name] = ctx.staged[done];
        if (const int err = commit_staged(tmp, final_name); err != 0) {
            std::fprintf(stderr, "PELAGO: Unable to create file %s (%s) - exiting\n",
                         final_name.c_str(), std::strerror(err));
            break;
        }
    }
    if (done == ctx.staged.size()) {
        ctx.staged.clear();
        return 0;
    }
    // The files renamed already are this run's: they go with the others.
    for (std::size_t i = 0; i < done; ++i) ctx.staged[i].first = ctx.staged[i].second;
    ctx.staged.erase(ctx.staged.begin() + static_cast<std::ptrdiff_t>(done));
    return -1;
}

void discard_setup_outputs(run_context& ctx) {
    // netCDF products: closed once, then removed with their temporary names.
    if (ctx.sww.ncid >= 0) nc_ck(364, nc_close(ctx.sww.ncid)), ctx.sww.ncid = -1;
    for (nc_grid_ids& f : ctx.most.file)
        if (f.ncid >= 0) nc_ck(251, nc_close(f.ncid)), f.ncid = -1;
    if (ctx.stack.ids.ncid >= 0) nc_ck(179, nc_close(ctx.stack.ids.ncid)), ctx.stack.ids.ncid = -1;
    ctx.stack_open = false;
    for (const auto& staged : ctx.staged) unlink(staged.first.c_str());
    ctx.staged.clear();
    // The tables: removed when this run created them, left as they were
    // otherwise (they were opened for appending and nothing was written).
    if (ctx.mareg_file) std::fclose(ctx.mareg_file), ctx.mareg_file = nullptr;
    if (ctx.mareg_created) unlink(ctx.cfg.outmaregs.c_str()), ctx.mareg_created = false;
    if (ctx.tracer_file) std::fclose(ctx.tracer_file), ctx.tracer_file = nullptr;
    if (ctx.tracer_created) unlink(ctx.cfg.out_fname.c_str()), ctx.tracer_created = false;
}

void begin_loop_outputs(run_context& ctx) {
    if (ctx.cfg.mareg_on && ctx.cfg.mareg_netcdf) restart_mareg_buffers(ctx.mbuf);
}

void write_product_records(run_context& ctx, int /*n*/, double t) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    if (cfg.sww && write_sww_record(ctx.sww, s, ctx.product_buf, cfg.sww_dry_stage, t) != 0)
        note_lost(&ctx.lost, cfg.sww_file);
    if (cfg.most) {
        if (write_most_layer(ctx.most, s, ctx.product_buf, t) != 0) note_most_lost(ctx);
    } else if (ctx.stack_open && write_stack_layer(ctx.stack, s, s.work, t) != 0) {
        note_lost(&ctx.lost, cfg.nc3d_file);
    }
}

void finish_products(run_context& ctx) {
    run_config& cfg = ctx.cfg;
    nest_state& s = ctx.s;
    if (cfg.sww && ctx.sww.ncid >= 0 && close_sww(ctx.sww) != 0) note_lost(&ctx.lost, cfg.sww_file);
    if (cfg.most) {
        if (ctx.most.file[0].ncid >= 0 && close_most(ctx.most) != 0) note_most_lost(ctx);
    } else if (ctx.stack_open) {
        const unsigned char* bits = ctx.stack_mask_bits.empty() ? nullptr : ctx.stack_mask_bits.data();
        if (close_stack(ctx.stack, s, bits) != 0) note_lost(&ctx.lost, cfg.nc3d_file);
        std::vector<unsigned char>().swap(ctx.stack_mask_bits);
        ctx.stack_open = false;
    }
    ctx.product_buf.clear();
    if (cfg.mareg_on && cfg.mareg_netcdf && cfg.prism_mode == 0 && ctx.rank == 0) {
        if (ctx.mareg_file) std::fclose(ctx.mareg_file), ctx.mareg_file = nullptr;
        // The buffers have room for n_cycles / interval + 1 samples, one more
        // than the loop takes when the interval divides n_cycles: only the
        // samples actually taken (cycles 0, interval, ... < n_cycles) go into
        // the file, never a zero slot that no cycle filled.
        const int G = ctx.gauges.count, K = ctx.mbuf.sample_slot;
        // Written in one go under a temporary name and renamed when closed:
        // a run that dies on the way leaves no file that looks complete.
        std::string tmp;
        const int fd = create_staged(cfg.outmaregs, tmp);
        int rc = -1;
        if (fd < 0) {
            std::fprintf(stderr, "PELAGO: Unable to create file -- %s -- exiting (%s)\n",
                         cfg.outmaregs.c_str(), std::strerror(errno));
        } else {
            close(fd);
            rc = write_mareg_nc(s, tmp, ctx.mbuf.maregs_array, ctx.mbuf.maregs_timeout,
                                ctx.gauges.cell, ctx.gauges.name, cfg.cmd_line, G, K,
                                cfg.save_level);
            if (rc == 0) {
                if (const int err = commit_staged(tmp, cfg.outmaregs); err != 0) {
                    std::fprintf(stderr, "PELAGO: Unable to create file -- %s -- (%s)\n",
                                 cfg.outmaregs.c_str(), std::strerror(err));
                    rc = -1;
                }
            } else {
                unlink(tmp.c_str());
            }
        }
        if (rc != 0) note_lost(&ctx.lost, cfg.outmaregs);
    }
    // No further run follows (the prism matrix has stored its rows already).
    ctx.mbuf = mareg_buffers{};
}

void stop_after_cycle(run_context& ctx, int n, double t, int sig) {
    std::fprintf(stderr,
                 "PELAGO: stopped by signal %d (%s) at the end of cycle %d of %d, simulated time "
                 "%.3f s; the products hold the run up to there\n",
                 sig, strsignal(sig), n + 1, ctx.cfg.n_cycles, t);
    ctx.cfg.n_cycles = n + 1;
    ctx.stop_signal = sig;
}

}  // namespace pelago
