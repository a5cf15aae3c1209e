// The results re-gridded onto another datum: the transformation PROJ gives for the window, the
// mesh lattice of that datum that covers the maps, and GDAL's warper onto it.
#pragma once

#include <filesystem>
#include <string>

#include "gis/gdal_handles.hpp"
#include "gis/geo.hpp"
#include "gis/lattice.hpp"

namespace morlan::gis {

struct Regrid {
  Datum from = Datum::tokyo, to = Datum::jgd2011;
  std::string operation;   // PROJ's pipeline, latitude before longitude as the datums have it
  std::string name;        // as PROJ names it, e.g. "Tokyo to JGD2000 (1)"
  double accuracy_m = -1;  // as PROJ states it; negative when it states none
  // The lattice of `to` at the mesh's steps whose pixels cover the re-gridded maps.
  GeoTransform t{};
  int cols = 0, rows = 0;
  // The transformation and its accuracy in words, for the report and the metadata.
  std::string description() const;
};

// The transformation PROJ picks from `from` to `to` for the maps of cols x rows pixels placed by
// t, among those it can carry out here (grids it has), never a "ballpark" one that keeps the
// coordinates and moves the map by the datums' difference; and the target lattice. Throws
// GisError when PROJ has no such transformation.
// The target pixels are those of the maps' own lattice (the disc's points by default).
Regrid plan_regrid(const GeoTransform& t, int cols, int rows, Datum from, Datum to,
                   const Lattice& lattice = Lattice::mesh_points());

enum class Resampling {
  nearest,  // a map's grey levels: each pixel keeps a level of the map
  // Values: bilinear among the four cells around, over those that have a value. The warper
  // leaves NoData where the cell under the pixel's centre has none, so holes and the coast
  // stay where the re-gridded maps have them and no value is made up there.
  bilinear,
};

// src (one band, NoData set) re-gridded onto r's lattice: a new dataset on r.to, in memory or,
// for a raster larger than memory, a tiled GeoTIFF at work_file; its metadata saying from
// where, by what and how. The warper works in chunks of bounded memory either way.
gdal::Dataset regridded(const gdal::Dataset& src, const Regrid& r, Resampling how,
                        const std::filesystem::path& path,
                        const std::filesystem::path& work_file = {});

}  // namespace morlan::gis
