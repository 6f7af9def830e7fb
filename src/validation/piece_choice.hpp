// Which pieces of a branch the search looks for, and which first: the
// pieces every match holds, ranked by how rare their bytes are in text
// people write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "validation/pattern_reader.hpp"
#include "validation/required_piece.hpp"

namespace qelt::pattern_search_internals {

// Pieces of one branch (see required_pieces and presence_pieces).
using Branch = std::vector<std::unique_ptr<Required>>;

// A scannable branch's pieces: the rarest, the first and the last.
constexpr std::size_t kScannedPieces = 3;

// Character pieces a scannable branch also looks for, which only rule out
// a stretch of text that lacks them.
constexpr std::size_t kCountedCharacters = 2;

// A branch's required pieces, for the scan: the rarest by what text people
// write first, then the first and the last in the branch, then up to
// kCountedCharacters character pieces. Each comes with the stretch of the
// branch on either side and the neighbours standing at fixed places next
// to it. Empty where no piece can be scanned for.
Branch required_pieces(std::string_view pattern, const Pieces& pieces, std::int64_t max_mem);

// The piece every match of a branch holds, wherever it stands, that is
// rarest in text people write, and on a tie the later (often past an
// unbounded part): a text that lacks it holds no match of the branch. A
// search that runs the engine over the whole text looks for it first.
// Empty where the branch has none.
Branch presence_piece(const Pieces& pieces);

}  // namespace qelt::pattern_search_internals
