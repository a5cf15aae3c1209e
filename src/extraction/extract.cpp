#include "extraction/extract.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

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

// The single-precision value of 1/12 degree (5 minutes of arc), held in a double.
constexpr double sheet_lat_span = 0.0833333358168602;
constexpr int sheet_points = 200;
// Points formatted together: large enough for every worker, small next to the grid.
constexpr std::size_t chunk_points = 1 << 17;

// The number that digits start .. start + n - 1 of a mesh code make.
long double code_digits(std::string_view code, long long start, long long n) {
  return text_to_number(mid(code, start, n)).value;
}

struct Point {
  double lon, lat, elevation;
};

}  // namespace

namespace detail {

// The seven characters of the image "#####.#" of v at to, when v is the double nearest to a
// number of tenths k / 10 (0 < |k| < 10^5), as every elevation read from the sheets' tenths
// is: its rounding to one decimal then gives back k, so the general formatter is not needed.
// False (nothing written) otherwise.
bool put_metres(char* to, double v) {
  if (!(std::fabs(v) < 9999.95) || v == 0) return false;
  // Rounded by truncation, which compiles inline where nearbyint may call the library; any
  // k that gives back v is the right one.
  const auto k = static_cast<std::int32_t>(v * 10 + (v < 0 ? -0.5 : 0.5));
  if (static_cast<double>(k) / 10 != v) return false;
  auto t = static_cast<std::uint32_t>(k < 0 ? -k : k);
  char* const buf = to;
  int i = 6;
  buf[i--] = static_cast<char>('0' + t % 10);
  buf[i--] = '.';
  t /= 10;
  do {
    buf[i--] = static_cast<char>('0' + t % 10);
    t /= 10;
  } while (t != 0);
  if (k < 0) buf[i--] = '-';
  while (i >= 0) buf[i--] = ' ';
  return true;
}

// As put_metres below, appended to out.
bool append_metres(std::string& out, double v) {
  char buf[7];
  if (!put_metres(buf, v)) return false;
  out.append(buf, sizeof buf);
  return true;
}

}  // namespace detail

namespace {

// The image of a coordinate, remembered by its bits: a sheet's points share 200 latitudes
// and 200 longitudes, so most of them are formatted once per worker.
class ImageMemo {
 public:
  // The image of v; valid until the next call.
  std::string_view text(double v, const numtext::Image& image) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    Entry& e = entries_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - entry_bits)];
    if (e.size != 0 && e.bits == bits) return {e.text, e.size};
    scratch_.clear();
    numtext::append_image(scratch_, v, image);
    const std::size_t n = scratch_.size();
    if (n > sizeof e.text) return scratch_;
    e.bits = bits;
    e.size = static_cast<std::uint8_t>(n);
    std::memcpy(e.text, scratch_.data(), n);
    return {e.text, e.size};
  }

 private:
  static constexpr unsigned entry_bits = 10;
  struct Entry {
    std::uint64_t bits = 0;
    std::uint8_t size = 0;  // 0: empty
    char text[23];
  };
  std::array<Entry, std::size_t{1} << entry_bits> entries_{};
  std::string scratch_;
};

// point.txt, written in chunks: the points are collected in file order on the reading thread;
// a full chunk's lines are made on all workers while the chunk before it is written, each on
// a thread of its own, so reading, formatting and writing go on at once; a fault in making or
// writing them is raised under the statement of writing.
class PointWriter {
  // Short pieces keep every thread busy to the chunk's end while the sheets are read.
  static constexpr unsigned pieces_per_worker = 4;
  // The room a line of the images' shape takes in the sink, with the copies' slack.
  static constexpr std::size_t line_most = 48;

 public:
  explicit PointWriter(TextOutput& out)
      : out_(out),
        degrees_(numtext::parse_image("####.#########")),
        metres_(numtext::parse_image("#####.#")) {
    const unsigned workers = worker_count();
    for (Chunk& c : pass_.chunks()) {
      c.points.reserve(chunk_points);
      c.texts.resize(pieces_per_worker * workers);
    }
  }
  // Copied a block at a time: point by point, this copy was the reading thread's main cost.
  void add(std::span<const Point> points) {
    while (!points.empty()) {
      std::vector<Point>& to = pass_.fill().points;
      const std::size_t n = std::min(points.size(), chunk_points - to.size());
      to.insert(to.end(), points.begin(), points.begin() + static_cast<long>(n));
      points = points.subspan(n);
      if (to.size() == chunk_points) pass_.push();
    }
  }
  // Everything added is in the file once this returns.
  void flush() {
    if (!pass_.fill().points.empty()) pass_.push();
    pass_.finish();
  }

 private:
  struct Chunk {
    std::vector<Point> points;
    std::vector<items::TextBlock> texts;  // the lines, piece by piece
    unsigned pieces = 0;
  };
  void format(Chunk& c) {
    c.pieces = parallel_pieces(
        c.points.size(), 2048,
        [&](unsigned w, std::size_t begin, std::size_t end) {
          // Built in a string of the piece's own: neighbouring strings share cache lines.
          items::TextBlock text = std::move(c.texts[w]);
          text.clear();
          // One memo a worker for both coordinates: the image is the same for both.
          thread_local ImageMemo memo;
          // Each line is put straight into the text, the memo's texts copied 16 bytes at a
          // time (an entry holds more); a line with a longer field, or an elevation of
          // another form, is made the general way.
          {
            items::BlockSink sink(text, line_most * (end - begin));
            for (std::size_t i = begin; i < end; ++i) {
              const Point& pt = c.points[i];
              const std::string_view lon = memo.text(pt.lon, degrees_);
              if (lon.size() > 16) {
                general_line(sink, pt);
                continue;
              }
              char* const start = sink.room(line_most);
              std::memcpy(start, lon.data(), 16);
              char* p = start + lon.size();
              *p++ = ',';
              const std::string_view lat = memo.text(pt.lat, degrees_);
              if (lat.size() > 16) {
                general_line(sink, pt);  // nothing of the line is taken yet
                continue;
              }
              std::memcpy(p, lat.data(), 16);
              p += lat.size();
              *p++ = ',';
              if (!detail::put_metres(p, pt.elevation)) {
                general_line(sink, pt);
                continue;
              }
              p += 7;
              *p++ = '\r';
              *p++ = '\n';
              sink.advance(static_cast<std::size_t>(p - start));
            }
          }  // the sink leaves the text at what was put
          c.texts[w] = std::move(text);
        },
        pieces_per_worker);
    c.points.clear();
  }
  // A line through the images alone.
  void general_line(items::BlockSink& sink, const Point& pt) const {
    thread_local std::string line;
    line.clear();
    numtext::append_image(line, pt.lon, degrees_);
    line.push_back(',');
    numtext::append_image(line, pt.lat, degrees_);
    line.push_back(',');
    if (!detail::append_metres(line, pt.elevation))
      numtext::append_image(line, pt.elevation, metres_);
    line.append("\r\n");
    sink.put_text(line);
  }
  void write(const Chunk& c) {
    for (unsigned w = 0; w < c.pieces; ++w) out_.write_raw(c.texts[w]);
  }

  TextOutput& out_;
  numtext::Image degrees_, metres_;
  struct Format {
    PointWriter* to;
    void operator()(Chunk& c) const { to->format(c); }
  };
  struct Write {
    PointWriter* to;
    void operator()(const Chunk& c) const { to->write(c); }
  };
  OrderedPipeline<Chunk, Format, Write> pass_{Format{this}, Write{this}, stmt::point_write,
                                              stmt::point_write};
};

// The window's points of a sheet's rows, in row and column order, worked out on all workers
// and handed to the writer in order; a value that cannot be read stops the run after the
// points before it, as row by row.
class SheetPoints {
 public:
  SheetPoints() : parts_(worker_count()) {}
  void add(const std::vector<std::string>& rows, const SheetBounds& b, const RunParameters& p,
           PointWriter& writer) {
    // Every row of the sheet has the same longitudes: worked out once.
    for (int mesh_col = 1; mesh_col <= sheet_points; ++mesh_col)
      lons_[static_cast<std::size_t>(mesh_col)] = column_longitude(b, mesh_col);
    const unsigned used =
        parallel_pieces(rows.size(), 8, [&](unsigned w, std::size_t begin, std::size_t end) {
          Part& part = parts_[w];
          part.points.clear();
          part.error = nullptr;
          try {
            for (std::size_t r = begin; r < end; ++r)
              row_points(rows[r], static_cast<int>(r) + 1, b, p, lons_, part.points);
          } catch (...) {
            part.error = std::current_exception();
          }
        });
    for (unsigned w = 0; w < used; ++w) {
      writer.add(parts_[w].points);
      if (parts_[w].error) std::rethrow_exception(parts_[w].error);
    }
  }

 private:
  static void row_points(std::string_view rec, int mesh_row, const SheetBounds& b,
                         const RunParameters& p, const std::array<double, sheet_points + 1>& lons,
                         std::vector<Point>& out) {
    const double lat = row_latitude(b, mesh_row);
    if (!row_in_window(lat, p)) return;
    for (int mesh_col = 1; mesh_col <= sheet_points; ++mesh_col) {
      const std::string_view text = value_text(rec, mesh_col);
      if (text == "-9999") continue;
      const double elevation = elevation_of_tenths(text);
      const double lon = lons[static_cast<std::size_t>(mesh_col)];
      if (!column_in_window(lon, p)) continue;
      out.push_back({lon, lat, elevation});
    }
  }

  // Aligned so that the parts the workers fill at once never share a cache line.
  struct alignas(64) Part {
    std::vector<Point> points;
    std::exception_ptr error;
  };
  std::vector<Part> parts_;
  std::array<double, sheet_points + 1> lons_{};
};

}  // namespace

// The value of a five-character value text: an integer number of tenths. The common forms
// (blanks, an optional minus, digits) are read here; anything else goes the general way.
double elevation_of_tenths(std::string_view value_text) {
  // Blanks, a minus and digits filling the five characters: one division in double
  // precision, which rounds as the extended one then rounded to double for every such value
  // (tests check them all).
  bool neg;
  std::int32_t v;
  if (value_text.size() == 5 && plain::blank_signed_digits(value_text, neg, v))
    return static_cast<double>(neg ? -v : v) / 10;
  plain::PlainNumber num;
  if (plain::plain_text(value_text, num) && !num.point && num.count <= 9) {
    // Negated as an integer: a text of -0 has the value 0, as the text functions give it.
    const auto v = static_cast<std::int32_t>(num.digits);
    return static_cast<double>(static_cast<long double>(num.neg ? -v : v) / 10);
  }
  return static_cast<double>(text_to_number(value_text).value / 10);
}

std::string_view value_text(std::string_view rec, int mesh_col) {
  const std::size_t at = static_cast<std::size_t>(mesh_col - 1) * 5 + 9;
  return at < rec.size() ? rec.substr(at, 5) : rec.substr(0, 0);
}

double row_latitude(const SheetBounds& b, int mesh_row) {
  return static_cast<double>(b.north - (static_cast<long double>(mesh_row) - 1) *
                                           static_cast<long double>(lat_step));
}

double column_longitude(const SheetBounds& b, int mesh_col) {
  return static_cast<double>(
      (static_cast<long double>(mesh_col) - 1) * static_cast<long double>(lon_step) + b.west);
}

double point_file_coordinate(double degrees) {
  static const numtext::Image image = numtext::parse_image("####.#########");
  std::string text;
  numtext::append_image(text, degrees, image);
  return static_cast<double>(numtext::scan_number(text).value);
}

bool sheet_meets_window(const SheetBounds& b, const RunParameters& p) {
  return b.south <= p.ymax && b.north >= p.ymin && b.west <= p.xmax && b.east >= p.xmin;
}

SheetBounds SHEET_BOUNDS(std::string_view mesh_code) {
  const double mesh_lat0 = static_cast<double>(code_digits(mesh_code, 1, 2) * 2 / 3);
  const double mesh_lon0 = static_cast<double>(code_digits(mesh_code, 3, 2) + 100);
  const std::int16_t row_digit = to_int16(code_digits(mesh_code, 5, 1));
  const std::int16_t col_digit = to_int16(text_to_number(right(mesh_code, 1)).value);
  SheetBounds b;
  b.south = static_cast<double>(static_cast<long double>(sheet_lat_span) * row_digit + mesh_lat0);
  b.north =
      static_cast<double>((row_digit + 1) * static_cast<long double>(sheet_lat_span) + mesh_lat0);
  b.west = static_cast<double>(static_cast<long double>(col_digit) / 8 + mesh_lon0);
  b.east = static_cast<double>(static_cast<long double>(col_digit + 1) / 8 + mesh_lon0);
  return b;
}

void EXTRACT_WINDOW_POINTS(const RunParameters& p, RunObserver& run) {
  frame::set_statement(stmt::extract_create);
  TextOutput points(3, file_names::point_list);
  frame::set_statement(stmt::catalogue_open);
  TextInput catalogue(4, p.cd_drive + "\\zumei.csv");
  PointWriter writer(points);
  std::vector<std::string> rows;
  SheetPoints sheet_points_of;

  try {
    while (!catalogue.eof()) {
      frame::set_statement(stmt::catalogue_read);
      const std::string mesh_code = catalogue.field_text();
      const std::string sheet_name = catalogue.field_text();
      const std::string sheet_dir = p.data_dir + left(mesh_code, 4) + "\\";
      const SheetBounds b = SHEET_BOUNDS(mesh_code);
      if (frame::break_pending() || frame::hangup_pending()) writer.flush();
      frame::check();
      if (!sheet_meets_window(b, p)) continue;

      const std::string sheet_file = sheet_dir + mesh_code + ".mem";
      run.progress(Progress::sheet, sheet_file + "  " + sheet_name);
      frame::set_statement(stmt::sheet_open);
      TextInput sheet(1, sheet_file);
      frame::set_statement(stmt::sheet_read);
      sheet.field_text();  // header record
      // The rows are read in order; a row that cannot be read stops the run after the
      // points of the rows before it.
      rows.clear();
      std::exception_ptr read_error;
      try {
        for (int mesh_row = 1; mesh_row <= sheet_points; ++mesh_row) {
          frame::set_statement(stmt::sheet_read);
          rows.push_back(sheet.field_text());
        }
      } catch (...) {
        read_error = std::current_exception();
      }
      frame::set_statement(stmt::point_write);
      sheet_points_of.add(rows, b, p, writer);
      if (read_error) {
        frame::set_statement(stmt::sheet_read);
        std::rethrow_exception(read_error);
      }
      frame::set_statement(stmt::extract_close);
      sheet.close();
    }
    frame::set_statement(stmt::extract_close);
    writer.flush();
  } catch (...) {
    // What was read before the failure goes to disk first, as it would have line by line.
    writer.flush();
    throw;
  }
  catalogue.close();
  points.close();
}

}  // namespace morlan
