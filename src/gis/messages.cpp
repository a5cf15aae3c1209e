/*
 * Builds each message whole, line end included, and hands it to one write on descriptor 2, without
 * stdio's buffer; the result of that write is ignored.
 */
#include "gis/messages.hpp"

#include <unistd.h>

#include "runtime/channels.hpp"
#include "runtime/error_catalogue.hpp"

namespace morlan::gis {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(2, text.data(), text.size());
}

void fail_line(const std::string& file, const std::string& why) {
  say(std::string(program) + ": " + (file.empty() ? "" : file + ": ") + why);
}

void fail_line(const RunError& e) {
  // The catalogue may hold no text for a number, hence the fallback.
  const char* text = error_catalogue::english(e.number());
  fail_line(e.file().empty() ? "" : native_name(e.file()),
            "run-time error " + std::to_string(e.number()) + " (" + (text ? text : "run-time error") +
                ")");
}

}  // namespace morlan::gis
