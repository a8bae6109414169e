// A regular file's bytes read in place through a read-only mapping, for one sequential reader.
//
// Reading a large file through read() copies every byte out of the page cache, which costs more
// CPU than hashing it. Here pages are mapped ahead in steps (Fetch) and let go of behind (Release),
// so only the bytes between the two are resident in the process.
//
// A file that shrinks while mapped cannot crash the reader: its missing pages read as zeros and
// Shrunk() turns true, after which nothing read from the mapping may be used.
#pragma once

#include <cstdint>
#include <memory>

#include "util/error.h"

namespace util {

class FileMap {
 public:
  // Maps fd from its start to its size now. Null when it cannot be mapped (not a regular file,
  // empty, the mapping or the shrink guard refused): the caller reads the file instead.
  static std::unique_ptr<FileMap> Open(int fd);
  ~FileMap();
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  const char* data() const { return p_; }
  std::uint64_t size() const { return size_; }

  // Makes [off, off + n) (clipped to the size) resident and mapped in one call rather than a
  // fault per page. Fails when the file shrank below it.
  Status Fetch(std::uint64_t off, std::uint64_t n);
  // Unmaps the whole pages before off; they must not be read again.
  void Release(std::uint64_t off);
  // Whether a page of the mapping was found missing since Open.
  bool Shrunk() const;

 private:
  FileMap(char* p, std::uint64_t size, int slot) : p_(p), size_(size), slot_(slot) {}

  char* p_;
  std::uint64_t size_;
  int slot_;  // the shrink guard's record of this mapping
  std::uint64_t released_ = 0;
  bool populate_ = true;  // the kernel maps ranges on request (Linux 5.14 and later)
};

}  // namespace util
