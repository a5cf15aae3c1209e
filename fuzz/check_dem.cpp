#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "checks_common.hpp"
#include "dem/inputs.hpp"
#include "dem/sheet_reader.hpp"
#include "fuzz_harness.hpp"
#include "maps/read_back.hpp"

namespace morlan::fuzz {
namespace {

// A sheet's outcome in words, to compare two readings of the same bytes.
std::string outcome_of(const std::string& where, std::string_view in, std::size_t piece,
                       std::string& failure) {
  dem::SheetOptions options;
  options.sea_level = in.size() % 2 ? std::optional<float>(0.0f) : std::nullopt;
  dem::DemSheet sheet;
  try {
    dem::SheetReader reader(where, options);
    for (std::size_t at = 0; at < in.size(); at += piece)
      if (!reader.feed(in.data() + at, std::min(piece, in.size() - at))) break;
    const dem::SheetOutcome o = reader.finish(sheet);
    if (o != dem::SheetOutcome::sheet) return "not a sheet " + std::to_string(static_cast<int>(o));
  } catch (const FileError& e) {
    if (e.file() != where) failure = "a failure names \"" + e.file() + "\", not the document";
    if (std::string_view(e.what()).empty()) failure = "damage without a reason";
    // Where the parser meets an XML fault depends on the pieces; that there is one does not.
    return "damage";
  }
  const std::size_t cells = static_cast<std::size_t>(sheet.place.rows) * sheet.place.cols;
  if (sheet.heights.size() != cells) failure = "a sheet of " + std::to_string(sheet.heights.size()) + " cells";
  std::string text = "sheet " + sheet.mesh;
  bool any = false;
  for (const float h : sheet.heights) {
    if (std::isnan(h)) continue;
    if (!std::isfinite(h)) failure = "an infinite height";
    any = true;
    char buf[16];
    std::memcpy(buf, &h, sizeof h);
    text.append(buf, sizeof h);
  }
  if (any != sheet.any_height) failure = "any_height is wrong";
  return text;
}

}  // namespace

std::string check_dem(std::string_view in) {
  using namespace detail;
  namespace fs = std::filesystem;
  static const bool started = (dem::start_xml(), true);
  (void)started;
  std::string failure;
  if (in.size() >= 4 && in.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
    // A zip: every entry listed is read; what fails is a file failure naming the zip.
    const fs::path zip = scratch() / "input.zip";
    write_file(zip, in);
    try {
      const dem::Inputs inputs({zip.string()}, scratch() / "inner", [](const std::string&) {});
      for (const dem::Input& input : inputs.list()) {
        std::string bytes;
        try {
          dem::read_input(input, [&](const char* d, std::size_t n) {
            bytes.append(d, n);
            return true;
          });
        } catch (const FileError&) {
          continue;
        }
        if (bytes.size() > dem::largest_sheet_bytes) return "an entry past the limit was read whole";
        outcome_of(input.where, bytes, bytes.size() + 1, failure);
        if (!failure.empty()) return failure;
      }
    } catch (const FileError& e) {
      if (e.file().rfind(zip.string(), 0) != 0) return "a zip failure names \"" + e.file() + "\"";
    }
    return failure;
  }
  // A document: the same outcome whole and in pieces of any size, since the parser hands
  // the records on cut anywhere.
  const std::string whole = outcome_of("sheet.xml", in, in.size() + 1, failure);
  if (!failure.empty()) return failure;
  const std::size_t piece = 1 + (in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 61);
  const std::string cut = outcome_of("sheet.xml", in, piece, failure);
  if (!failure.empty()) return failure;
  if (cut != whole) return "pieces of " + std::to_string(piece) + " bytes read otherwise: " + hex_of(cut) + " against " + hex_of(whole);
  return {};
}

}  // namespace morlan::fuzz
