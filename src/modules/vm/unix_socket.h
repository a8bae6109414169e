// Unix stream sockets for the QMP monitor and the NBD exports: connect with a time limit, exact
// reads that tell a clean end from a cut one, and writes that never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace modules::vm {

// A connected socket; the error reads "connect: <reason>". A zero timeout waits as long as the
// system does.
util::Result<int> DialUnix(const std::string& path, std::chrono::milliseconds timeout);

// Reads exactly n bytes. Nothing before the end of the stream gives "EOF"; part of them gives
// "unexpected EOF"; *got (when given) receives the count read either way.
util::Status ReadFull(int fd, char* buf, std::size_t n, std::size_t* got = nullptr);

// Writes every byte; a peer that went away is an error, not a signal.
util::Status SendAll(int fd, std::string_view bytes);

// Big-endian integers.
void PutBE16(char* p, std::uint16_t v);
void PutBE32(char* p, std::uint32_t v);
void PutBE64(char* p, std::uint64_t v);
std::uint16_t BE16(const char* p);
std::uint32_t BE32(const char* p);
std::uint64_t BE64(const char* p);

}  // namespace modules::vm
