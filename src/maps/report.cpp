// The end of a run: the three maps, the removal of the point file, and the closing report
// that tells the operator how to restore the ground proportions of the images.
#include <string>

#include "maps/maps.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"
#include "runtime/values.hpp"

namespace morlan {

void MAKE_MAPS_AND_REPORT(const std::string& out_name, const std::string& map_tag,
                          const GridGeometry& g) {
  using codepage::sjis;
  for (const std::string& base_name : {out_name + "_chijou", out_name + "_chika", out_name}) {
    MAKE_BMP(base_name, map_tag, g.grid_rows, g.grid_cols, g.data_xmin, g.data_xmax, g.data_ymin,
             g.data_ymax);
  }
  frame::set_statement(stmt::point_delete);
  delete_file("point.tmp");

  frame::set_statement(stmt::closing_report);
  console::new_line();
  console::print(sjis("『重要事項』"));
  console::print(sjis("BMP図は，度数と実際の距離の差により，歪んでいます。"));
  // A cell is one square pixel but not square on the ground: stretch the shorter side.
  const bool wider = g.cell_width_m > g.cell_height_m;
  const long double ratio =
      wider ? divide(g.cell_width_m, g.cell_height_m) : divide(g.cell_height_m, g.cell_width_m);
  console::print(sjis(wider ? "photoshopなどで幅を" : "photoshopなどで高さを"), Sep::none);
  console::print_image(static_cast<double>(ratio * 100), "####.#", Sep::none);
  console::print(sjis("% に　拡大設定してください。"));
  console::print(sjis("また，白黒の調整は photoshop の "));
  console::print(sjis("      [色調補正]>[レベル補正] を使って調整してください。"));
  console::new_line();

  frame::set_statement(stmt::final_prompt);
  const std::string pause_answer = console::input_text(sjis("処理終了"));
  (void)pause_answer;
}

}  // namespace morlan
