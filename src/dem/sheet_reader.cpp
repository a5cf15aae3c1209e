/*
 * Turns the bytes of one XML document, fed in pieces, into a full grid of heights, or reports that
 * it is another kind of document or a sheet the caller does not want. The first bytes wait until
 * the encoding is settled. After that markup goes through libxml2, whose callbacks fill one shared
 * State, while the bulk of the records goes directly to a RecordScanner. Grid and envelope are
 * checked against the mesh code, so it must come before them, and the grid before the records.
 * Feeding comes first, then one finish; damage leaves either as a FileError.
 */
#include "dem/sheet_reader.hpp"

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "dem/records.hpp"
#include "maps/read_back.hpp"

namespace morlan::dem {
namespace {

// A null pointer becomes empty text, so names can be compared without a test at each use.
std::string_view text_of(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Whole numbers (or decimal numbers) separated by blanks: exactly count of them.
template <class T>
bool numbers(std::string_view s, T* out, int count) {
  // Each number must end at a blank or at the end of the text. Read as whole numbers, "224 149"
  // gives 224 and 149, but "224.5 149" fails: from_chars stops at the point, which is not a blank.
  for (int i = 0; i < count; ++i) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out[i]);
    if (ec != std::errc() || p == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    if (!s.empty() && !std::isspace(static_cast<unsigned char>(s.front()))) return false;
  }
  // Anything but blanks after the last number is a failure too, so "0 0 0" is not taken for two
  // numbers.
  return trimmed(s).empty();
}

// The elements whose text is gathered. While one is open, State::field names it and on_text
// appends to State::text; on_end then files the text under that name.
enum class Field { none, mesh, type, lower, upper, low, high, start, rule };

// Bounds what on_text gathers for one element, since it appends piece after piece until the end
// tag. The records do not count towards it.
constexpr std::size_t longest_field = 1024;

}  // namespace

// All that the callbacks, the splitter and finish share. libxml2 holds its address as user data,
// so it lives on the heap and stays put for as long as the parser context does.
struct SheetReader::State {
  std::string where;
  SheetOptions options;
  xmlParserCtxtPtr ctxt = nullptr;

  // The number of elements now open. The root starts at 0, and an element's end brings back the
  // number its start saw, which is how on_end recognises the end of the DEM element.
  int depth = 0;
  int dem_depth = -1;  // the DEM element's depth while inside it
  int dems = 0;
  bool root_seen = false, root_closed = false, not_elevation = false, not_wanted = false, finishing = false;
  std::string damage;      // set by a callback, which then stops the parser
  std::string xml_error;   // libxml2's first error
  int xml_error_line = 0;

  std::string head;        // the first bytes, until the declaration is checked
  bool head_checked = false;
  bool shift_jis = false;
  // The records go past the parser, straight to the scanner, from the end of the tuple
  // list's start tag to the next markup; what may be the start of that tag waits in tail.
  bool in_tuple_list = false, straight = false;
  std::string tail;
  long long lines_past = 0;  // line ends that went past the parser

  Field field = Field::none;
  std::string text;
  std::string mesh, type, lower, upper, low, high, start, srs, order, rule;
  bool have_mesh = false, have_envelope = false, have_grid = false, have_records = false,
       have_start = false, have_rule = false;
  // Holds a real place only once have_mesh is set; the checks that use it test that flag, or one
  // that implies it, first.
  MeshPlace place;
  // Made when the list of records starts, not earlier, because its capacity comes from the mesh.
  std::optional<RecordScanner> records;

  // The first reason is kept, as later ones may only follow from it. This does not throw, since an
  // exception must not pass through libxml2's C frames; parse or finish throws once the parser has
  // returned.
  void stop(std::string why) {
    if (damage.empty()) damage = std::move(why);
    xmlStopParser(ctxt);
  }
  // Halts the parser and leaves damage empty. Together with not_wanted this tells a sheet passed
  // over from a broken one.
  void stop_quietly() { xmlStopParser(ctxt); }

  std::string product() const {
    return place.per_degree == cells_5m ? "5 m product (225 x 150 cells)" : "10 m product (1125 x 750 cells)";
  }

  // The earliest point at which the sheet's place is known, so an unwanted sheet is dropped here,
  // before its records are read.
  void mesh_done() {
    const std::optional<MeshPlace> p = mesh_place(mesh);
    if (!p) return stop("the mesh code \"" + mesh + "\" is not a tertiary (5 m) or secondary (10 m) mesh code");
    place = *p;
    have_mesh = true;
    // Type and mesh code may come in either order: whichever closes second runs the check, here or
    // in type_done.
    if (!type.empty()) check_type();
    // A sheet whose code and type disagree is damage, and must not be put to the caller as a place
    // to choose.
    if (!damage.empty()) return;
    if (options.wanted && !options.wanted(place)) {
      not_wanted = true;
      stop_quietly();
    }
  }

  // "5mメッシュ（標高）" or "10mメッシュ（標高）": the product must be the one of the code.
  void check_type() {
    // Only these two beginnings are judged; other wording passes. "10m" with an eight-digit code
    // gives five = false against a 5 m place, which is a mismatch.
    const bool five = type.rfind("5m", 0) == 0, ten = type.rfind("10m", 0) == 0;
    if ((five || ten) && five != (place.per_degree == cells_5m))
      stop("the mesh code " + mesh + " does not fit the product \"" + type + "\"");
  }
  void type_done() {
    if (have_mesh) check_type();
  }

  // Runs when the high corner closes, so low must have come before it; otherwise low is empty and
  // fails as a number pair. Columns come first: a 5 m sheet must read low "0 0" and high "224
  // 149".
  void grid_done() {
    if (!have_mesh) return stop("the grid comes before the mesh code");
    long long lo[2], hi[2];
    if (!numbers(low, lo, 2) || !numbers(high, hi, 2) || lo[0] != 0 || lo[1] != 0 ||
        hi[0] != place.cols - 1 || hi[1] != place.rows - 1)
      return stop("the grid envelope (low " + low + ", high " + high + ") does not fit the " + product());
    have_grid = true;
  }

  // Runs at the end of the whole Envelope element, so its corners may come in either order. A
  // missing corner is empty text and is refused as not being numbers.
  void envelope_done() {
    if (!have_mesh) return stop("the envelope comes before the mesh code");
    // Blanks and letter case in the datum's name are ignored; the message still shows it as it was
    // written.
    std::string s;
    for (char c : srs)
      if (!std::isspace(static_cast<unsigned char>(c))) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // JGD2024's latitudes and longitudes are JGD2011's frame.
    if (s == "fguuid:jgd2011.bl" || s == "fguuid:jgd2024.bl") {
      datum = SheetDatum::jgd2011;
    } else if (s == "fguuid:jgd2000.bl") {
      datum = SheetDatum::jgd2000;
    } else {
      return stop("the envelope's datum \"" + srs + "\" is not JGD2000 or JGD2011");
    }
    double lo[2], hi[2];
    if (!numbers(lower, lo, 2) || !numbers(upper, hi, 2))
      return stop("the envelope's corners \"" + lower + "\" and \"" + upper + "\" are not latitude longitude");
    // The corners are printed rounded: each must lie within a hundredth of a cell of its
    // mesh's lattice line.
    const double k = static_cast<double>(place.per_degree);
    auto on = [&](double degrees, long long line) { return std::fabs(degrees * k - static_cast<double>(line)) < 0.01; };
    // The upper corner is the outer edge of the last cell, hence the + 1 on the north and east
    // cells.
    if (!on(lo[0], place.m_south) || !on(lo[1], place.n_west) || !on(hi[0], place.m_north() + 1) ||
        !on(hi[1], place.n_east() + 1))
      return stop("the envelope (" + lower + " to " + upper + ") is off mesh " + mesh);
    have_envelope = true;
  }

  void records_start() {
    if (!have_grid) return stop("the records come before the grid");
    if (have_records) return stop("a second list of records");
    // The capacity is the whole grid, 33750 records for 5 m and 843750 for 10 m. The grid check
    // has passed by now, so the place is known to be set.
    records.emplace(static_cast<std::size_t>(place.rows) * place.cols, options.sea_level, shift_jis);
    in_tuple_list = true;
  }

  // The column comes first, then the row. Without this element both stay 0 and the records begin
  // at the grid's first cell.
  void start_done() {
    long long p[2];
    if (!numbers(start, p, 2) || p[0] < 0 || p[1] < 0 || (have_grid && (p[0] >= place.cols || p[1] >= place.rows)))
      return stop("the start point \"" + start + "\" is not a cell of the grid");
    start_x = p[0];
    start_y = p[1];
    have_start = true;
  }

  void rule_done() {
    // The index computed in finish, start_y * cols + start_x, fits only records that run along a
    // row and then go on to the next. Another order would put heights in the wrong cells without
    // any error.
    if (order != "+x-y" || rule != "Linear")
      return stop("the sequence rule \"" + rule + "\" order \"" + order + "\" is not Linear +x-y");
    have_rule = true;
  }

  SheetDatum datum = SheetDatum::jgd2011;
  long long start_x = 0, start_y = 0;
};

namespace {

using State = SheetReader::State;

// The encodings of the product: UTF-8, and Shift_JIS under its names. libxml2 would take
// others, or guess; a sheet says which of the two it is, or is UTF-8.
std::string declared_encoding(const std::string& head, bool whole, std::string& why) {
  std::string_view h(head);
  if (h.substr(0, 3) == "\xEF\xBB\xBF") h.remove_prefix(3);
  if (h.substr(0, 2) == "\xFF\xFE" || h.substr(0, 2) == "\xFE\xFF") {
    why = "UTF-16, not UTF-8 or Shift_JIS";
    return {};
  }
  if (h.substr(0, 5) != "<?xml") return "UTF-8";
  const std::size_t end = h.find("?>");
  if (end == std::string_view::npos) {
    // A head of `<?xml version="1.0"` is undecided and waits. The wait ends in a refusal at 512
    // bytes, or when the document has no more to give.
    if (whole || head.size() >= 512) why = "not XML: the XML declaration does not end";
    return {};
  }
  const std::string_view decl = h.substr(0, end);
  const std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "UTF-8";
  std::size_t i = at + 8;
  while (i < decl.size() && (decl[i] == ' ' || decl[i] == '=' || decl[i] == '\t')) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) {
    why = "not XML: the declaration's encoding is not quoted";
    return {};
  }
  const std::size_t close = decl.find(decl[i], i + 1);
  // Without a closing quote the name is left empty, which matches no encoding below and is
  // refused.
  const std::string name(decl.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1));
  std::string key;
  for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key == "utf-8" || key == "utf8") return "UTF-8";
  if (key == "shift_jis" || key == "shift-jis" || key == "sjis" || key == "cp932" || key == "windows-31j" ||
      key == "ms_kanji" || key == "x-sjis")
    return "Shift_JIS";
  why = "the encoding \"" + name + "\" is not UTF-8 or Shift_JIS";
  return {};
}

void on_start(void* user, const xmlChar* local, const xmlChar*, const xmlChar*, int, const xmlChar**,
              int attributes, int, const xmlChar** attr) {
  State& s = *static_cast<State*>(user);
  const std::string_view name = text_of(local);
  // Taken before the early returns, since on_end lowers the count for every element, including
  // those that are passed over.
  const int depth = s.depth++;
  if (depth == 0) {
    // Another kind of document is read to its end all the same: damaged, it is damage.
    s.root_seen = true;
    s.not_elevation = name != "Dataset";
    return;
  }
  if (s.not_elevation) return;
  if (name == "DEM") {
    if (++s.dems > 1) return s.stop("more than one elevation sheet in one file");
    s.dem_depth = depth;
    return;
  }
  if (s.dem_depth < 0) return;
  // Elements with gathered text hold no children. This keeps the text in State::text to one
  // element, and lets on_end take the next end tag as that element's own.
  if (s.field != Field::none) return s.stop("an element inside <" + std::string(name) + ">");
  auto attribute = [&](std::string_view want) {
    for (int i = 0; i < attributes; ++i) {
      // libxml2 gives five pointers for each attribute: local name, prefix, namespace, and the
      // value's start and end. The value has no terminating zero, so both ends are needed.
      const xmlChar* const* a = attr + 5 * i;
      if (text_of(a[0]) == want) return std::string(reinterpret_cast<const char*>(a[3]), reinterpret_cast<const char*>(a[4]));
    }
    return std::string();
  };
  Field f = Field::none;
  if (name == "mesh") f = Field::mesh;
  else if (name == "type") f = Field::type;
  else if (name == "lowerCorner") f = Field::lower;
  else if (name == "upperCorner") f = Field::upper;
  else if (name == "low") f = Field::low;
  else if (name == "high") f = Field::high;
  else if (name == "startPoint") f = Field::start;
  else if (name == "sequenceRule") {
    f = Field::rule;
    // The order is an attribute, available only at the start tag; it is kept until rule_done runs
    // at the end tag.
    s.order = trimmed(attribute("order"));
  } else if (name == "Envelope") {
    s.srs = attribute("srsName");
  } else if (name == "tupleList") {
    s.records_start();
    return;
  }
  s.field = f;
  s.text.clear();
}

void on_end(void* user, const xmlChar* local, const xmlChar*, const xmlChar*) {
  State& s = *static_cast<State*>(user);
  const int depth = --s.depth;
  const std::string_view name = text_of(local);
  if (depth == 0) s.root_closed = true;
  if (depth == s.dem_depth) {
    s.dem_depth = -1;
    return;
  }
  if (s.dem_depth < 0) return;
  if (name == "tupleList") {
    s.in_tuple_list = false;
    if (!s.records) return;
    // The last record often has no blank after it, so the scanner still holds it as unfinished;
    // finish makes it count.
    if (!s.records->finish()) return s.stop(s.records->why());
    s.have_records = true;
    return;
  }
  if (name == "Envelope") return s.envelope_done();
  const Field f = s.field;
  s.field = Field::none;
  std::string value = trimmed(s.text);
  switch (f) {
    case Field::none: return;
    case Field::mesh: s.mesh = std::move(value); return s.mesh_done();
    case Field::type: s.type = std::move(value); return s.type_done();
    case Field::lower: s.lower = std::move(value); return;
    case Field::upper: s.upper = std::move(value); return;
    case Field::low: s.low = std::move(value); return;
    case Field::high: s.high = std::move(value); return s.grid_done();
    case Field::start: s.start = std::move(value); return s.start_done();
    case Field::rule: s.rule = std::move(value); return s.rule_done();
  }
}

// libxml2 may cut one text into several calls, so text is appended, not assigned. Records come
// this way too when they do not go past the parser, and then they are UTF-8 whatever the
// document's encoding.
void on_text(void* user, const xmlChar* ch, int len) {
  State& s = *static_cast<State*>(user);
  const std::string_view piece(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
  if (s.in_tuple_list && s.records && !s.have_records && s.field == Field::none) {
    if (!s.records->take(piece)) s.stop(s.records->why());
    return;
  }
  if (s.field == Field::none) return;
  if (s.text.size() + piece.size() > longest_field) return s.stop("an element's text is too long");
  s.text.append(piece);
}

// Called at the declaration itself, before what stands in its brackets is read, so entities
// declared there are never used.
void on_doctype(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  static_cast<State*>(user)->stop("a document type declaration, which elevation sheets never have");
}

void on_error(void* user, xmlErrorPtr e) {
  State& s = *static_cast<State*>(user);
  // Warnings are passed over, and only the first error is kept, since those after it are often its
  // consequences.
  if (!e || e->level < XML_ERR_ERROR || !s.xml_error.empty()) return;
  s.xml_error = trimmed(e->message ? e->message : "an XML error");
  s.xml_error_line = e->line;
}

xmlSAXHandler handler() {
  xmlSAXHandler h;
  // Callbacks left null are skipped by libxml2, so comments and processing instructions are
  // dropped and no document tree is built.
  std::memset(&h, 0, sizeof h);
  // Without this mark libxml2 would ignore the namespace-aware element callbacks and the
  // structured error callback.
  h.initialized = XML_SAX2_MAGIC;
  h.startElementNs = on_start;
  h.endElementNs = on_end;
  h.characters = on_text;
  h.cdataBlock = on_text;
  h.internalSubset = on_doctype;
  h.serror = on_error;
  return h;
}

}  // namespace

// Must run before sheets are read. A document declared as Shift_JIS is then decoded as CP932,
// which adds characters to it. The aliases belong to the whole process, not to one reader.
void start_xml() {
  xmlInitParser();
  xmlAddEncodingAlias("CP932", "SHIFT_JIS");
  xmlAddEncodingAlias("CP932", "SHIFT-JIS");
  xmlAddEncodingAlias("CP932", "SJIS");
}

SheetReader::SheetReader(std::string where, SheetOptions options) : s_(std::make_unique<State>()) {
  s_->where = std::move(where);
  s_->options = std::move(options);
  xmlSAXHandler h = handler();
  // libxml2 copies the handler table, so the local h may go out of scope; the State it is given
  // must outlive the context.
  s_->ctxt = xmlCreatePushParserCtxt(&h, s_.get(), nullptr, 0, nullptr);
  if (!s_->ctxt) throw std::bad_alloc();
  xmlCtxtUseOptions(s_->ctxt, XML_PARSE_NONET);
}

SheetReader::~SheetReader() {
  if (s_->ctxt) xmlFreeParserCtxt(s_->ctxt);
}

namespace {

// A reason set by a callback goes first, because halting the parser leaves it in an error state
// that would explain nothing.
[[noreturn]] void damaged(const State& s) {
  if (!s.damage.empty()) throw FileError(s.where, s.damage);
  const std::string detail = s.xml_error.empty() ? std::string("an XML error") : s.xml_error;
  if (!s.root_seen) throw FileError(s.where, "not XML: no XML element where the document should begin");
  // Every byte went in well, and the document had not ended.
  const std::string line = std::to_string(s.xml_error_line + s.lines_past);
  if (s.finishing && !s.root_closed)
    throw FileError(s.where, "cut short: the document ends at line " + line + " before its elements close");
  throw FileError(s.where, "damaged XML at line " + line + ": " + detail);
}

bool stopped(const State& s) { return s.not_wanted; }

void quiet(void*, const char*, ...) {}

// libxml2 keeps its error handlers for each thread, and its encoders report through them:
// to this reader while it parses, to nobody after.
class HearErrors {
 public:
  explicit HearErrors(State& s) {
    // The default generic handler prints to stderr. The structured one takes this State, so it has
    // to be removed before the reader can go away; the destructor sees to that on a throw as well.
    xmlSetGenericErrorFunc(nullptr, quiet);
    xmlSetStructuredErrorFunc(&s, on_error);
  }
  ~HearErrors() { xmlSetStructuredErrorFunc(nullptr, nullptr); }
  HearErrors(const HearErrors&) = delete;
  HearErrors& operator=(const HearErrors&) = delete;
};

}  // namespace

namespace {

// Hands the bytes to libxml2 in pieces it can count.
bool parse(State& s, const char* data, std::size_t size) {
  while (size > 0) {
    const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    const int rc = xmlParseChunk(s.ctxt, data, piece, 0);
    // Tested before rc, because a parser halted on purpose returns an error code too.
    if (stopped(s) && s.damage.empty()) return false;
    if (rc != 0 || !s.damage.empty()) damaged(s);
    data += piece;
    size -= static_cast<std::size_t>(piece);
  }
  return true;
}

// Bytes of a name in a tag.
bool name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '-' || c == '.';
}

// Where the start tag of a tuple list ends in text (just after its '>'), npos when it holds
// none; the bytes from hold on may be a tag cut at the end of the text.
std::size_t tuple_list_start(std::string_view text, std::size_t& hold) {
  hold = text.size();
  for (std::size_t at = text.find("tupleList"); at != std::string_view::npos; at = text.find("tupleList", at + 1)) {
    // Walks back over a prefix to the '<'. In "<gml:tupleList>" it gets there; in
    // "</gml:tupleList>" it stops at the '/', so an end tag is not taken for a start.
    std::size_t lt = at;
    while (lt > 0 && name_byte(text[lt - 1])) --lt;
    if (lt == 0 || text[lt - 1] != '<') continue;
    const std::size_t gt = text.find('>', at);
    if (gt == std::string_view::npos) {
      hold = lt - 1;
      return std::string_view::npos;
    }
    // A self-closed tag holds no records, so the search goes on behind it.
    if (text[gt - 1] != '/') return gt + 1;
  }
  // A '<' near the end with no '>' after it may begin the tag.
  const std::size_t lt = text.rfind('<');
  // With a piece ending in "<gml:tup", the bytes from '<' on are held, and the next piece
  // completes the name. A longer unfinished tag is let through, as its name would already have
  // been seen above.
  if (lt != std::string_view::npos && text.find('>', lt) == std::string_view::npos && text.size() - lt < 256)
    hold = lt;
  return std::string_view::npos;
}

// The bytes of the document: the records straight to the scanner, the rest to the parser.
bool split(State& s, const char* data, std::size_t size) {
  std::string joined;
  while (size > 0) {
    if (s.straight) {
      const std::string_view text(data, size);
      // Two searches of the whole text: find_first_of would search the set at every byte.
      const std::size_t lt = text.find('<'), amp = text.substr(0, lt).find('&');
      // Searching bytes works in both encodings: in UTF-8 and Shift_JIS the later bytes of a
      // character are 0x40 or above, so none can look like '<' or '&'.
      const std::size_t markup = amp != std::string_view::npos ? amp : lt;
      const std::string_view records = text.substr(0, markup);
      // The parser never sees these line ends, so its own line numbers fall short by this many;
      // damaged adds them back.
      s.lines_past += std::count(records.begin(), records.end(), '\n');
      if (!s.records->take(records)) {
        s.stop(s.records->why());
        damaged(s);
      }
      if (markup == std::string_view::npos) return true;
      // Markup: the parser takes over again (the end tag, or what the records hold).
      s.straight = false;
      data += markup;
      size -= markup;
      continue;
    }
    std::string_view text(data, size);
    if (!s.tail.empty()) {
      joined = std::move(s.tail);
      s.tail.clear();
      joined.append(data, size);
      text = joined;
    }
    std::size_t hold = 0;
    const std::size_t end = tuple_list_start(text, hold);
    if (end == std::string_view::npos) {
      if (!parse(s, text.data(), hold)) return false;
      s.tail.assign(text.substr(hold));
      return true;
    }
    // The tag itself goes to the parser first, so that on_start has set up the scanner before any
    // record reaches it. If it has not, the records simply go through the parser and on_text.
    if (!parse(s, text.data(), end)) return false;
    // Straight on only once the parser has taken the tag as the start of the records.
    s.straight = s.in_tuple_list && s.records && !s.have_records;
    const std::string_view rest = text.substr(end);
    if (joined.empty()) {
      data = rest.data();
      size = rest.size();
    } else {
      // rest points into joined, so it is copied out before joined is replaced. This happens only
      // for a piece that had a held tail in front of it.
      std::string left(rest);
      joined = std::move(left);
      data = joined.data();
      size = joined.size();
    }
  }
  return true;
}

// The first bytes wait until the declaration can be checked.
bool check_head(State& s, bool whole) {
  std::string why;
  const std::string encoding = declared_encoding(s.head, whole, why);
  if (!why.empty()) throw FileError(s.where, why);
  if (encoding.empty()) return false;
  s.head_checked = true;
  s.shift_jis = encoding == "Shift_JIS";
  std::string head = std::move(s.head);
  s.head.clear();
  return split(s, head.data(), head.size());
}

}  // namespace

bool SheetReader::feed(const char* data, std::size_t size) {
  State& s = *s_;
  if (stopped(s)) return false;
  const HearErrors hearing(s);
  if (!s.head_checked) {
    // The head takes at most 512 bytes in all. From a first piece of 65536 bytes it takes 512, and
    // the other 65024 follow through split below.
    const std::size_t take = std::min<std::size_t>(size, 512 - std::min<std::size_t>(s.head.size(), 512));
    s.head.append(data, take);
    data += take;
    size -= take;
    if (!check_head(s, false)) {
      if (stopped(s)) return false;
      // Still undecided means the head is under 512 bytes, so it took the whole piece and nothing
      // is left to pass on.
      if (!s.head_checked) return true;
    }
  }
  return split(s, data, size);
}

SheetOutcome SheetReader::finish(DemSheet& out) {
  State& s = *s_;
  if (s.not_wanted) return SheetOutcome::not_wanted;
  const HearErrors hearing(s);
  if (!s.head_checked) check_head(s, true);
  if (s.not_wanted) return SheetOutcome::not_wanted;
  if (!s.tail.empty()) {
    // The document ended inside what might have been a tag; the parser gets these bytes now, so
    // that it can report the cut.
    const std::string tail = std::move(s.tail);
    s.tail.clear();
    if (!parse(s, tail.data(), tail.size())) return SheetOutcome::not_wanted;
  }
  s.finishing = true;
  // The last argument tells libxml2 that the input is over, which is when unclosed elements become
  // an error.
  const int rc = xmlParseChunk(s.ctxt, nullptr, 0, 1);
  if (s.not_wanted) return SheetOutcome::not_wanted;
  if (rc != 0 || !s.damage.empty() || !s.ctxt->wellFormed) damaged(s);
  if (s.not_elevation || s.dems == 0) return SheetOutcome::not_elevation;
  if (!s.have_mesh) throw FileError(s.where, "an elevation sheet without its mesh code");
  if (!s.have_envelope) throw FileError(s.where, "an elevation sheet without its envelope");
  if (!s.have_grid) throw FileError(s.where, "an elevation sheet without its grid");
  if (!s.have_records) throw FileError(s.where, "an elevation sheet without its records");
  std::vector<float>& got = s.records->heights();
  const std::size_t cells = static_cast<std::size_t>(s.place.rows) * s.place.cols;
  // For a 5 m sheet a start point of "3 2" gives 2 * 225 + 3 = 453, which leaves room for 33297
  // records.
  const std::size_t first = static_cast<std::size_t>(s.start_y) * s.place.cols + static_cast<std::size_t>(s.start_x);
  if (first + got.size() > cells)
    throw FileError(s.where, std::to_string(got.size()) + " records from the start point " +
                                 std::to_string(s.start_x) + " " + std::to_string(s.start_y) +
                                 " pass the end of the grid's " + std::to_string(cells) + " cells");
  // out is first written here, after every check, so a sheet that throws leaves the caller's value
  // as it was.
  out.mesh = s.mesh;
  out.place = s.place;
  out.datum = s.datum;
  if (first == 0 && got.size() == cells) {
    out.heights = std::move(got);  // the whole grid, the usual sheet: no copy
  } else {
    // Cells before the start point and after the last record keep no height.
    out.heights.assign(cells, no_height);
    std::copy(got.begin(), got.end(), out.heights.begin() + static_cast<std::ptrdiff_t>(first));
  }
  // Stays false for a sheet with no height at all, such as one of open sea read without a sea
  // level. The test is isnan because a NaN equals nothing, itself included.
  out.any_height = false;
  for (const float h : out.heights)
    if (!std::isnan(h)) {
      out.any_height = true;
      break;
    }
  return SheetOutcome::sheet;
}

SheetOutcome read_sheet(const std::string& where, const char* data, std::size_t size,
                        const SheetOptions& options, DemSheet& out) {
  SheetReader reader(where, options);
  // The result can be ignored: after an unwanted sheet finish returns not_wanted at once.
  reader.feed(data, size);
  return reader.finish(out);
}

}  // namespace morlan::dem
