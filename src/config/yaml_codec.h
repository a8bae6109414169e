// Lenient decoding of YAML nodes into typed values, and an emitter helper that quotes texts
// which would otherwise read back as numbers, booleans or null.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace config::yamlx {

enum class ScalarKind { Null, Bool, Int, Float, Text };

// How a scalar node resolves (plain scalars by their form; quoted ones are always text).
ScalarKind Resolve(const YAML::Node& n);

util::Result<std::string> AsText(const YAML::Node& n, const std::string& field);
util::Result<bool> AsBool(const YAML::Node& n, const std::string& field);
util::Result<std::int64_t> AsInt(const YAML::Node& n, const std::string& field);
// A single value becomes a one-element list; null an empty list.
util::Result<std::vector<std::string>> AsList(const YAML::Node& n, const std::string& field);

// Emits a text scalar, double-quoted when its plain form would not read back as text.
void EmitText(YAML::Emitter& out, const std::string& s);
void EmitList(YAML::Emitter& out, const std::vector<std::string>& v);

}  // namespace config::yamlx
