/*
 * Pins the built-in table that maps preset names to relocator settings: which names exist, which
 * fields the presets share and how a name is looked up.
 */
#include "New6DOF/PresetSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using NewRelocator::NewRelocatorPresetSettings;

TEST(PresetSettings, HoldsTheThreeCloudPresetsInByteOrder) {
    const NewRelocatorPresetSettings table;
    std::vector<std::string> names;
    for (const auto& entry : table.settings)
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"CLOUD_CVFREAK", "CLOUD_CVSIFT", "CLOUD_CVSURF"}));
}

TEST(PresetSettings, PresetsDifferOnlyInTheExtractor) {
    const NewRelocatorPresetSettings table;
    const struct {
        const char* name;
        const char* extractor;
    } cases[] = {{"CLOUD_CVSIFT", "SIFT"}, {"CLOUD_CVSURF", "SURF"}, {"CLOUD_CVFREAK", "DOHFREAK"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = table.settings.find(c.name);
        // ASSERT ends the test on a missing name, since the checks after it dereference the
        // iterator.
        ASSERT_NE(it, table.settings.end());
        EXPECT_EQ(it->second.extractor, c.extractor);
        EXPECT_EQ(it->second.classifier, "CVFLANN");
        EXPECT_EQ(it->second.poseEstimator, "AGAINSTMAP");
        EXPECT_EQ(it->second.retriever, "SIMPLE");
        EXPECT_TRUE(it->second.flag);
    }
}

TEST(PresetSettings, LookupIsCaseSensitive) {
    const NewRelocatorPresetSettings table;
    EXPECT_EQ(table.settings.count("cloud_cvsift"), 0u);
    EXPECT_EQ(table.settings.count("CLOUD"), 0u);
}

} // namespace
