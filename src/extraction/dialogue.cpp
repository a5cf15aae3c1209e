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
    if (!(p.ymin < p.ymax) || static_cast<long double>(p.ymax) + p.ymin > 100) continue;
    p.xmax = ask_limit(stmt::ask_xmax, "xmax（経度方向東側，十進数で）");
    p.xmin = ask_limit(stmt::ask_xmin, "xmin（経度方向西側，十進数で）");
    if (!(p.xmin < p.xmax) || static_cast<long double>(p.xmax) + p.xmin < 200) continue;
    break;
  }

  frame::set_statement(stmt::ask_distance);
  p.distance_choice = console::input_int16(sjis("開度距離　1:500m,2:1000m,3:250m (1-3) "));
  frame::check();
  switch (p.distance_choice) {
    case 1: p.openness_distance = 500; break;
    case 2: p.openness_distance = 1000; break;
    case 3: p.openness_distance = 250; break;
    default: throw RunEnd{0};
  }

  frame::set_statement(stmt::ask_out_name);
  p.out_name = console::input_text(sjis("新しいファイル名"));
  frame::check();
  p.map_tag = "tessmark";
  return p;
}

}  // namespace morlan
