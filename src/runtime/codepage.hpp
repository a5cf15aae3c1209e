// Texts are Shift-JIS (code page 932) inside Morlan. Conversion happens only at the edges:
// the console and the names handed to the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morlan::codepage {

// Reads the locale's character type (LC_CTYPE only: numbers never depend on the locale)
// and decides whether the edges speak UTF-8.
void init_from_locale();
bool utf8_edge();

// A program text written in UTF-8 in the source, as Shift-JIS bytes.
std::string sjis(std::string_view utf8);

// Shift-JIS to what the edge speaks. Bytes that are not Shift-JIS pass unchanged.
std::string to_edge(std::string_view sjis_text);
// What the edge speaks to Shift-JIS; nothing when a character has no Shift-JIS form.
std::optional<std::string> from_edge(std::string_view edge_text);

// Whether byte i of the Shift-JIS text is the first byte of a double-byte character.
bool is_lead_byte(unsigned char c);

}  // namespace morlan::codepage
