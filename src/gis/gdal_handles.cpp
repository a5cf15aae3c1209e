/*
 * Turns failed GDAL calls into GisErrors, builds georeferenced images in memory and lets long
 * writes be cut short. A stop travels through a shared flag: stop_writing or a pending break sets
 * it, GDAL's progress callback polls it and returns 0, and fail then reports the interruption.
 * Nothing clears the flag, so a stop lasts until the process ends.
 */
#include "gis/gdal_handles.hpp"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>

#include "gis/gdal_io.hpp"
#include "runtime/frame.hpp"

namespace morlan::gis {
namespace {

std::atomic<bool> stop_requested{false};
std::atomic<bool> break_seen{false};

// Whether the file system of the folder has no room left: GDAL's own message then names only
// the TIFF call that failed.
bool no_room(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  struct statvfs v {};
  // Less than 1 MiB (1u << 20 bytes) available counts as full; if statvfs itself fails, the answer
  // is false.
  return ::statvfs(folder.c_str(), &v) == 0 &&
         static_cast<unsigned long long>(v.f_bavail) * v.f_frsize < (1u << 20);
}

}  // namespace

void stop_writing() noexcept { stop_requested = true; }
bool writing_stopped() noexcept { return stop_requested; }
bool writer_interrupted() noexcept { return break_seen; }

namespace gdal {

void fail(const std::filesystem::path& path, const std::string& what) {
  // Tested first because a stop also makes the GDAL call fail, which would otherwise be reported
  // as a write error.
  if (stop_requested) throw GisError(path.string(), "interrupted");
  if (errno == ENOSPC || errno == EFBIG || no_room(path))
    throw GisError(path.string(), "the disk is full");
  std::string why = what;
  const char* msg = CPLGetLastErrorMsg();
  if (msg && *msg) why += ": " + std::string(msg);
  throw GisError(path.string(), why);
}

Dataset memory_dataset(int cols, int rows, int bands, GDALDataType type, const GeoTransform& t,
                       Datum d, const std::filesystem::path& path) {
  const SpatialRef srs(d, path);
  GDALDriverH mem = GDALGetDriverByName("MEM");
  if (!mem) fail(path, "GDAL has no MEM driver");
  Dataset ds(GDALCreate(mem, "", cols, rows, bands, type, nullptr));
  if (!ds) fail(path, "cannot hold the image in memory");
  GeoTransform copy = t;
  if (GDALSetGeoTransform(ds.get(), copy.data()) != CE_None ||
      GDALSetSpatialRef(ds.get(), srs.h) != CE_None)
    fail(path, "cannot place the image");
  return ds;
}

int CPL_STDCALL keep_going(double, const char*, void*) {
  if (frame::break_pending()) {
    // Set before stop_requested, so a thread that sees this stop can already see its cause.
    break_seen = true;
    stop_requested = true;
  }
  return stop_requested ? 0 : 1;
}

}  // namespace gdal
}  // namespace morlan::gis
