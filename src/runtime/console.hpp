// The text console: printed items with their separators, line input, field input with
// its retry, the wait for a key. Texts are Shift-JIS; conversion happens at the edge.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/items.hpp"

namespace morlan {

// One variable of a field input.
using FieldTarget = std::variant<double*, float*, std::int16_t*, std::int32_t*, std::string*>;

namespace console {

// Sets up the edges: locale character type, terminal or not, signal handlers.
void start();

void print(std::string_view text, Sep sep = Sep::line_end);
void print_int(std::int32_t v, Sep sep = Sep::line_end);
void print_image(long double v, std::string_view image, Sep sep = Sep::line_end);
// A printing statement with no items: an empty line.
void new_line();

// Line input: the prompt, then the whole answer line. End of input ends the run (RunEnd{1}).
std::string line_input(std::string_view prompt);
// Field input of the given variables; asks again until the answer fits.
void field_input(std::string_view prompt, std::span<const FieldTarget> targets);
double input_double(std::string_view prompt);
std::int16_t input_int16(std::string_view prompt);
std::string input_text(std::string_view prompt);

// Writes raw Shift-JIS text (converted at the edge), for the reports.
void write(std::string_view text);
// Writes "\r\n任意のキーを押してください", waits for one key (raw mode on a terminal; one
// byte, or the end of input, from a pipe), then writes CR LF.
void wait_key();
// Leaves raw mode and flushes; safe to call more than once.
void finish();

// One attempt of field input on an answer line (no retry): false when it does not fit.
bool take_fields(std::string_view line, std::span<const FieldTarget> targets);

}  // namespace console
}  // namespace morlan
