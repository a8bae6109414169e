// A small fake of the Proxmox VE API's three read routes over HTTPS on 127.0.0.1 (OS-chosen
// port, a throwaway self-signed certificate), checking the API token header.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace httplib {
class SSLServer;
}

namespace vmtest {

struct FakeVm {
  std::int64_t vmid;
  std::string name;
  nlohmann::json config;  // the "data" object of the config route
};

struct FakeAnswer {
  int status = 200;
  std::string body;
};

class FakePve {
 public:
  // The certificate and key are made with the openssl tool under dir.
  FakePve(const testsupport::fs::path& dir, std::string token);
  ~FakePve();

  std::string url() const;              // https://127.0.0.1:<port>
  const std::string& ca_file() const { return cert_; }
  void AddVm(const std::string& node, FakeVm vm);
  void AddNode(const std::string& node);
  // Replaces the answer of one path (for example 401, 500, malformed JSON).
  void SetAnswer(const std::string& path, FakeAnswer a);
  std::vector<std::string> AuthHeaders();  // every Authorization header received
  std::vector<std::string> Paths();

 private:
  std::string cert_, key_;
  std::string token_;
  std::unique_ptr<httplib::SSLServer> srv_;
  std::mutex mu_;
  std::vector<std::string> nodes_;
  std::map<std::string, std::vector<FakeVm>> vms_;
  std::map<std::string, FakeAnswer> answers_;
  std::vector<std::string> auth_, paths_;
  testsupport::ServerThread run_;
};

}  // namespace vmtest
