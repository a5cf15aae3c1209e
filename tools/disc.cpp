#include "disc.hpp"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "relief.hpp"

namespace morlan::disc {
namespace {

constexpr int N = kSheetPoints;

// Ground size of one mesh step; close enough for shaping the terrain.
constexpr double kStepNorthM = 46.3;

// The sinking coast of relief: how wide (at most half the land), and how deep it reaches.
constexpr double kCoastM = 4000, kSeaFloorM = 600;

struct Code {
  int lat = 0, lon = 0, row = 0, col = 0;
};

Code parse_code(std::string_view code) {
  bool ok = code.size() == 6;
  for (char ch : code) ok = ok && ch >= '0' && ch <= '9';
  if (!ok || code[4] > '7' || code[5] > '7') {
    throw std::invalid_argument("not a secondary mesh code: \"" + std::string(code) + "\"");
  }
  return {(code[0] - '0') * 10 + (code[1] - '0'), (code[2] - '0') * 10 + (code[3] - '0'),
          code[4] - '0', code[5] - '0'};
}

// Sheet edges computed the way the program computes them, so the window fits its tests.
constexpr double kSheetHeight = 0.0833333358168602;  // 1/12 in single precision
constexpr double kLatStep = 0.00041666667675599456;

double sheet_north(const Code& c) { return (c.row + 1) * kSheetHeight + c.lat * 2.0 / 3.0; }
double sheet_south(const Code& c) { return kSheetHeight * c.row + c.lat * 2.0 / 3.0; }
double sheet_west(const Code& c) { return c.col / 8.0 + (c.lon + 100); }
double sheet_east(const Code& c) { return (c.col + 1) / 8.0 + (c.lon + 100); }

void check_rectangle(const DiscSpec& layout) {
  parse_code(layout.south_west);
  if (layout.sheets_ns < 1 || layout.sheets_ew < 1) {
    throw std::invalid_argument("the rectangle needs at least one sheet each way");
  }
  try {
    neighbour(layout.south_west, layout.sheets_ns - 1, layout.sheets_ew - 1);
  } catch (const std::out_of_range&) {
    throw std::invalid_argument("the rectangle reaches past the mesh codes");
  }
}

// splitmix64: small, fast and the same everywhere, unlike the standard distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t state_;
};

struct Wave {
  double kx, ky, phase, amp;  // amp * sin(kx x + ky y + phase)
};
struct Bump {
  double x0, y0, inv_2s2, height;  // height * exp(-((x-x0)^2 + (y-y0)^2) / (2 s^2))
};

// Everything that decides the values of one layout. The terrain is a sum of terms that split
// into a factor of the column and a factor of the row, so a whole disc costs a few
// multiplications a point; value_at evaluates the very same factors for its one point.
// Relief is no such sum: its field answers for each point, the same for value_at.
class Model {
 public:
  // sea_line, when given, replaces the sea of the layout for the sinking coast of relief: the
  // fractional column where the sea starts, for lattices other than the disc's.
  explicit Model(const DiscSpec& layout, std::optional<double> sea_line = {}) : spec_(layout) {
    check_rectangle(layout);
    Code sw = parse_code(layout.south_west);
    if (!(layout.sea_fraction >= 0.0 && layout.sea_fraction <= 1.0)) {
      throw std::invalid_argument("sea_fraction must lie in 0..1");
    }
    rows_ = layout.sheets_ns * N;
    cols_ = layout.sheets_ew * N;
    sea_from_ = cols_ - static_cast<int>(std::lround(layout.sea_fraction * cols_));
    sea_line_ = sea_line.value_or(sea_from_);

    double mid_lat = sheet_south(sw) + layout.sheets_ns * kSheetHeight / 2;
    step_x_ = kStepNorthM * 1.5 * std::cos(mid_lat * std::numbers::pi / 180);
    step_y_ = kStepNorthM;
    width_ = (cols_ - 1) * step_x_;
    height_ = (rows_ - 1) * step_y_;

    Random rnd(0x4D6F726C616E0000ull ^ layout.seed);
    if ((layout.terrain == Terrain::hills || layout.terrain == Terrain::mountains) && !layout.values) {
      // Mountains add short, steep ridges and valleys to the long waves of the hills.
      const bool rugged = layout.terrain == Terrain::mountains;
      for (int k = 0; k < (rugged ? 18 : 6); ++k) {
        double wavelength = rugged && k >= 6 ? rnd.uniform(400, 2500) : rnd.uniform(2000, 12000);
        double dir = rnd.uniform(0, 2 * std::numbers::pi);
        double k_len = 2 * std::numbers::pi / wavelength;
        waves_.push_back({k_len * std::cos(dir), k_len * std::sin(dir),
                          rnd.uniform(0, 2 * std::numbers::pi),
                          (rugged && k >= 6 ? 0.05 : 0.025) * wavelength});
      }
      // Every bump costs every point a multiplication: enough for shape, few for speed.
      int bumps = std::min(4 + 2 * layout.sheets_ns * layout.sheets_ew, 40);
      for (int k = 0; k < bumps; ++k) {
        double s = rnd.uniform(700, 3000);
        bumps_.push_back({rnd.uniform(-0.1, 1.1) * width_, rnd.uniform(-0.1, 1.1) * height_,
                          1 / (2 * s * s), rnd.uniform(-200, 600)});
      }
    }
    if (layout.terrain == Terrain::relief && !layout.values) {
      abs_row0_ = (sw.lat * 8 + sw.row) * N;
      abs_col0_ = (sw.lon * 8 + sw.col) * N;
      // A step beyond the outer points, for the cells of finer lattices around them; the
      // field's values do not depend on the range it answers for.
      relief_.emplace(
          0x52656C6965660000ull ^ layout.seed, (abs_col0_ - 1) * ReliefField::kStepEastM,
          (abs_col0_ + cols_) * ReliefField::kStepEastM, (abs_row0_ - 1) * ReliefField::kStepNorthM,
          (abs_row0_ + rows_) * ReliefField::kStepNorthM);
      if (sea_line_ < cols_) {
        coast_m_ = std::min(kCoastM, sea_line_ * ReliefField::kStepEastM / 2);
      }
    }
    place_holes(rnd);
  }

  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // The column factors of the terrain for columns first..first+count-1: factor k of column
  // first+c at f[k * count + c], so that a row runs through each factor in one line.
  struct ColTable {
    int first = 0, count = 0;
    std::vector<double> at;  // the columns, fractional between points for other lattices
    std::vector<double> f;
  };
  ColTable col_table(int first, int count) const {
    std::vector<double> at(static_cast<std::size_t>(count));
    for (int c = 0; c < count; ++c) at[static_cast<std::size_t>(c)] = first + c;
    ColTable t = col_table_at(std::move(at));
    t.first = first;
    return t;
  }
  ColTable col_table_at(std::vector<double> at) const {
    const int count = static_cast<int>(at.size());
    ColTable t{0, count, std::move(at), {}};
    if (relief_) {
      // One factor: the column's distance east of the mesh origin.
      for (double gc : t.at) t.f.push_back((abs_col0_ + gc) * ReliefField::kStepEastM);
      return t;
    }
    for (int c = 0; c < count; ++c) {
      std::vector<double> ct = terms(t.at[static_cast<std::size_t>(c)] * step_x_, width_ / 2, true);
      if (c == 0) t.f.resize(ct.size() * static_cast<std::size_t>(count));
      for (std::size_t k = 0; k < ct.size(); ++k) t.f[k * count + c] = ct[k];
    }
    return t;
  }

  // The values of row gr for the columns of t. The one computation behind both write_disc
  // and value_at, so both give the same value to the last bit.
  void row_values(int gr, const ColTable& t, int* out) const {
    const int n = t.count;
    if (spec_.values) {
      for (int c = 0; c < n; ++c) {
        int v = spec_.values(gr, t.first + c);
        if (v < kNoData || v > 99999) {
          throw std::invalid_argument(
              "value " + std::to_string(v) + " at row " + std::to_string(gr) + ", column " +
              std::to_string(t.first + c) + " does not fit five characters");
        }
        out[c] = v;
      }
    } else {
      terrain_row(gr, t, out);
    }
    for (int c = std::max(sea_from_ - t.first, 0); c < n; ++c) out[c] = kNoData;
    if (!hole_cols_.empty()) {
      for (int gc : hole_cols_[static_cast<std::size_t>(gr)]) {
        if (gc >= t.first && gc < t.first + n) out[gc - t.first] = kNoData;
      }
    }
  }

  // Rows lo..hi-1 at once, row gr at out + (gr - lo) * t.count; relief, tens of times dearer
  // a point than the other kinds, on every processor.
  void rows_values(int lo, int hi, const ColTable& t, int* out) const {
    std::atomic<int> next{lo};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&] {
      try {
        for (int gr; (gr = next++) < hi;) {
          row_values(gr, t, out + static_cast<std::size_t>(gr - lo) * t.count);
        }
      } catch (...) {
        std::lock_guard<std::mutex> hold(failure_lock);
        if (!failure) failure = std::current_exception();
        next = hi;
      }
    };
    unsigned workers = relief_ ? std::max(std::thread::hardware_concurrency(), 1u) : 1;
    workers = std::min(workers, static_cast<unsigned>(std::max(hi - lo, 1)));
    std::vector<std::thread> threads;
    try {
      while (threads.size() + 1 < workers) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than processors: the ones there are share the rows.
    }
    work();
    for (std::thread& th : threads) th.join();
    if (failure) std::rethrow_exception(failure);
  }

  int value_at(int gr, int gc) const {
    if (gr < 0 || gr >= rows_ || gc < 0 || gc >= cols_) {
      throw std::out_of_range("point outside the rectangle");
    }
    int v = 0;
    row_values(gr, col_table(gc, 1), &v);
    return v;
  }

 private:
  std::int64_t key(int gr, int gc) const { return static_cast<std::int64_t>(gr) * cols_ + gc; }

  // The factors of one column (is_col) or one row at distance pos from the west or south edge.
  std::vector<double> terms(double pos, double centre, bool is_col) const {
    std::vector<double> t;
    switch (spec_.terrain) {
      case Terrain::hills:
      case Terrain::mountains:
        for (const Wave& w : waves_) {
          double a = is_col ? w.kx * pos : w.ky * pos + w.phase;
          t.push_back(std::sin(a));
          t.push_back(std::cos(a));
        }
        for (const Bump& b : bumps_) {
          double d = pos - (is_col ? b.x0 : b.y0);
          double e = d * d * b.inv_2s2;
          // Exactly 0 far out (the bump is below 1e-12 m there), so whole rows skip it.
          t.push_back(e > 36 ? 0.0 : std::exp(-e));
        }
        break;
      case Terrain::pit:
      case Terrain::peak: {
        double d = pos - centre;
        double r2 = centre * centre;
        t.push_back(d * d / (r2 > 0 ? r2 : 1));
        t.push_back(r2);
        break;
      }
      case Terrain::flat:
      case Terrain::relief:  // col_table and terrain_row take relief apart
        break;
    }
    return t;
  }

  void terrain_row(int gr, const ColTable& t, int* out) const {
    const std::size_t n = static_cast<std::size_t>(t.count);
    std::vector<double> h(n);
    terrain_metres(gr, t, h.data());
    for (std::size_t c = 0; c < n; ++c) {
      if (relief_) {
        out[c] = std::isnan(h[c])
                     ? kNoData
                     : static_cast<int>(std::clamp(std::lround(h[c] * 10), 0L, 25000L));
      } else {
        out[c] = static_cast<int>(std::clamp(std::lround(h[c] * 10), 0L, 99999L));
      }
    }
  }

 public:
  // The terrain of row gr in metres, unrounded; NaN where the relief coast drowns the land.
  void terrain_metres(double gr, const ColTable& t, double* h) const {
    const std::size_t n = static_cast<std::size_t>(t.count);
    if (relief_) {
      relief_metres(gr, t, h);
      return;
    }
    std::vector<double> rt = terms(gr * step_y_, height_ / 2, false);
    const double* f = t.f.data();
    switch (spec_.terrain) {
      case Terrain::flat:
      case Terrain::relief:  // only with values, which never come here
        std::fill(h, h + n, spec_.flat_elevation);
        break;
      case Terrain::hills:
      case Terrain::mountains: {
        std::fill(h, h + n, 700.0);
        std::size_t k = 0;
        for (const Wave& w : waves_) {
          // sin(ax + ay) = sin ax cos ay + cos ax sin ay
          const double* s = f + k * n;
          const double* co = f + (k + 1) * n;
          double rc = rt[k + 1], rs = rt[k];
          for (std::size_t c = 0; c < n; ++c) h[c] += w.amp * (s[c] * rc + co[c] * rs);
          k += 2;
        }
        for (const Bump& b : bumps_) {
          double hb = b.height * rt[k];
          const double* e = f + k * n;
          if (hb != 0) {
            for (std::size_t c = 0; c < n; ++c) h[c] += hb * e[c];
          }
          ++k;
        }
        for (std::size_t c = 0; c < n; ++c) h[c] = std::clamp(h[c], 0.0, 2000.0);
        break;
      }
      case Terrain::pit:
      case Terrain::peak: {
        // Squared distance from the centre over the squared distance of a corner: 0..1.
        const double* dx = f;
        double cx2 = f[n], cy2 = rt[1];
        double all = cx2 + cy2 > 0 ? cx2 + cy2 : 1;
        for (std::size_t c = 0; c < n; ++c) {
          double d = (dx[c] * cx2 + rt[0] * cy2) / all;
          h[c] = spec_.terrain == Terrain::pit ? 50 + 800 * d : 50 + 1500 * (1 - d);
        }
        break;
      }
    }
  }

 private:
  // Towards the sea the land sinks under the water over a band of coast_m_, down to
  // kSeaFloorM under it at the sea columns: the valleys drown first and the ridges run out as
  // headlands, so the coast is as ragged as the relief. Drowned points are NaN.
  void relief_metres(double gr, const ColTable& t, double* out) const {
    const double y = (abs_row0_ + gr) * ReliefField::kStepNorthM;
    for (std::size_t c = 0; c < static_cast<std::size_t>(t.count); ++c) {
      double h = relief_->height(t.f[c], y);
      const double gc = t.at[c];
      if (coast_m_ > 0 && gc < sea_line_) {
        const double inland = std::min((sea_line_ - gc) * ReliefField::kStepEastM / coast_m_, 1.0);
        const double land = inland * inland * (3 - 2 * inland);
        h = land * h - (1 - land) * kSeaFloorM;
        if (h < 0) h = std::numeric_limits<double>::quiet_NaN();
      }
      out[c] = h;
    }
  }

  void place_holes(Random& rnd) {
    if (spec_.holes <= 0) return;
    std::int64_t land = static_cast<std::int64_t>(rows_) * sea_from_;
    if (static_cast<std::int64_t>(spec_.holes) * 16 > land) {
      throw std::invalid_argument("too many holes for the land of the rectangle");
    }
    hole_cols_.resize(static_cast<std::size_t>(rows_));
    while (static_cast<int>(holes_.size()) < spec_.holes) {
      int gr = rnd.below(rows_), gc = rnd.below(sea_from_);
      bool free = true;
      if (coast_m_ > 0) {  // not in the drowned valleys of a relief coast
        double h = 0;
        relief_metres(gr, col_table(gc, 1), &h);
        free = !std::isnan(h);
      }
      for (int dr = -1; dr <= 1 && free; ++dr) {
        for (int dc = -1; dc <= 1 && free; ++dc) {
          free = holes_.count(key(gr + dr, gc + dc)) == 0;
        }
      }
      if (free) {
        holes_.insert(key(gr, gc));
        hole_cols_[static_cast<std::size_t>(gr)].push_back(gc);
      }
    }
  }

  const DiscSpec& spec_;
  int rows_ = 0, cols_ = 0, sea_from_ = 0;
  double sea_line_ = 0;  // where the relief coast meets the sea: sea_from_ on the disc
  double step_x_ = 0, step_y_ = 0, width_ = 0, height_ = 0;
  std::vector<Wave> waves_;
  std::vector<Bump> bumps_;
  std::unordered_set<std::int64_t> holes_;
  std::vector<std::vector<int>> hole_cols_;  // by row; empty when there are no holes
  std::optional<ReliefField> relief_;
  int abs_row0_ = 0, abs_col0_ = 0;  // the south-west point's rows and columns from the mesh origin
  double coast_m_ = 0;               // width of the sinking coast; 0 without sea
};

std::string to_sjis(std::string_view utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error("no conversion from UTF-8 to CP932");
  }
  std::string out(utf8.size() * 2 + 4, '\0');
  char* src = const_cast<char*>(utf8.data());
  std::size_t left = utf8.size();
  char* dst = out.data();
  std::size_t room = out.size();
  std::size_t r = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) {
    throw std::runtime_error("no Shift-JIS form for \"" + std::string(utf8) + "\"");
  }
  out.resize(out.size() - room);
  return out;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Right-aligned in five characters; v lies in -9999..99999.
void put_value(char* p, int v) {
  char digits[6];
  int n = 0;
  bool neg = v < 0;
  unsigned u = static_cast<unsigned>(neg ? -v : v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) digits[n++] = '-';
  int pad = 5 - n;
  for (int i = 0; i < pad; ++i) p[i] = ' ';
  for (int i = 0; i < n; ++i) p[pad + i] = digits[n - 1 - i];
}

// One data row: the code, the row number and 200 values, CR LF.
void append_row(std::string& out, const std::string& code, int r, const int* values) {
  char buf[kRowLength + 2];
  std::snprintf(buf, sizeof buf, "%s%03d", code.c_str(), r);
  for (int c = 0; c < N; ++c) put_value(buf + 9 + 5 * c, values[c]);
  buf[kRowLength] = '\r';
  buf[kRowLength + 1] = '\n';
  out.append(buf, sizeof buf);
}

std::string decimal(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

std::string neighbour(std::string_view code, int dn, int de) {
  Code c = parse_code(code);
  // Count in sheets from the origin of the code system, then split again.
  long north = static_cast<long>(c.lat) * 8 + c.row + dn;
  long east = static_cast<long>(c.lon) * 8 + c.col + de;
  if (north < 0 || north >= 800 || east < 0 || east >= 800) {
    throw std::out_of_range("no mesh code " + std::to_string(dn) + " north and " +
                            std::to_string(de) + " east of " + std::string(code));
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02ld%02ld%ld%ld", north / 8, east / 8, north % 8, east % 8);
  return buf;
}

std::vector<std::string> sheet_codes(const DiscSpec& layout) {
  check_rectangle(layout);
  std::vector<std::string> codes;
  for (int i = 0; i < layout.sheets_ns; ++i) {
    for (int j = 0; j < layout.sheets_ew; ++j) codes.push_back(neighbour(layout.south_west, i, j));
  }
  return codes;
}

std::filesystem::path catalogue_path(const std::filesystem::path& dir, bool upper_case) {
  return dir / (upper_case ? "ZUMEI.CSV" : "zumei.csv");
}

std::filesystem::path sheet_path(const std::filesystem::path& dir, std::string_view code,
                                 bool upper_case) {
  std::string c(code);
  return dir / (upper_case ? "DATA" : "data") / c.substr(0, 4) /
         (c + (upper_case ? ".MEM" : ".mem"));
}

std::string sheet_name_utf8(std::string_view code, int index) {
  // The first three start with a character whose second Shift-JIS byte is 5C; 能 in the
  // second table puts such a byte last in some names.
  static const char* const kFirst[] = {"能", "表", "ソ", "大", "小", "高",
                                       "東", "西", "北", "南", "新", "古"};
  static const char* const kSecond[] = {"川", "山", "田", "野", "原", "沢", "森",
                                        "島", "浦", "谷", "能", "瀬", "登", "見"};
  constexpr int n1 = sizeof kFirst / sizeof kFirst[0];
  constexpr int n2 = sizeof kSecond / sizeof kSecond[0];
  Code c = parse_code(code);
  std::string name = kFirst[index % n1];
  name += kSecond[(c.lat + c.lon + 3 * c.row + 5 * c.col + index / n1) % n2];
  if (index % 5 == 4) name += "町";
  return name;
}

void write_disc(const std::filesystem::path& dir, const DiscSpec& layout) {
  Model m(layout);
  std::vector<std::string> codes = sheet_codes(layout);
  auto check_named = [&](const std::string& code, const char* what) {
    if (code.empty()) return;
    for (const std::string& c : codes) {
      if (c == code) return;
    }
    throw std::invalid_argument(std::string(what) + " " + code + " is not a sheet of the disc");
  };
  check_named(layout.short_sheet, "short_sheet");
  check_named(layout.missing_sheet, "missing_sheet");
  check_named(layout.twice_sheet, "twice_sheet");
  if (!layout.short_sheet.empty() && (layout.short_records < 0 || layout.short_records > N)) {
    throw std::invalid_argument("short_records must lie in 0..200");
  }

  std::filesystem::create_directories(dir);

  std::string catalogue;
  if (layout.heading_record) catalogue += to_sjis("コード,名称") + "\r\n";
  std::string twice_record;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    std::string record =
        codes[k] + "," + to_sjis(sheet_name_utf8(codes[k], static_cast<int>(k))) + "\r\n";
    if (codes[k] == layout.twice_sheet) twice_record = record;
    catalogue += record;
  }
  catalogue += twice_record;
  write_file(catalogue_path(dir, layout.upper_case), catalogue);

  // A row of sheets at a time: each global row is computed once and cut into its sheets;
  // each file is built in memory and written in one go.
  Model::ColTable table = m.col_table(0, m.cols());
  std::vector<int> rows(static_cast<std::size_t>(N) * m.cols());
  for (int i = 0; i < layout.sheets_ns; ++i) {
    m.rows_values(i * N, (i + 1) * N, table, rows.data());
    std::vector<std::string> files(static_cast<std::size_t>(layout.sheets_ew));
    std::vector<int> records(files.size());
    for (int j = 0; j < layout.sheets_ew; ++j) {
      const std::string& code = codes[static_cast<std::size_t>(i * layout.sheets_ew + j)];
      records[j] = code == layout.short_sheet ? layout.short_records : N + 1;
      files[j].reserve(static_cast<std::size_t>(N + 1) * (kRowLength + 2) + 64);
      if (records[j] >= 1) files[j] += code + " 50M MESH ELEVATION 200 X 200 (0.1 M)\r\n";
    }
    for (int r = 1; r <= N; ++r) {
      const int* row = rows.data() + static_cast<std::size_t>(N - r) * m.cols();
      for (int j = 0; j < layout.sheets_ew; ++j) {
        if (r < records[j]) {
          append_row(files[j], codes[static_cast<std::size_t>(i * layout.sheets_ew + j)], r,
                     row + j * N);
        }
      }
    }
    for (int j = 0; j < layout.sheets_ew; ++j) {
      const std::string& code = codes[static_cast<std::size_t>(i * layout.sheets_ew + j)];
      std::filesystem::path p = sheet_path(dir, code, layout.upper_case);
      if (code == layout.missing_sheet) {
        std::filesystem::remove(p);
        continue;
      }
      std::filesystem::create_directories(p.parent_path());
      write_file(p, files[j]);
    }
  }
}

int value_at(const DiscSpec& layout, int gr, int gc) { return Model(layout).value_at(gr, gc); }

std::string Window::lines() const { return ymax + "\n" + ymin + "\n" + xmax + "\n" + xmin + "\n"; }

Window covering_window(const DiscSpec& layout) {
  check_rectangle(layout);
  Code sw = parse_code(layout.south_west);
  Code ne = parse_code(neighbour(layout.south_west, layout.sheets_ns - 1, layout.sheets_ew - 1));
  Window w;
  // The northern row lies on the north edge; 1e-7 above it is far less than a step.
  w.ymax = decimal(sheet_north(ne) + 1e-7, 7);
  // Half a step under the southernmost row keeps the first row of the sheets south out.
  w.ymin = decimal(sheet_south(sw) + kLatStep / 2, 7);
  // Edges are multiples of 1/8 degree, exact in three decimals.
  w.xmax = decimal(sheet_east(ne), 3);
  w.xmin = decimal(sheet_west(sw), 3);
  return w;
}

struct Ground::Impl {
  Impl(const DiscSpec& layout, std::vector<double> columns, double sea_line)
      : bare_layout(bare(layout)),
        model(bare_layout, sea_line),
        table(model.col_table_at(std::move(columns))) {}
  // Only what shapes the ground: Model keeps a reference, so the copy lives here.
  static DiscSpec bare(const DiscSpec& layout) {
    DiscSpec s;
    s.south_west = layout.south_west;
    s.sheets_ns = layout.sheets_ns;
    s.sheets_ew = layout.sheets_ew;
    s.terrain = layout.terrain;
    s.seed = layout.seed;
    s.flat_elevation = layout.flat_elevation;
    return s;
  }
  DiscSpec bare_layout;
  Model model;
  Model::ColTable table;
};

Ground::Ground(const DiscSpec& layout, std::vector<double> columns, double sea_line)
    : impl_(std::make_unique<Impl>(layout, std::move(columns), sea_line)) {}

Ground::~Ground() = default;

std::size_t Ground::columns() const { return impl_->table.at.size(); }

void Ground::row(double gr, double* metres) const {
  impl_->model.terrain_metres(gr, impl_->table, metres);
  const double top = impl_->bare_layout.terrain == Terrain::relief ? 2500.0 : 9999.9;
  for (std::size_t c = 0; c < columns(); ++c) {
    if (!std::isnan(metres[c])) metres[c] = std::clamp(metres[c], 0.0, top);
  }
}

}  // namespace morlan::disc

namespace morlan::disc {

std::vector<int> all_values(const DiscSpec& layout) {
  const Model model(layout);
  const auto table = model.col_table(0, model.cols());
  std::vector<int> out(static_cast<std::size_t>(model.rows()) * model.cols());
  model.rows_values(0, model.rows(), table, out.data());
  return out;
}

}  // namespace morlan::disc
