/*
 * Checks the tracker's status record: a default one has to be an invalid identity pose with no
 * fail bits, and the fail bits listed in the table have to keep their position and log name.
 */
#include "Common/VIO/TrackingStatus.h"

#include <gtest/gtest.h>

#include <string>

TEST(TrackingStatus, DefaultIsInvalidIdentityWithoutBits) {
    const VIO::TrackingStatus s;
    EXPECT_FALSE(s.quality.pose_valid);
    EXPECT_EQ(s.quality.failStatus.bits, 0u);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(s.pose.translation()[r], 0.0f);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(s.pose.rotation().matrix()(r, c), r == c ? 1.0f : 0.0f);
    }
}

TEST(TrackingStatus, FailBitsAndTheirLogNames) {
    // A null name marks a bit for which name() has to return null; bit 4 has a constant of its own
    // but still no log name.
    struct {
        unsigned bit;
        uint32_t value;
        const char* name;
    } table[] = {
        {0, VIO::TrackFailStatus::LOW_FEATURE_COUNT_ERROR, "LOW_FEATURE_COUNT_ERROR"},
        {1, VIO::TrackFailStatus::LOW_LIGHT_ERROR, "LOW_LIGHT_ERROR"},
        {2, VIO::TrackFailStatus::BRIGHT_LIGHT_ERROR, "BRIGHT_LIGHT_ERROR"},
        {3, VIO::TrackFailStatus::STEREO_CAMERA_CALIBRATION_ERROR, "STEREO_CAMERA_CALIBRATION_ERROR"},
        {4, VIO::TrackFailStatus::TIMESTAMP_ERROR, nullptr},
        {5, VIO::TrackFailStatus::IN_RECOVERY, "IN_RECOVERY"},
        {6, VIO::TrackFailStatus::TRACKING_SUSPENDED, "TRACKING_SUSPENDED"},
        {7, 0x80, nullptr},
        {8, 0x100, nullptr},
        {31, 0x80000000u, nullptr},
    };
    for (const auto& row : table) {
        // Ties mask to index, because name() takes the index while set, clear and isSet take
        // masks: bit 5 is 0x20.
        EXPECT_EQ(row.value, 1u << row.bit);
        const char* name = VIO::TrackFailStatus::name(row.bit);
        if (row.name) {
            EXPECT_EQ(std::string(name ? name : "(none)"), row.name);
        } else {
            EXPECT_EQ(name, nullptr) << row.bit;
        }
    }
    VIO::TrackFailStatus f;
    f.set(0x20 | 0x01);
    // 0x21 without 0x01 leaves 0x20, so clear must not touch the other bit.
    f.clear(0x01);
    EXPECT_TRUE(f.isSet(VIO::TrackFailStatus::IN_RECOVERY));
    EXPECT_FALSE(f.isSet(VIO::TrackFailStatus::LOW_FEATURE_COUNT_ERROR));
}
