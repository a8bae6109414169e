// A web server on 127.0.0.1 with an OS-chosen port, over a private configuration file and data
// folder, and an HTTP client speaking to it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "web/server.h"

namespace webtest {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Writes a zip archive of (name, content) entries.
void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;
  json Json() const { return json::parse(body, nullptr, false); }
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server; the context's resource folder is the temporary folder.
  void Start(web::Context ctx = {});
  void Stop();

  fs::path conf() const { return tmp_ / "vexo.conf"; }
  fs::path data() const { return tmp_ / "data"; }
  const fs::path& root() const { return tmp_.path(); }
  std::string ReadConf() const { return testsupport::ReadFile(conf()); }
  int port() const { return port_; }

  // One request; headers may carry Host, Origin or Authorization.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              httplib::Headers headers = {});
  Answer CallJson(const std::string& method, const std::string& path, const json& body,
                  httplib::Headers headers = {}) {
    return Call(method, path, body.dump(), std::move(headers));
  }

  // A configuration with one job "backup1" selecting root()/sel, with two include patterns.
  void WriteBasicConfig();

  testsupport::TempDir tmp_;
  fs::path old_cwd_;
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace webtest
