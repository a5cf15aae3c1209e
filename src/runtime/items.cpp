/*
 * Builds printed text in the caller's string, with the caller's column carrying the position from
 * one item to the next. append wraps if needed, adds the text, then applies the separator;
 * append_int makes integer texts, which int_text_made packs into fixed blocks.
 */
#include "runtime/items.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace morlan::items {

void append(std::string& out, std::uint16_t& column, std::string_view text, Sep sep,
            bool expand_tabs, std::uint16_t width) {
  std::size_t len = text.size();
  if (expand_tabs && text.find('\t') != std::string_view::npos) {
    std::string expanded;
    unsigned col = column;
    for (char ch : text) {
      if (ch == '\t') {
        // A TAB gives at least one blank: three from column 5, eight from column 8.
        do {
          expanded.push_back(' ');
          ++col;
        } while (col % 8 != 0);
      } else {
        expanded.push_back(ch);
        ++col;
      }
    }
    if (width != 0 && column != 0 && column + expanded.size() > width) {
      out.append("\r\n");
      column = 0;
    }
    out.append(expanded);
    len = expanded.size();
  } else {
    // An item moves whole to a new line; at column 0 it stays, however long.
    if (width != 0 && column != 0 && column + len > width) {
      out.append("\r\n");
      column = 0;
    }
    out.append(text);
  }
  unsigned c = column + static_cast<unsigned>(len);
  switch (sep) {
    case Sep::line_end:
      out.append("\r\n");
      column = 0;
      return;
    case Sep::none:
      break;
    case Sep::zone: {
      // With width 80, column 60 would pad by 10 to 70; the 10 columns left are under a full zone
      // of 14, so the line ends instead.
      unsigned pad = 14 - (c % 14);
      if (width != 0 && (c + pad > width || width - (c + pad) < 14)) {
        out.append("\r\n");
        column = 0;
        return;
      }
      out.append(pad, ' ');
      c += pad;
      break;
    }
  }
  column = static_cast<std::uint16_t>(c);
}

void append_int(std::string& out, std::int32_t v) {
  // Sign or blank, digits, blank: built backwards, appended in one piece.
  char buf[16];
  char* const end = buf + sizeof buf;
  char* p = end;
  *--p = ' ';
  // Negating as unsigned keeps the magnitude of -2147483648, which int32 cannot hold.
  std::uint32_t u = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  *--p = v < 0 ? '-' : ' ';
  out.append(p, static_cast<std::size_t>(end - p));
}

IntText detail::int_text_made(std::int32_t v) {
  std::string s;
  append_int(s, v);
  IntText t{};
  // The longest text, that of -2147483648, takes 12 of the 15 bytes.
  std::memcpy(t.bytes, s.data(), s.size());
  t.size = static_cast<std::uint8_t>(s.size());
  return t;
}

}  // namespace morlan::items
