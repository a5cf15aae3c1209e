/*
 * Fills a block store with the elevations inside one window, all in the constructor. It lists the
 * catalogue's sheets that meet the window, then reads them one at a time, parses each sheet's rows
 * in parallel into one reused block and writes that block if a point was kept. The extent is
 * gathered per piece, then per sheet, then over all sheets, and goes to BlockStore with the block
 * list at the end.
 */
#include "gis/sheet_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "extraction/extract.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"
#include "runtime/text_input.hpp"
#include "runtime/value_rules.hpp"

namespace morlan::gis {
namespace {

constexpr int points = 200;  // rows and columns of a sheet
constexpr std::size_t block_cells = static_cast<std::size_t>(points) * points;

struct Listed {
  std::string code;
  SheetBounds bounds;
};

// The extent of some points, with the run's latitudes of the extreme ones.
struct Extent {
  // The limits start inverted, so the first point added replaces them all.
  long long m_top = std::numeric_limits<long long>::min(), m_bottom = std::numeric_limits<long long>::max();
  long long n_left = std::numeric_limits<long long>::max(), n_right = std::numeric_limits<long long>::min();
  double lat_min = 1000, lat_max = -1000;
  bool any = false;
  void add(long long m, long long n, double lat) {
    any = true;
    m_top = std::max(m_top, m);
    m_bottom = std::min(m_bottom, m);
    n_left = std::min(n_left, n);
    n_right = std::max(n_right, n);
    lat_min = std::min(lat_min, lat);
    lat_max = std::max(lat_max, lat);
  }
  void add(const Extent& e) {
    // An empty extent still holds inverted limits, which would spoil the union. Otherwise two
    // opposite corners carry all six limits.
    if (!e.any) return;
    add(e.m_top, e.n_left, e.lat_max);
    add(e.m_bottom, e.n_right, e.lat_min);
  }
};

}  // namespace

SheetStore::SheetStore(const RunParameters& p, const std::filesystem::path& file,
                       const std::function<void(std::size_t, std::size_t)>& progress)
    : BlockStore(Lattice::mesh_points(), file) {

  // The sheets that meet the window, in catalogue order, as the extraction reads them.
  std::vector<Listed> listed;
  {
    TextInput catalogue(4, p.cd_drive + "\\zumei.csv");
    while (!catalogue.eof()) {
      Listed l;
      l.code = catalogue.field_text();
      catalogue.field_text();  // the sheet's name
      l.bounds = SHEET_BOUNDS(l.code);
      if (sheet_meets_window(l.bounds, p)) listed.push_back(std::move(l));
      frame::check();
    }
    catalogue.close();
  }

  std::vector<std::string> rows(points);
  std::vector<float> block(block_cells);
  Extent all;
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    frame::check();
    const Listed& l = listed[i];
    {
      TextInput sheet(1, p.data_dir + left(l.code, 4) + "\\" + l.code + ".mem");
      sheet.field_text();  // header record
      for (int r = 0; r < points; ++r) rows[r] = sheet.field_text();
      sheet.close();
    }
    const LatticePoint origin = sheet_origin(l.bounds);
    std::vector<Extent> pieces(worker_count());
    const unsigned used = parallel_pieces(points, 25, [&](unsigned w, std::size_t begin, std::size_t stop) {
      Extent e;
      for (std::size_t r = begin; r < stop; ++r) {
        float* out = block.data() + r * points;
        // The block still holds the sheet before, so the row is cleared before any test can skip
        // it or one of its points.
        std::fill_n(out, points, no_point);
        const int mesh_row = static_cast<int>(r) + 1;
        const double lat = row_latitude(l.bounds, mesh_row);
        if (!row_in_window(lat, p)) continue;
        for (int c = 1; c <= points; ++c) {
          const std::string_view text = value_text(rows[r], c);
          // A point marked -9999 stays no_point and does not widen the extent.
          if (text == "-9999") continue;
          const double elevation = elevation_of_tenths(text);
          if (!column_in_window(column_longitude(l.bounds, c), p)) continue;
          out[c - 1] = grid_elevation(elevation);
          // m falls with the row and n rises with the column: r = 199 and c = 200 give origin.m -
          // 199 and origin.n + 199.
          e.add(origin.m - static_cast<long long>(r), origin.n + c - 1, lat);
        }
      }
      // Each piece fills its own rows and its own slot, so the workers need no lock.
      pieces[w] = e;
    });
    Extent sheet;
    for (unsigned w = 0; w < used; ++w) sheet.add(pieces[w]);
    // A sheet with no kept point gets no block and takes no room in the file.
    if (sheet.any) {
      blocks.push_back({origin.m, origin.n, points, points, 1, write(block)});
      all.add(sheet);
    }
    if (progress) progress(i + 1, listed.size());
  }
  set_blocks(std::move(blocks));
  // With no point at all the limits are still inverted, so no extent is set.
  if (all.any) {
    set_extent({all.m_top, all.m_bottom, all.n_left, all.n_right,
                point_file_coordinate(all.lat_min), point_file_coordinate(all.lat_max)});
  }
}

}  // namespace morlan::gis
