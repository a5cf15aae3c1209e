/*
 * Turns a DemSpec into synthetic elevation sheets in XML, packs them as loose files, zips or a zip
 * of zips, and reports the values a reader should get back from them. A Plan checks the spec and
 * lays out its sheets on a lattice of cells numbered north (m) and east (n). Plan::compute then
 * yields cells in centimetres, Plan::span picks which of them become records, and sheet_file
 * writes the text. The functions that return expected values go through the same compute and span,
 * so they follow the written records when either changes. Faults in the spec hang on their sheets
 * as pointers and are applied at fixed points along that path, so the order of steps in span and
 * sheet_file decides which fault wins.
 */
#include "dem.hpp"

#include <iconv.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace morlan::dem {
namespace {

namespace fs = std::filesystem;

// Cells without data, beside the centimetres of the cells with data.
constexpr std::int32_t kNoValue = INT32_MIN;  // データなし
// The two markers sit at the very bottom of the int32 range, so has_data needs a single
// comparison; another marker would have to go below kSea as well.
constexpr std::int32_t kSea = INT32_MIN + 1;  // 海水面
constexpr std::int32_t kNoDataCm = -999900;   // a value of -9999 is no data as well
// In metres this is -9999.00 to 99999.99. As the lower end itself turns into kNoValue, the lowest
// height kept as data is -9998.99.
constexpr std::int32_t kLeastCm = kNoDataCm, kMostCm = 9999999;
bool has_data(std::int32_t cm) { return cm > kSea; }

constexpr std::uint32_t kLyingSize = 1024;  // what a lying bomb declares
// Used when a bomb fault leaves its size at -1.
constexpr std::uint64_t kBombBytes = 200'000'000;
// The dates in the default names of duplicates and bombs. If the layout's own date equals one of
// them, the names collide and Plan refuses the fault.
constexpr const char* kDuplicateDate = "20170401";
constexpr const char* kBombDate = "20991231";

// Runs work(i) for every i below count on up to `threads` threads; the first exception stops
// the others from starting more and is thrown once all have stopped.
template <typename Work>
void parallel_for(std::size_t count, unsigned threads, const Work& work) {
  // Hands out indices one at a time, so slow and fast items balance among the threads; which
  // thread gets which index is not fixed.
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  // Nothing thrown by work may leave a pool thread, since that would end the program. It is caught
  // here and kept in failure.
  auto run = [&] {
    try {
      for (std::size_t i; (i = next++) < count;) work(i);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      // Later draws then get count or more and end their loops; items already started still run to
      // their end.
      next = count;
    }
  };
  // At least one thread, and no more than there are items. With a count of 0 one thread remains,
  // whose loop ends at once.
  threads = static_cast<unsigned>(
      std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(count, 1)));
  std::vector<std::thread> pool;
  // The calling thread works too, so the pool holds one thread fewer than asked for; with threads
  // at 1 nothing is spawned.
  try {
    while (pool.size() + 1 < threads) pool.emplace_back(run);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones there are share the work.
  }
  run();
  // The joins must come before failure is read without its lock, and before the locals that run
  // refers to go out of scope.
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// hardware_concurrency may return 0 when the number is unknown.
unsigned processors() { return std::max(std::thread::hardware_concurrency(), 1u); }

// Empty text counts as not digits. The plain range test does not depend on the locale and takes
// negative chars without trouble.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "145.30", "-0.50": centimetres as metres with two decimals.
void append_metres(std::string& out, std::int32_t cm) {
  // Filled from the back, as the digits come out lowest first. Even the longest int32 value,
  // "-21474836.48", takes only 12 characters.
  char buf[16];
  char* p = buf + sizeof buf;
  // Negating in unsigned arithmetic gives the magnitude of every int32, including the lowest,
  // where -cm would overflow.
  std::uint32_t u = cm < 0 ? 0u - static_cast<std::uint32_t>(cm) : static_cast<std::uint32_t>(cm);
  *--p = static_cast<char>('0' + u % 10);
  *--p = static_cast<char>('0' + u / 10 % 10);
  *--p = '.';
  u /= 100;
  // A do loop, so at least one digit stands before the point: for -50 the steps write 0, 5, the
  // point, then 0 and the sign, giving "-0.50".
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (cm < 0) *--p = '-';
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

// The value of a cell as the reader reads the text written for it.
float seen(std::int32_t cm) {
  if (!has_data(cm)) return std::numeric_limits<float>::quiet_NaN();
  // Takes the way through append_metres, which sheet_file uses as well, so the expected value
  // follows the written characters if their format ever changes.
  std::string text;
  append_metres(text, cm);
  float v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string to_cp932(const std::string& utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error("no conversion from UTF-8 to CP932");
  std::string out(utf8.size() + 16, '\0');
  // iconv takes a non-const pointer but only reads the input.
  char* src = const_cast<char*>(utf8.data());
  std::size_t left = utf8.size();
  char* dst = out.data();
  std::size_t room = out.size();
  // Shift_JIS never takes more bytes than UTF-8 for the same text: one pass suffices.
  const std::size_t r = iconv(cd, &src, &left, &dst, &room);
  // Closed before the result is looked at, so the descriptor is released on the failing path too.
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) {
    // iconv stops at the first character it cannot convert, so the bytes left over give its
    // position, and the message quotes up to 12 bytes from there.
    const std::size_t at = utf8.size() - left;
    throw std::invalid_argument("no Shift_JIS form for \"" + utf8.substr(at, 12) + "...\"");
  }
  // room is what iconv left unused of the buffer.
  out.resize(out.size() - room);
  return out;
}

// Doubles as the check of a datum name: Plan calls it just for the exception.
std::string srs_name(const std::string& datum) {
  if (datum == "jgd2011" || datum == "jgd2000" || datum == "jgd2024")
    return "fguuid:" + datum + ".bl";
  throw std::invalid_argument("unknown datum \"" + datum + "\" (jgd2011, jgd2000 or jgd2024)");
}

// "20240131" becomes "2024-01-31". Relies on Plan having checked that the date is 8 digits.
std::string iso_date(const std::string& yyyymmdd) {
  return yyyymmdd.substr(0, 4) + "-" + yyyymmdd.substr(4, 2) + "-" + yyyymmdd.substr(6, 2);
}

// Lower case applies to file and zip names only; the metadata text takes product_name as it is.
std::string product_in_names(const DemSpec& layout) {
  std::string product = product_name(layout.product);
  if (layout.lower_case_product) {
    for (char& c : product) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return product;
}

// With date 20240101, mesh "53394500" of DEM5A gives "FG-GML-5339-45-00-DEM5A-20240101.xml"; a
// six-digit mesh has no third group.
std::string file_name_with_date(const DemSpec& layout, const std::string& mesh,
                                const std::string& date) {
  std::string name = "FG-GML-" + mesh.substr(0, 4) + "-" + mesh.substr(4, 2) + "-";
  if (mesh.size() == 8) name += mesh.substr(6, 2) + "-";
  return name + product_in_names(layout) + "-" + date + ".xml";
}

// Both this and bomb_name let the fault's text replace the whole file name. Plan's checks and
// write_dem call the same functions, so the name checked is the name written.
std::string duplicate_name(const DemSpec& layout, const Fault& f) {
  return f.text.empty() ? file_name_with_date(layout, f.mesh, kDuplicateDate) : f.text;
}

std::string bomb_name(const DemSpec& layout, const Fault& f) {
  return f.text.empty() ? file_name_with_date(layout, f.mesh, kBombDate) : f.text;
}

// What one sheet's faults ask for, by kind.
struct SheetFaults {
  // Indexed by fault kind, null where the sheet has no such fault. The size rests on srs_spacing
  // being the highest kind, as does the range check in add_fault. The pointers lead into the
  // caller's DemSpec and own nothing.
  const Fault* of[static_cast<int>(Fault::Kind::srs_spacing) + 1] = {};
  const Fault* operator[](Fault::Kind k) const { return of[static_cast<int>(k)]; }
};

// A view of cells on a grid: cell (x, y) at p[y * stride + x].
struct View {
  // Does not own its cells. The stride lets one sheet be read in place out of the grid of the
  // whole rectangle, where its rows lie a rectangle's width apart.
  const std::int32_t* p;
  std::size_t stride;
  std::int32_t at(int x, int y) const { return p[static_cast<std::size_t>(y) * stride + x]; }
};

// Which cells of a sheet get records: linear indices start .. end-1, then `extra` more.
struct Span {
  // The sheet has end - start + extra records. Indices run west to east within a row and rows
  // north to south, so index 0 is the north-west cell.
  long long start = 0, end = 0, extra = 0;
  bool any_data = false;
};

// A layout checked and laid out on the lattice: the rectangle, its sheets and their faults;
// the cells are computed on demand, for the whole rectangle or one sheet or cell.
class Plan {
 public:
  struct Sheet {
    std::string mesh;
    std::size_t secondary;      // index into secondaries
    // Counted in cells from latitude 0 and longitude 0, not from the edge of the rectangle.
    long long m_south, n_west;  // its south-west cell
    SheetFaults faults;
  };

  // Keeps a reference to the spec and pointers to its faults, so the spec must outlive the Plan
  // and its fault list must not change meanwhile. All that can be checked without cells is checked
  // here.
  explicit Plan(const DemSpec& s) : layout(s) {
    // The cast to unsigned turns negative values into large ones, so one comparison catches both
    // ends.
    if (static_cast<unsigned>(s.product) > static_cast<unsigned>(Product::dem10b)) {
      throw std::invalid_argument("unknown product");
    }
    k = cells_per_degree(s.product);
    grid_cols = sheet_columns(s.product);
    grid_rows = sheet_rows(s.product);
    // A secondary mesh is 1/12 degree high and 1/8 degree wide. At 18000 cells a degree that is
    // 1500 by 2250 cells, or 10 by 10 sheets of 150 by 225; at 9000 it is 750 by 1125, exactly one
    // sheet.
    const int sec_rows = k / 12, sec_cols = k / 8;
    if (s.meshes_ns < 1 || s.meshes_ew < 1) {
      throw std::invalid_argument("the rectangle needs at least one secondary mesh each way");
    }
    const std::string& sw = s.south_west;
    // The fifth and sixth digits count eighths of a primary mesh, so they end at 7.
    if (sw.size() != 6 || !digits(sw) || sw[4] > '7' || sw[5] > '7') {
      throw std::invalid_argument("not a secondary mesh code: \"" + sw + "\"");
    }
    // Called only for its exception: if the north-east corner mesh has a code, the meshes between
    // have one too.
    try {
      disc::neighbour(sw, s.meshes_ns - 1, s.meshes_ew - 1);
    } catch (const std::out_of_range&) {
      throw std::invalid_argument("the rectangle reaches past the mesh codes");
    }
    // Written as a negated range so that NaN is refused as well.
    if (!(s.sea_fraction >= 0.0 && s.sea_fraction <= 1.0)) {
      throw std::invalid_argument("sea_fraction must lie in 0..1");
    }
    if (s.date.size() != 8 || !digits(s.date) || s.zip_date.size() != 8 || !digits(s.zip_date)) {
      throw std::invalid_argument("date and zip_date must be 8 digits, YYYYMMDD");
    }
    // Reports an unknown datum before any work starts. Names from datum_of are checked one by one
    // when their sheets are built.
    if (!s.datum_of) srs_name(s.datum);

    const int pp = std::stoi(sw.substr(0, 2)), qq = std::stoi(sw.substr(2, 2));
    // The first two digits are latitude times 1.5, so 8 * pp plus the fifth digit counts twelfths
    // of a degree. For "533945" at 18000 cells a degree: (424 + 4) * 1500 = 642000, which is
    // 35.6667 degrees; eastward 139 * 18000 + 5 * 2250 = 2513250, which is 139.625 degrees.
    m_south = (8LL * pp + (sw[4] - '0')) * sec_rows;
    n_west = (100LL + qq) * k + (sw[5] - '0') * sec_cols;
    rows = s.meshes_ns * sec_rows;
    cols = s.meshes_ew * sec_cols;
    // First sea column, counted from the west edge; everything east of it is sea. A fraction of 0
    // gives cols, thus no sea, and 1 gives 0. With 2250 columns and 0.25, lround(562.5) is 563 and
    // the sea starts at column 1687.
    sea_from = cols - static_cast<int>(std::lround(s.sea_fraction * cols));

    // sheet_index computes positions in sheets from this nesting: secondary meshes first, then the
    // tens digit northward and the units digit eastward. Change one and the other must follow.
    for (int i = 0; i < s.meshes_ns; ++i) {
      for (int j = 0; j < s.meshes_ew; ++j) {
        const std::size_t sec = secondaries.size();
        secondaries.push_back(disc::neighbour(sw, i, j));
        const long long ms = m_south + static_cast<long long>(i) * sec_rows;
        const long long nw = n_west + static_cast<long long>(j) * sec_cols;
        if (!is_5m(s.product)) {
          sheets.push_back({secondaries.back(), sec, ms, nw, {}});
          continue;
        }
        for (int t = 0; t < 10; ++t) {
          for (int u = 0; u < 10; ++u) {
            sheets.push_back(
                {secondaries.back() + static_cast<char>('0' + t) + static_cast<char>('0' + u),
                 sec,
                 ms + t * grid_rows,
                 nw + u * grid_cols,
                 {}});
          }
        }
      }
    }
    // The index has to be complete before the faults are added, since add_fault finds its sheet
    // through it.
    for (std::size_t i = 0; i < sheets.size(); ++i) index_[sheets[i].mesh] = i;
    for (const Fault& f : s.faults) add_fault(f);
  }

  const Sheet& sheet(const std::string& mesh) const {
    auto it = index_.find(mesh);
    if (it == index_.end()) {
      throw std::invalid_argument(mesh + " is not a " + product_name(layout.product) +
                                  " sheet of the rectangle");
    }
    // A reference into sheets, which write_dem turns back into an index by subtracting the start
    // of the vector.
    return sheets[it->second];
  }
  std::size_t sheet_index(long long m, long long n) const {
    // Sheet row and column within the rectangle. The cell must be inside it: division rounds
    // towards zero, so a cell just outside the south or west edge would pass for one in the first
    // sheet.
    const long long i = (m - m_south) / grid_rows, j = (n - n_west) / grid_cols;
    const long long per_sec_ns = is_5m(layout.product) ? 10 : 1;
    // With 5 m sheets and two meshes eastward, sheet row 12 and column 13 lie in mesh 1 * 2 + 1 =
    // 3, at position 3 * 100 + 2 * 10 + 3 = 323.
    const long long sec = (i / per_sec_ns) * layout.meshes_ew + j / per_sec_ns;
    return static_cast<std::size_t>(sec * per_sec_ns * per_sec_ns + (i % per_sec_ns) * per_sec_ns +
                                    j % per_sec_ns);
  }
  bool inside(long long m, long long n) const {
    return m >= m_south && m < m_south + rows && n >= n_west && n < n_west + cols;
  }

  // The cells of rows m_top down to m_top - nrows + 1 and columns n0 .. n0 + ncols - 1, in
  // centimetres or kNoValue or kSea, rows north to south.
  std::vector<std::int32_t> compute(long long m_top, int nrows, long long n0, int ncols) const {
    std::vector<std::int32_t> out(static_cast<std::size_t>(nrows) * ncols);
    // Stays null when the caller supplies the values; the row loop below uses that to tell the two
    // sources apart.
    std::unique_ptr<disc::Ground> ground;
    if (!layout.values) {
      std::vector<double> at(static_cast<std::size_t>(ncols));
      // Positions are taken from the rectangle's edge whatever part is asked for, so a single cell
      // or sheet is placed where it lies in the full grid.
      for (int c = 0; c < ncols; ++c) at[static_cast<std::size_t>(c)] = disc_column(n0 + c);
      disc::DiscSpec d;
      d.south_west = layout.south_west;
      d.sheets_ns = layout.meshes_ns;
      d.sheets_ew = layout.meshes_ew;
      d.terrain = layout.terrain;
      d.seed = layout.seed;
      d.flat_elevation = layout.flat_elevation;
      // The centre of the first sea column in the disc's own coordinates, or infinity when the
      // rectangle has no sea.
      const double sea_line = sea_from < cols ? disc_column(n_west + sea_from)
                                              : std::numeric_limits<double>::infinity();
      ground = std::make_unique<disc::Ground>(d, std::move(at), sea_line);
    }
    // Relief and callers' values cost much a cell: every processor; a few rows need none.
    const unsigned threads = nrows * static_cast<long long>(ncols) >= 4096 ? processors() : 1;
    // Each index fills its own row of out, so no lock is needed. layout.values may be called from
    // several threads at once and has to allow for that.
    parallel_for(static_cast<std::size_t>(nrows), threads, [&](std::size_t i) {
      const long long m = m_top - static_cast<long long>(i);
      std::int32_t* row = out.data() + i * static_cast<std::size_t>(ncols);
      std::vector<double> metres(static_cast<std::size_t>(ncols));
      if (ground) {
        ground->row(disc_row(m), metres.data());
      } else {
        // The half puts the sample at the centre of the cell rather than its south-west corner.
        const double lat = (static_cast<double>(m) + 0.5) / k;
        for (int c = 0; c < ncols; ++c) {
          metres[static_cast<std::size_t>(c)] =
              layout.values(lat, (static_cast<double>(n0 + c) + 0.5) / k);
        }
      }
      for (int c = 0; c < ncols; ++c) {
        const double h = metres[static_cast<std::size_t>(c)];
        // Comes first, so whatever the source gave for a sea column is dropped, be it NaN or a
        // height out of range.
        if (n0 + c - n_west >= sea_from) {
          row[c] = kSea;
        } else if (std::isnan(h)) {
          row[c] = ground ? kSea : kNoValue;  // the terrain's NaN is land the sea drowned
        } else {
          const double cm = std::round(h * 100);
          // Must precede the cast below, as converting a double beyond the int32 range is
          // undefined. Infinities fail here too.
          if (!(cm >= kLeastCm && cm <= kMostCm)) {
            throw std::invalid_argument("value " + std::to_string(h) + " m of cell (" +
                                        std::to_string(m) + ", " + std::to_string(n0 + c) +
                                        ") lies outside -9999 .. 99999.99");
          }
          // Compared after rounding, so anything that rounds to -9999.00 m becomes a cell without
          // data.
          row[c] = cm == kNoDataCm ? kNoValue : static_cast<std::int32_t>(cm);
        }
      }
    });
    return out;
  }

  // Which records a sheet gets, from its cells.
  Span span(const Sheet& sh, View cells) const {
    const long long n = static_cast<long long>(grid_cols) * grid_rows;
    // First and last cell with data in record order; -1 means none was found. Gaps between them
    // stay inside the span and get records.
    long long first = -1, last = -1;
    for (int y = 0; y < grid_rows; ++y) {
      for (int x = 0; x < grid_cols; ++x) {
        if (has_data(cells.at(x, y))) {
          const long long i = static_cast<long long>(y) * grid_cols + x;
          if (first < 0) first = i;
          last = i;
        }
      }
    }
    Span s;
    s.any_data = first >= 0;
    // With trim, a sheet without data keeps start and end at 0 and so has no records; without trim
    // every cell gets one.
    if (!layout.trim) {
      s.start = 0, s.end = n;
    } else if (s.any_data) {
      s.start = first, s.end = last + 1;
    }
    // Replaces the start found above. With 225 columns, point (3, 2) is index 2 * 225 + 3 = 453.
    // The end is pulled up so that a start behind the last data leaves an empty span, not a
    // negative one.
    if (const Fault* f = sh.faults[Fault::Kind::start_point]) {
      s.start = static_cast<long long>(f->y) * grid_cols + f->x;
      s.end = std::max(s.end, s.start);
    }
    // Works on the span as the start point left it: a full 5 m sheet of 33750 cells ends at 33650
    // by default, and a short span shrinks to nothing at most.
    if (const Fault* f = sh.faults[Fault::Kind::short_records]) {
      s.end = std::max(s.start, s.end - (f->records < 0 ? 100 : f->records));
    }
    // Resets the end to the full grid, since the surplus only exists beyond the last cell. This
    // undoes the cut of short_records when a sheet has both.
    if (const Fault* f = sh.faults[Fault::Kind::extra_records]) {
      s.end = n;
      s.extra = f->records < 0 ? 10 : f->records;
    }
    return s;
  }

  // Whether the records of a sheet depend on more than its cells one by one.
  static bool reshaped(const Sheet& sh) {
    // Trimming does not count: the cells it leaves out have no data and read as NaN with or
    // without a record. Extra records lie past the grid and belong to no cell.
    return sh.faults[Fault::Kind::start_point] || sh.faults[Fault::Kind::short_records];
  }

  std::vector<std::int32_t> sheet_grid(const Sheet& sh) const {
    return compute(sh.m_south + grid_rows - 1, grid_rows, sh.n_west, grid_cols);
  }

  // Held by reference, not copied.
  const DemSpec& layout;
  int k = 0, grid_cols = 0, grid_rows = 0;  // cells per degree, a sheet's grid
  long long m_south = 0, n_west = 0;
  // Size of the rectangle in cells, and the first sea column within it.
  int rows = 0, cols = 0, sea_from = 0;
  std::vector<std::string> secondaries;  // south to north, west to east in a row
  std::vector<Sheet> sheets;             // in the order of sheet_meshes

 private:
  // Where a cell centre lies among the disc's points, in fractional point rows and columns of
  // the rectangle: the disc's point of row gr lies 1.5" (gr + 1) north of its south edge, of
  // column gc 2.25" gc east of its west edge.
  double disc_row(long long m) const {
    // A degree holds 2400 points of 1.5". In the southernmost row at 18000 cells a degree this
    // gives 0.5 * 2400 / 18000 - 1 = -0.933, just short of a full step south of point row 0.
    return (static_cast<double>(m - m_south) + 0.5) * 2400.0 / k - 1;
  }
  double disc_column(long long n) const {
    return (static_cast<double>(n - n_west) + 0.5) * 1600.0 / k;
  }

  // Checks a fault as far as possible without cells and hangs it on its sheet. Limits that depend
  // on the number of records or bytes are checked in sheet_file.
  void add_fault(const Fault& f) {
    auto it = index_.find(f.mesh);
    if (it == index_.end()) {
      throw std::invalid_argument("fault for " + f.mesh + ", not a " +
                                  product_name(layout.product) + " sheet of the rectangle");
    }
    // Has to come before the kind is used as an array index below.
    if (static_cast<unsigned>(f.kind) > static_cast<unsigned>(Fault::Kind::srs_spacing)) {
      throw std::invalid_argument("unknown fault kind");
    }
    Sheet& sh = sheets[it->second];
    const Fault*& slot = sh.faults.of[static_cast<int>(f.kind)];
    // One slot a kind: a second fault of the same kind would silently replace the first.
    if (slot) throw std::invalid_argument("two faults of one kind for " + f.mesh);
    slot = &f;
    switch (f.kind) {
      case Fault::Kind::start_point:
        if (f.x < 0 || f.x >= grid_cols || f.y < 0 || f.y >= grid_rows) {
          throw std::invalid_argument("start point outside the grid of " + f.mesh);
        }
        break;
      case Fault::Kind::bomb:
        if (layout.packing == Packing::files) throw std::invalid_argument("a bomb needs zips");
        // -1 stands for the default size, here and in the limits below.
        if (f.bytes < -1) throw std::invalid_argument("bomb of negative size");
        // zip_bytes adds entries with overwrite, so a bomb of the same name would take the place
        // of the sheet.
        if (bomb_name(layout, f) == sheet_file_name(layout, f.mesh)) {
          throw std::invalid_argument("a bomb needs a name of its own");
        }
        break;
      case Fault::Kind::duplicate:
        // The same name would replace the sheet's entry in a zip, or its file when sheets are
        // written loose.
        if (duplicate_name(layout, f) == sheet_file_name(layout, f.mesh)) {
          throw std::invalid_argument("a duplicate needs a name of its own");
        }
        break;
      case Fault::Kind::cut_short:
        if (f.bytes < -1) throw std::invalid_argument("cut_short to negative bytes");
        break;
      case Fault::Kind::extra_records:
      case Fault::Kind::short_records:
      case Fault::Kind::bad_record:
        if (f.records < -1) throw std::invalid_argument("negative record count in a fault");
        break;
      default:
        break;
    }
  }

  std::map<std::string, std::size_t> index_;
};

// The text of a sheet around its records, as the files have it; {name} is filled in.
constexpr std::string_view kSheetHead = R"(<?xml version="1.0" encoding="{encoding}"?>
<Dataset xmlns="http://fgd.gsi.go.jp/layout/2008/FGD_GMLSchema" xmlns:gml="http://www.opengis.net/gml/3.2" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://fgd.gsi.go.jp/layout/2008/FGD_GMLSchema FGD_GMLSchema.xsd" gml:id="Dataset1">
  <gml:description>基盤地図情報メタデータ ID=fmdid:15-3101</gml:description>
  <DEM gml:id="DEM001">
    <fid>fgoid:10-00100-15-60101-{mesh}</fid>
    <lfSpanFr gml:id="DEM001-1">
      <gml:timePosition>{date}</gml:timePosition>
    </lfSpanFr>
    <devDate gml:id="DEM001-2">
      <gml:timePosition>{date}</gml:timePosition>
    </devDate>
    <orgGILvl>{level}</orgGILvl>
    <orgMDId>H23N0012</orgMDId>
    <type>{type}</type>
    <mesh>{mesh}</mesh>
    <coverage gml:id="DEM001-3">
      <gml:boundedBy>
        <gml:Envelope srsName="{srs}">
          <gml:lowerCorner>{lower}</gml:lowerCorner>
          <gml:upperCorner>{upper}</gml:upperCorner>
        </gml:Envelope>
      </gml:boundedBy>
      <gml:gridDomain>
        <gml:Grid dimension="2" gml:id="DEM001-4">
          <gml:limits>
            <gml:GridEnvelope>
              <gml:low>0 0</gml:low>
              <gml:high>{high}</gml:high>
            </gml:GridEnvelope>
          </gml:limits>
          <gml:axisLabels>x y</gml:axisLabels>
        </gml:Grid>
      </gml:gridDomain>
      <gml:rangeSet>
        <gml:DataBlock>
          <gml:rangeParameters>
            <gml:QuantityList uom="DEM構成点"></gml:QuantityList>
          </gml:rangeParameters>
          <gml:tupleList>
)";
// Has to begin with the closing tupleList tag: a default cut_short looks for that tag to find the
// end of the records.
constexpr std::string_view kSheetTail = R"(          </gml:tupleList>
        </gml:DataBlock>
      </gml:rangeSet>
      <gml:coverageFunction>
        <gml:GridFunction>
          <gml:sequenceRule order="+x-y">Linear</gml:sequenceRule>
          <gml:startPoint>{start}</gml:startPoint>
        </gml:GridFunction>
      </gml:coverageFunction>
    </coverage>
  </DEM>
</Dataset>
)";
constexpr std::string_view kMeta = R"(<?xml version="1.0" encoding="{encoding}"?>
<MD_Metadata xmlns="http://zgate.gsi.go.jp/ch/jmp/">
  <identificationInfo>
    <MD_DataIdentification>
      <citation>
        <CI_Citation>
          <title>基盤地図情報 数値標高モデル {product} {mesh}</title>
          <date>{date}</date>
        </CI_Citation>
      </citation>
    </MD_DataIdentification>
  </identificationInfo>
</MD_Metadata>
)";

using Fields = std::map<std::string_view, std::string>;

// Appends text with every {name} replaced by its field.
void fill(std::string& out, std::string_view text, const Fields& fields) {
  // Copies the text between fields and looks each name up with at(), so a name without a field
  // throws. Inserted values are not scanned again, so braces in them stay as they are.
  for (std::size_t at = 0;;) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      return;
    }
    const std::size_t close = text.find('}', open);
    out.append(text.substr(at, open - at));
    out += fields.at(text.substr(open + 1, close - open - 1));
    at = close + 1;
  }
}

// The finished bytes of a sheet's file; `bumped`: the different duplicate's copy.
std::string sheet_file(const Plan& plan, const Plan::Sheet& sh, View cells, bool bumped) {
  const DemSpec& layout = plan.layout;
  const SheetFaults& f = sh.faults;
  // The records come from the same span that the expected values use; the faults handled below
  // change only the text.
  const Span span = plan.span(sh, cells);
  const bool five = is_5m(layout.product);

  std::string srs = srs_name(layout.datum_of ? layout.datum_of(sh.mesh) : layout.datum);
  if (const Fault* s = f[Fault::Kind::srs_spacing]) {
    // By default the name gets one space on each side.
    srs = s->text.empty() ? " " + srs + " " : s->text;
  }
  long long off_n = 0, off_e = 0;
  if (const Fault* e = f[Fault::Kind::envelope_off]) {
    off_n = e->north, off_e = e->east;
    // An offset fault without numbers moves the envelope one cell east, so that it has an effect.
    if (off_n == 0 && off_e == 0) off_e = 1;
  }
  // The upper limit is inclusive: "224 149" for a 5 m sheet. A bad grid claims one row more, "224
  // 150", unless the fault brings its own text.
  const int high_y = f[Fault::Kind::bad_grid] ? plan.grid_rows : plan.grid_rows - 1;
  std::string high = std::to_string(plan.grid_cols - 1) + " " + std::to_string(high_y);
  if (const Fault* g = f[Fault::Kind::bad_grid]; g && !g->text.empty()) high = g->text;
  const double k = plan.k;
  // Only the envelope moves; the labels and records below keep the sheet's true place.
  const long long south = sh.m_south + off_n, west = sh.n_west + off_e;

  const long long records = span.end - span.start + span.extra;
  std::string out;
  // An estimate that spares reallocations; a longer text simply grows.
  out.reserve(2048 + static_cast<std::size_t>(records) * 20);
  fill(out, kSheetHead,
       {{"encoding", layout.shift_jis ? "Shift_JIS" : "UTF-8"},
        {"mesh", sh.mesh},
        {"date", iso_date(layout.date)},
        {"level", five ? "1000" : "2500"},
        {"type", five ? "5mメッシュ（標高）" : "10mメッシュ（標高）"},
        {"srs", srs},
        {"lower", degrees_text(south / k) + " " + degrees_text(west / k)},
        {"upper", degrees_text((south + plan.grid_rows) / k) + " " +
                      degrees_text((west + plan.grid_cols) / k)},
        {"high", high}});

  // -1 matches no record, because the count in the loop starts at 0.
  long long bad = -1;
  if (const Fault* b = f[Fault::Kind::bad_record]) {
    if (records == 0) {
      throw std::invalid_argument("bad_record for " + sh.mesh + ", a sheet without records");
    }
    // The middle record by default: 33750 records give number 16875. Numbers count from the first
    // record written, not from the first cell.
    bad = b->records < 0 ? records / 2 : b->records;
    if (bad >= records) throw std::invalid_argument("bad_record past the records of " + sh.mesh);
  }
  // Makes the first data record one metre higher, once, so the copy differs in a single value.
  bool bump = bumped;
  const long long n_cells = static_cast<long long>(plan.grid_cols) * plan.grid_rows;
  for (long long i = span.start; i < span.end + span.extra; ++i) {
    // Tested first, so the bad record can also fall among the extra ones.
    if (i - span.start == bad) {
      const std::string& text = f[Fault::Kind::bad_record]->text;
      out += text.empty() ? "地表面,12.3x" : text;
    } else if (i >= n_cells) {
      out += "地表面,100.00";
    } else {
      const int x = static_cast<int>(i % plan.grid_cols), y = static_cast<int>(i / plan.grid_cols);
      std::int32_t cm = cells.at(x, y);
      // Rows run southward while m grows northward: index 453 of a 5 m sheet is x 3, y 2, so m is
      // m_south + 147.
      const long long m = sh.m_south + plan.grid_rows - 1 - y, n = sh.n_west + x;
      if (has_data(cm)) {
        if (bump) cm += 100, bump = false;
        out += layout.label_of ? layout.label_of(m, n) : std::string("地表面");
        out += ',';
        append_metres(out, cm);
      } else {
        // Sea and missing data share the value -9999. and differ only in their label; a label from
        // the caller replaces both.
        out += layout.no_data_label_of ? layout.no_data_label_of(m, n)
                                       : std::string(cm == kSea ? "海水面" : "データなし");
        out += ",-9999.";
      }
    }
    out += '\n';
  }
  // Still set when no data record was written, in which case the copy would equal the original.
  if (bump) {
    throw std::invalid_argument("a different duplicate of " + sh.mesh +
                                " needs a record with data");
  }
  // The start point is x then y, the reverse of the division that made the index: 453 gives "3 2".
  fill(out, kSheetTail,
       {{"start", std::to_string(span.start % plan.grid_cols) + " " +
                      std::to_string(span.start / plan.grid_cols)}});
  // Converts the finished text, so labels and fault texts from the caller need a Shift_JIS form
  // too. It must precede the cut, whose size counts bytes of the encoded file.
  if (layout.shift_jis) out = to_cp932(out);

  if (const Fault* c = f[Fault::Kind::cut_short]) {
    long long keep = c->bytes;
    // Half way between the first record and the closing tag, which can be in the middle of a
    // record or of a multi-byte character.
    if (keep < 0) {
      const std::string_view open = "<gml:tupleList>\n";
      const std::size_t a = out.find(open) + open.size();
      const std::size_t b = out.rfind("</gml:tupleList>");
      keep = static_cast<long long>(a + (b - a) / 2);
    }
    // The cut has to remove something; a size equal to the file's is refused as well.
    if (keep >= static_cast<long long>(out.size())) {
      throw std::invalid_argument("cut_short at " + std::to_string(keep) + " bytes of a file of " +
                                  std::to_string(out.size()));
    }
    out.resize(static_cast<std::size_t>(keep));
  }
  // Last, so it replaces the whole file whatever the other faults did to it.
  if (const Fault* x = f[Fault::Kind::not_xml]) {
    out = x->text.empty() ? "This is not an XML file.\n" : x->text;
  }
  return out;
}

std::string meta_file(const DemSpec& layout, const std::string& secondary) {
  std::string out;
  fill(out, kMeta,
       {{"encoding", layout.shift_jis ? "Shift_JIS" : "UTF-8"},
        {"product", product_name(layout.product)},
        {"mesh", secondary},
        {"date", iso_date(layout.date)}});
  return layout.shift_jis ? to_cp932(out) : out;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  // Checked after the close, as buffered bytes may fail to reach the disk only then. Binary mode
  // keeps the line ends as they were made.
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// ---- Zips ----

// 2016-10-01 00:00 in every entry, so the same layout gives the same bytes.
constexpr std::time_t kEntryTime = 1475280000;

// The bomb's content: spaces made as libzip reads them, never all in memory.
struct Spaces {
  std::uint64_t size, at = 0;
};

// The callback through which libzip pulls the content piece by piece; the position is kept in
// Spaces between calls.
zip_int64_t spaces_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Spaces*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Rewinds, so the content can be read again from the start after another open.
      s->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // At the end of the content n is 0, which tells libzip that there is no more.
      const std::uint64_t n = std::min<std::uint64_t>(len, s->size - s->at);
      std::memset(data, ' ', n);
      s->at += n;
      return static_cast<zip_int64_t>(n);
    }
    // Nothing to release: the state belongs to zip_bytes.
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      st->mtime = kEntryTime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    // None of the commands above records an error of its own, so an empty one is reported.
    case ZIP_SOURCE_ERROR: {
      zip_error_t none;
      zip_error_init(&none);
      const zip_int64_t n = zip_error_to_data(&none, data, len);
      zip_error_fini(&none);
      return n;
    }
    case ZIP_SOURCE_SUPPORTS:
      // Sequential reading only; seeking is not offered.
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      return -1;
  }
}

struct Entry {
  std::string name;
  // Not owned. libzip reads through it only in zip_close, so the string must stay alive and
  // unmoved until zip_bytes returns.
  const std::string* bytes = nullptr;  // or, for a bomb, null and spaces
  std::uint64_t spaces = 0;
  bool store = false;  // zips in a zip: already deflated
};

[[noreturn]] void zip_failure(const std::string& what, zip_error_t* e) {
  throw std::runtime_error(what + ": " + zip_error_strerror(e));
}

// A zip of the entries, built in memory.
std::string zip_bytes(const std::vector<Entry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) zip_failure("cannot make a zip in memory", &err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(src);
    zip_failure("cannot make a zip in memory", &err);
  }
  // Closing or discarding the archive gives up its reference to the source. This second one keeps
  // the buffer alive so the finished zip can be read back.
  zip_source_keep(src);
  // Held by pointer, so each state keeps its address while the vector grows; libzip uses the
  // addresses until zip_close.
  std::vector<std::unique_ptr<Spaces>> spaces;
  auto fail = [&](const std::string& what) {
    // The message is copied first, as zip_discard destroys the archive it comes from.
    std::string why = what + ": " + zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    throw std::runtime_error(why);
  };
  for (const Entry& e : entries) {
    zip_source_t* s;
    if (e.bytes) {
      // The final 0 leaves the buffer's memory in our hands.
      s = zip_source_buffer(za, e.bytes->data(), e.bytes->size(), 0);
    } else {
      spaces.push_back(std::make_unique<Spaces>(Spaces{e.spaces}));
      s = zip_source_function(za, spaces_source, spaces.back().get());
    }
    if (!s) fail("cannot add " + e.name);
    const zip_int64_t idx =
        zip_file_add(za, e.name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it is still
      // ours to free.
      zip_source_free(s);
      fail("cannot add " + e.name);
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // Level 1 for the records: deflate all the same, several times faster on them. The bomb
    // at 9, as small as deflate makes it.
    const zip_uint32_t level = e.bytes ? 1 : 9;
    if (zip_set_file_compression(za, i, e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 e.store ? 0 : level) != 0 ||
        zip_file_set_mtime(za, i, kEntryTime, 0) != 0) {
      fail("cannot set up " + e.name);
    }
  }
  // The entries are read, compressed and written only here. After a failure the archive is still
  // open, which is why fail can discard it.
  if (zip_close(za) != 0) fail("cannot write the zip");
  std::string out;
  zip_stat_t st;
  if (zip_source_stat(src, &st) != 0 || zip_source_open(src) != 0) {
    zip_source_free(src);
    throw std::runtime_error("cannot read back the zip made in memory");
  }
  out.resize(st.size);
  const zip_int64_t got = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  if (got != static_cast<zip_int64_t>(st.size))
    throw std::runtime_error("cannot read back the zip made in memory");
  return out;
}

// Little-endian whatever the machine: bytes 00 04 00 00 give 1024. The at() calls throw when an
// offset leads outside the zip.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
  return v;
}
std::uint32_t le16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b.at(at)) | static_cast<unsigned char>(b.at(at + 1)) << 8;
}
// Overwrites in place, so the length and all offsets in the zip stay the same.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<char>(v >> (8 * i) & 0xFF);
}

// Rewrites the uncompressed size that the local and the central header of entry `name`
// declare, leaving the data and its CRC as they are.
void declare_size(std::string& zip, const std::string& name, std::uint32_t size) {
  // Searched from the back, since the end record closes the zip. It holds the number of entries at
  // offset 10 and the start of the central directory at 16.
  const std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) throw std::logic_error("zip without an end record");
  std::size_t at = le32(zip, eocd + 16);
  const std::uint32_t count = le16(zip, eocd + 10);
  for (std::uint32_t e = 0; e < count; ++e) {
    if (le32(zip, at) != 0x02014b50) throw std::logic_error("zip central directory out of step");
    const std::uint32_t name_len = le16(zip, at + 28);
    // A central header is 46 fixed bytes followed by the name, the extra field and the comment.
    const std::size_t next = at + 46 + name_len + le16(zip, at + 30) + le16(zip, at + 32);
    if (zip.compare(at + 46, name_len, name) == 0) {
      const std::size_t local = le32(zip, at + 42);
      // Stops where the 32-bit fields would not be the true place of the size: 0xFFFFFFFF refers
      // to a ZIP64 field, and flag bit 3 to a descriptor after the data.
      if (le32(zip, at + 24) == 0xFFFFFFFF || le32(zip, local) != 0x04034b50 ||
          (le16(zip, local + 6) & 8) != 0) {
        throw std::logic_error("zip entry " + name + " not in the plain layout");
      }
      put32(zip, at + 24, size);
      put32(zip, local + 22, size);
      return;
    }
    at = next;
  }
  throw std::logic_error("no entry " + name + " in the zip");
}

}  // namespace

bool is_5m(Product p) { return p == Product::dem5a || p == Product::dem5b || p == Product::dem5c; }

const char* product_name(Product p) {
  switch (p) {
    case Product::dem5a:
      return "DEM5A";
    case Product::dem5b:
      return "DEM5B";
    case Product::dem5c:
      return "DEM5C";
    case Product::dem10a:
      return "DEM10A";
    case Product::dem10b:
      return "DEM10B";
  }
  return "?";
}

// Cells of 0.2" and 0.4", in both directions.
int cells_per_degree(Product p) { return is_5m(p) ? 18000 : 9000; }
int sheet_columns(Product p) { return is_5m(p) ? 225 : 1125; }
int sheet_rows(Product p) { return is_5m(p) ? 150 : 750; }

// Nine decimals without trailing zeros: 139.625 gives "139.625" and 140 gives "140". The loop
// stops at the point, so zeros of the whole number survive.
std::string degrees_text(double deg) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9f", deg);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string sheet_file_name(const DemSpec& layout, const std::string& mesh) {
  return file_name_with_date(layout, mesh, layout.date);
}

// The two naming schemes for mesh 533945: "FG-GML-533945-DEM5A-20240101.zip" with the zip date, or
// "FG-GML-5339-45-DEM5A.zip" without one.
std::string zip_file_name(const DemSpec& layout, const std::string& secondary) {
  if (layout.new_zip_names)
    return "FG-GML-" + secondary + "-" + product_in_names(layout) + "-" + layout.zip_date + ".zip";
  return "FG-GML-" + secondary.substr(0, 4) + "-" + secondary.substr(4, 2) + "-" +
         product_in_names(layout) + ".zip";
}

std::string meta_entry_name(const DemSpec& layout, const std::string& secondary) {
  const std::string zip = zip_file_name(layout, secondary);
  // Drops the four characters of ".zip".
  return zip.substr(0, zip.size() - 4) + "-meta.xml";
}

std::vector<fs::path> write_dem(const fs::path& dir, const DemSpec& layout) {
  const Plan plan(layout);
  // Computed once for the whole rectangle; the sheets are then views into it, so the grid must
  // outlive every use of view.
  const std::vector<std::int32_t> grid =
      plan.compute(plan.m_south + plan.rows - 1, plan.rows, plan.n_west, plan.cols);
  auto view = [&](const Plan::Sheet& sh) {
    // Rows between the north edge of the rectangle and that of the sheet: in 3000 rows, the
    // southernmost 5 m sheets start at row 2850.
    const std::size_t i =
        static_cast<std::size_t>(plan.m_south + plan.rows - (sh.m_south + plan.grid_rows));
    const std::size_t j = static_cast<std::size_t>(sh.n_west - plan.n_west);
    return View{grid.data() + i * plan.cols + j, static_cast<std::size_t>(plan.cols)};
  };

  // The sheets each secondary mesh gets; a fault must find its sheet among them.
  std::vector<std::vector<std::size_t>> groups(plan.secondaries.size());
  // char rather than bool, since vector<bool> packs its elements into shared bytes and threads
  // write neighbouring ones at the same time.
  std::vector<char> written(plan.sheets.size());
  parallel_for(plan.sheets.size(), processors(), [&](std::size_t s) {
    written[s] = !layout.skip_empty || plan.span(plan.sheets[s], view(plan.sheets[s])).any_data;
  });
  // Done in one thread to keep the sheets of a group in their layout order.
  for (std::size_t s = 0; s < plan.sheets.size(); ++s) {
    if (written[s]) groups[plan.sheets[s].secondary].push_back(s);
  }
  // A fault on a skipped sheet would vanish unnoticed. This is checked before the directory is
  // made.
  for (const Fault& f : layout.faults) {
    if (!written[static_cast<std::size_t>(&plan.sheet(f.mesh) - plan.sheets.data())]) {
      throw std::invalid_argument("fault for " + f.mesh +
                                  ", a sheet without data that is not written");
    }
  }

  std::filesystem::create_directories(dir);
  // One slot a group, so the workers need no lock and the result does not depend on which finishes
  // first.
  std::vector<std::vector<fs::path>> paths(groups.size());
  std::vector<std::string> inner(groups.size());
  // A secondary mesh a worker; with fewer meshes than processors, its sheets share them.
  const unsigned outer_threads =
      static_cast<unsigned>(std::min<std::size_t>(processors(), groups.size()));
  // With 16 processors and two meshes, two workers use eight threads each.
  const unsigned inner_threads = std::max(processors() / std::max(outer_threads, 1u), 1u);
  parallel_for(groups.size(), outer_threads, [&](std::size_t g) {
    const std::vector<std::size_t>& members = groups[g];
    // A mesh whose sheets are all skipped gets no zip and no metadata.
    if (members.empty()) return;
    // Each sheet's file, then its duplicate when it has one.
    std::vector<std::string> names(2 * members.size()), bytes(2 * members.size());
    // Sheet i owns slots 2i and 2i + 1. Where there is no duplicate the second name stays empty,
    // and the loops below pass over it.
    parallel_for(members.size(), inner_threads, [&](std::size_t i) {
      const Plan::Sheet& sh = plan.sheets[members[i]];
      names[2 * i] = sheet_file_name(layout, sh.mesh);
      bytes[2 * i] = sheet_file(plan, sh, view(sh), false);
      if (const Fault* d = sh.faults[Fault::Kind::duplicate]) {
        names[2 * i + 1] = duplicate_name(layout, *d);
        // The copy relies on slot 2i having been filled just above. A different duplicate is built
        // anew and carries the sheet's other faults too.
        bytes[2 * i + 1] = d->different ? sheet_file(plan, sh, view(sh), true) : bytes[2 * i];
      }
    });
    // Loose sheets come without metadata, and Plan has already refused bombs for this packing.
    if (layout.packing == Packing::files) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) continue;
        paths[g].push_back(dir / names[i]);
        write_file(paths[g].back(), bytes[i]);
      }
      return;
    }
    const std::string& secondary = plan.secondaries[g];
    const std::string meta = meta_file(layout, secondary);
    std::vector<Entry> entries;
    std::vector<std::string> lying;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Points into bytes, which must not be resized until the zip is built.
      if (!names[i].empty()) entries.push_back({names[i], &bytes[i]});
    }
    entries.push_back({meta_entry_name(layout, secondary), &meta});
    for (std::size_t s : members) {
      if (const Fault* b = plan.sheets[s].faults[Fault::Kind::bomb]) {
        const std::string name = bomb_name(layout, *b);
        entries.push_back(
            {name, nullptr, b->bytes < 0 ? kBombBytes : static_cast<std::uint64_t>(b->bytes)});
        if (b->lies) lying.push_back(name);
      }
    }
    std::string zip = zip_bytes(entries);
    // Has to follow zip_bytes, because libzip writes the size it counted itself.
    for (const std::string& name : lying) declare_size(zip, name, kLyingSize);
    if (layout.packing == Packing::zips) {
      paths[g].push_back(dir / zip_file_name(layout, secondary));
      write_file(paths[g].back(), zip);
    } else {
      inner[g] = std::move(zip);
    }
  });

  std::vector<fs::path> out;
  if (layout.packing == Packing::zip_of_zips) {
    std::vector<Entry> entries;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      // Stored as they are, since compressing them again would gain little.
      if (!groups[g].empty())
        entries.push_back({zip_file_name(layout, plan.secondaries[g]), &inner[g], 0, true});
    }
    out.push_back(dir / kPackName);
    write_file(out.back(), zip_bytes(entries));
    return out;
  }
  // In the order of the secondary meshes, south to north and west to east.
  for (const std::vector<fs::path>& p : paths) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string sheet_bytes(const DemSpec& layout, const std::string& mesh) {
  const Plan plan(layout);
  const Plan::Sheet& sh = plan.sheet(mesh);
  // Computes this sheet alone, not the rectangle. The result is the sheet's own file with its
  // faults, not its duplicate.
  const std::vector<std::int32_t> cells = plan.sheet_grid(sh);
  return sheet_file(plan, sh, View{cells.data(), static_cast<std::size_t>(plan.grid_cols)}, false);
}

namespace {

// A sheet's cells as the reader sees them: its values, NaN for the cells without a record.
void seen_sheet(const Plan& plan, const Plan::Sheet& sh, View cells, float* out,
                std::size_t stride) {
  const Span span = plan.span(sh, cells);
  for (int y = 0; y < plan.grid_rows; ++y) {
    for (int x = 0; x < plan.grid_cols; ++x) {
      const long long i = static_cast<long long>(y) * plan.grid_cols + x;
      // Of the faults, only those that move the span show here; cells before the start or after
      // the end are NaN even if they hold data.
      out[static_cast<std::size_t>(y) * stride + x] = i >= span.start && i < span.end
                                                          ? seen(cells.at(x, y))
                                                          : std::numeric_limits<float>::quiet_NaN();
    }
  }
}

}  // namespace

float cell_value(const DemSpec& layout, long long m, long long n) {
  const Plan plan(layout);
  // sheet_index presumes a cell inside the rectangle.
  if (!plan.inside(m, n)) throw std::out_of_range("cell outside the rectangle");
  const Plan::Sheet& sh = plan.sheets[plan.sheet_index(m, n)];
  // Without a fault that moves the span, the value depends on this cell alone, so one cell is
  // computed instead of a sheet.
  if (!Plan::reshaped(sh)) return seen(plan.compute(m, 1, n, 1)[0]);
  // Here the span hangs on where the sheet's last data lies, so the whole sheet is needed. Each
  // call also builds a new Plan; for many cells all_cells does that work once.
  const std::vector<std::int32_t> cells = plan.sheet_grid(sh);
  const int y = static_cast<int>(sh.m_south + plan.grid_rows - 1 - m),
            x = static_cast<int>(n - sh.n_west);
  const Span span = plan.span(sh, View{cells.data(), static_cast<std::size_t>(plan.grid_cols)});
  const long long i = static_cast<long long>(y) * plan.grid_cols + x;
  return i >= span.start && i < span.end ? seen(cells[static_cast<std::size_t>(i)])
                                         : std::numeric_limits<float>::quiet_NaN();
}

Cells all_cells(const DemSpec& layout) {
  const Plan plan(layout);
  const std::vector<std::int32_t> grid =
      plan.compute(plan.m_south + plan.rows - 1, plan.rows, plan.n_west, plan.cols);
  Cells c{plan.m_south + plan.rows - 1, plan.n_west, plan.rows, plan.cols,
          std::vector<float>(static_cast<std::size_t>(plan.rows) * plan.cols)};
  // The sheets cover separate blocks of c.v, so the threads write without a lock.
  parallel_for(plan.sheets.size(), processors(), [&](std::size_t s) {
    const Plan::Sheet& sh = plan.sheets[s];
    // The sheet's offset in the grid is also its offset in the output, as both have the same shape
    // and start at the north-west cell.
    const std::size_t i = static_cast<std::size_t>(c.m_north - (sh.m_south + plan.grid_rows - 1));
    const std::size_t j = static_cast<std::size_t>(sh.n_west - plan.n_west);
    seen_sheet(plan, sh, View{grid.data() + i * plan.cols + j, static_cast<std::size_t>(plan.cols)},
               c.v.data() + i * plan.cols + j, static_cast<std::size_t>(plan.cols));
  });
  return c;
}

Cells sheet_cells(const DemSpec& layout, const std::string& mesh) {
  const Plan plan(layout);
  const Plan::Sheet& sh = plan.sheet(mesh);
  const std::vector<std::int32_t> cells = plan.sheet_grid(sh);
  Cells c{sh.m_south + plan.grid_rows - 1, sh.n_west, plan.grid_rows, plan.grid_cols,
          std::vector<float>(cells.size())};
  // The output is just this sheet, so the stride is its own width.
  seen_sheet(plan, sh, View{cells.data(), static_cast<std::size_t>(plan.grid_cols)}, c.v.data(),
             static_cast<std::size_t>(plan.grid_cols));
  return c;
}

std::vector<std::string> sheet_meshes(const DemSpec& layout) {
  const Plan plan(layout);
  std::vector<std::string> out;
  // Without skipping, the layout alone gives the answer and no cell is computed.
  if (!layout.skip_empty) {
    for (const Plan::Sheet& sh : plan.sheets) out.push_back(sh.mesh);
    return out;
  }
  const std::vector<std::int32_t> grid =
      plan.compute(plan.m_south + plan.rows - 1, plan.rows, plan.n_west, plan.cols);
  for (const Plan::Sheet& sh : plan.sheets) {
    const std::size_t i =
        static_cast<std::size_t>(plan.m_south + plan.rows - (sh.m_south + plan.grid_rows));
    const std::size_t j = static_cast<std::size_t>(sh.n_west - plan.n_west);
    // The same test as in write_dem, so the list names exactly the sheets that get written.
    if (plan.span(sh, View{grid.data() + i * plan.cols + j, static_cast<std::size_t>(plan.cols)})
            .any_data) {
      out.push_back(sh.mesh);
    }
  }
  return out;
}

Window covering_window(const DemSpec& layout) {
  const Plan plan(layout);
  const double k = plan.k;
  // North, south, east, west, at the outer edges of the cells rather than their centres: 35.75,
  // 35.6667, 139.75 and 139.625 degrees for mesh 533945 alone.
  return {(plan.m_south + plan.rows) / k, plan.m_south / k, (plan.n_west + plan.cols) / k,
          plan.n_west / k};
}

}  // namespace morlan::dem
