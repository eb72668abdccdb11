// NewRelocator::KPI: numeric and text indicators of a processing stage, frame
// by frame. Numbers are kept as running averages over the whole run and over
// the current frame; texts hold the current frame's value. With a path P the
// record writes P + "_Frames.csv" (a header, then one row per frame, flushed
// row by row) and, when destroyed, P + "_Total.csv" and P + "_Total.txt".
//
// Disabled until init: then frames, numbers and files are ignored (addString
// still stores its text). Columns are declared with initColumns; a value for
// an undeclared column is reported and the column made on the spot.
// Numbers are written in a stream's default form (6 significant digits). A
// text that holds ',' or '"' is written quoted, its quotes doubled, so a row
// always has one field per column.
//
// No lock: a record belongs to one stage and is used from its thread.
#pragma once

#include "AR/Common/Path.h"
#include "AR/Math/SE3.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace NewRelocator {

class KPI {
public:
    struct Stat {
        float average = 0.0f;
        uint32_t count = 0;
        float frameAverage = 0.0f;
        uint32_t frameCount = 0;
    };

    KPI() = default;
    // When enabled: the "final" log lines, and the totals files for a non-empty path.
    ~KPI();
    KPI(const KPI&) = delete;
    KPI& operator=(const KPI&) = delete;

    // A second call reports "!enabled" and replaces name and path.
    void init(const std::string& name, const AR::Common::Path& path);
    bool isEnabled() const { return enabled; }

    // Zero statistics and empty texts under the names, enabled or not.
    void initColumns(const std::vector<std::string>& statNames, const std::vector<std::string>& stringNames);

    // unsigned, float and bool (1 or 0): average = (average * count + v) / (count + 1) in float.
    template <typename T>
    void addStat(const std::string& key, T value);
    // The pose's logarithm: "u.x u.y u.z w.x w.y w.z", each as std::to_string writes a float.
    void addString(const std::string& key, const AR::Math::SE3<float>& pose);
    void addString(const std::string& key, const std::string& value);

    void beginFrame();
    void endFrame(bool print);
    void reset();

    void print(const std::string& label) const;
    void printFrame(const std::string& label) const;
    // The header line and one value line; frame picks the per-frame or the totals layout.
    void writeColumns(std::ostream& out, bool frame) const;
    void writeStats(std::ostream& out, bool frame) const;

    const std::map<std::string, Stat>& getStats() const { return stats; }
    const std::map<std::string, std::string>& getStrings() const { return strings; }

    // The text form of a pose that addString stores.
    static std::string poseText(const AR::Math::SE3<float>& pose);

private:
    void storeValue(Stat& stat, float v);

    bool enabled = false;
    std::string name;
    AR::Common::Path path;
    std::map<std::string, Stat> stats;
    std::map<std::string, std::string> strings;
    std::ofstream fFrame;
};

extern template void KPI::addStat<unsigned int>(const std::string&, unsigned int);
extern template void KPI::addStat<float>(const std::string&, float);
extern template void KPI::addStat<bool>(const std::string&, bool);

} // namespace NewRelocator
