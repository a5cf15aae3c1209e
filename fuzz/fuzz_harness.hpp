// The properties the fuzz targets check, one function per target. Each takes the raw input
// and returns an empty text when every property held, else a description of the first one
// that failed. The fuzz targets abort on a failure; the regression tests replay saved inputs
// through the same functions. A run-time error is an allowed outcome, a crash is not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morlan::fuzz {

// numtext::scan_number and scan_radix on the input, plain decimals against the C library,
// and one field input attempt of the console on it (check_scanner.cpp).
std::string check_scanner(std::string_view in);

// The input as a file, read field by field and line by line; the batched reads against the
// loops they stand for (check_fields.cpp).
std::string check_fields(std::string_view in);

// morlan::text_to_number: the result's type and value follow the text
// (check_text_to_number.cpp).
std::string check_text_to_number(std::string_view in);

// What one sheet file did to the extraction.
struct SheetOutcome {
  std::string failure;        // empty when point.txt had the expected form
  int error = 0;              // the run-time error of the extraction, 0 for none
  std::size_t lines = 0;      // lines of point.txt
  std::size_t overflows = 0;  // lines longer than 37 characters: a value overflowed its image
};

// A disc with one sheet, 533946, whose file is the input; the window covers that sheet
// (check_sheet.cpp).
SheetOutcome check_sheet(std::string_view in);

// One elevation sheet's XML read whole and in pieces, or a zip (the input starts "PK") whose
// entries are listed and read (check_dem.cpp).
std::string check_dem(std::string_view in);

}  // namespace morlan::fuzz
