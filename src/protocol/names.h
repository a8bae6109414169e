// Linux names are bytes; JSON texts are UTF-8. Every name that travels inside a JSON member
// (an entry's path, a link's target) goes through this reversible mapping:
//
//   - valid UTF-8 stays as it is;
//   - each byte that is not part of a valid UTF-8 sequence becomes the private-use code point
//     U+10FF00 + byte (so 0xE9 becomes U+10FFE9, written F4 8F BF A9);
//   - a valid sequence that itself encodes U+10FF80..U+10FFFF is mapped byte by byte the same
//     way, so that decoding never mistakes a real name for a mapped one.
//
// DecodeName turns U+10FF80..U+10FFFF back into single bytes and leaves everything else alone,
// so DecodeName(EncodeName(b)) == b for any bytes b. Exchanges that carry bytes (base64 headers
// and forms, tar headers, the restore archive) carry the name unmapped.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

std::string EncodeName(std::string_view bytes);
std::string DecodeName(std::string_view text);

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII), 0 when none starts there.
std::size_t ValidUtf8Length(std::string_view s, std::size_t i);

}  // namespace protocol
