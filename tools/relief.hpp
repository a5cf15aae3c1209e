// The relief terrain of the sample discs: mountains drained by branching valleys, computed
// from a point's place in metres from the origin of the mesh, so that a point has the same
// elevation in every rectangle that holds it and the terrain runs on across every sheet edge.
//
// Three levels of drainage network, each finer one draining into the coarser: every node of
// a jittered lattice flows to its steepest lower neighbour, as water does over the terrain of
// the coarser levels. A point rises with its distance from each level's nearest stream, so the
// valleys are V-shaped and the ridges are sharp where the distances from two streams meet;
// the larger valleys bend and have flat floors.
// Power-law fractal noise (a spectrum falling as a power of the frequency) sets the floors,
// which parts are mountains and which lowland, bends the streams and roughens the slopes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morlan::disc {

class ReliefField {
 public:
  // Ground size of one mesh step that the terrain is laid out on: 46.3 m north-south and
  // 1.5 times that east-west at 36° north, the same for every rectangle.
  static constexpr double kStepNorthM = 46.3;
  static constexpr double kStepEastM = kStepNorthM * 1.5 * 0.80901699437494745;

  // The field of this seed, able to answer for points with x in x0..x1 and y in y0..y1
  // (metres east and north of the origin of the mesh).
  ReliefField(std::uint64_t seed, double x0, double x1, double y0, double y1);

  // Elevation in metres, 0 to about 2500.
  double height(double x, double y) const;

  // The parts, public for the helpers in relief.cpp.
  struct Octave {
    double freq;          // lattice cells per metre
    double cu, su;        // the turn of its lattice, so that no octave lines up with another
    double off_u, off_v;  // where its lattice starts, in cells
    double amp;
    std::uint64_t seed;
  };
  // One stream of a network, from its node (ax, ay) along (dx, dy); inv is 1 / |d|^2.
  struct Stream {
    double ax, ay, dx, dy, inv;
    std::size_t level;  // of the network it belongs to
  };
  struct Network {
    double cell = 0;  // metres
    int i0 = 0, j0 = 0, ni = 0, nj = 0;
    std::size_t levels = 0;       // this one and the coarser ones
    std::vector<Stream> streams;  // this level's and the coarser levels'
    // The streams of level q that come within reach of cell k:
    // near[first[k * levels + q]] .. near[first[k * levels + q + 1] - 1].
    std::vector<std::uint32_t> first, near;
    // Distance from the nearest stream, less the half width of its valley floor, over 1.1
    // cells; at most 0.8 / 1.1.
    double reach(double x, double y) const;
    // Where a tributary from (x, y) joins the nearest stream within reach: as far down that
    // stream from the nearest point as (x, y) lies off it, so that tributaries point
    // downstream. Returns how far off it lies, -1 with no stream in reach.
    double joint(double x, double y, double& px, double& py) const;
    // The cell that holds (x, y); std::logic_error outside the lattice.
    std::size_t cell_of(double x, double y) const;
  };

 private:
  // The terrain of the levels before `levels` at warped point (x, y), in metres, with
  // `detail` metres of roughness; with flat > 0 the valley floors widened to about `flat`
  // metres, as the nodes of a lattice of that cell size see them.
  double terrain(double x, double y, std::size_t levels, double detail, double flat) const;

  std::vector<Octave> floor_, upland_, warp_x_, warp_y_, detail_;
  std::vector<Network> networks_;  // coarse to fine
};

}  // namespace morlan::disc
