#include "extraction/grid.hpp"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include "extraction/dialogue.hpp"
#include "run/file_names.hpp"
#include "run/run_observer.hpp"
#include "runtime/channels.hpp"
#include "runtime/frame.hpp"
#include "runtime/items.hpp"
#include "runtime/numtext.hpp"
#include "runtime/parallel.hpp"
#include "runtime/plain_scan.hpp"
#include "runtime/text_input.hpp"
#include "runtime/value_rules.hpp"

namespace morlan {
namespace {

// The single-precision value of 1.00001: the grid index of a point is rounded from its
// offset plus this, so a point a hair below a step still lands on its own cell.
constexpr double index_bias = 1.0000100135803223;
// The single-precision value of 0.00669447, the squared eccentricity of the ellipsoid.
constexpr double eccentricity_sq = 0.006694470066577196;
constexpr double pi_decimal = 3.141592654;
// Records read and handled together.
constexpr std::size_t chunk_records = 1 << 17;

// The text functions' middle and right parts, as views: no allocation per line.
std::string_view middle(std::string_view s, std::size_t start, std::size_t n) {
  return start - 1 >= s.size() ? std::string_view() : s.substr(start - 1, n);
}
std::string_view rightmost(std::string_view s, std::size_t n) {
  return n >= s.size() ? s : s.substr(s.size() - n);
}

std::int16_t grid_index(long double offset, double step) {
  return to_int16(offset / step + index_bias);
}

// The lines of point.txt as extraction writes them: longitude and latitude through
// "####.#########", the elevation through "#####.#", CR LF; 39 bytes. Field input reads such
// a line as exactly its three numbers, and the order of such coordinate texts (blanks before
// the digits, nine decimals) is the order of their values.
constexpr std::size_t plain_line = 39;

std::uint64_t byte_mask(__m128i a, __m128i b, __m128i c, __m128i eq) {
  auto bits = [&](__m128i v) {
    return static_cast<std::uint64_t>(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, eq))));
  };
  return bits(a) | bits(b) << 16 | bits(c) << 23;
}

constexpr std::uint64_t bits_of(std::initializer_list<int> positions) {
  std::uint64_t m = 0;
  for (int p : positions) m |= std::uint64_t{1} << p;
  return m;
}
constexpr std::uint64_t bit_range(int from, int to) {  // from .. to, both included
  return ((std::uint64_t{2} << to) - 1) & ~((std::uint64_t{1} << from) - 1);
}

// A run of digits that ends at the top bit of a field of width bits (blanks below it).
constexpr bool digits_to_the_top(std::uint64_t d, int width) {
  return d != 0 && d + (d & (~d + 1)) == std::uint64_t{1} << width;
}

// Whether the 39 bytes at q are such a line.
bool plain_point_line(const char* q) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 23));
  auto digits = [](__m128i v) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                         _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  };
  const std::uint64_t digit =
      static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(digits(a)))) |
      static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(digits(b)))) << 16 |
      static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(digits(c)))) << 23;
  const std::uint64_t blank = byte_mask(a, b, c, _mm_set1_epi8(' '));
  const std::uint64_t minus = byte_mask(a, b, c, _mm_set1_epi8('-'));
  const std::uint64_t dot = byte_mask(a, b, c, _mm_set1_epi8('.'));
  const std::uint64_t comma = byte_mask(a, b, c, _mm_set1_epi8(','));
  const std::uint64_t cr = byte_mask(a, b, c, _mm_set1_epi8('\r'));
  const std::uint64_t lf = byte_mask(a, b, c, _mm_set1_epi8('\n'));
  constexpr std::uint64_t required_digits =
      bits_of({3, 18, 34, 36}) | bit_range(5, 13) | bit_range(20, 28);
  if (dot != bits_of({4, 19, 35}) || comma != bits_of({14, 29}) || cr != bits_of({37}) ||
      lf != bits_of({38}) || (digit & required_digits) != required_digits ||
      (minus & ~bit_range(30, 33)) != 0 ||
      (digit | blank | minus | dot | comma | cr | lf) != bit_range(0, 38))
    return false;
  // Digits up to the point; the elevation's minus, if any, just before its digits.
  const std::uint64_t e = (digit >> 30) & 0x1F, m = (minus >> 30) & 0x1F;
  return digits_to_the_top((digit >> 0) & 0xF, 4) && digits_to_the_top((digit >> 15) & 0xF, 4) &&
         digits_to_the_top(e, 5) && (m == 0 || m == (e & (~e + 1)) >> 1);
}

// A coordinate text's bytes as one number whose order is that of the texts.
unsigned __int128 text_key(const char* f) {
  std::uint64_t w0, w1;
  std::memcpy(&w0, f, 8);
  std::memcpy(&w1, f + 6, 8);
  return static_cast<unsigned __int128>(__builtin_bswap64(w0)) << 64 | __builtin_bswap64(w1);
}

// The least and greatest coordinate texts of some lines.
struct TextExtent {
  const char* lon_lo = nullptr;
  const char* lon_hi = nullptr;
  const char* lat_lo = nullptr;
  const char* lat_hi = nullptr;
  void add(const char* f, const char*& lo, const char*& hi) {
    if (lo == nullptr || text_key(f) < text_key(lo)) lo = f;
    if (hi == nullptr || text_key(f) > text_key(hi)) hi = f;
  }
  void add_line(const char* q) {
    add(q, lon_lo, lon_hi);
    add(q + 15, lat_lo, lat_hi);
  }
};

// The plain lines from begin on, up to the first other line, looked through on all
// workers; extend(lon, lat) gets the values of the extreme texts. Returns the bytes taken.
template <class Extend>
std::size_t extent_of_plain_lines(const char* begin, const char* end, Extend extend) {
  struct Piece {
    TextExtent extent;
    const char* stop = nullptr;
    const char* end = nullptr;
  };
  std::vector<Piece> pieces(worker_count());
  const unsigned used =
      parallel_line_pieces(begin, end, [&](unsigned w, const char* from, const char* to) {
        Piece& piece = pieces[w];
        piece = Piece{};
        const char* q = from;
        piece.end = to;
        while (piece.end - q >= static_cast<std::ptrdiff_t>(plain_line) && plain_point_line(q)) {
          piece.extent.add_line(q);
          q += plain_line;
        }
        piece.stop = q;
      });
  TextExtent all;
  const char* taken = begin;
  for (unsigned w = 0; w < used; ++w) {
    const Piece& piece = pieces[w];
    for (const char* f : {piece.extent.lon_lo, piece.extent.lon_hi})
      if (f) all.add(f, all.lon_lo, all.lon_hi);
    for (const char* f : {piece.extent.lat_lo, piece.extent.lat_hi})
      if (f) all.add(f, all.lat_lo, all.lat_hi);
    taken = piece.stop;
    if (piece.stop != piece.end) break;
  }
  if (taken == begin) return 0;
  auto value = [](const char* f) {
    return static_cast<double>(numtext::scan_number(std::string_view(f, 14)).value);
  };
  extend(value(all.lon_lo), value(all.lat_lo));
  extend(value(all.lon_hi), value(all.lat_hi));
  return static_cast<std::size_t>(taken - begin);
}

}  // namespace

void cell_sizes(GridGeometry& g) { cell_sizes(g, 2.25L, 1.5L); }

void cell_sizes(GridGeometry& g, long double lon_seconds, long double lat_seconds) {
  const double data_ymid =
      static_cast<double>((static_cast<long double>(g.data_ymin) + g.data_ymax) / 2);
  const double mid_lat_rad =
      static_cast<double>(static_cast<long double>(data_ymid) / 180 * pi_decimal);
  const long double s = power(std::sin(static_cast<long double>(mid_lat_rad)), 2);
  const long double e = eccentricity_sq;
  g.cell_width_m = static_cast<double>(static_cast<long double>(30.91849315870623) *
                                       std::cos(static_cast<long double>(mid_lat_rad)) /
                                       std::sqrt(1 - e * s) * lon_seconds);
  g.cell_height_m = static_cast<double>(static_cast<long double>(30.711509439886605) /
                                        power(1 - e * s, 1.5L) * lat_seconds);
}

GridGeometry DATA_RANGE_CHECK(RunObserver& run) {
  frame::set_statement(stmt::range_open);
  run.progress(Progress::range_check);
  TextInput points(1, file_names::point_list);
  GridGeometry g;
  g.data_xmin = 1000;
  g.data_ymin = 1000;
  g.data_xmax = -1000;
  g.data_ymax = -1000;
  frame::set_statement(stmt::range_read);
  std::vector<double> values(3 * chunk_records);
  auto extend = [&g](double lon, double lat) {
    if (lon < g.data_xmin) g.data_xmin = lon;
    if (lat < g.data_ymin) g.data_ymin = lat;
    if (lon > g.data_xmax) g.data_xmax = lon;
    if (lat > g.data_ymax) g.data_ymax = lat;
  };
  // Each record: longitude, latitude, elevation (read and not used). The lines as extraction
  // writes them are looked through as texts; any other line is read field by field.
  for (;;) {
    if (points.take_lines([&](const char* begin, const char* end) {
          return extent_of_plain_lines(begin, end, extend);
        }) > 0) {
      frame::check();
      continue;
    }
    const std::size_t n = points.records(values, 3);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) extend(values[3 * i], values[3 * i + 1]);
    frame::check();
  }
  points.close();

  frame::set_statement(stmt::range_size);
  cell_sizes(g);
  g.grid_rows = grid_index(static_cast<long double>(g.data_ymax) - g.data_ymin, lat_step);
  g.grid_cols = grid_index(static_cast<long double>(g.data_xmax) - g.data_xmin, lon_step);
  g.first_row = 1;
  g.first_col = 1;
  return g;
}

namespace {

// The grid index of a text of latitude or longitude, remembered: a window's points share a
// few thousand of each, so most lines find both of theirs here. Keyed by the exact text, so
// the index is the one the text gives.
class IndexMemo {
 public:
  template <class Compute>
  std::int16_t operator()(std::string_view text, Compute compute) {
    if (text.size() > 16) return compute(text);
    // The first and the last eight bytes (all of them, overlapping) and the length are the
    // key: together they are the text.
    std::uint64_t w0 = 0, w1 = 0;
    if (text.size() >= 8) {
      std::memcpy(&w0, text.data(), 8);
      std::memcpy(&w1, text.data() + text.size() - 8, 8);
    } else {
      std::memcpy(&w0, text.data(), text.size());
    }
    const std::uint64_t h =
        (w0 * 0x9E3779B97F4A7C15ull) ^ ((w1 ^ text.size()) * 0xC2B2AE3D27D4EB4Full);
    Entry& e = entries_[(h ^ (h >> 32)) % entries];
    if (e.w0 == w0 && e.w1 == w1 && e.length == text.size() && e.length != 0) return e.index;
    const std::int16_t index = compute(text);
    e.w0 = w0;
    e.w1 = w1;
    e.length = static_cast<std::uint8_t>(text.size());
    e.index = index;
    return index;
  }

 private:
  static constexpr std::size_t entries = 4096;
  struct Entry {
    std::uint64_t w0 = 0, w1 = 0;
    std::uint8_t length = 0;
    std::int16_t index = 0;
  };
  std::vector<Entry> entries_ = std::vector<Entry>(entries);
};

// Each worker's memos, for the extent they were made for.
struct Memos {
  double xmin = 0, ymin = 0;
  IndexMemo rows_of, cols_of;
};
Memos& memos_for(const GridGeometry& g) {
  thread_local Memos m;
  if (m.xmin != g.data_xmin || m.ymin != g.data_ymin) m = Memos{g.data_xmin, g.data_ymin, {}, {}};
  return m;
}

// The value of an elevation text: blanks, an optional minus, digits, a point and one digit
// are read here as the text functions read them (one rounding of the tenths); any other
// text goes the general way.
double elevation_of(std::string_view t) {
  // The six characters of "#####.#" as the program writes them: blanks, a minus, at least one
  // digit, the point and a digit.
  bool neg;
  std::int32_t whole;
  if (t.size() == 6 && t[4] == '.' && plain::is_digit(t[5]) &&
      plain::blank_signed_digits(t.substr(0, 4), neg, whole)) {
    // One division in double precision: for tenths of this size it rounds as the extended
    // one followed by the rounding to double (tests check every one).
    const std::int32_t tenths = whole * 10 + (t[5] - '0');
    return static_cast<double>(neg ? -tenths : tenths) / 10;
  }
  plain::PlainNumber num;
  if (!plain::plain_text(t, num) || num.fraction != 1 || num.count == num.fraction)
    return static_cast<double>(text_to_number(t).value);
  // Negated as an integer: a text of -0 has the value 0, as the text functions give it.
  const auto tenths = static_cast<std::int64_t>(num.digits);
  return static_cast<double>(static_cast<long double>(num.neg ? -tenths : tenths) / 10);
}

}  // namespace

float grid_elevation(double elevation) {
  // A whole number of tenths, as every five-digit value text gives, reads back as itself.
  const double k = std::nearbyint(elevation * 10);
  if (std::fabs(k) < 100000 && static_cast<double>(static_cast<long double>(k) / 10) == elevation)
    return static_cast<float>(elevation);
  static const numtext::Image metres = numtext::parse_image("#####.#");
  std::string text;
  numtext::append_image(text, elevation, metres);
  return static_cast<float>(elevation_of(rightmost(text, 6)));
}

namespace {

// One piece of a chunk of point.txt lines, turned into grid cells and point.tmp lines on a
// worker. A line that cannot be read stops the piece there; the error is raised in file
// order, after everything before it is written and stored.
// Aligned so that the pieces the workers fill at once never share a cache line.
struct alignas(64) CellPiece {
  std::vector<std::int16_t> cells;  // row and column of each line
  std::vector<float> elevations;
  std::vector<std::uint32_t> ends;  // end of each line in text
  std::string text;
  Survey survey;  // of text, when its cells are kept
  std::exception_ptr error;
};

void cells_of(const GridGeometry& g, const std::vector<std::string_view>& lines, std::size_t begin,
              std::size_t end, CellPiece& piece, bool survey) {
  piece.cells.clear();
  piece.elevations.clear();
  piece.ends.clear();
  piece.text.clear();
  piece.error = nullptr;
  try {
    Memos& memo = memos_for(g);
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view rec = lines[i];
      const std::int16_t cell_col = memo.cols_of(middle(rec, 2, 13), [&](std::string_view t) {
        const double lon = static_cast<double>(text_to_number(t).value);
        return grid_index(static_cast<long double>(lon) - g.data_xmin, lon_step);
      });
      const std::int16_t cell_row = memo.rows_of(middle(rec, 18, 12), [&](std::string_view t) {
        const double lat = static_cast<double>(text_to_number(t).value);
        return grid_index(static_cast<long double>(lat) - g.data_ymin, lat_step);
      });
      const double elevation = elevation_of(rightmost(rec, 6));
      // The line put together in a buffer (each text's 15 bytes copied whole) and appended
      // at once.
      const items::IntText row_text = items::int_text(cell_row);
      const items::IntText col_text = items::int_text(cell_col);
      char line[2 * sizeof row_text.bytes + 3];
      std::memcpy(line, row_text.bytes, sizeof row_text.bytes);
      char* p = line + row_text.size;
      *p++ = ',';
      std::memcpy(p, col_text.bytes, sizeof col_text.bytes);
      p += col_text.size;
      *p++ = '\r';
      *p++ = '\n';
      piece.text.append(line, static_cast<std::size_t>(p - line));
      piece.cells.push_back(cell_row);
      piece.cells.push_back(cell_col);
      piece.elevations.push_back(static_cast<float>(elevation));
      piece.ends.push_back(static_cast<std::uint32_t>(piece.text.size()));
    }
    if (survey) piece.survey = survey_lines(piece.text, piece.elevations.size());
  } catch (...) {
    piece.error = std::current_exception();
  }
}

}  // namespace

void LOAD_GRID(const GridGeometry& g, ElevationGrid& grid, RunObserver& run, KnownRecords* known) {
  frame::set_statement(stmt::grid_open);
  run.progress(Progress::grid_load);
  // Rows side by side: the grid's first touch of its pages is most of this.
  parallel_pieces(static_cast<std::size_t>(g.grid_rows) + 1, 64,
                  [&](unsigned, std::size_t begin, std::size_t end) {
                    for (std::size_t r = begin; r < end; ++r)
                      for (int c = 0; c <= g.grid_cols; ++c)
                        grid.at(static_cast<int>(r), c) = -999.0f;
                  });

  TextInput points(1, file_names::point_list);
  // point.txt's lines are 39 bytes: room for their cells at once.
  if (known) known->reserve(static_cast<std::size_t>(points.length() / 39 + 1));
  frame::set_statement(stmt::grid_create);
  TextOutput cells(2, file_names::cell_list);
  // The cells are stored and written on a thread of their own while the next chunk is read
  // and turned into cells; a cell off the grid or a line that cannot be read stops the run
  // after the lines before it are written.
  struct Chunk {
    unsigned used = 0;
    std::vector<CellPiece> pieces;
  };
  auto store = [&](const Chunk& chunk) {
    for (unsigned w = 0; w < chunk.used; ++w) {
      const CellPiece& piece = chunk.pieces[w];
      for (std::size_t i = 0; i < piece.elevations.size(); ++i) {
        const int r = piece.cells[2 * i], c = piece.cells[2 * i + 1];
        if (r < 0 || r > grid.rows_ub() || c < 0 || c > grid.cols_ub()) {
          // The line's record is written before its cell is stored, as line by line.
          cells.write_raw(std::string_view(piece.text).substr(0, piece.ends[i]));
          throw StepFault{stmt::grid_store, std::make_exception_ptr(RunError(9))};
        }
        grid.row(r)[c] = piece.elevations[i];
      }
      cells.write_raw(piece.text);
      if (piece.error) std::rethrow_exception(piece.error);
      if (known) known->add(piece.survey, piece.cells);
    }
  };
  auto pass = ordered_pipeline<Chunk>(nullptr, store, 0, stmt::grid_write);
  // Four pieces a worker: short pieces keep every thread busy to the chunk's end.
  const unsigned workers = worker_count();
  for (Chunk& c : pass.chunks()) c.pieces.resize(4 * workers);
  std::vector<std::string_view> lines;
  pass.run([&](Chunk& c) {
    frame::set_statement(stmt::grid_read);
    frame::check();
    const std::size_t n = points.lines(lines, chunk_records);
    c.used = parallel_pieces(
        n, 4096,
        [&](unsigned w, std::size_t begin, std::size_t end) {
          cells_of(g, lines, begin, end, c.pieces[w], known != nullptr);
        },
        4);
    return n > 0;
  });
  frame::set_statement(stmt::grid_close);
  cells.close();
  if (known) known->seal(cells);
  points.close();
  delete_file(file_names::point_list);
}

}  // namespace morlan
