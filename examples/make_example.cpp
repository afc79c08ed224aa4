// Writes the inputs of the bundled example: a 2° x 2° geographic box off a
// coast, 401 x 401 nodes (0.005°, about 450 m by 550 m). Deep ocean (4000 m)
// in the west rises over a continental slope to a 100 m shelf and a coast in
// the east with dry land behind it; a seamount island stands on the shelf.
//   bathy.grd    the bathymetry (elevation, Surfer 6 binary)
//   source.grd   a 2 m Gaussian hump over the deep ocean, an initial surface
//                for runs without a fault (-F replaces it)
//   gauges.txt   virtual tide gauges: one in deep water seaward of the fault of
//                run.sh, three in about 9 m of water off the coast, one in
//                the lee of the island
//   tracers.txt  drifters in the bay, on the shelf and behind the island
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "io/surfer.h"

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const int nx = 401, ny = 401;
    const double x0 = -10.0, y0 = 36.0, inc = 0.005;
    std::vector<float> bathy(static_cast<size_t>(nx) * ny), eta(bathy.size());
    for (int r = 0; r < ny; ++r) {
        const double y = y0 + r * inc;
        for (int c = 0; c < nx; ++c) {
            const double x = x0 + c * inc;
            // Coastline runs north-south near x = -8.25, bending east to the north.
            const double coast = -8.25 + 0.1 * std::sin((y - y0) * 2.0);
            const double d = coast - x;  // degrees seaward of the coast
            double z;
            if (d < 0) z = 40.0 * (-d) / 0.25;                       // land rising inland
            else if (d < 0.35) z = -100.0 * d / 0.35;                // beach to shelf edge
            else if (d < 0.75) z = -100.0 - 3900.0 * (d - 0.35) / 0.4;  // continental slope
            else z = -4000.0;
            // Island: a seamount on the shelf that breaks the surface.
            const double ri = std::hypot((x + 8.52) / 0.06, (y - 37.2) / 0.05);
            z += 160.0 * std::exp(-ri * ri);
            bathy[static_cast<size_t>(r) * nx + c] = static_cast<float>(z);
            const double rh = std::hypot((x + 9.5) / 0.12, (y - 37.0) / 0.12);
            eta[static_cast<size_t>(r) * nx + c] = static_cast<float>(2.0 * std::exp(-rh * rh));
        }
    }
    const std::string b = dir + "/bathy.grd", s = dir + "/source.grd";
    if (pelago::write_grid_binary(b.c_str(), x0, y0, inc, inc, 0, 0, nx, ny, nx, bathy.data()) ||
        pelago::write_grid_binary(s.c_str(), x0, y0, inc, inc, 0, 0, nx, ny, nx, eta.data()))
        return 1;

    // Gauges: lon lat name. The coastal ones sit 0.03° seaward of the
    // coastline (about 9 m deep) on the nearest node.
    const std::string gauges =
        "# Virtual tide gauges of the example: lon lat name\n"
        "-9.6 37.0 Offshore\n"
        "-8.21 36.4 PortoSul\n"
        "-8.19 37.0 Baia\n"
        "-8.305 37.7 Norte\n"
        "-8.45 37.2 Ilha_E\n";
    const std::string tracers =
        "# Drifters of the example: lon lat\n"
        "-8.2 37.0\n"
        "-8.3 36.8\n"
        "-8.45,37.25\n"
        "-8.35 37.5\n";
    for (const auto& [name, text] : {std::pair{dir + "/gauges.txt", gauges},
                                     std::pair{dir + "/tracers.txt", tracers}}) {
        std::FILE* f = std::fopen(name.c_str(), "w");
        if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) {
            std::fprintf(stderr, "make_example: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "make_example: wrote %s and %s (%d x %d nodes), gauges.txt, tracers.txt\n",
                 b.c_str(), s.c_str(), nx, ny);
    return 0;
}
