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

// The single-precision value of 1/12 degree (5 minutes of arc), held in a double.
constexpr double sheet_lat_span = 0.0833333358168602;
constexpr int sheet_points = 200;

// The number that digits start .. start + n - 1 of a mesh code make.
long double code_digits(std::string_view code, long long start, long long n) {
  return text_to_number(mid(code, start, n)).value;
}

}  // namespace

namespace detail {

// The seven characters of the image "#####.#" of v at to, when v is the double nearest to a
// number of tenths k / 10 (0 < |k| < 10^5), as every elevation read from the sheets' tenths
// is: its rounding to one decimal then gives back k, so the general formatter is not needed.
// False (nothing written) otherwise.
bool put_metres(char* to, double v, std::int32_t& tenths) {
  if (!(std::fabs(v) < 9999.95) || v == 0) return false;
  // Rounded by truncation, which compiles inline where nearbyint may call the library; any
  // k that gives back v is the right one.
  const auto k = static_cast<std::int32_t>(v * 10 + (v < 0 ? -0.5 : 0.5));
  if (static_cast<double>(k) / 10 != v) return false;
  tenths = k;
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

float metres_read_back(std::int32_t tenths) {
  // Seven characters: blanks or a minus before the digits. The first of them is not read:
  // it is a blank but for a minus before four whole digits.
  return static_cast<float>(static_cast<double>(tenths <= -10000 ? -tenths : tenths) / 10);
}

// As put_metres above, appended to out.
bool append_metres(std::string& out, double v) {
  char buf[7];
  std::int32_t tenths;
  if (!put_metres(buf, v, tenths)) return false;
  out.append(buf, sizeof buf);
  return true;
}

}  // namespace detail

namespace {

// A coordinate of point.txt: its value, its text, and what the range check and the grid read
// from that text.
struct Coordinate {
  double value = 0;
  char text[16] = {};
  std::uint8_t size = 0;  // of the text; over 16 it is not held, and lines are made in full
  double field = 0;       // the text's value, as the range check reads it
  double part = 0;        // the value of the part of it the grid reads
  bool plain = false;     // the text has the plain shape
};

// The coordinates of the run, remembered by their bits: a window's points share a few
// thousand longitudes and latitudes. One memo for each kind, as the grid reads a different
// part of each.
class CoordinateMemo {
 public:
  CoordinateMemo(const numtext::Image& image, bool latitude) : image_(image), latitude_(latitude) {}
  const Coordinate& operator()(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    Entry& e = entries_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - entry_bits)];
    if (e.filled && e.bits == bits) return e.c;
    e.filled = true;
    e.bits = bits;
    e.c = Coordinate{};
    e.c.value = v;
    std::string& t = scratch_;
    t.clear();
    numtext::append_image(t, v, image_);
    e.c.size = static_cast<std::uint8_t>(std::min<std::size_t>(t.size(), 255));
    if (t.size() <= sizeof e.c.text) std::memcpy(e.c.text, t.data(), t.size());
    // Only a text of the plain shape is ever read back from what is kept.
    e.c.plain = point_lines::plain_coordinate(t);
    if (e.c.plain) {
      e.c.field = point_lines::field_value(t.data());
      e.c.part = point_lines::coordinate(latitude_ ? point_lines::lat_part_of_field(t)
                                                   : point_lines::lon_part_of_field(t));
    }
    return e.c;
  }

 private:
  static constexpr unsigned entry_bits = 12;
  struct Entry {
    std::uint64_t bits = 0;
    bool filled = false;
    Coordinate c;
  };
  const numtext::Image& image_;
  bool latitude_;
  std::vector<Entry> entries_ = std::vector<Entry>(std::size_t{1} << entry_bits);
  std::string scratch_;
};

// The window's points of each sheet, turned into point.txt lines on all workers, a piece of
// rows each, and written in order on a thread of their own while the next sheet is read.
// A value that cannot be read stops the run after the lines of the points before it, as row
// by row. What is written is kept in known, if given.
class SheetLines {
  // The room a line of the plain shape takes in the sink, with the copies' slack.
  static constexpr std::size_t line_most = 48;

 public:
  SheetLines(TextOutput& out, KnownPoints* known)
      : out_(out),
        known_(known),
        degrees_(numtext::parse_image("####.#########")),
        metres_(numtext::parse_image("#####.#")),
        lons_of_(degrees_, false),
        lats_of_(degrees_, true) {
    for (Chunk& c : pass_.chunks()) c.parts.resize(worker_count());
  }

  // Starts making the lines of a sheet's rows (read up to read_fault, if one stopped them),
  // on all workers; rows and p stay as they are until settle().
  void start(const std::vector<std::string>& rows, std::exception_ptr read_fault,
             const SheetBounds& b, const RunParameters& p) {
    Chunk& c = pass_.fill();
    // Every row of the sheet has the same longitudes, every point of a row its latitude.
    for (int i = 1; i <= sheet_points; ++i) {
      c.lon[static_cast<std::size_t>(i)] = lons_of_(column_longitude(b, i));
      c.lat[static_cast<std::size_t>(i)] = lats_of_(row_latitude(b, i));
    }
    for (std::size_t i = 0; i <= sheet_points; ++i) {
      c.sheet.lon_part[i] = c.lon[i].part;
      c.sheet.lat_part[i] = c.lat[i].part;
    }
    read_fault_ = std::move(read_fault);
    making_ = true;
    maker_.start([this, &c, &rows, &p] {
      c.used = parallel_pieces(rows.size(), 8, [&](unsigned w, std::size_t begin, std::size_t end) {
        lines_of(rows, begin, end, p, c, c.parts[w]);
      });
    });
  }
  // The lines of the sheet started are made and handed to the writer; a fault of its values
  // is raised once the lines before it are in the file, then a fault that stopped its rows.
  void settle() {
    if (!making_) return;
    Chunk& c = hand_over();
    for (unsigned w = 0; w < c.used; ++w) {
      if (c.parts[w].error) {
        flush();
        frame::set_statement(stmt::point_write);
        std::rethrow_exception(c.parts[w].error);
      }
    }
    if (std::exception_ptr f = std::exchange(read_fault_, nullptr)) {
      frame::set_statement(stmt::sheet_read);
      std::rethrow_exception(f);
    }
  }
  // Everything made is in the file once this returns; the faults of the sheet started are
  // left to settle().
  void flush() {
    if (making_) hand_over();
    pass_.finish();
  }

 private:
  // Aligned so that the parts the workers fill at once never share a cache line.
  struct alignas(64) Part {
    items::TextBlock text;
    std::vector<std::uint8_t> mesh;
    std::vector<float> elevations;
    KnownPoints::Extent extent;
    bool plain = true;
    std::exception_ptr error;
  };
  struct Chunk {
    std::vector<Part> parts;
    unsigned used = 0;
    std::array<Coordinate, sheet_points + 1> lon{}, lat{};  // by mesh column, mesh row
    KnownPoints::Sheet sheet;
  };

  Chunk& hand_over() {
    Chunk& c = pass_.fill();
    making_ = false;
    maker_.finish();
    pass_.push();
    return c;
  }

  // The lines of rows [begin, end) into part; a fault ends them there.
  void lines_of(const std::vector<std::string>& rows, std::size_t begin, std::size_t end,
                const RunParameters& p, const Chunk& c, Part& part) const {
    items::TextBlock text = std::move(part.text);
    text.clear();
    part.mesh.clear();
    part.elevations.clear();
    part.extent = {};
    part.plain = true;
    part.error = nullptr;
    {
      items::BlockSink sink(text, line_most * sheet_points * (end - begin));
      try {
        for (std::size_t r = begin; r < end; ++r) {
          const int mesh_row = static_cast<int>(r) + 1;
          const Coordinate& lat = c.lat[static_cast<std::size_t>(mesh_row)];
          if (!row_in_window(lat.value, p)) continue;
          const std::string_view rec = rows[r];
          for (int mesh_col = 1; mesh_col <= sheet_points; ++mesh_col) {
            const std::string_view value = value_text(rec, mesh_col);
            if (value == "-9999") continue;
            const double elevation = elevation_of_tenths(value);
            const Coordinate& lon = c.lon[static_cast<std::size_t>(mesh_col)];
            if (!column_in_window(lon.value, p)) continue;
            char* const start = sink.room(line_most);
            std::size_t size = 0;  // of the quick line, if it could be made
            std::int32_t tenths = 0;
            if (lon.size <= 16 && lat.size <= 16) {
              // Each text's 16 bytes copied whole, the next one over the slack.
              std::memcpy(start, lon.text, 16);
              char* q = start + lon.size;
              *q++ = ',';
              std::memcpy(q, lat.text, 16);
              q += lat.size;
              *q++ = ',';
              if (detail::put_metres(q, elevation, tenths)) {
                q += 7;
                *q++ = '\r';
                *q++ = '\n';
                size = static_cast<std::size_t>(q - start);
              }
            }
            std::string_view line(start, size);
            if (size == 0) {
              line = general_line(lon.value, lat.value, elevation);
              sink.put_text(line);
            } else {
              sink.advance(size);
            }
            if (known_ == nullptr || !part.plain) continue;
            // A quick line is plain where its coordinates are; its elevation always is.
            if (size != 0
                    ? !(lon.plain && lat.plain)
                    : line.size() != point_lines::plain_line || !point_lines::plain(line.data())) {
              part.plain = false;
              continue;
            }
            part.mesh.push_back(static_cast<std::uint8_t>(mesh_row));
            part.mesh.push_back(static_cast<std::uint8_t>(mesh_col));
            part.elevations.push_back(
                size != 0 ? detail::metres_read_back(tenths)
                          : static_cast<float>(point_lines::elevation(
                                point_lines::elevation_part(line.substr(0, line.size() - 2)))));
            part.extent.add(lon.field, lat.field);
          }
        }
      } catch (...) {
        part.error = std::current_exception();
      }
    }  // the sink leaves the text at what was put
    part.text = std::move(text);
  }

  // A line through the images alone; valid until the thread's next call.
  std::string_view general_line(double lon, double lat, double elevation) const {
    thread_local std::string line;
    line.clear();
    numtext::append_image(line, lon, degrees_);
    line.push_back(',');
    numtext::append_image(line, lat, degrees_);
    line.push_back(',');
    if (!detail::append_metres(line, elevation)) numtext::append_image(line, elevation, metres_);
    line.append("\r\n");
    return line;
  }

  // The parts' lines up to the first that failed, and what is kept of them.
  void write(const Chunk& c) {
    for (unsigned w = 0; w < c.used; ++w) {
      out_.write_raw(c.parts[w].text);
      if (c.parts[w].error) return;
    }
  }
  // On a thread of its own, beside the writing of the sheet before.
  void keep(const Chunk& c) {
    if (known_ == nullptr) return;
    for (unsigned w = 0; w < c.used; ++w)
      if (!c.parts[w].plain || c.parts[w].error) known_->plain = false;
    if (!known_->plain) return;
    const std::size_t sheet = known_->sheets.size();
    known_->sheets.push_back(c.sheet);
    for (unsigned w = 0; w < c.used; ++w) {
      const Part& part = c.parts[w];
      if (part.elevations.empty()) continue;
      known_->extent.add(part.extent);
      const std::size_t n = part.elevations.size();
      // Copied here, on one thread: memory first touched on all workers at once costs them
      // several times the work of the lines; the parts' own is used again.
      known_->runs.push_back({sheet, known_->point_count, part.mesh, part.elevations});
      known_->point_count += n;
    }
  }

  TextOutput& out_;
  KnownPoints* known_;
  numtext::Image degrees_, metres_;
  CoordinateMemo lons_of_, lats_of_;
  std::exception_ptr read_fault_;  // of the sheet started
  bool making_ = false;            // a sheet is started and not yet handed over
  struct Keep {
    SheetLines* to;
    void operator()(const Chunk& c) const { to->keep(c); }
  };
  struct Write {
    SheetLines* to;
    void operator()(const Chunk& c) const { to->write(c); }
  };
  OrderedPipeline<Chunk, Keep, Write> pass_{Keep{this}, Write{this}, stmt::point_write,
                                            stmt::point_write};
  // Last: it stops before the chunks it works on go.
  Background maker_;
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

void EXTRACT_WINDOW_POINTS(const RunParameters& p, RunObserver& run, KnownPoints* known) {
  frame::set_statement(stmt::extract_create);
  TextOutput points(3, file_names::point_list);
  frame::set_statement(stmt::catalogue_open);
  TextInput catalogue(4, p.cd_drive + "\\zumei.csv");
  SheetLines writer(points, known);
  // A sheet is read while the lines of the one before it are made; its message and its
  // faults come once those lines are in hand, as sheet by sheet. The rows of the two.
  std::vector<std::string> rows[2];
  unsigned sheets = 0;

  try {
    for (;;) {
      frame::set_statement(stmt::catalogue_read);
      std::string mesh_code, sheet_name;
      SheetBounds b;
      bool more = false;
      std::exception_ptr fault;
      try {
        more = !catalogue.eof();
        if (more) {
          mesh_code = catalogue.field_text();
          sheet_name = catalogue.field_text();
          b = SHEET_BOUNDS(mesh_code);
        }
      } catch (...) {
        fault = std::current_exception();
      }
      if (fault) {
        writer.settle();
        frame::set_statement(stmt::catalogue_read);
        std::rethrow_exception(fault);
      }
      if (!more) break;
      const std::string sheet_dir = p.data_dir + left(mesh_code, 4) + "\\";
      if (frame::break_pending() || frame::hangup_pending()) {
        writer.settle();
        writer.flush();
      }
      frame::check();
      if (!sheet_meets_window(b, p)) continue;

      const std::string sheet_file = sheet_dir + mesh_code + ".mem";
      // The rows are read in order; a row that cannot be read stops the run after the
      // points of the rows before it. Nothing of this is seen before the sheet's message.
      std::vector<std::string>& these = rows[sheets++ % 2];
      these.clear();
      std::exception_ptr open_fault, read_fault;
      unsigned open_statement = stmt::sheet_open;
      try {
        TextInput sheet(1, sheet_file);
        open_statement = stmt::sheet_read;
        sheet.field_text();  // header record
        try {
          for (int mesh_row = 1; mesh_row <= sheet_points; ++mesh_row)
            these.push_back(sheet.field_text());
        } catch (...) {
          read_fault = std::current_exception();
        }
        sheet.close();
      } catch (...) {
        open_fault = std::current_exception();
      }
      writer.settle();
      run.progress(Progress::sheet, sheet_file + "  " + sheet_name);
      if (open_fault) {
        frame::set_statement(open_statement);
        std::rethrow_exception(open_fault);
      }
      frame::set_statement(stmt::point_write);
      writer.start(these, read_fault, b, p);
    }
    writer.settle();
    frame::set_statement(stmt::extract_close);
    writer.flush();
  } catch (...) {
    // What was read before the failure goes to disk first, as it would have line by line.
    writer.flush();
    throw;
  }
  catalogue.close();
  points.close();
  if (known) known->seal(points);
}

}  // namespace morlan
