/*
 * Hashes growing runs of zeros once, then recognises a zero chunk by looking up its length and
 * comparing digests.
 */
#include "chunker/zero.h"

#include <algorithm>
#include <string>

#include "chunker/chunker.h"
#include "chunker/sha1.h"

namespace chunker {

const std::map<std::int64_t, std::string>& ZeroBlockShas() {
  static const std::map<std::int64_t, std::string> table = [] {
    // Must stay ascending: done only grows, so a smaller length placed later would be stored with
    // the digest of a longer run.
    static constexpr std::int64_t kLengths[] = {1048576, 2097152, kFileMinSize, 4194304, 8388608};
    // One pass over 8 MiB of zeros, reading the digest at each length on the way.
    const std::string zeros(64 << 10, '\0');
    auto h = NewSha1();
    std::map<std::int64_t, std::string> t;
    std::int64_t done = 0;
    for (std::int64_t len : kLengths) {
      while (done < len) {
        // The last write is cut to land exactly on len: going from 2097152 to 3495253 takes 21
        // full buffers and then 21845 bytes.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(len - done, zeros.size()));
        h->Write(zeros.data(), n);
        done += static_cast<std::int64_t>(n);
      }
      t[len] = Hex(h->Sum());
    }
    return t;
  }();
  return table;
}

bool IsZeroes(const Chunk& c) {
  const auto& t = ZeroBlockShas();
  // Chunks of other lengths give false, even when zero-filled.
  auto it = t.find(c.End - c.Start);
  return it != t.end() && it->second == c.Sha;
}

bool Chunk::IsZeroes() const { return chunker::IsZeroes(*this); }

}  // namespace chunker
