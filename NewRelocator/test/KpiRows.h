// The per-frame rows an estimator's statistics record wrote, by column name,
// and the poses of its "pose0" texts.
#pragma once

#include "TestFiles.h"

#include "AR/Math/SE3.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace NewRelocator {
namespace Testing {

using KpiRow = std::map<std::string, std::string>;

// Fields never hold "," here (pose texts are blank-separated).
inline std::vector<KpiRow> readKpiRows(const std::string& framesCsv) {
    const std::vector<std::string> lines = readLines(framesCsv);
    std::vector<KpiRow> rows;
    if (lines.empty())
        return rows;
    const auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, ',');)
            fields.push_back(f);
        if (!line.empty() && line.back() == ',')
            fields.push_back("");
        return fields;
    };
    const std::vector<std::string> names = split(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = split(lines[i]);
        KpiRow row;
        for (size_t k = 0; k < names.size() && k < fields.size(); ++k)
            row[names[k]] = fields[k];
        rows.push_back(row);
    }
    return rows;
}

// The pose of a "u.x u.y u.z w.x w.y w.z" text; false for another text.
inline bool poseOfText(const std::string& text, AR::Math::SE3<float>& pose) {
    std::istringstream in(text);
    AR::Math::Vector<float, 6> xi;
    for (int i = 0; i < 6; ++i)
        if (!(in >> xi[i]))
            return false;
    pose = AR::Math::SE3<float>::exp(xi);
    return true;
}

} // namespace Testing
} // namespace NewRelocator
