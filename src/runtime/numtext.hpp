// The text of numbers: printing (number_format.hpp) and scanning (number_scan.hpp), for the
// callers that use both.
#pragma once

#include "runtime/number_format.hpp"
#include "runtime/number_scan.hpp"
