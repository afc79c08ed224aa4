// Writes the bathymetry and initial surface of the bundled example: a 2° x 2°
// geographic box off a coast, 401 x 401 nodes (0.005°, about 550 m). Deep
// ocean (4000 m) in the west rises over a continental slope to a 100 m shelf
// and a coast in the east with dry land behind it; a seamount island stands
// on the shelf. The initial surface is a 2 m Gaussian hump over the deep
// ocean. Both grids are Surfer 6 binary files.
#include <cmath>
#include <cstdio>
#include <string>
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
    std::fprintf(stderr, "make_example: wrote %s and %s (%d x %d nodes)\n", b.c_str(), s.c_str(), nx,
                 ny);
    return 0;
}
