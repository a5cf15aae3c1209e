/*
 * Turns the calls a run makes on its observer into Japanese console text, keeping no state of its
 * own. The order of the lines is therefore the order in which the phases call. Two calls also wait
 * for input: the size-limit prompt and the one after the closing report.
 */
#include "run/console_observer.hpp"

#include <string>

#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"

namespace morlan {

void ConsoleObserver::progress(Progress step, std::string_view detail) {
  using codepage::sjis;
  switch (step) {
    case Progress::sheet:
      console::print(detail);
      break;
    case Progress::range_check:
      console::new_line();
      console::print(sjis("データ範囲チェック"));
      break;
    case Progress::grid_load:
      console::print(sjis("データ→配列　処理中"));
      break;
    case Progress::openness:
      console::print(sjis("開度計算処理中（時間がかかります。）"));
      break;
    // Sep::none keeps the marks on one line; the pass sends one when the row changes to a multiple
    // of 50, such as 100.
    case Progress::openness_rows:
      console::print(" *", Sep::none);
      break;
    case Progress::bins_above:
      // The empty line also ends the line of progress marks the openness pass leaves open.
      console::new_line();
      console::print(sjis("地上開度度数分布計算中　時間がかかります。"));
      break;
    case Progress::bins_below:
      console::print(sjis("地下開度度数分布計算中　時間がかかります。"));
      break;
    case Progress::composite:
      console::print(sjis("## 開度合成中　時間がかかります。## "));
      break;
    case Progress::map:
      // The base name is joined unconverted, since it is already Shift-JIS here; only the literal
      // goes through sjis.
      console::print(std::string(detail) + sjis(".BMP を作成中"));
      break;
    case Progress::map_pixels:
      console::print(sjis("BMPファイル作成中　しばらくお待ち下さい。"));
      break;
  }
}

void ConsoleObserver::grid_too_large(const GridGeometry&) {
  // The answer is dropped: run_phases returns grid_too_large whatever is typed.
  console::input_text(codepage::sjis("処理範囲が大きすぎます。エラー"));
}

void ConsoleObserver::closing_report(const StretchAdvice& a) {
  using codepage::sjis;
  console::new_line();
  console::print(sjis("『重要事項』"));
  console::print(sjis("BMP図は，度数と実際の距離の差により，歪んでいます。"));
  // A cell is one square pixel but not square on the ground: stretch the shorter side.
  console::print(sjis(a.widen ? "photoshopなどで幅を" : "photoshopなどで高さを"), Sep::none);
  // Longer side over shorter, so never below 100: cells 5 m wide and 4 m high give 1.25, printed
  // as 125 for the width.
  console::print_image(static_cast<double>(a.ratio * 100), "####.#", Sep::none);
  console::print(sjis("% に　拡大設定してください。"));
  console::print(sjis("また，白黒の調整は photoshop の "));
  console::print(sjis("      [色調補正]>[レベル補正] を使って調整してください。"));
  console::new_line();

  frame::set_statement(stmt::final_prompt);
  const std::string pause_answer = console::input_text(sjis("処理終了"));
  (void)pause_answer;
}

}  // namespace morlan
