// What morlan-gis says on standard error: one line a message, the program's name first.
#pragma once

#include <string>

#include "runtime/frame.hpp"

namespace morlan::gis {

inline constexpr const char* program = "morlan-gis";
inline constexpr const char* version = "1.0.0";

void say(const std::string& line);
// "morlan-gis: <file>: <why>", or without the file when there is none.
void fail_line(const std::string& file, const std::string& why);
// A run-time error as its line: the file's Linux path, the number and its English text.
void fail_line(const RunError& e);

}  // namespace morlan::gis
