// Morlan: GSI 50 m mesh elevations to topographic openness maps, in one console run.
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <malloc.h>
#include <unistd.h>

#include "extraction/dialogue.hpp"
#include "extraction/extract.hpp"
#include "extraction/grid.hpp"
#include "maps/maps.hpp"
#include "openness/openness.hpp"
#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/console.hpp"
#include "runtime/frame.hpp"

static_assert(LDBL_MANT_DIG == 64, "Morlan computes with the x87 64-bit significand");

namespace morlan {
namespace {

constexpr const char* module_name = "Morlan";

// Short texts for every error number the program can raise.
const char* message_text(int n) {
  switch (n) {
    case 2: return "定数データの形式が正しくありません";
    case 4: return "定数データが足りません";
    case 5: return "引数または浮動小数点演算が無効です";
    case 6: return "オーバーフローしました";
    case 7: return "メモリが足りません";
    case 9: return "配列の添字が範囲外です";
    case 10: return "配列が二重に作成されました";
    case 11: return "0 で除算しました";
    case 13: return "型が一致しません";
    case 15: return "文字列、行またはフィールドが長すぎます";
    case 16: return "式が複雑すぎます";
    case 27: return "ファイル操作に失敗しました";
    case 28: return "この操作はサポートされていません";
    case 50: return "チャネル番号が正しくありません";
    case 51: return "このモードでは使えない操作です";
    case 52: return "ファイルはすでに開かれています";
    case 54: return "ファイルの終わりを越えて読もうとしました";
    case 55: return "ファイル名が正しくありません";
    case 57: return "チャネルが開かれていません";
    case 58: return "入力データの形式が正しくありません";
    case 59: return "ドライブがロックされています";
    case 60: return "装置エラーです";
    case 61: return "バッファがあふれました";
    case 63: return "ファイルが見つかりません";
    case 64: return "ファイルはすでに存在します";
    case 66: return "開いているファイルが多すぎます";
    case 67: return "ディスクがいっぱいです";
    case 71: return "ディスクの形式が正しくありません";
    case 72: return "ドライブの準備ができていません";
    case 73: return "書き込みが禁止されています";
    case 75: return "アクセスが拒否されました";
    case 81: return "スタック領域が足りません";
    case 89: return "出力バッファのメモリが足りません";
    case 1000: return "ウィンドウがありません";
    case 1002:
    case 1006: return "テキストウィンドウではありません";
    default: return nullptr;
  }
}

void report_error(const RunError& e) {
  std::string line = "\r\n" + std::string(module_name) + " [" +
                     std::to_string(frame::statement()) + codepage::sjis("行]:エラー[") +
                     std::to_string(e.number()) + "]";
  if (const char* text = message_text(e.number())) {
    line += "\r\n" + codepage::sjis(text);
    if (!e.file().empty()) line += codepage::sjis("：") + e.file();
  }
  console::write(line);
  console::wait_key();
}

void report_break() {
  console::write(codepage::sjis("\r\n中断しました") + " " + module_name + "[" +
                 std::to_string(frame::statement()) + codepage::sjis("行]") + " ");
  console::wait_key();
}

void run_sequence() {
  frame::set_statement(stmt::start);
  auto grid = std::make_unique<ElevationGrid>(grid_limit, grid_limit);
  const RunParameters p = PARAMETER_DIALOGUE();
  EXTRACT_WINDOW_POINTS(p);
  frame::check();
  const GridGeometry g = DATA_RANGE_CHECK();
  frame::check();
  LOAD_GRID(g, *grid);
  frame::check();
  OPENNESS_PASS(*grid, g, p.openness_distance, p.out_name);
  // Nothing reads the elevations after the openness pass: what the openness file's readers
  // keep gets its memory.
  grid.reset();
  {
    KnownMid known;
    const Extremes e = MID_EXTREMES(p.out_name, &known);
    frame::check();
    FREQUENCY_BINS(p.out_name, e, &known);
    frame::check();
    COMPOSITE_BINS(p.out_name, e, &known);
  }
  frame::check();
  MAKE_MAPS_AND_REPORT(p.out_name, p.map_tag, g);
}

// Every end goes through here: channels are flushed and closed (with their closing bytes)
// before anything is shown, so a report never stands between the operator and the files.
int run() {
  try {
    try {
      console::start();
      run_sequence();
      // A break typed while the closing prompt waited is honoured like at every other prompt.
      frame::check();
      close_all();
      return 0;
    } catch (const std::bad_alloc&) {
      throw RunError(7);
    }
  } catch (const RunError& e) {
    close_all_channels();
    try {
      report_error(e);
    } catch (...) {
      // A second error while the report is shown is ignored.
    }
    return 1;
  } catch (const BreakRequested&) {
    close_all_channels();
    try {
      report_break();
    } catch (...) {
    }
    return 130;
  } catch (const RunEnd& end) {
    close_all_channels();
    return end.exit_code;
  } catch (const std::exception&) {
    close_all_channels();
    std::string text = codepage::sjis("続行不可能なエラーが発生しました ") + module_name + " [" +
                       std::to_string(frame::statement()) + codepage::sjis("行]") + "\r\n";
    text = codepage::to_edge(text);
    (void)!::write(2, text.data(), text.size());
    return 1;
  }
}

}  // namespace
}  // namespace morlan

// The image writer, for other programs that load it from the executable. Returns 0, or the
// number of the run-time error that stopped it (its channels are closed by then).
extern "C" __attribute__((visibility("default"))) int MAKE_BMP(
    const char* base_name, const char* tag, const std::int16_t* rows, const std::int16_t* cols,
    const double* west, const double* east, const double* south, const double* north) {
  try {
    morlan::MAKE_BMP(base_name, tag, *rows, *cols, *west, *east, *south, *north);
    return 0;
  } catch (const morlan::RunError& e) {
    morlan::close_all_channels();
    return e.number();
  } catch (...) {
    morlan::close_all_channels();
    return 7;
  }
}

int main() {
  // The worker threads hand their record buffers to one another; with one heap for all, what
  // one frees another reuses, and memory stays near what the phases hold.
  mallopt(M_ARENA_MAX, 1);
  const int code = morlan::run();
  morlan::console::finish();
  return code;
}
