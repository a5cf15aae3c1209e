// The short texts of the run-time errors, one entry per number, in the console's Japanese and
// in English for morlan-gis.
#pragma once

namespace morlan::error_catalogue {

// The texts of error n, or null where the catalogue has none (the report then shows only its
// line).
const char* japanese(int n);  // UTF-8; the console converts it to Shift-JIS
const char* english(int n);

}  // namespace morlan::error_catalogue
