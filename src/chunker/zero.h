// SHA-1 digests of zero-filled blocks of the lengths that chunking produces, to recognise chunks
// that hold only zeros without looking at their bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace chunker {

struct Chunk;

// Block length -> SHA-1 (lower-case hex) of that many zero bytes, for 3495253 (the file minimum
// chunk size: every chunk cut inside a zero region of a file), 1, 2, 4 and 8 MiB. Computed once per
// process, on first use.
const std::map<std::int64_t, std::string>& ZeroBlockShas();

// True when the table has an entry for End - Start and it equals Sha.
bool IsZeroes(const Chunk& c);

}  // namespace chunker
