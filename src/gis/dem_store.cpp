/*
 * Builds the block store from elevation sheets, all within the constructor. The documents are read
 * in parallel into the work file, with one record each; the steps after that run through the
 * records in input order, so the outcome does not depend on which thread finished first. They
 * settle the datum, drop repeated sheets, choose the lattice, line up the blocks and find the
 * extent of the data. The lattice has to be set before the clip and the blocks, which are counted
 * in its cells.
 */
#include "gis/dem_store.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <tuple>

#include "dem/inputs.hpp"
#include "dem/sheet_reader.hpp"
#include "runtime/frame.hpp"
#include "runtime/parallel.hpp"

namespace morlan::gis {
namespace {

// One document as read.
struct Read {
  dem::SheetOutcome outcome = dem::SheetOutcome::not_wanted;
  std::string where, mesh;
  dem::MeshPlace place;
  dem::SheetDatum datum = dem::SheetDatum::jgd2011;
  bool any_height = false;
  // The sheet's own rows (from the north) and columns that hold its cells with data.
  int top = 0, bottom = -1, left = 0, right = -1;
  // Set only when outcome is sheet; other documents write no cells.
  std::uint64_t offset = 0;
  std::exception_ptr error;
};

Datum datum_of(dem::SheetDatum d) { return d == dem::SheetDatum::jgd2000 ? Datum::jgd2000 : Datum::jgd2011; }

// Both ends belong to the box, so rectangles that share a single cell meet.
struct Box {
  long long m_lo, m_hi, n_lo, n_hi;
  bool meets(long long a, long long b, long long c, long long d) const {
    return a <= m_hi && b >= m_lo && c <= n_hi && d >= n_lo;
  }
};

Box window_box(const Lattice& lattice, const DemChoice& c) {
  const auto [m_lo, m_hi] = lattice.rows_within(c.south, c.north);
  const auto [n_lo, n_hi] = lattice.cols_within(c.west, c.east);
  return {m_lo, m_hi, n_lo, n_hi};
}

}  // namespace

// The 5 m lattice is a provisional choice for the base, because the resolution to use is known
// only after the sheets are read; set_lattice replaces it below.
DemStore::DemStore(const DemChoice& choice, const std::filesystem::path& file,
                   const std::filesystem::path& scratch,
                   const std::function<void(std::size_t, std::size_t)>& progress,
                   const std::function<void(const std::string&)>& note)
    : BlockStore(Lattice::cells(dem::cells_5m), file) {
  const dem::Inputs inputs(choice.paths, scratch, note);
  const std::vector<dem::Input>& list = inputs.list();

  // A sheet is read only if its mesh meets the window, a cell of leeway either way.
  const Box window5 = window_box(Lattice::cells(dem::cells_5m), choice);
  const Box window10 = window_box(Lattice::cells(dem::cells_10m), choice);
  dem::SheetOptions options;
  options.sea_level = choice.sea_level;
  options.wanted = [&](const dem::MeshPlace& p) {
    // A mesh counts in cells of its own resolution, so it is compared with the window in those
    // same cells.
    const Box& w = p.per_degree == dem::cells_5m ? window5 : window10;
    return w.meets(p.m_south - 1, p.m_north() + 1, p.n_west - 1, p.n_east() + 1);
  };

  // libxml2's tables on this thread before the readers start on theirs.
  dem::start_xml();
  // Sized before the tasks start: each task fills its own element without a lock, and no element
  // moves.
  std::vector<Read> reads(list.size());
  std::mutex progress_mutex;
  std::size_t done = 0;
  if (progress) progress(0, list.size());
  parallel_tasks(list.size(), [&](std::size_t i) {
    Read& r = reads[i];
    r.where = list[i].where;
    if (frame::break_pending()) return;
    try {
      dem::SheetReader reader(list[i].where, options);
      dem::read_input(list[i], [&](const char* data, std::size_t n) { return reader.feed(data, n); });
      dem::DemSheet sheet;
      r.outcome = reader.finish(sheet);
      if (r.outcome == dem::SheetOutcome::sheet) {
        r.mesh = sheet.mesh;
        r.place = sheet.place;
        r.datum = sheet.datum;
        r.any_height = sheet.any_height;
        // Starting values past either end, so that the first cell with data sets all four bounds.
        r.top = r.left = std::numeric_limits<int>::max();
        r.bottom = r.right = -1;
        for (int y = 0; y < r.place.rows; ++y)
          for (int x = 0; x < r.place.cols; ++x) {
            float& h = sheet.heights[static_cast<std::size_t>(y) * r.place.cols + x];
            if (std::isnan(h)) {
              // The stored cells mark gaps with no_point, which fill and the extent search test
              // with a plain comparison; NaN would compare unequal even to itself.
              h = no_point;
              continue;
            }
            r.top = std::min(r.top, y);
            r.bottom = std::max(r.bottom, y);
            r.left = std::min(r.left, x);
            r.right = std::max(r.right, x);
          }
        // Sheets without any height are written as well, since the check for repeats below reads
        // them back.
        r.offset = write(sheet.heights);
      }
    } catch (...) {
      // Kept in the record so that the other tasks go on and the constructor's own thread can
      // throw it.
      r.error = std::current_exception();
    }
    // Under the lock, calls to progress do not overlap and done goes up by one each time.
    const std::lock_guard<std::mutex> hold(progress_mutex);
    if (progress) progress(++done, list.size());
  });
  // Goes before the records are used: after a break, tasks return early and leave records at
  // not_wanted, which would otherwise pass for sheets outside the window.
  frame::check();
  // With several failures, the first in input order is the one thrown, whichever thread met its
  // error first.
  for (const Read& r : reads)
    if (r.error) std::rethrow_exception(r.error);

  // The datum: one, or the one chosen.
  const Read* of[2] = {nullptr, nullptr};
  // Remembers the first sheet on each datum, both to tell whether the two are mixed and to name an
  // example of each in the message.
  for (const Read& r : reads)
    if (r.outcome == dem::SheetOutcome::sheet && !of[static_cast<int>(r.datum)]) of[static_cast<int>(r.datum)] = &r;
  if (of[0] && of[1] && !choice.datum)
    throw FileError(of[1]->where, "is on JGD2011 and " + of[0]->where +
                                      " on JGD2000: sheets of two datums in one area; say which "
                                      "the results are labelled with (--datum jgd2011 or jgd2000)");
  if (choice.datum) {
    // The choice is a label: no coordinates are converted here.
    datum_ = *choice.datum;
    // Labelling every sheet with a datum none of them is on is allowed, but said.
    const Read* only = of[0] && !of[1] ? of[0] : of[1] && !of[0] ? of[1] : nullptr;
    if (only && datum_of(only->datum) != datum_ && note)
      note("the sheets are on " + std::string(datum_name(datum_of(only->datum))) +
           "; the results are labelled " + datum_name(datum_) + " as --datum says");
  } else if (of[0] || of[1]) {
    // Reached with sheets of one datum only, as a mixture without a choice has thrown above.
    // Without any sheet datum_ keeps its initial value.
    datum_ = datum_of(of[1] ? dem::SheetDatum::jgd2011 : dem::SheetDatum::jgd2000);
  }

  // One mesh, one sheet: the same one twice is read once, another one is damage.
  std::map<std::tuple<long long, long long, long long>, std::size_t> first_of;
  std::vector<std::size_t> used;
  std::vector<float> a, b;
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const Read& r = reads[i];
    if (r.outcome != dem::SheetOutcome::sheet) continue;
    // The resolution is part of the key, so a 5 m and a 10 m sheet of the same ground are not
    // repeats of each other.
    const auto key = std::make_tuple(r.place.per_degree, r.place.m_south, r.place.n_west);
    // emplace leaves an existing entry alone, so at leads to the first sheet of the mesh, the one
    // that is kept.
    const auto [at, fresh] = first_of.emplace(key, i);
    if (fresh) {
      used.push_back(i);
      continue;
    }
    const Read& earlier = reads[at->second];
    const std::size_t cells = static_cast<std::size_t>(r.place.rows) * r.place.cols;
    a.resize(cells);
    b.resize(cells);
    read(earlier.offset, a);
    read(r.offset, b);
    // A comparison of bytes is enough, as gaps were all stored as the same no_point value.
    if (std::memcmp(a.data(), b.data(), cells * sizeof(float)) != 0)
      throw FileError(r.where, "mesh " + r.mesh + " again, with other data than " + earlier.where);
    ++repeats;
  }

  std::size_t fives = 0, tens = 0;
  for (const std::size_t i : used) (reads[i].place.per_degree == dem::cells_5m ? fives : tens) += 1;
  const bool on_5m = fives > 0;
  // fill matters only beside 5 m sheets; 10 m sheets on their own are used whatever it says.
  const bool use_10m = tens > 0 && (!on_5m || choice.fill);
  set_lattice(Lattice::cells(on_5m ? dem::cells_5m : dem::cells_10m));
  // On the 5 m lattice one 10 m cell covers 2 x 2 cells; on the 10 m lattice it is one cell.
  const int scale10 = on_5m ? 2 : 1;
  const Box clip = window_box(lattice(), choice);
  set_clip(clip.m_lo, clip.m_hi, clip.n_lo, clip.n_hi);

  // The 10 m blocks first, so that the 5 m ones go over them.
  std::vector<Block> candidates;
  std::vector<const Read*> of_block;
  for (const bool ten : {true, false}) {
    if (ten && !use_10m) continue;
    for (const std::size_t i : used) {
      const Read& r = reads[i];
      if ((r.place.per_degree == dem::cells_10m) != ten || !r.any_height) continue;
      const int scale = ten ? scale10 : 1;
      // The north-west corner in the area's cells. At scale 2, row m covers rows 2m and 2m + 1, so
      // m_north 99 gives m_top 199, while n_west 50 gives n_left 100.
      candidates.push_back({(r.place.m_north() + 1) * scale - 1, r.place.n_west * scale, r.place.rows,
                            r.place.cols, scale, r.offset});
      of_block.push_back(&r);
    }
  }

  // The extent of the cells with data within the window, block by block.
  struct Found {
    long long m_top = std::numeric_limits<long long>::min(), m_bottom = std::numeric_limits<long long>::max();
    long long n_left = std::numeric_limits<long long>::max(), n_right = std::numeric_limits<long long>::min();
    bool any = false;
  };
  std::vector<Found> found(candidates.size());
  parallel_tasks(candidates.size(), [&](std::size_t k) {
    const Block& blk = candidates[k];
    const Read& r = *of_block[k];
    Found& f = found[k];
    // The rectangle of the cells with data, known from the reading: a block the window takes
    // whole (every block, without a window) is not read again.
    const long long top = blk.m_top - static_cast<long long>(r.top) * blk.scale;
    // The last data row counts with all the lattice rows it covers: with m_top 199, scale 2 and
    // r.bottom 3, the result is 199 - 8 + 1 = 192.
    const long long bottom = blk.m_top - static_cast<long long>(r.bottom + 1) * blk.scale + 1;
    const long long left = blk.n_left + static_cast<long long>(r.left) * blk.scale;
    const long long right = blk.n_left + static_cast<long long>(r.right + 1) * blk.scale - 1;
    // Once the window cuts the rectangle, its edges may no longer touch data, so the cells are
    // then looked at one by one.
    if (top <= clip.m_hi && bottom >= clip.m_lo && left >= clip.n_lo && right <= clip.n_hi) {
      f = {top, bottom, left, right, true};
      return;
    }
    std::vector<float> cells(static_cast<std::size_t>(blk.rows) * blk.cols);
    read(blk.offset, cells);
    for (int r = 0; r < blk.rows; ++r) {
      for (int c = 0; c < blk.cols; ++c) {
        if (cells[static_cast<std::size_t>(r) * blk.cols + c] == no_point) continue;
        // The cells of the area's lattice this one covers, within the window.
        const long long top = blk.m_top - static_cast<long long>(r) * blk.scale;
        const long long bottom = top - blk.scale + 1;
        const long long left = blk.n_left + static_cast<long long>(c) * blk.scale;
        const long long right = left + blk.scale - 1;
        // A coarse cell on the window's edge counts with just the part inside it; one wholly
        // outside gives an empty range and is skipped below.
        const long long t = std::min(top, clip.m_hi), bo = std::max(bottom, clip.m_lo);
        const long long l = std::max(left, clip.n_lo), ri = std::min(right, clip.n_hi);
        if (t < bo || ri < l) continue;
        f.any = true;
        f.m_top = std::max(f.m_top, t);
        f.m_bottom = std::min(f.m_bottom, bo);
        f.n_left = std::min(f.n_left, l);
        f.n_right = std::max(f.n_right, ri);
      }
    }
  });
  Found all;
  std::vector<Block> blocks;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Found& f = found[k];
    // A block without data in the window is dropped. The rest keep their order, so the 5 m blocks
    // still come after the 10 m ones.
    if (!f.any) continue;
    blocks.push_back(candidates[k]);
    all.any = true;
    all.m_top = std::max(all.m_top, f.m_top);
    all.m_bottom = std::min(all.m_bottom, f.m_bottom);
    all.n_left = std::min(all.n_left, f.n_left);
    all.n_right = std::max(all.n_right, f.n_right);
  }
  set_blocks(std::move(blocks));
  // Without any data the extent keeps its zeros and no blocks are set, which empty() tells.
  if (all.any)
    set_extent({all.m_top, all.m_bottom, all.n_left, all.n_right, lattice().latitude(all.m_bottom),
                lattice().latitude(all.m_top)});

  std::size_t unwanted = 0, others = 0;
  for (const Read& r : reads) {
    if (r.outcome == dem::SheetOutcome::not_wanted) ++unwanted;
    if (r.outcome == dem::SheetOutcome::not_elevation) ++others;
  }
  // Repeats are not in these counts, but 10 m sheets left out of the filling are.
  summary_ = std::to_string(fives) + " sheets of 5 m and " + std::to_string(tens) + " of 10 m";
  if (on_5m && tens > 0) summary_ += use_10m ? ", the 10 m ones filling the 5 m cells without data" : ", the 10 m ones left out (--no-fill)";
  if (repeats > 0) summary_ += "; " + std::to_string(repeats) + " repeated, read once";
  if (unwanted > 0) summary_ += "; " + std::to_string(unwanted) + " outside the window";
  if (others > 0) summary_ += "; " + std::to_string(others) + " documents that are not elevation sheets passed over";
}

}  // namespace morlan::gis
