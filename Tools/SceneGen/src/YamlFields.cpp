/*
 * Reads typed values out of a YAML text and turns the first problem into one message that names
 * the source and the key. load reads a file and gives its text to parse, which sets mRoot; the
 * typed readers then take a map and a key. They check presence, shape and range, and write their
 * output only when the whole value is good. Errors stick: refuse keeps the first message, and the
 * readers return at once when failed() is true, so a caller can make several reads in a row and
 * look at the outcome once.
 */
#include "YamlFields.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace AR {
namespace SceneGen {

namespace {

// The whole string has to be a number: "12abc", "nan" and "1e400" are all refused. v may be
// overwritten even then, so the callers pass a temporary.
bool strictDouble(const std::string& s, double& v) {
    if (s.empty())
        return false;
    const char* begin = s.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older error would otherwise
    // be taken for this one.
    errno = 0;
    v = std::strtod(begin, &end);
    return end == begin + s.size() && std::isfinite(v) && errno != ERANGE;
}

// yaml-cpp reads the "%YAML:1.0" of EuRoC's files as a malformed directive;
// the files' own readers skip that line, and so does this one.
void dropEurocDirective(std::string& text) {
    size_t start = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) // a byte-order mark before it
        start = 3;
    if (text.compare(start, 6, "%YAML:") != 0)
        return;
    const size_t eol = text.find('\n', start);
    // Erasing from 0, not from start, takes the byte-order mark away with the line. A text without
    // a line end is all directive, and nothing remains.
    text.erase(0, eol == std::string::npos ? text.size() : eol + 1);
}

} // namespace

// Describes a node for an error message. The undefined and null cases have to be sorted out first,
// as the later tests expect a node with contents.
std::string describeYaml(const YAML::Node& node) {
    if (!node.IsDefined() || node.IsNull())
        return "nothing";
    if (node.IsMap())
        return "a map";
    if (node.IsSequence())
        return "a sequence of " + std::to_string(node.size());
    std::string s = node.Scalar();
    // A text of 41 or more characters is cut to 37 plus three dots, 40 in all.
    if (s.size() > 40)
        s = s.substr(0, 37) + "...";
    return "'" + s + "'";
}

bool YamlFields::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is saved at once, since building the message could change it.
        const int e = errno;
        return refuse("", std::string("cannot be read (") + (e ? std::strerror(e) : "unknown error") + ")");
    }
    std::stringstream s;
    s << in.rdbuf();
    // An empty file does not end here: the failure to copy anything is marked on s, not on in.
    // parse then refuses it for not being a map.
    if (in.bad())
        return refuse("", "cannot be read");
    return parse(s.str());
}

// Takes the text by value because the directive line is cut out of it.
bool YamlFields::parse(std::string text) {
    dropEurocDirective(text);
    try {
        mRoot = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        // Marks count from 0; people count lines from 1 (and the dropped line).
        return refuse("", "not valid YAML: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ", column " +
                              std::to_string(e.mark.column + 1) + " after any %YAML line)");
    }
    if (!mRoot.IsMap())
        return refuse("", "expected a map of keys, got " + describeYaml(mRoot));
    return true;
}

// Later errors are often results of the first, so only the first is kept. It returns false in each
// case, which lets callers write return refuse(...). With the name "cam" and the key "rows" the
// message reads "cam: rows: missing".
bool YamlFields::refuse(const std::string& key, const std::string& what) {
    if (mError.empty())
        mError = mName + ": " + (key.empty() ? "" : key + ": ") + what;
    return false;
}

// Joins the path for messages: "T" and "data" give "T: data", and an empty at gives the key alone.
std::string YamlFields::where(const std::string& at, const std::string& key) const {
    return at.empty() ? key : at + ": " + key;
}

// A key written without a value is null and counts as missing. A parent that is not a map, or a
// lookup that throws, gives false too.
bool YamlFields::has(const YAML::Node& map, const std::string& key) const {
    try {
        return map.IsMap() && map[key].IsDefined() && !map[key].IsNull();
    } catch (const YAML::Exception&) {
        return false;
    }
}

bool YamlFields::map(const YAML::Node& parent, const std::string& key, YAML::Node& out, const std::string& at) {
    if (failed())
        return false;
    if (!has(parent, key))
        return refuse(where(at, key), "missing");
    const YAML::Node node = parent[key];
    if (!node.IsMap())
        return refuse(where(at, key), "expected a map, got " + describeYaml(node));
    out = node;
    return true;
}

bool YamlFields::numberOf(const YAML::Node& node, const std::string& key, double& value) {
    if (!node.IsScalar())
        return refuse(key, "expected a number, got " + describeYaml(node));
    // Read into a local first, so that value keeps its old contents when the text is refused.
    double v = 0.0;
    if (!strictDouble(node.Scalar(), v))
        return refuse(key, "expected a number, got " + describeYaml(node));
    value = v;
    return true;
}

bool YamlFields::number(const YAML::Node& map, const std::string& key, double& value, const std::string& at) {
    if (failed())
        return false;
    if (!has(map, key))
        return refuse(where(at, key), "missing");
    return numberOf(map[key], where(at, key), value);
}

// Accepts whatever scalar stands there, a number included, and returns it as written.
bool YamlFields::text(const YAML::Node& map, const std::string& key, std::string& value, const std::string& at) {
    if (failed())
        return false;
    if (!has(map, key))
        return refuse(where(at, key), "missing");
    const YAML::Node node = map[key];
    if (!node.IsScalar())
        return refuse(where(at, key), "expected a text, got " + describeYaml(node));
    value = node.Scalar();
    return true;
}

// Here key is already the full path for messages, as there is no at to join. Nothing reaches
// values until all count items have been read.
bool YamlFields::numberList(const YAML::Node& node, const std::string& key, size_t count,
                            std::vector<double>& values) {
    const std::string expected = "expected " + std::to_string(count) + (count == 1 ? " number" : " numbers");
    if (!node.IsSequence())
        return refuse(key, expected + ", got " + describeYaml(node));
    if (node.size() != count)
        return refuse(key, expected + ", got " + std::to_string(node.size()));
    std::vector<double> read(count);
    for (size_t i = 0; i < count; ++i) {
        const YAML::Node item = node[i];
        if (!item.IsScalar() || !strictDouble(item.Scalar(), read[i]))
            return refuse(key, expected + ", item " + std::to_string(i + 1) + " is " + describeYaml(item));
    }
    values = read;
    return true;
}

bool YamlFields::numbers(const YAML::Node& map, const std::string& key, size_t count, std::vector<double>& values,
                         const std::string& at) {
    if (failed())
        return false;
    if (!has(map, key))
        return refuse(where(at, key), "missing");
    return numberList(map[key], where(at, key), count, values);
}

bool YamlFields::integers(const YAML::Node& map, const std::string& key, size_t count, long low, long high,
                          std::vector<long>& values, const std::string& at) {
    std::vector<double> read;
    if (!numbers(map, key, count, read, at))
        return false;
    std::vector<long> whole(count);
    for (size_t i = 0; i < count; ++i) {
        // The range is tested before the cast below, because converting a double that does not fit
        // into a long is undefined. 2.5 fails the floor test.
        if (read[i] != std::floor(read[i]) || read[i] < double(low) || read[i] > double(high))
            return refuse(where(at, key), "expected " + std::to_string(count) + " whole numbers from " +
                                              std::to_string(low) + " to " + std::to_string(high) + ", item " +
                                              std::to_string(i + 1) + " is " + describeYaml(map[key][i]));
        whole[i] = long(read[i]);
    }
    values = whole;
    return true;
}

// Both accepted layouts are brought into d, 16 numbers row by row, and the checks after that are
// shared.
bool YamlFields::transform(const YAML::Node& map, const std::string& key, Math::SE3<double>& value,
                           const std::string& at) {
    if (failed())
        return false;
    const std::string k = where(at, key);
    if (!has(map, key))
        return refuse(k, "missing");
    const YAML::Node node = map[key];
    std::vector<double> d;
    if (node.IsMap()) {
        // ASL: rows, cols and the data row by row.
        double rows = 0.0, cols = 0.0;
        if (!number(node, "rows", rows, k) || !number(node, "cols", cols, k))
            return false;
        if (rows != 4.0 || cols != 4.0)
            return refuse(k, "expected a 4 x 4 matrix, got rows " + describeYaml(node["rows"]) + " and cols " +
                                 describeYaml(node["cols"]));
        if (!numbers(node, "data", 16, d, k))
            return false;
    } else if (node.IsSequence()) {
        // Kalibr: four rows of four numbers.
        if (node.size() != 4)
            return refuse(k, "expected 4 rows of 4 numbers, got " + describeYaml(node));
        for (size_t r = 0; r < 4; ++r) {
            std::vector<double> row;
            // The row number goes into the path, so an error reads like "T: row 2: expected 4
            // numbers, got 3".
            if (!numberList(node[r], k + ": row " + std::to_string(r + 1), 4, row))
                return false;
            d.insert(d.end(), row.begin(), row.end());
        }
    } else {
        return refuse(k, "expected a 4 x 4 matrix (rows, cols and data, or 4 rows of 4 numbers), got " +
                             describeYaml(node));
    }
    // In d the rotation takes places 0 to 2, 4 to 6 and 8 to 10, the translation 3, 7 and 11, and
    // the last row 12 to 15.
    const Math::Matrix<double, 3, 3> r(d[0], d[1], d[2], d[4], d[5], d[6], d[8], d[9], d[10]);
    // Not a rigid transform: refuse rather than orthonormalise silently.
    const Math::Matrix<double, 3, 3> rtr = r.T() * r;
    // For a rotation the product is the identity. An axis of length 1.00001 gives 1.00002 on the
    // diagonal, off by 2e-5, and is refused.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::fabs(rtr(i, j) - (i == j ? 1.0 : 0.0)) > 1e-6)
                return refuse(k, "expected a rigid transform, but its rotation is not orthonormal");
    // An orthonormal matrix has a determinant near 1 or -1, so its sign is enough here. A diagonal
    // of 1, 1, -1 passes the test above and is caught by this one.
    const double det = r(0, 0) * (r(1, 1) * r(2, 2) - r(1, 2) * r(2, 1)) -
                       r(0, 1) * (r(1, 0) * r(2, 2) - r(1, 2) * r(2, 0)) +
                       r(0, 2) * (r(1, 0) * r(2, 1) - r(1, 1) * r(2, 0));
    if (!(det > 0.0))
        return refuse(k, "expected a rigid transform, but its rotation is a reflection");
    // Compared exactly, with no tolerance: these four entries are fixed and do not come from a
    // measurement.
    if (d[12] != 0.0 || d[13] != 0.0 || d[14] != 0.0 || d[15] != 1.0)
        return refuse(k, "expected a rigid transform, but its last row is not 0 0 0 1");
    value = Math::SE3<double>(Math::SO3<double>(r), Math::Vector<double, 3>(d[3], d[7], d[11]));
    return true;
}

} // namespace SceneGen
} // namespace AR
