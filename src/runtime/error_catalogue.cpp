/*
 * Looks up the Japanese or English message for an error number in a constant table. Both public
 * functions go through one binary search and return null for a number the table does not hold, so
 * a caller has to check before using the text.
 */
#include "runtime/error_catalogue.hpp"

#include <algorithm>
#include <iterator>

namespace morlan::error_catalogue {
namespace {

// Both texts are string literals, so the pointers handed out stay valid for the whole run and must
// not be freed.
struct Entry {
  int number;
  const char* japanese;
  const char* english;
};

// In ascending order of number.
constexpr Entry entries[] = {
    {2, "定数データの形式が正しくありません", "constant data in the wrong format"},
    {4, "定数データが足りません", "out of constant data"},
    {5, "引数または浮動小数点演算が無効です", "invalid argument or floating-point operation"},
    {6, "オーバーフローしました", "overflow"},
    {7, "メモリが足りません", "out of memory"},
    {9, "配列の添字が範囲外です", "subscript out of range"},
    {10, "配列が二重に作成されました", "array created twice"},
    {11, "0 で除算しました", "division by zero"},
    {13, "型が一致しません", "type mismatch"},
    {15, "文字列、行またはフィールドが長すぎます", "string, line or field too long"},
    {16, "式が複雑すぎます", "expression too complex"},
    {27, "ファイル操作に失敗しました", "file operation failed"},
    {28, "この操作はサポートされていません", "operation not supported"},
    {50, "チャネル番号が正しくありません", "bad channel number"},
    {51, "このモードでは使えない操作です", "operation not allowed in this file mode"},
    {52, "ファイルはすでに開かれています", "file already open"},
    {54, "ファイルの終わりを越えて読もうとしました", "read past the end of the file"},
    {55, "ファイル名が正しくありません", "bad file name"},
    {57, "チャネルが開かれていません", "channel not open"},
    {58, "入力データの形式が正しくありません", "input data in the wrong format"},
    {59, "ドライブがロックされています", "drive locked"},
    {60, "装置エラーです", "device error"},
    {61, "バッファがあふれました", "buffer overflow"},
    {62, "ファイルの終わりを越えて入力しようとしました", "input past the end of the file"},
    {63, "ファイルが見つかりません", "file not found"},
    {64, "ファイルはすでに存在します", "file already exists"},
    {66, "開いているファイルが多すぎます", "too many open files"},
    {67, "ディスクがいっぱいです", "disk full"},
    {71, "ディスクの形式が正しくありません", "disk not in the right format"},
    {72, "ドライブの準備ができていません", "drive not ready"},
    {73, "書き込みが禁止されています", "write-protected"},
    {75, "アクセスが拒否されました", "access denied"},
    {81, "スタック領域が足りません", "out of stack space"},
    {89, "出力バッファのメモリが足りません", "out of memory for the output buffer"},
    {1000, "ウィンドウがありません", "no window"},
    {1002, "テキストウィンドウではありません", "not a text window"},
    {1006, "テキストウィンドウではありません", "not a text window"},
};

// Relies on the ascending order of the table: an entry put out of place can make numbers
// unfindable, and nothing here checks the order.
const Entry* find(int n) {
  const auto at = std::lower_bound(std::begin(entries), std::end(entries), n,
                                   [](const Entry& e, int v) { return e.number < v; });
  // lower_bound stops at the first number not below n, so the match must be confirmed: 3 lands on
  // the entry for 4 and gives null. Above 1006 it returns the end, which must be ruled out before
  // at is read.
  return at != std::end(entries) && at->number == n ? at : nullptr;
}

}  // namespace

// The text does not identify the number: 1002 and 1006 share theirs.
const char* japanese(int n) {
  const Entry* e = find(n);
  return e ? e->japanese : nullptr;
}

const char* english(int n) {
  const Entry* e = find(n);
  return e ? e->english : nullptr;
}

}  // namespace morlan::error_catalogue
