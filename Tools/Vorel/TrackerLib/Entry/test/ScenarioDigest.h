// The figures of the in-step scenario runs (mapper, relocaliser and bundle
// adjustment in step with the frames, so every run of one build gives the
// same) against the stored digest Tools/Replay/test/digest/scenarios.digest:
// a change anywhere in the SLAM half that moves a pose, a keyframe or a
// point shows as a changed figure even when every bound still holds.
//
// One line per figure, "<section>.<name> <value>": counts and pose hashes
// compare exactly, lengths and angles to a relative 1e-6 (the file keeps nine
// digits). The digest is of a plain GCC build; other builds round float sums
// differently and only print their figures.
//
// Updating it is a deliberate act for a change meant to move the figures:
// scripts/update-scenario-digest.sh rewrites the file (AR_UPDATE_SCENARIO_DIGEST=1
// makes each test replace its own sections) and prints what changed.
#pragma once

#include "EndToEnd.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ScenarioDigest {

// Whether this build's figures are the stored ones' to compare with.
constexpr bool kComparable =
#if defined(__GNUC__) && !defined(__clang__)
    !VIO::EndToEnd::kSanitized;
#else
    false;
#endif

inline bool updating() {
    const char* v = std::getenv("AR_UPDATE_SCENARIO_DIGEST");
    return v && std::string(v) == "1";
}

// 64-bit FNV-1a over bytes, continued from h.
inline uint64_t fnv1a(const void* data, size_t size, uint64_t h = 1469598103934665603ull) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Every reported pose of a run as the wire carried it (floats), with its
// validity: any moved pose changes it.
inline uint64_t poseHash(const VIO::EndToEnd::Run& run) {
    uint64_t h = fnv1a(nullptr, 0);
    for (const VIO::EndToEnd::FrameResult& f : run.frames) {
        float values[13];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) values[3 * i + j] = float(f.pose.rotation().matrix()(i, j));
            values[9 + i] = float(f.pose.translation()[i]);
        }
        values[12] = f.poseValid ? 1.0f : 0.0f;
        h = fnv1a(values, sizeof values, h);
    }
    return h;
}

// The figures of one section, in the order they are recorded.
class Figures {
public:
    explicit Figures(std::string section) : mSection(std::move(section)) {}

    void count(const std::string& name, uint64_t value) { mEntries.push_back({name, std::to_string(value), Kind::Exact}); }
    void length(const std::string& name, double value) {
        char text[40];
        std::snprintf(text, sizeof text, "%.9g", value);
        mEntries.push_back({name, text, Kind::Relative});
    }
    void hash(const std::string& name, uint64_t value) {
        char text[24];
        std::snprintf(text, sizeof text, "%016" PRIx64, value);
        mEntries.push_back({name, text, Kind::Exact});
    }

    // Compares with the stored digest (EXPECT failures naming each figure),
    // or replaces the section in it when updating; prints the figures in any
    // build.
    void check() const;

private:
    enum class Kind { Exact, Relative };
    struct Entry {
        std::string name, value;
        Kind kind;
    };
    std::string key(const Entry& e) const { return mSection + "." + e.name; }

    std::string mSection;
    std::vector<Entry> mEntries;
};

// The stored lines: comment lines and "key value" pairs, in file order.
struct Stored {
    std::vector<std::string> header;
    std::vector<std::pair<std::string, std::string>> entries;
};

inline bool readStored(const std::string& path, Stored& s) {
    std::ifstream in(path);
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            s.header.push_back(line);
            continue;
        }
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value) s.entries.push_back({key, value});
    }
    return true;
}

inline bool inSection(const std::string& key, const std::string& section) {
    return key.size() > section.size() && key.compare(0, section.size(), section) == 0 && key[section.size()] == '.';
}

inline void Figures::check() const {
    std::string line = "digest " + mSection + ":";
    for (const Entry& e : mEntries) line += " " + e.name + " " + e.value;
    std::printf("%s\n", line.c_str());
    Stored stored;
    const bool have = readStored(AR_SCENARIO_DIGEST_FILE, stored);
    if (updating()) {
        if (!kComparable) {
            ADD_FAILURE() << "the scenario digest is of a plain GCC build; this build does not rewrite it";
            return;
        }
        Stored next;
        next.header = stored.header;
        if (next.header.empty())
            next.header = {"# Figures of the in-step scenario runs (Tools/Vorel/TrackerLib/Entry/test/scenarios/).",
                           "# Rewritten only by scripts/update-scenario-digest.sh, for a change meant to move them."};
        // The section goes where it was, or at the end.
        bool placed = false;
        for (const auto& kv : stored.entries) {
            if (!inSection(kv.first, mSection)) {
                next.entries.push_back(kv);
                continue;
            }
            if (placed) continue;
            placed = true;
            for (const Entry& e : mEntries) next.entries.push_back({key(e), e.value});
        }
        if (!placed)
            for (const Entry& e : mEntries) next.entries.push_back({key(e), e.value});
        std::ofstream out(AR_SCENARIO_DIGEST_FILE);
        for (const std::string& h : next.header) out << h << "\n";
        for (const auto& kv : next.entries) out << kv.first << " " << kv.second << "\n";
        EXPECT_TRUE(bool(out)) << "cannot write " << AR_SCENARIO_DIGEST_FILE;
        return;
    }
    if (!kComparable) {
        std::printf("digest section %s: not compared in this build\n", mSection.c_str());
        return;
    }
    ASSERT_TRUE(have) << "no scenario digest at " << AR_SCENARIO_DIGEST_FILE;
    std::map<std::string, std::string> byKey;
    for (const auto& kv : stored.entries)
        if (inSection(kv.first, mSection)) byKey[kv.first] = kv.second;
    size_t differ = 0;
    for (const Entry& e : mEntries) {
        const auto it = byKey.find(key(e));
        if (it == byKey.end()) {
            ADD_FAILURE() << key(e) << " " << e.value << " is not in the digest";
            ++differ;
            continue;
        }
        const std::string was = it->second;
        byKey.erase(it);
        const double now = std::strtod(e.value.c_str(), nullptr), then = std::strtod(was.c_str(), nullptr);
        const bool same = e.value == was || (e.kind == Kind::Relative &&
                                             std::fabs(now - then) <= 1e-6 * std::max(std::fabs(now), std::fabs(then)));
        if (same) continue;
        ADD_FAILURE() << key(e) << " is " << e.value << ", the digest holds " << was;
        ++differ;
    }
    for (const auto& kv : byKey) {
        ADD_FAILURE() << kv.first << " is in the digest but was not recorded";
        ++differ;
    }
    if (differ)
        std::printf("the figures of %s differ from the digest; if that is meant, run "
                    "scripts/update-scenario-digest.sh and say why in the commit\n",
                    mSection.c_str());
}

} // namespace ScenarioDigest
