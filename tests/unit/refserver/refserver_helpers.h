// Small fixtures of the reference server tests: LZ4 frames, ustar archives, chunked big files and
// a reader of restore archives, written here so that the tests check the server against the
// formats rather than against its own code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/client.h"
#include "chunker/chunker.h"
#include "util/error.h"

namespace refservertest {

std::string Lz4Frame(const std::string& raw);
std::string Sha1Hex(const std::string& data);
// Random bytes from a fixed seed.
std::string RandomBytes(std::size_t n, std::uint32_t seed);

struct TarMember {
  std::string name, content;
};
// A ustar archive of regular members, ended by two zero blocks.
std::string Tar(const std::vector<TarMember>& members);

// The small-file archive of the agent: member i is the LZ4 frame of files[i].content, then
// ".vfiles_meta" with one record per file (sha_override replaces a record's digest when set).
struct SmallFile {
  std::string path, content;
  std::int64_t mtime = 1700000000;
  std::string sha_override;
};
std::string MetaJson(const std::string& typ, std::int64_t size, std::int64_t mtime, std::int64_t mode = 0644,
                     const std::string& link = "");
std::string SmallArchive(const std::vector<SmallFile>& files);
protocol::MetaRequest MetaOf(const SmallFile& f);

// The chunks of data as the big-file sender cuts them (payloads as LZ4 frames).
std::vector<chunker::Chunk> ChunkBig(const std::string& data);

// One entry of a restore archive, its data decoded and concatenated.
struct ArchiveEntry {
  int type = 0;
  std::string path;
  std::int64_t mode = 0, size = 0, mtime = 0;
  std::string link, data;
  std::vector<int> codecs;  // codec of each data block
  std::vector<std::size_t> raw_block_sizes;
  std::vector<std::string> payloads;  // each data block as it travelled
};
// Reads a whole archive; fails on a bad block or a stream that ends without an end block.
util::Result<std::vector<ArchiveEntry>> ReadArchive(const std::string& bytes);

}  // namespace refservertest
