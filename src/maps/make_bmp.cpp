// MAKE_BMP: one bin file becomes grey levels, the grey levels are placed on the grid by the
// point file, and the grid becomes an 8-bit greyscale BMP with its world file.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "maps/maps.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/values.hpp"

namespace morlan {
namespace detail {
namespace {

// The file header and the information header, token by token (two characters each):
// "BM", file size, reserved, pixel offset 1078, header size 40, width, height, 1 plane,
// 8 bits per pixel, no compression, image size 0, 3936 pixels per metre both ways,
// all colours used, all important.
constexpr std::string_view header_tokens =
    "424D"
    "+1******"
    "00000000"
    "36040000"
    "28000000"
    "+2******"
    "+3******"
    "0100"
    "0800"
    "00000000"
    "00000000"
    "600F0000"
    "600F0000"
    "00000000"
    "00000000";
constexpr int header_bytes = 54;
static_assert(header_tokens.size() == 2 * header_bytes);

constexpr char hex_digit(int v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10); }

constexpr std::array<HeaderToken, header_token_count> build_template() {
  std::array<HeaderToken, header_token_count> t{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < header_tokens.size(); i += 2)
    t[k++] = {header_tokens[i], header_tokens[i + 1]};
  // The palette: grey i as blue, green and red, then the reserved byte.
  for (int i = 0; i < 256; ++i) {
    const HeaderToken grey = {hex_digit(i / 16), hex_digit(i % 16)};
    t[k++] = grey;
    t[k++] = grey;
    t[k++] = grey;
    t[k++] = {'0', '0'};
  }
  return t;
}

constexpr std::array<HeaderToken, header_token_count> header_table = build_template();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  raise_error(2);
}

}  // namespace

const std::array<HeaderToken, header_token_count>& header_template() { return header_table; }

void append_header(std::string& out, std::span<const HeaderToken> tokens, std::int32_t file_size,
                   std::int32_t width, std::int32_t height) {
  const auto append_i32 = [&out](std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  };
  for (const HeaderToken& t : tokens) {
    if (t[0] == '+') {
      switch (t[1]) {
        case '1':
          append_i32(file_size);
          break;
        case '2':
          append_i32(width);
          break;
        case '3':
          append_i32(height);
          break;
        default:
          raise_error(2);
      }
    } else if (t[0] == '*') {
      if (t[1] != '*') raise_error(2);
    } else {
      out.push_back(static_cast<char>(hex_value(t[0]) * 16 + hex_value(t[1])));
    }
  }
}

void write_header(BinaryOutput& out, std::span<const HeaderToken> tokens, std::int32_t file_size,
                  std::int32_t width, std::int32_t height) {
  std::string bytes;
  const auto put = [&] {
    out.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  try {
    append_header(bytes, tokens, file_size, width, height);
  } catch (...) {
    put();  // the bytes before a malformed token stay in the file
    throw;
  }
  put();
}

}  // namespace detail

namespace {

constexpr int bin_limit = 1000;
// The fixed stretch: bins 1..1000 over 254 grey steps. The bins per level are rounded up
// as a double, so bin 1000 stays at level 254.
constexpr int stretch_low = 1;
constexpr int stretch_high = 1000;
constexpr double grey_step =
    static_cast<double>(static_cast<long double>(stretch_high - stretch_low) / 254);

constexpr std::int16_t empty_cell = 255;
// Records read together: a few hundred kilobytes of integers.
constexpr std::size_t chunk_records = 1 << 19;

std::int16_t grey_level(std::int16_t bin) {
  long double level = int_part((static_cast<long double>(bin) - stretch_low) / grey_step) + 1;
  if (level > 255) level = 255;
  if (level < 1) level = 1;
  return to_int16(level);
}

// The grey level of every bin, from the formula once per call.
struct GreyLevels {
  std::int16_t of_bin[bin_limit + 1];
  GreyLevels() {
    for (int b = 0; b <= bin_limit; ++b) of_bin[b] = grey_level(static_cast<std::int16_t>(b));
  }
  std::int16_t operator()(std::int16_t bin) const {
    return bin >= 0 && bin <= bin_limit ? of_bin[bin] : grey_level(bin);
  }
};

// Counts the bins, then writes one grey level per bin to the level file; deletes the bin
// file. The stretch is fixed, so the counts only guard the bins' range.
void write_levels(const std::string& bin_name, const std::string& level_name,
                  std::vector<std::int32_t>& bin_counts) {
  frame::set_statement(stmt::bmp_count);
  {
    TextInput in(1, bin_name);
    // A chunk is counted on a thread of its own while the next is read.
    struct Chunk {
      std::vector<std::int16_t> bins = std::vector<std::int16_t>(chunk_records);
      std::size_t n = 0;
    };
    auto count = [&bin_counts](const Chunk& c) {
      for (std::size_t i = 0; i < c.n; ++i) {
        const std::int16_t b = c.bins[i];
        if (b < 0 || b > bin_limit) raise_error(9);
        ++bin_counts[static_cast<std::size_t>(b)];
      }
    };
    auto pass = ordered_pipeline<Chunk>(count, nullptr, stmt::bmp_count, 0);
    pass.run([&](Chunk& c) {
      frame::check();
      c.n = in.records(c.bins, 1);
      return c.n > 0;
    });
    in.close();
  }
  frame::set_statement(stmt::bmp_levels);
  {
    const GreyLevels levels;
    TextInput in(1, bin_name);
    TextOutput out(2, level_name);
    // A chunk is turned into text and written, each on a thread of its own, while the next
    // is read.
    struct Chunk {
      std::vector<std::int16_t> bins = std::vector<std::int16_t>(chunk_records);
      std::size_t n = 0;
      unsigned used = 0;
      std::vector<std::string> texts;
    };
    auto compute = [&levels](Chunk& c) {
      c.used = parallel_pieces(c.n, 8192, [&](unsigned w, std::size_t begin, std::size_t end) {
        // Built in a string of the piece's own: neighbouring strings share cache lines.
        std::string text = std::move(c.texts[w]);
        text.clear();
        {
          items::BlockSink sink(text, items::BlockSink::int_lines(end - begin));
          for (std::size_t i = begin; i < end; ++i) {
            sink.put(items::int_text(levels(c.bins[i])));
            sink.put_line_end();
          }
        }
        c.texts[w] = std::move(text);
      });
    };
    auto write = [&out](const Chunk& c) {
      for (unsigned w = 0; w < c.used; ++w) out.write_raw(c.texts[w]);
    };
    auto pass = ordered_pipeline<Chunk>(compute, write, stmt::bmp_levels, stmt::bmp_levels);
    const unsigned workers = worker_count();
    for (Chunk& c : pass.chunks()) c.texts.resize(workers);
    pass.run([&](Chunk& c) {
      frame::check();
      c.n = in.records(c.bins, 1);
      return c.n > 0;
    });
    close_all();
  }
  delete_file(bin_name);
}

// Every point's grey level into its cell; a later point on the same cell wins. The point
// file and the level file are read in lock-step, a chunk at a time; the loop ends with the
// point file, and a level file that ends first is read past its end.
void place_points(const std::string& level_name, Grid2D<std::int16_t>& pixel_grid) {
  frame::set_statement(stmt::bmp_points);
  TextInput points(1, "point.tmp");
  TextInput levels(3, level_name);
  // Chunk j + 1 of both files is read, each on a thread of its own, while chunk j is placed.
  // The levels are read a whole chunk ahead: batched input stops short of what it cannot
  // read without raising anything, and a failure of its first record is held until that
  // level is needed, so the files are taken as far as the points reach, as in lock-step.
  struct Chunk {
    std::vector<std::int16_t> cells = std::vector<std::int16_t>(2 * chunk_records);
    std::vector<std::int16_t> grey = std::vector<std::int16_t>(chunk_records);
    std::size_t n = 0, m = 0;  // points read, levels read
    bool levels_ahead = true;  // the levels were read ahead, a whole chunk of them
    std::exception_ptr level_error;
  } chunks[2];
  auto read_cells = [&](Chunk& c) { c.n = points.records(c.cells, 2); };
  auto read_levels = [&](Chunk& c) {
    c.level_error = nullptr;
    try {
      c.m = levels.records(c.grey, 1);
    } catch (...) {
      c.m = 0;
      c.level_error = std::current_exception();
    }
  };
  Background reading_cells, reading_levels;
  reading_cells.start([&] { read_cells(chunks[0]); });
  reading_levels.start([&] { read_levels(chunks[0]); });
  for (int j = 0;; ++j) {
    Chunk& c = chunks[j % 2];
    reading_levels.finish();
    reading_cells.finish();
    if (c.n == 0) break;
    // After a short chunk the levels go in lock-step again.
    if (!c.levels_ahead) {
      c.level_error = nullptr;
      c.m = levels.records(std::span(c.grey).first(c.n), 1);
    }
    Chunk& next = chunks[(j + 1) % 2];
    next.levels_ahead = c.n == chunk_records && c.m == chunk_records;
    reading_cells.start([&read_cells, &next] { read_cells(next); });
    if (next.levels_ahead) reading_levels.start([&read_levels, &next] { read_levels(next); });
    const std::size_t m = std::min(c.n, c.m);
    for (std::size_t i = 0; i < m; ++i) {
      std::int16_t& cell = pixel_grid.at(c.cells[2 * i], c.cells[2 * i + 1]);
      const int value = empty_cell - c.grey[i];
      if (value > 32767) raise_error(6);  // stored into a 16-bit cell
      cell = static_cast<std::int16_t>(value);
    }
    // Fewer levels than points: the next level read raises its fault.
    if (m < c.n) {
      if (c.level_error) std::rethrow_exception(c.level_error);
      levels.field_int16();
    }
    frame::check();
  }
  close_all();
}

int row_padding(std::int16_t cols) {
  switch (cols % 4) {
    case 1:
      return 3;
    case 2:
      return 2;
    case 3:
      return 1;
    default:
      return 0;
  }
}

// The header, then the rows from south to north, each closed by its padding.
void write_image(const std::string& image_name, const Grid2D<std::int16_t>& pixel_grid,
                 std::int16_t rows, std::int16_t cols) {
  frame::set_statement(stmt::bmp_image);
  const int padding = row_padding(cols);
  const std::int32_t file_size =
      to_int32((static_cast<long double>(cols) + padding) * rows + detail::header_token_count);
  BinaryOutput image(1, image_name);
  detail::write_header(image, detail::header_template(), file_size, cols, rows);
  std::vector<std::uint8_t> line(cols > 0 ? static_cast<std::size_t>(cols + padding) : 0, 0);
  for (int r = 1; r <= rows; ++r) {
    // The image lies within the grid: its cells need no subscript checks.
    const std::int16_t* const cells = pixel_grid.row(r) + 1;
    bool bytes = true;
    for (int c = 0; c < cols; ++c) {
      bytes &= static_cast<std::uint16_t>(cells[c]) <= 255;
      line[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(cells[c]);
    }
    if (!bytes) {
      // The row up to the cell that is no byte, then the fault.
      const int bad = static_cast<int>(
          std::find_if(cells, cells + cols, [](std::int16_t v) { return v < 0 || v > 255; }) -
          cells);
      image.write(std::span(line).first(static_cast<std::size_t>(bad)));
      raise_error(6);
    }
    image.write(line);
    if ((r & 0x3F) == 0) frame::check();
  }
  close_all();
}

}  // namespace

void MAKE_BMP(const std::string& base_name, const std::string& tag, const std::int16_t& rows,
              const std::int16_t& cols, const double& west, const double& /*east*/,
              const double& /*south*/, const double& north) {
  using codepage::sjis;
  frame::set_statement(stmt::bmp_count);
  Grid2D<std::int16_t> pixel_grid(grid_limit, grid_limit);
  std::vector<std::int32_t> bin_counts(bin_limit + 1, 0);
  console::print(base_name + sjis(".BMP を作成中"));

  const std::string level_name = base_name + ".mid";
  write_levels(base_name + ".txt", level_name, bin_counts);

  // The whole grid starts white, whatever part of it the image shows.
  for (int r = 1; r <= grid_limit; ++r) std::fill_n(pixel_grid.row(r) + 1, grid_limit, empty_cell);
  console::print(sjis("BMPファイル作成中　しばらくお待ち下さい。"));

  place_points(level_name, pixel_grid);
  write_image(base_name + ".bmp", pixel_grid, rows, cols);
  if (tag == "tessmark") {
    frame::set_statement(stmt::bmp_world);
    WORLD_FILE(base_name, west, north);
  }
  frame::set_statement(stmt::bmp_delete);
  delete_file(level_name);
}

}  // namespace morlan
