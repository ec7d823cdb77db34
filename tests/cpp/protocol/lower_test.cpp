// Lowercasing in pieces gives the mapping of the whole text: pieces end after a space (no case-mapping
// context reaches across one) or, in a text without spaces, at the start of a character.
#include <gtest/gtest.h>

#include <string>

#include "protocol/text.h"

namespace lum {
namespace {

struct PiecesCase {
  const char* name;
  std::string text;
  std::size_t piece;
};

class LowerInPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(LowerInPieces, GivesTheWholeTextsMapping) {
  const PiecesCase& c = GetParam();
  EXPECT_EQ(lower_in_pieces(c.text, c.piece), to_lower_full(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LowerInPieces,
    ::testing::Values(
        // Final sigma stays final when the cut falls after the space that follows it.
        PiecesCase{"FinalSigmaBeforeACut", "ΟΔΟΣ ΣΑ ΟΔΟΣ ΚΑΙ ΟΔΟΣ", 9},
        PiecesCase{"OneCharacterBecomesTwo", "İSTANBUL İZMİR İSTANBUL", 7},
        // No space: cut at the start of a two- or three-byte character, never inside it.
        PiecesCase{"NoSpaceTwoByteLetters", "ÀÉÎÕÜÀÉÎÕÜÀÉÎÕÜ", 5},
        PiecesCase{"NoSpaceThreeByteLetters", "ＡＢＣＤＥＦＧ", 4},
        PiecesCase{"ShorterThanAPiece", "Hello World", 64},
        PiecesCase{"EmptyText", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lum
