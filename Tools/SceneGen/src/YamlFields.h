// Fields of a YAML file read through yaml-cpp, for the ASL and Kalibr readers.
// Any valid YAML spelling of a value is read (flow or block sequences, quoted
// numbers, comments, CRLF line ends); the "%YAML:1.0" first line that EuRoC's
// files carry, which yaml-cpp refuses as written, is dropped before parsing.
//
// A refusal says which file, which key and what was expected, as
// "cam0/sensor.yaml: intrinsics: expected 4 numbers, got 3"; the first one is
// kept and every later read is refused without touching its output. yaml-cpp
// reports by exception: nothing leaves this layer but results.
#pragma once

#include "AR/Math/SE3.h"

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace AR {
namespace SceneGen {

class YamlFields {
public:
    // name is how messages call the file ("cam0/sensor.yaml").
    explicit YamlFields(std::string name) : mName(std::move(name)) {}

    // Reads and parses the file; false (error set) when it cannot be read or
    // is not YAML. The document must be a map of keys.
    bool load(const std::string& path);
    bool parse(std::string text);

    const YAML::Node& root() const { return mRoot; }
    bool failed() const { return !mError.empty(); }
    const std::string& error() const { return mError; }
    // Sets the error (the first one wins) and returns false.
    bool refuse(const std::string& key, const std::string& what);

    bool has(const YAML::Node& map, const std::string& key) const;
    // The map under key; at is the key path messages use ("cam1").
    bool map(const YAML::Node& parent, const std::string& key, YAML::Node& out, const std::string& at = "");
    bool number(const YAML::Node& map, const std::string& key, double& value, const std::string& at = "");
    bool text(const YAML::Node& map, const std::string& key, std::string& value, const std::string& at = "");
    // A sequence of exactly count numbers.
    bool numbers(const YAML::Node& map, const std::string& key, size_t count, std::vector<double>& values,
                 const std::string& at = "");
    // A sequence of count whole numbers in [low, high].
    bool integers(const YAML::Node& map, const std::string& key, size_t count, long low, long high,
                  std::vector<long>& values, const std::string& at = "");
    // A rigid 4x4 transform, either as ASL writes it (a map of rows: 4,
    // cols: 4 and 16 numbers of data, row by row) or as Kalibr does (four
    // rows of four numbers). The rotation must be orthonormal and the last
    // row 0 0 0 1.
    bool transform(const YAML::Node& map, const std::string& key, Math::SE3<double>& value,
                   const std::string& at = "");

private:
    std::string where(const std::string& at, const std::string& key) const;
    bool numberOf(const YAML::Node& node, const std::string& key, double& value);
    bool numberList(const YAML::Node& node, const std::string& key, size_t count, std::vector<double>& values);

    std::string mName;
    std::string mError;
    YAML::Node mRoot;
};

// A short description of a node for messages: "a map", "a sequence of 3",
// "'text'" (cut to 40 characters), "nothing".
std::string describeYaml(const YAML::Node& node);

} // namespace SceneGen
} // namespace AR
