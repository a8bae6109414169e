// What a hypervisor reader lists and opens: machines as directories, their configuration and
// disks as files, each file as a byte stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace modules::vm {

struct VmInfo {
  std::string Path;       // the entry's own name within its parent
  std::string LabelPath;  // the name shown to users
  std::int64_t Size = 0;  // 0 when the reader does not tell it
};

// A machine file's content; tells the bytes left when it knows them.
class VmFileStream : public util::ReadCloser {
 public:
  virtual std::optional<std::int64_t> Remaining() const { return std::nullopt; }
};

class VmInfoReader {
 public:
  virtual ~VmInfoReader() = default;
  virtual util::Status Close() = 0;
  virtual util::Result<std::shared_ptr<VmFileStream>> GetVmFileReader(const std::string& full_path) = 0;
  virtual util::Result<std::vector<VmInfo>> ListVm(const std::string& path) = 0;
  virtual util::Result<std::vector<VmInfo>> ListVmFiles(const std::string& path) = 0;
};

// A stream over bytes held in memory.
class MemoryStream final : public VmFileStream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  util::Result<std::size_t> Read(char* buf, std::size_t n) override;
  util::Status Close() override { return {}; }
  std::optional<std::int64_t> Remaining() const override {
    return static_cast<std::int64_t>(data_.size() - pos_);
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace modules::vm
