# Script mode: writes OUTPUT, a C++ source defining the texts of BASE_LIST and OVERRIDE_LIST as byte
# arrays behind the accessors declared in src/lexicon/word_list_texts.h.
foreach(var BASE_LIST OVERRIDE_LIST OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_word_lists.cmake: ${var} is not set")
  endif()
endforeach()

function(lum_embed_bytes file out_var)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # Every byte as 0xNN, sixteen per line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(row "")
  foreach(i RANGE 15)
    string(APPEND row "0x[0-9a-f][0-9a-f],")
  endforeach()
  string(REGEX REPLACE "(${row})" "\\1\n  " bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
  set(${out_var}_size "${size}" PARENT_SCOPE)
endfunction()

lum_embed_bytes("${BASE_LIST}" base)
lum_embed_bytes("${OVERRIDE_LIST}" override)

set(text "// Generated from the word lists of data/ at build time; do not edit.
#include \"lexicon/word_list_texts.h\"

namespace lum::lexicon {
namespace {
// One extra zero byte keeps an empty list a valid array; it is not part of the text.
constexpr unsigned char kBase[] = {
  ${base}0x00};
constexpr unsigned char kOverride[] = {
  ${override}0x00};
}  // namespace

std::string_view base_word_list_text() {
  return {reinterpret_cast<const char*>(kBase), ${base_size}};
}

std::string_view override_word_list_text() {
  return {reinterpret_cast<const char*>(kOverride), ${override_size}};
}

}  // namespace lum::lexicon
")

file(WRITE "${OUTPUT}" "${text}")
