/*
 * Derives file names from the command, its options and the base name alone, touching no file. The
 * result and work lists are built per map base, and the sidecar names are added to a list the
 * caller passes in.
 */
#include "gis/results.hpp"

#include "run/file_names.hpp"

namespace morlan::gis {

std::vector<std::string> result_files(const Options& o) {
  std::vector<std::string> files;
  const bool images = o.command == Command::run && !o.no_bmp;
  for (const std::string& base : file_names::map_bases(o.name)) {
    if (images) {
      files.push_back(file_names::image_file(base));
      files.push_back(file_names::world_file(base));
    }
    // A georef lists the image's sidecar without the image; a run with --no-bmp lists neither.
    if (images || o.command == Command::georef)
      files.push_back(file_names::sidecar_file(file_names::image_file(base)));
    if (o.command == Command::run || o.geotiff) files.push_back(file_names::geotiff_file(base));
  }
  if (o.command == Command::run && o.values) {
    for (const std::string& f : file_names::values_files(o.name)) files.push_back(f);
  }
  return files;
}

std::vector<std::string> with_statistics_sidecars(std::vector<std::string> names) {
  // The count is taken before the loop because the loop appends: only the names passed in are
  // examined, not the sidecars added behind them.
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (names[i].ends_with(".tif")) names.push_back(file_names::sidecar_file(names[i]));
  }
  return names;
}

std::vector<std::string> work_files(const Options& o) {
  if (o.command != Command::run) return {};
  std::vector<std::string> files = {file_names::point_list, file_names::cell_list,
                                    file_names::openness_file(o.name)};
  for (const std::string& base : file_names::map_bases(o.name)) {
    files.push_back(file_names::bin_file(base));
    files.push_back(file_names::level_file(base));
  }
  return files;
}

}  // namespace morlan::gis
