/*
 * Checks an image id that pairs a name with its 32-bit hash. Ids are built from C strings or a
 * camera number, then read back through getName and getHash. The tests share no state, and the
 * literal hashes tie the implementation to fixed values.
 */
#include "AR/CV/Camera/CamImageId.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace {

using AR::CV::CamImageId;

// Hashes from an independent MurmurHash2 (seed 0) written in another language.
TEST(CamImageId, HashIsMurmurHash2OfTheName) {
    const struct {
        const char* name;
        uint32_t hash;
    } cases[] = {
        {"a", 2456313694u},
        {"ab", 446775395u},
        {"abc", 324500635u},
        {"left", 3032534746u},
        {"right", 1861870502u},
        {"default_cam_2", 3002936810u},
        {"tracking_camera_front_left_0123456789", 3441932165u},
    };
    for (const auto& c : cases) {
        const CamImageId id(c.name);
        EXPECT_EQ(id.getHash(), c.hash) << c.name;
        EXPECT_EQ(id.getName(), c.name);
        EXPECT_TRUE(id.isInit());
        // The hash functor has to return the stored hash unchanged, so containers keyed by id see
        // the same value as getHash.
        EXPECT_EQ(AR::Common::hash<CamImageId>()(id), c.hash);
    }
}

TEST(CamImageId, DefaultIsEmptyAndAllZero) {
    // This rules out a std::string member: the characters have to live inside the object.
    static_assert(std::is_trivially_copyable<CamImageId>::value, "travels by value in records");
    const CamImageId id;
    EXPECT_FALSE(id.isInit());
    EXPECT_EQ(id.getHash(), 0u);
    EXPECT_TRUE(id.getName().empty());
    EXPECT_FALSE(CamImageId("").isInit());
}

TEST(CamImageId, EqualityComparesHashesOnly) {
    EXPECT_EQ(CamImageId("left"), CamImageId("left"));
    EXPECT_NE(CamImageId("left"), CamImageId("right"));
}

TEST(CamImageId, DefaultIdsAreNumberedNames) {
    EXPECT_EQ(CamImageId::makeDefaultId(0).getName(), "default_cam_0");
    EXPECT_EQ(CamImageId::makeDefaultId(2), CamImageId("default_cam_2"));
    EXPECT_EQ(CamImageId::makeDefaultId(2).getHash(), 3002936810u);
    // 1 and 12 share their first digit, so a number cut to one digit would fail here.
    EXPECT_NE(CamImageId::makeDefaultId(1), CamImageId::makeDefaultId(12));
}

TEST(CamImageId, OverlongNameIsCutToSixtyThreeCharacters) {
    const std::string longName(80, 'x');
    const CamImageId id(longName.c_str());
    EXPECT_EQ(id.getName(), std::string(63, 'x'));
    // Names that agree in their first 63 characters are the same id, so the hash has to cover the
    // cut name, not the 80 characters passed in.
    EXPECT_EQ(id, CamImageId(std::string(63, 'x').c_str()));
}

} // namespace
