/*
 * Converts text between UTF-8 and code page 932 through iconv, with one flag deciding whether the
 * edge functions convert at all. init_from_locale sets the flag from the locale's character set;
 * until then it is false, and to_edge and from_edge return their input unchanged. sjis converts
 * whatever the flag says.
 */
#include "runtime/codepage.hpp"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstring>

namespace morlan::codepage {
namespace {

bool utf8 = false;

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts the whole text; false when a character cannot be converted. With lenient set,
  // such bytes are copied unchanged and the conversion goes on.
  bool run(std::string_view in, std::string& out, bool lenient) {
    out.clear();
    if (!ok()) {
      out.assign(in);
      return lenient;
    }
    // Returns the descriptor to its initial state, because one converter serves every call on its
    // thread.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buf[1024];
    while (left > 0) {
      char* dst = buf;
      size_t room = sizeof buf;
      size_t r = iconv(cd_, &src, &left, &dst, &room);
      out.append(buf, static_cast<size_t>(dst - buf));
      if (r == static_cast<size_t>(-1)) {
        // A full buffer is no failure: its bytes are already appended and src has advanced, so the
        // loop goes on with an empty buffer.
        if (errno == E2BIG) continue;
        if (!lenient) return false;
        out.push_back(*src);
        ++src;
        --left;
      }
    }
    return true;
  }

 private:
  iconv_t cd_;
};

Converter& to_sjis() {
  thread_local Converter c("CP932", "UTF-8");
  return c;
}
Converter& from_sjis() {
  thread_local Converter c("UTF-8", "CP932");
  return c;
}

}  // namespace

void init_from_locale() {
  std::setlocale(LC_CTYPE, "");
  const char* cs = nl_langinfo(CODESET);
  utf8 = cs != nullptr && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

// Forces the edge encoding; for the tests (tests/support/internals.hpp).
void set_utf8_edge(bool on) { utf8 = on; }
bool utf8_edge() { return utf8; }

std::string sjis(std::string_view text) {
  std::string out;
  to_sjis().run(text, out, true);
  return out;
}

std::string to_edge(std::string_view sjis_text) {
  if (!utf8) return std::string(sjis_text);
  std::string out;
  from_sjis().run(sjis_text, out, true);
  return out;
}

std::optional<std::string> from_edge(std::string_view edge_text) {
  if (!utf8) return std::string(edge_text);
  std::string out;
  if (!to_sjis().run(edge_text, out, false)) return std::nullopt;
  return out;
}

// Judges the value alone: 83 hex is a lead byte, B1 hex is not. A second byte can fall in the same
// ranges, so text must be walked from its start.
bool is_lead_byte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

}  // namespace morlan::codepage
