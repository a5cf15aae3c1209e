#include "extraction/dialogue.hpp"

#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"

namespace morlan {
namespace {

using codepage::sjis;

double ask_limit(unsigned statement, const char* prompt) {
  frame::set_statement(statement);
  const double v = console::input_double(sjis(prompt));
  frame::check();
  return v;
}

}  // namespace

// A separator is "/", or a backslash byte that is not the second byte of a double-byte
// character (表 and ソ end in 5C hex and are no separators).
bool has_separator(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (codepage::is_lead_byte(c) && i + 1 < name.size()) {
      ++i;
      continue;
    }
    if (c == '/' || c == '\\') return true;
  }
  return false;
}

bool latitudes_fit(double ymax, double ymin) {
  return ymin < ymax && !(static_cast<long double>(ymax) + ymin > 100);
}

bool longitudes_fit(double xmax, double xmin) {
  return xmin < xmax && !(static_cast<long double>(xmax) + xmin < 200);
}

double distance_of_choice(std::int16_t choice) {
  switch (choice) {
    case 1: return 500;
    case 2: return 1000;
    case 3: return 250;
    default: return 0;
  }
}

RunParameters PARAMETER_DIALOGUE() {
  RunParameters p;
  frame::set_statement(stmt::title);
  console::print(sjis("国土地理院５０ｍメッシュ標高"));
  console::print(sjis("　→　合成開度図（BMPファイル）　　　　計算・変換"));
  frame::set_statement(stmt::ask_drive);
  p.cd_drive = console::line_input(sjis("ＣＤドライブ（ 例　r: ）"));
  frame::check();
  p.data_dir = p.cd_drive + "\\data\\";
  frame::set_statement(stmt::title);
  console::print(sjis("切り出す範囲を指定してください"));
  console::print(sjis("緯度方向最大2200ピクセル　経度方向最大2200ピクセルです。"));

  // A rejected pair starts the whole window again at ymax, silently.
  for (;;) {
    p.ymax = ask_limit(stmt::ask_ymax, "ymax（緯度方向北側，十進数で）");
    p.ymin = ask_limit(stmt::ask_ymin, "ymin（緯度方向南側，十進数で）");
    if (!latitudes_fit(p.ymax, p.ymin)) continue;
    p.xmax = ask_limit(stmt::ask_xmax, "xmax（経度方向東側，十進数で）");
    p.xmin = ask_limit(stmt::ask_xmin, "xmin（経度方向西側，十進数で）");
    if (!longitudes_fit(p.xmax, p.xmin)) continue;
    break;
  }

  frame::set_statement(stmt::ask_distance);
  p.distance_choice = console::input_int16(sjis("開度距離　1:500m,2:1000m,3:250m (1-3) "));
  frame::check();
  p.openness_distance = distance_of_choice(p.distance_choice);
  if (p.openness_distance == 0) throw RunEnd{0};

  // The results belong in the current directory: a name that would put them elsewhere is
  // asked again, like any answer that does not fit.
  frame::set_statement(stmt::ask_out_name);
  for (;;) {
    p.out_name = console::input_text(sjis("新しいファイル名"));
    frame::check();
    if (!has_separator(p.out_name)) break;
    console::write(sjis("もう一度入力してください\r\n"));
  }
  p.map_tag = world_file_tag;
  return p;
}

}  // namespace morlan
