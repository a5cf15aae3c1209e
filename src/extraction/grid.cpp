#include "extraction/grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "extraction/dialogue.hpp"
#include "extraction/point_lines.hpp"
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

std::int16_t grid_index(long double offset, double step) {
  return to_int16(offset / step + index_bias);
}
// The cell of a longitude or latitude part's value.
std::int16_t column_index(const GridGeometry& g, double lon) {
  return grid_index(static_cast<long double>(lon) - g.data_xmin, lon_step);
}
std::int16_t row_index(const GridGeometry& g, double lat) {
  return grid_index(static_cast<long double>(lat) - g.data_ymin, lat_step);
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
    add(q + point_lines::lat_field_at, lat_lo, lat_hi);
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
        while (piece.end - q >= static_cast<std::ptrdiff_t>(point_lines::plain_line) &&
               point_lines::plain(q)) {
          piece.extent.add_line(q);
          q += point_lines::plain_line;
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
  extend(point_lines::field_value(all.lon_lo), point_lines::field_value(all.lat_lo));
  extend(point_lines::field_value(all.lon_hi), point_lines::field_value(all.lat_hi));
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

GridGeometry DATA_RANGE_CHECK(RunObserver& run, const KnownPoints* known) {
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
  // writes them are looked through as texts; any other line is read field by field. A file
  // as extraction left it is not read again.
  const bool kept = known != nullptr && known->trusted(points);
  if (kept) {
    if (known->points() > 0) {
      extend(known->extent.lon_lo, known->extent.lat_lo);
      extend(known->extent.lon_hi, known->extent.lat_hi);
    }
    frame::check();
  }
  while (!kept) {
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

}  // namespace

float grid_elevation(double elevation) {
  // A whole number of tenths, as every five-digit value text gives, reads back as itself.
  const double k = std::nearbyint(elevation * 10);
  if (std::fabs(k) < 100000 && static_cast<double>(static_cast<long double>(k) / 10) == elevation)
    return static_cast<float>(elevation);
  static const numtext::Image metres = numtext::parse_image("#####.#");
  std::string text;
  numtext::append_image(text, elevation, metres);
  return static_cast<float>(point_lines::elevation(point_lines::elevation_part(text)));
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

// A point's cell and elevation into the piece, with its point.tmp line: put together in a
// buffer (each text's 15 bytes copied whole) and appended at once.
void add_cell(CellPiece& piece, std::int16_t cell_row, std::int16_t cell_col, float elevation) {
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
  piece.elevations.push_back(elevation);
  piece.ends.push_back(static_cast<std::uint32_t>(piece.text.size()));
}

void clear(CellPiece& piece) {
  piece.cells.clear();
  piece.elevations.clear();
  piece.ends.clear();
  piece.text.clear();
  piece.error = nullptr;
}

void cells_of(const GridGeometry& g, const std::vector<std::string_view>& lines, std::size_t begin,
              std::size_t end, CellPiece& piece, bool survey) {
  clear(piece);
  try {
    Memos& memo = memos_for(g);
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view rec = lines[i];
      const std::int16_t cell_col = memo.cols_of(
          point_lines::lon_part(rec),
          [&](std::string_view t) { return column_index(g, point_lines::coordinate(t)); });
      const std::int16_t cell_row = memo.rows_of(
          point_lines::lat_part(rec),
          [&](std::string_view t) { return row_index(g, point_lines::coordinate(t)); });
      const double elevation = point_lines::elevation(point_lines::elevation_part(rec));
      add_cell(piece, cell_row, cell_col, static_cast<float>(elevation));
    }
    if (survey) piece.survey = survey_lines(piece.text, piece.elevations.size());
  } catch (...) {
    piece.error = std::current_exception();
  }
}

// The cells of a kept sheet's mesh rows and columns. One whose index cannot be had is worked
// out again where a point needs it, to raise its fault there.
struct SheetCells {
  std::array<std::int16_t, 201> rows{}, cols{};
  std::array<bool, 201> row_ok{}, col_ok{};
};

std::vector<SheetCells> sheet_cells(const GridGeometry& g, const KnownPoints& known) {
  std::vector<SheetCells> cells(known.sheets.size());
  parallel_pieces(cells.size(), 4, [&](unsigned, std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      for (std::size_t i = 1; i < cells[s].rows.size(); ++i) {
        try {
          cells[s].rows[i] = row_index(g, known.sheets[s].lat_part[i]);
          cells[s].row_ok[i] = true;
        } catch (const RunError&) {
        }
        try {
          cells[s].cols[i] = column_index(g, known.sheets[s].lon_part[i]);
          cells[s].col_ok[i] = true;
        } catch (const RunError&) {
        }
      }
    }
  });
  return cells;
}

// The same as cells_of for kept points [begin, end).
void cells_of_kept(const GridGeometry& g, const KnownPoints& known,
                   const std::vector<SheetCells>& cells, std::size_t begin, std::size_t end,
                   CellPiece& piece, bool survey) {
  clear(piece);
  try {
    // The run of the first point, then run by run.
    std::size_t k =
        static_cast<std::size_t>(std::upper_bound(known.runs.begin(), known.runs.end(), begin,
                                                  [](std::size_t i, const KnownPoints::Run& run) {
                                                    return i < run.begin;
                                                  }) -
                                 known.runs.begin()) -
        1;
    for (std::size_t i = begin; i < end; ++k) {
      const KnownPoints::Run& run = known.runs[k];
      const KnownPoints::Sheet& sheet = known.sheets[run.sheet];
      const SheetCells& sc = cells[run.sheet];
      const std::size_t stop = std::min(end, run.begin + run.elevations.size());
      for (; i < stop; ++i) {
        const std::size_t j = i - run.begin;
        const std::uint8_t r = run.mesh[2 * j], c = run.mesh[2 * j + 1];
        const std::int16_t cell_col =
            sc.col_ok[c] ? sc.cols[c] : column_index(g, sheet.lon_part[c]);
        const std::int16_t cell_row = sc.row_ok[r] ? sc.rows[r] : row_index(g, sheet.lat_part[r]);
        add_cell(piece, cell_row, cell_col, run.elevations[j]);
      }
    }
    if (survey) piece.survey = survey_lines(piece.text, piece.elevations.size());
  } catch (...) {
    piece.error = std::current_exception();
  }
}

}  // namespace

void LOAD_GRID(const GridGeometry& g, ElevationGrid& grid, RunObserver& run, KnownRecords* known,
               const KnownPoints* points_known) {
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
  // The cells are stored on a thread of their own and written on another while the next
  // chunk is read and turned into cells; a cell off the grid or a line that cannot be read
  // stops the run after the lines before it are written.
  struct Chunk {
    unsigned used = 0;
    std::vector<CellPiece> pieces;
    // Where storing stopped at a cell off the grid: the piece, and the end of the line whose
    // record is written before the fault, as line by line.
    unsigned off_piece = 0;
    std::size_t off_end = 0;
  };
  auto store = [&grid](Chunk& chunk) {
    chunk.off_piece = chunk.used;
    for (unsigned w = 0; w < chunk.used; ++w) {
      const CellPiece& piece = chunk.pieces[w];
      for (std::size_t i = 0; i < piece.elevations.size(); ++i) {
        const int r = piece.cells[2 * i], c = piece.cells[2 * i + 1];
        if (r < 0 || r > grid.rows_ub() || c < 0 || c > grid.cols_ub()) {
          chunk.off_piece = w;
          chunk.off_end = piece.ends[i];
          return;
        }
        grid.row(r)[c] = piece.elevations[i];
      }
      if (piece.error) return;
    }
  };
  auto write = [&](const Chunk& chunk) {
    for (unsigned w = 0; w < chunk.used; ++w) {
      const CellPiece& piece = chunk.pieces[w];
      if (w == chunk.off_piece) {
        cells.write_raw(std::string_view(piece.text).substr(0, chunk.off_end));
        throw StepFault{stmt::grid_store, std::make_exception_ptr(RunError(9))};
      }
      cells.write_raw(piece.text);
      if (piece.error) std::rethrow_exception(piece.error);
      if (known) known->add(piece.survey, piece.cells);
    }
  };
  auto pass = ordered_pipeline<Chunk>(store, write, stmt::grid_store, stmt::grid_write);
  // Four pieces a worker: short pieces keep every thread busy to the chunk's end.
  const unsigned workers = worker_count();
  for (Chunk& c : pass.chunks()) c.pieces.resize(4 * workers);
  // A file as extraction left it is not read again: its points are taken as kept.
  const bool kept = points_known != nullptr && points_known->trusted(points);
  const std::vector<SheetCells> kept_cells =
      kept ? sheet_cells(g, *points_known) : std::vector<SheetCells>();
  std::size_t next = 0;  // the next kept point
  std::vector<std::string_view> lines;
  pass.run([&](Chunk& c) {
    frame::set_statement(stmt::grid_read);
    frame::check();
    if (kept) {
      const std::size_t n = std::min(chunk_records, points_known->points() - next);
      c.used = parallel_pieces(
          n, 4096,
          [&](unsigned w, std::size_t begin, std::size_t end) {
            cells_of_kept(g, *points_known, kept_cells, next + begin, next + end, c.pieces[w],
                          known != nullptr);
          },
          4);
      next += n;
      return n > 0;
    }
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
