// Bins and grey levels, the composite, and MAKE_BMP: from the openness file to the maps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "openness/mid_file.hpp"
#include "run/known_work_files.hpp"

namespace morlan {

class RunObserver;

// The two binning passes: <out_name>_chijou.txt and <out_name>_chika.txt. Records whose
// bytes prove the same as when MID_EXTREMES read them are taken from known, if given; the
// bins written are kept in written, if given.
void FREQUENCY_BINS(std::string_view out_name, const Extremes& e, RunObserver& run,
                    const KnownMid* known = nullptr, KnownWorkFiles* written = nullptr);
// The composite bin file <out_name>.txt; deletes <out_name>.mid.
void COMPOSITE_BINS(std::string_view out_name, const Extremes& e, RunObserver& run,
                    const KnownMid* known = nullptr, KnownWorkFiles* written = nullptr);
// One map from <base_name>.txt and "point.tmp": <base_name>.bmp, and <base_name>.tfw when tag
// is "tessmark" (unless the observer wants no images); its pixels to the observer if it asks.
void MAKE_BMP(const std::string& base_name, const std::string& tag, const std::int16_t& rows,
              const std::int16_t& cols, const double& west, const double& east, const double& south,
              const double& north, RunObserver& run);
// The same within a run: the cells of "point.tmp" and the bins of <base_name>.txt are taken
// from cells and bins where the files are as their writers left them; placement, if given,
// places the grey levels from them when both files are kept whole, and keeps what the next
// maps of the run can use again.
void MAKE_BMP(const std::string& base_name, const std::string& tag, const std::int16_t& rows,
              const std::int16_t& cols, const double& west, const double& east, const double& south,
              const double& north, RunObserver& run, const KnownRecords* cells,
              const KnownRecords* bins, KeptPlacement* placement);

}  // namespace morlan
