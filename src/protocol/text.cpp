#include "protocol/text.h"

#include <new>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

namespace lum {
namespace {

// ICU takes lengths as 32-bit ints: longer texts are mapped a piece at a time.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

void append_lower(std::string_view utf8, std::string& out) {
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale gives the language-independent mapping, with the final-sigma context rule.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())),
                            sink, nullptr, status);
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (U_FAILURE(status)) out.append(utf8);
}

}  // namespace

std::string lower_in_pieces(std::string_view utf8, std::size_t max_piece) {
  std::string out;
  out.reserve(utf8.size());
  while (utf8.size() > max_piece) {
    // Cut after a space: no case-mapping context (final sigma) reaches across one. A text without
    // one is cut at the start of a character.
    std::size_t cut = utf8.rfind(' ', max_piece - 1);
    if (cut != std::string_view::npos) {
      ++cut;
    } else {
      cut = max_piece;
      while (cut > 1 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    }
    append_lower(utf8.substr(0, cut), out);
    utf8.remove_prefix(cut);
  }
  append_lower(utf8, out);
  return out;
}

std::string to_lower_full(std::string_view utf8) { return lower_in_pieces(utf8, kMaxPiece); }

}  // namespace lum
