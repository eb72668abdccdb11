// The lines of a text file the code under test wrote.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace NewRelocator {
namespace Testing {

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace Testing
} // namespace NewRelocator
