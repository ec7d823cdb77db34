# Compiles the word lists of data/ into the lexicon library: embed_word_lists.cmake writes their bytes
# into a generated C++ source whenever one of the lists changes.
set(lum_wordlist_files
  ${CMAKE_CURRENT_LIST_DIR}/afinn-165-words.tsv
  ${CMAKE_CURRENT_LIST_DIR}/override-words.tsv)
set(lum_wordlist_source ${CMAKE_CURRENT_BINARY_DIR}/generated/word_list_texts.cpp)
add_custom_command(
  OUTPUT ${lum_wordlist_source}
  COMMAND ${CMAKE_COMMAND}
    -DBASE_LIST=${CMAKE_CURRENT_LIST_DIR}/afinn-165-words.tsv
    -DOVERRIDE_LIST=${CMAKE_CURRENT_LIST_DIR}/override-words.tsv
    -DOUTPUT=${lum_wordlist_source}
    -P ${CMAKE_CURRENT_LIST_DIR}/embed_word_lists.cmake
  DEPENDS ${lum_wordlist_files} ${CMAKE_CURRENT_LIST_DIR}/embed_word_lists.cmake
  COMMENT "Embedding the word lists"
  VERBATIM)
target_sources(lum_lexicon PRIVATE ${lum_wordlist_source})
