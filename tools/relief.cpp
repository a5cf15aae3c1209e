#include "relief.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morlan::disc {
namespace {

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t lattice_hash(std::uint64_t seed, std::int64_t i, std::int64_t j) {
  return mix(seed ^ (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull) ^
             (static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full));
}

// Four bits for a gradient: a lighter mix, as the noise asks for four of them a sample.
unsigned gradient_index(std::uint64_t seed, std::int64_t i, std::int64_t j) {
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull) ^
                    (static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<unsigned>(h >> 60);
}

double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() { return mix(state_ += 0x9E3779B97F4A7C15ull); }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(next()); }

 private:
  std::uint64_t state_;
};

// Unit gradients at 16 evenly spread angles, none along an axis.
struct Directions {
  double g[16][2];
  Directions() {
    for (int k = 0; k < 16; ++k) {
      double a = (k + 0.5) * std::numbers::pi / 8;
      g[k][0] = std::cos(a);
      g[k][1] = std::sin(a);
    }
  }
};
const Directions kDirections;

double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }

// Perlin's gradient noise at (u, v) in lattice cells: 0 at the lattice points, within about
// -1..1, smooth to the second derivative.
double gradient_noise(double u, double v, std::uint64_t seed) {
  const double fu = std::floor(u), fv = std::floor(v);
  const auto iu = static_cast<std::int64_t>(fu), iv = static_cast<std::int64_t>(fv);
  const double du = u - fu, dv = v - fv;
  auto corner = [&](std::int64_t i, std::int64_t j, double x, double y) {
    const double* g = kDirections.g[gradient_index(seed, i, j)];
    return g[0] * x + g[1] * y;
  };
  const double n00 = corner(iu, iv, du, dv), n10 = corner(iu + 1, iv, du - 1, dv);
  const double n01 = corner(iu, iv + 1, du, dv - 1), n11 = corner(iu + 1, iv + 1, du - 1, dv - 1);
  const double su = fade(du), sv = fade(dv);
  const double a = n00 + su * (n10 - n00), b = n01 + su * (n11 - n01);
  return 1.4 * (a + sv * (b - a));
}

// Octaves from `wavelength` down, each half the last, amplitudes as wavelength^power and
// summing to 1.
std::vector<ReliefField::Octave> octaves(Random& rnd, double wavelength, int count, double power) {
  std::vector<ReliefField::Octave> out;
  double total = 0;
  for (int k = 0; k < count; ++k, wavelength /= 2) {
    const double turn = rnd.uniform(0, 2 * std::numbers::pi);
    ReliefField::Octave o{1 / wavelength,
                          std::cos(turn),
                          std::sin(turn),
                          rnd.uniform(0, 1024),
                          rnd.uniform(0, 1024),
                          std::pow(wavelength, power),
                          rnd.next()};
    total += o.amp;
    out.push_back(o);
  }
  for (ReliefField::Octave& o : out) o.amp /= total;
  return out;
}

double fractal(const std::vector<ReliefField::Octave>& os, double x, double y) {
  double sum = 0;
  for (const ReliefField::Octave& o : os) {
    sum += o.amp * gradient_noise((o.cu * x - o.su * y) * o.freq + o.off_u,
                                  (o.su * x + o.cu * y) * o.freq + o.off_v, o.seed);
  }
  return sum;
}

// The clamp of the hot loop without branches, which the compiler makes of std::clamp there
// and the processor mispredicts half the time.
double clamp01(double t) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_min_sd(_mm_max_sd(_mm_set_sd(t), _mm_setzero_pd()), _mm_set_sd(1.0)));
#else
  return std::clamp(t, 0.0, 1.0);
#endif
}

double smoothstep(double lo, double hi, double x) {
  const double t = std::clamp((x - lo) / (hi - lo), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// The levels of drainage: cell size of the lattice and the height a point gains far from that
// level's streams, in mountains.
struct Level {
  double cell, rise;
  double floor;  // half the width of the flat floor of its valleys
  int pieces;    // straight pieces of a stream
};
constexpr Level kLevels[] = {{3000, 900, 60, 3}, {1000, 350, 20, 2}, {330, 120, 0, 1}};
constexpr double kBend = 0.15;   // how far a stream's bends lie off its line, over its length
constexpr double kJitter = 0.8;  // nodes lie within the middle 0.8 of their cell
constexpr double kWarpM = 1200;  // how far the streams are bent off the lattice
constexpr double kWarpBound = 1.2 * kWarpM;
// A point rises as t (2 - t) of the rise, t its distance from the nearest stream over 1.1
// cells; beyond 0.8 cells (fewer than one point in a hundred) it rises no further, which
// leaves few streams to look at for a point.
constexpr double kProfileCells = 1.1, kReachCells = 0.8;
// How near, in its own cells, a node of a finer level drains straight into the coarser
// stream: any node, and a node that has no lower neighbour.
constexpr double kCaptureCells = 0.5, kJoinCells = 1.5;
// Cells of each lattice beyond the points and nodes it answers for: more than the longest
// stream and the reach together, so that no stream from beyond it comes into reach.
constexpr int kMarginCells = 4;
// Water also follows a slight fall towards the south-east, the way Japan's Pacific side
// drains: otherwise every hollow of the floors gathers streams from all round, a star.
constexpr double kTiltE = -0.006, kTiltN = 0.003;

// Squared distance from (x, y) to the square of side c whose south-west corner is (x0, y0).
double to_box(double x, double y, double x0, double y0, double c) {
  const double dx = std::max({x0 - x, 0.0, x - (x0 + c)}),
               dy = std::max({y0 - y, 0.0, y - (y0 + c)});
  return dx * dx + dy * dy;
}

// Squared distance from (x, y) to a stream.
double to_stream(const ReliefField::Stream& s, double x, double y) {
  const double t = clamp01(((x - s.ax) * s.dx + (y - s.ay) * s.dy) * s.inv);
  const double ex = x - s.ax - t * s.dx, ey = y - s.ay - t * s.dy;
  return ex * ex + ey * ey;
}

}  // namespace

double ReliefField::Network::reach(double x, double y) const {
  const std::uint32_t* f = &first[cell_of(x, y) * levels];
  double best = kReachCells * cell;
  // The streams of one level share the width of their floors: one root for each level.
  for (std::size_t q = 0; q < levels; ++q) {
    double least = (best + kLevels[q].floor) * (best + kLevels[q].floor);
    for (std::uint32_t m = f[q]; m < f[q + 1]; ++m) {
      const Stream& s = streams[near[m]];
      double ex = x - s.ax, ey = y - s.ay;
      const double t = clamp01((ex * s.dx + ey * s.dy) * s.inv);
      ex -= t * s.dx;
      ey -= t * s.dy;
      const double d2 = ex * ex + ey * ey;
      least = d2 < least ? d2 : least;
    }
    best = std::min(best, std::max(std::sqrt(least) - kLevels[q].floor, 0.0));
  }
  return best / (kProfileCells * cell);
}

double ReliefField::Network::joint(double x, double y, double& px, double& py) const {
  const std::size_t k = cell_of(x, y) * levels;
  double best = kReachCells * cell * kReachCells * cell, found = -1;
  for (std::uint32_t m = first[k]; m < first[k + levels]; ++m) {
    const Stream& s = streams[near[m]];
    const double t = std::clamp(((x - s.ax) * s.dx + (y - s.ay) * s.dy) * s.inv, 0.0, 1.0);
    const double qx = s.ax + t * s.dx, qy = s.ay + t * s.dy;
    // At a bend the end of one stream is also the start of the next: the next one wins.
    const double d2 = (x - qx) * (x - qx) + (y - qy) * (y - qy) + (t == 1 ? 1e-6 : 0);
    if (d2 < best) {
      best = d2, found = std::sqrt(d2);
      const double on = std::min(t + found * std::sqrt(s.inv), 1.0);
      px = s.ax + on * s.dx, py = s.ay + on * s.dy;
    }
  }
  return found;
}

std::size_t ReliefField::Network::cell_of(double x, double y) const {
  const double fi = std::floor(x / cell) - i0, fj = std::floor(y / cell) - j0;
  if (!(fi >= 0 && fj >= 0 && fi < ni && fj < nj)) {
    throw std::logic_error("relief point outside its networks");
  }
  return static_cast<std::size_t>(fj) * ni + static_cast<std::size_t>(fi);
}

ReliefField::ReliefField(std::uint64_t seed, double x0, double x1, double y0, double y1) {
  Random rnd(seed);
  floor_ = octaves(rnd, 30000, 2, 1.0);
  upland_ = octaves(rnd, 50000, 2, 1.0);
  warp_x_ = octaves(rnd, 10000, 2, 1.0);
  warp_y_ = octaves(rnd, 10000, 2, 1.0);
  detail_ = octaves(rnd, 900, 3, 1.0);

  // Each level answers for the points, or for the nodes of the next finer level.
  constexpr std::size_t n = std::size(kLevels);
  double bx0 = x0 - kWarpBound, bx1 = x1 + kWarpBound, by0 = y0 - kWarpBound, by1 = y1 + kWarpBound;
  networks_.resize(n);
  for (std::size_t l = n; l-- > 0;) {
    const double c = kLevels[l].cell;
    const double m = kMarginCells * c;
    Network& net = networks_[l];
    net.cell = c;
    net.i0 = static_cast<int>(std::floor((bx0 - m) / c));
    net.j0 = static_cast<int>(std::floor((by0 - m) / c));
    net.ni = static_cast<int>(std::floor((bx1 + m) / c)) - net.i0 + 1;
    net.nj = static_cast<int>(std::floor((by1 + m) / c)) - net.j0 + 1;
    // Its nodes, with the ring of neighbours they drain to.
    bx0 = (net.i0 - 1) * c, by0 = (net.j0 - 1) * c;
    bx1 = (net.i0 + net.ni + 1) * c, by1 = (net.j0 + net.nj + 1) * c;
  }
  std::vector<std::uint64_t> level_seeds;
  for (std::size_t l = 0; l < n; ++l) level_seeds.push_back(rnd.next());

  for (std::size_t l = 0; l < n; ++l) {
    Network& net = networks_[l];
    const double c = net.cell;
    // Nodes and the terrain of the coarser levels under them, one cell around the streams.
    const int wi = net.ni + 2, wj = net.nj + 2;
    std::vector<double> nx(static_cast<std::size_t>(wi) * wj), ny(nx.size()), nh(nx.size());
    for (int j = 0; j < wj; ++j) {
      for (int i = 0; i < wi; ++i) {
        const std::int64_t ci = net.i0 - 1 + i, cj = net.j0 - 1 + j;
        const std::uint64_t h = lattice_hash(level_seeds[l], ci, cj);
        const std::size_t k = static_cast<std::size_t>(j) * wi + i;
        nx[k] = (ci + 0.5 + kJitter * (unit(h) - 0.5)) * c;
        ny[k] = (cj + 0.5 + kJitter * (unit(mix(h)) - 0.5)) * c;
        nh[k] = terrain(nx[k], ny[k], l, 0, c) + kTiltE * nx[k] + kTiltN * ny[k];
      }
    }
    // Each node drains to the neighbour it falls to most steeply, if any is lower.
    std::vector<Stream> own(static_cast<std::size_t>(net.ni) * net.nj);
    for (int j = 0; j < net.nj; ++j) {
      for (int i = 0; i < net.ni; ++i) {
        const std::size_t k = static_cast<std::size_t>(j + 1) * wi + (i + 1);
        Stream s{nx[k], ny[k], 0, 0, 0, l};
        double steepest = 0;
        for (int dj = -1; dj <= 1; ++dj) {
          for (int di = -1; di <= 1; ++di) {
            const std::size_t m = k + static_cast<std::size_t>(dj * wi + di);
            const double dx = nx[m] - nx[k], dy = ny[m] - ny[k];
            const double d2 = dx * dx + dy * dy;
            if (d2 == 0) continue;
            const double fall = (nh[k] - nh[m]) / std::sqrt(d2);
            if (fall > steepest) {
              steepest = fall;
              s.dx = dx, s.dy = dy, s.inv = 1 / d2;
            }
          }
        }
        // A node by a coarser stream drains straight into it, as does a hollow left a little
        // further off: else the nodes along a valley floor, a little off its line, are
        // hollows that gather the slopes from all round.
        double px = 0, py = 0;
        const double off = l > 0 ? networks_[l - 1].joint(s.ax, s.ay, px, py) : -1;
        if (off > 0 && off < (s.inv == 0 ? kJoinCells : kCaptureCells) * c) {
          s.dx = px - s.ax, s.dy = py - s.ay;
          s.inv = 1 / (s.dx * s.dx + s.dy * s.dy);
        }
        own[static_cast<std::size_t>(j) * net.ni + i] = s;
      }
    }
    // The streams of the coarser levels are streams of this one too, so that a valley is a
    // valley at every level.
    if (l > 0) net.streams = networks_[l - 1].streams;
    // A long stream bends: it runs through points set off to either side.
    const int pieces = kLevels[l].pieces;
    for (int j = 0; j < net.nj; ++j) {
      for (int i = 0; i < net.ni; ++i) {
        const Stream& s = own[static_cast<std::size_t>(j) * net.ni + i];
        if (s.inv == 0) continue;
        std::uint64_t h = lattice_hash(~level_seeds[l], net.i0 + i, net.j0 + j);
        double x = s.ax, y = s.ay;
        for (int p = 1; p <= pieces; ++p) {
          double side = 0;
          if (p < pieces) side = kBend * (2 * unit(h = mix(h)) - 1);
          const double f = static_cast<double>(p) / pieces;
          const double tx = s.ax + f * s.dx - side * s.dy, ty = s.ay + f * s.dy + side * s.dx;
          const double dx = tx - x, dy = ty - y;
          net.streams.push_back({x, y, dx, dy, 1 / (dx * dx + dy * dy), s.level});
          x = tx, y = ty;
        }
      }
    }
    // Which streams can come within reach of each cell, their floors taken off.
    auto cover = [&](const Stream& s, auto&& visit) {
      const double r = kReachCells * c + kLevels[s.level].floor;
      const double bx = s.ax + s.dx, by = s.ay + s.dy;
      const int ia =
          std::max(static_cast<int>(std::floor((std::min(s.ax, bx) - r) / c)) - net.i0, 0);
      const int ib =
          std::min(static_cast<int>(std::floor((std::max(s.ax, bx) + r) / c)) - net.i0, net.ni - 1);
      const int ja =
          std::max(static_cast<int>(std::floor((std::min(s.ay, by) - r) / c)) - net.j0, 0);
      const int jb =
          std::min(static_cast<int>(std::floor((std::max(s.ay, by) + r) / c)) - net.j0, net.nj - 1);
      for (int j = ja; j <= jb; ++j) {
        for (int i = ia; i <= ib; ++i) {
          // Apart, a segment and a square are nearest at an end of the one or a corner of
          // the other; a segment that crosses the square passes within c / sqrt 2 of a
          // corner, which is in reach.
          const double x0 = (net.i0 + i) * c, y0 = (net.j0 + j) * c;
          bool in = to_box(s.ax, s.ay, x0, y0, c) <= r * r || to_box(bx, by, x0, y0, c) <= r * r;
          for (int corner = 0; corner < 4 && !in; ++corner) {
            in = to_stream(s, x0 + (corner & 1) * c, y0 + (corner >> 1) * c) <= r * r;
          }
          if (in) visit(static_cast<std::size_t>(j) * net.ni + i);
        }
      }
    };
    // Listed by cell, and within a cell by level.
    net.levels = l + 1;
    const std::size_t slots = static_cast<std::size_t>(net.ni) * net.nj * net.levels;
    net.first.assign(slots + 1, 0);
    for (const Stream& s : net.streams) {
      cover(s, [&](std::size_t cell) { ++net.first[cell * net.levels + s.level + 1]; });
    }
    for (std::size_t k = 0; k < slots; ++k) net.first[k + 1] += net.first[k];
    net.near.resize(net.first.back());
    std::vector<std::uint32_t> fill(net.first.begin(), net.first.end() - 1);
    for (std::size_t k = 0; k < net.streams.size(); ++k) {
      const Stream& s = net.streams[k];
      cover(s, [&](std::size_t cell) {
        net.near[fill[cell * net.levels + s.level]++] = static_cast<std::uint32_t>(k);
      });
    }
  }
}

double ReliefField::terrain(double x, double y, std::size_t levels, double detail,
                            double flat) const {
  const double mountains = 0.15 + 1.45 * smoothstep(-0.4, 0.4, fractal(upland_, x, y));
  double h = 150 + 250 * fractal(floor_, x, y);
  for (std::size_t l = 0; l < levels; ++l) {
    double t = networks_[l].reach(x, y);
    if (flat > 0) {
      const double e = flat / (kProfileCells * networks_[l].cell);
      t = std::sqrt(t * t + e * e) - e;
    }
    h += mountains * kLevels[l].rise * t * (2 - t);
  }
  if (detail != 0) h += mountains * detail * fractal(detail_, x, y);
  return h;
}

double ReliefField::height(double x, double y) const {
  const double wx = x + kWarpM * fractal(warp_x_, x, y);
  const double wy = y + kWarpM * fractal(warp_y_, x, y);
  return std::clamp(terrain(wx, wy, networks_.size(), 60, 0), 0.0, 2500.0);
}

}  // namespace morlan::disc
