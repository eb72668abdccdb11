// The content check a load makes before anything of a document enters a map:
// the round-trip document passes, and each value made absurd (or a record
// made to disagree with another) is named in the one reason given.
#include "FMapTestDocument.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using AR::Common::Testing::LogCapture;
using FileMap::FMapData;
using namespace FileMap::Testing;

// Writes the map, copies the bytes out and opens them as a second FMapData, so the check runs on
// what a load would hold and not on the object that still owns the builder. An empty string means
// that nothing was found wrong.
std::string problemOf(const TestMap& m) {
    FMapData data;
    writeTestMap(m, data);
    const std::vector<uint8_t> bytes(data.addr(), data.addr() + data.size());
    const FMapData copy(bytes.data(), bytes.size());
    return copy.contentProblem();
}

TEST(FMapContent, TheRoundTripDocumentMayBeLoaded) {
    LogCapture log(AR::Common::Logger::DEBUG);
    EXPECT_EQ(problemOf(makeRoundTripMap()), "");
    EXPECT_TRUE(log.lines().empty()) << "the check writes no line of its own";
}

// One row of the table: change edits the round-trip map before it is written, and reason has to
// occur somewhere in the text the check gives.
struct Mutation {
    const char* name;
    std::function<void(TestMap&)> change;
    const char* reason; // a part of the reason given
};

class FMapContentMutation : public ::testing::TestWithParam<Mutation> {};

// The capture also spans the writing inside problemOf, so a mutation has to leave a map that can
// still be written without a log line. Only the content check may object to it.
TEST_P(FMapContentMutation, IsRefusedWithItsReason) {
    TestMap m = makeRoundTripMap();
    GetParam().change(m);
    LogCapture log(AR::Common::Logger::DEBUG);
    const std::string reason = problemOf(m);
    // The search is for a substring because several rows leave out the record's own id, as in "is
    // beyond 100000 m".
    EXPECT_NE(reason.find(GetParam().reason), std::string::npos) << "reason: '" << reason << "'";
    EXPECT_TRUE(log.lines().empty()) << "the check writes no line of its own";
}

// Hands out a reference, so a row can replace the whole struct in place. Index 0 is the camera the
// reasons call left, index 1 the one they call right.
FileMap::Intrinsics& intrinsicsOf(TestMap& m, int camera) {
    return m.cameras[size_t(camera)].intrinsics;
}

// Each Intrinsics lists width, height, principal point x and y, focal length x and y, eight
// distortion coefficients and the model. Rows start from the accepted 8x6, (3.5, 3.25), (5, 5),
// model 1 and spoil one value, so that no other limit can answer first. FocalHuge expects "not
// finite" although 1e300 is a finite double: it lies beyond the float range of about 3.4e38.
const Mutation kMutations[] = {
    {"CameraWidthBeyondInt",
     [](TestMap& m) {
         // The width is the largest unsigned 32-bit value, which would turn into -1 as an int. The
         // expected text shows it as 4294967295, so the limit must be tested on the unsigned
         // value.
         intrinsicsOf(m, 0) = FileMap::Intrinsics(0xFFFFFFFFu, 6, 3.5, 3.25, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1);
     },
     "camera left: image size 4294967295x6 is outside [1, 65536] pixels"},
    {"CameraHeightZero",
     [](TestMap& m) { intrinsicsOf(m, 1) = FileMap::Intrinsics(8, 0, 3.5, 3.25, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1); },
     "camera right: image size 8x0"},
    {"FocalZero",
     [](TestMap& m) { intrinsicsOf(m, 0) = FileMap::Intrinsics(8, 6, 3.5, 3.25, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1); },
     "camera left: focal length (0, 5) is outside [1, 100000] pixels"},
    // A name of the file stands in the one line as printable text.
    {"CameraNameWithControlBytes",
     [](TestMap& m) {
         // Holds a line feed (0x0a) and an escape byte (0x1b). The reason must show them as the
         // four characters \x0a and \x1b, so that it stays on one line.
         m.cameras[0].name = "le\n\x1b[2Jft";
         // The zero focal length gives the check something to refuse in this record. The odd name
         // alone is no fault, and without a refusal it would not be printed.
         intrinsicsOf(m, 0) = FileMap::Intrinsics(8, 6, 3.5, 3.25, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1);
     },
     "camera le\\x0a\\x1b[2Jft: focal length (0, 5)"},
    {"FocalNegative",
     [](TestMap& m) { intrinsicsOf(m, 0) = FileMap::Intrinsics(8, 6, 3.5, 3.25, 5, -5, 0, 0, 0, 0, 0, 0, 0, 0, 1); },
     "focal length (5, -5)"},
    {"FocalHuge",
     [](TestMap& m) { intrinsicsOf(m, 0) = FileMap::Intrinsics(8, 6, 3.5, 3.25, 1e300, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1); },
     "camera left: intrinsics not finite"},
    {"PrincipalPointNegative",
     [](TestMap& m) { intrinsicsOf(m, 0) = FileMap::Intrinsics(8, 6, -3.5, 3.25, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 1); },
     "camera left: principal point (-3.5, 3.25) is outside [0, 100000] pixels"},
    {"DistortionModel255",
     [](TestMap& m) { intrinsicsOf(m, 0) = FileMap::Intrinsics(8, 6, 3.5, 3.25, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 255); },
     "camera left: distortion model 255 is none the camera model knows"},
    {"CameraFarFromTheRig", [](TestMap& m) { m.cameras[0].pose = FileMap::Pose(0, 0, 0, 1, 11, 0, 0); },
     "camera left: translation (11, 0, 0) is beyond 10 m"},
    {"CameraQuaternionNotUnit", [](TestMap& m) { m.cameras[0].pose = FileMap::Pose(0, 0, 0, 0.5, 0, 0, 0); },
     "camera left: quaternion (0, 0, 0, 0.5) is not of unit length"},
    {"KeyframeTranslationHuge",
     [](TestMap& m) {
         // 1e30 is still finite as a float, so it gets past the finite test and is stopped by the
         // distance limit. The rotation is kept to leave the translation as the only fault.
         m.keyframes[1].pose = SLAM::Pose(m.keyframes[1].pose.rotation(), AR::Math::Vector<float, 3>(1e30f, 0, 0));
     },
     "is beyond 100000 m"},
    {"KeyframeTranslationNotFinite",
     [](TestMap& m) {
         // Unlike the huge value in the row before, NAN is no distance at all and is reported as
         // an invalid pose.
         m.keyframes[2].pose = SLAM::Pose(m.keyframes[2].pose.rotation(), AR::Math::Vector<float, 3>(NAN, 0, 0));
     },
     ": pose not valid (not finite or a zero quaternion)"},
    {"KeyframeWithUnknownCameraHash", [](TestMap& m) { m.keyframes[0].cameraHash = 42; },
     "no camera record has its camera hash 42"},
    {"KeyframeImageSmallerThanItsCamera",
     [](TestMap& m) {
         // The pixel count is brought down to 4 * 3 = 12 as well, so the image agrees with itself
         // and only the comparison with its camera's 8x6 can refuse it.
         m.keyframes[3].width = 4;
         m.keyframes[3].height = 3;
         m.keyframes[3].pixels.resize(12);
     },
     "its 4x3 image is not of its camera's size 8x6"},
    {"KeyframeImageEmpty",
     [](TestMap& m) {
         // With no pixels left, 0x0 is consistent in itself too. The reason therefore again has to
         // come from the camera's size.
         m.keyframes[3].width = 0;
         m.keyframes[3].height = 0;
         m.keyframes[3].pixels.clear();
     },
     "its 0x0 image"},
    {"KeyframeIdTwice", [](TestMap& m) { m.keyframes[1].id = m.keyframes[0].id; }, "the id is given twice"},
    {"MapPointIdTwice", [](TestMap& m) { m.points[1].id = m.points[0].id; }, "the id is given twice"},
    {"MapPointFarAway", [](TestMap& m) { m.points[2].x = 2e5; }, "position (200000, 0.125, 1.5) is beyond 100000 m"},
    {"ObservationOutsideItsImage", [](TestMap& m) { m.observations[1].u = -5000.f; },
     "location (-5000, 4) is outside its keyframe's 8x6 image"},
    {"ObservationBelowItsImage", [](TestMap& m) { m.observations[2].v = 7.5f; }, "location (0, 7.5)"},
    {"AnchorIdTwice", [](TestMap& m) { m.anchors[1].id = m.anchors[0].id; }, "the id is given twice"},
    {"AnchorFarAway",
     [](TestMap& m) {
         // Only the pose relative to the reference keyframe is moved, to 300000 m, so the limit is
         // shown to cover this second pose of an anchor and not just its own.
         m.anchors[0].poseInReference = SLAM::Pose(SLAM::Pose().rotation(), AR::Math::Vector<float, 3>(0, 0, 3e5f));
     },
     "is beyond 100000 m"},
    {"NoKeyframe",
     [](TestMap& m) {
         // The other lists go as well because their entries refer to keyframes, observations and
         // anchors by index, and would point into an empty list while the map is written.
         m.keyframes.clear();
         m.observations.clear();
         m.anchors.clear();
         m.edges.clear();
         m.groups.clear();
     },
     "the map holds no keyframe"},
};

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, FMapContentMutation, ::testing::ValuesIn(kMutations),
                         [](const ::testing::TestParamInfo<Mutation>& info) { return std::string(info.param.name); });

// Every table and field of a record may be missing on the wire: one record
// without one is refused with the one line naming the record and the field,
// and what may be left out leaves a whole document.
class FMapContentMissing : public ::testing::TestWithParam<Missing> {};

// Takes one left-out field and expects one of three results: a whole document, a container that
// verifies but whose content is refused, or a container that is refused already.
TEST_P(FMapContentMissing, IsNamedOrTaken) {
    const Missing& missing = GetParam();
    const std::vector<uint8_t> bytes = roundTripBytes(&missing);
    const FMapData data(bytes.data(), bytes.size());
    LogCapture log(AR::Common::Logger::DEBUG);
    const std::string reason = data.contentProblem();
    EXPECT_TRUE(log.lines().empty()) << "the check writes no line of its own";
    switch (missing.outcome) {
    case Missing::Whole:
        EXPECT_EQ(reason, "");
        break;
    case Missing::ContentRefused:
        EXPECT_EQ(data.problem(), "") << "a container that verifies";
        // The record's name has to open the reason, hence the comparison with position 0, while
        // the field's text may follow anywhere.
        EXPECT_EQ(reason.find(missing.named), 0u) << "reason: '" << reason << "'";
        EXPECT_NE(reason.find(missing.reason), std::string::npos) << "reason: '" << reason << "'";
        break;
    case Missing::ContainerRefused:
        EXPECT_NE(data.problem().find(missing.reason), std::string::npos) << "problem: '" << data.problem() << "'";
        // When the container itself is bad, the content check passes that problem on word for word
        // and does not go on to the records.
        EXPECT_EQ(reason, data.problem());
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryField, FMapContentMissing, ::testing::ValuesIn(everyMissingField()),
                         [](const ::testing::TestParamInfo<Missing>& info) {
                             std::string name = nameOf(info.param);
                             // Test names may not contain a dot, so the one between table and
                             // field becomes an underscore. This relies on a dot being there:
                             // without one, find gives npos and the index is out of range.
                             name[name.find('.')] = '_';
                             return name;
                         });

// A stored quaternion far from unit length is refused; one of float
// precision, as writers make them, is not.
TEST(FMapContent, QuaternionLengthIsTheRotationCheck) {
    // The accepted scales are off by at most 1e-6, the size of float rounding; 0.999 is off by
    // 1e-3 and already refused.
    struct Case {
        double scale;
        bool refused;
    } cases[] = {{1.0, false}, {1.0 + 1e-7, false}, {1.0 - 1e-6, false}, {1e-30, true}, {0.999, true}, {2.0, true}};
    for (const Case& c : cases) {
        TestMap m = makeRoundTripMap();
        FMapData data;
        writeTestMap(m, data);
        std::vector<uint8_t> bytes(data.addr(), data.addr() + data.size());
        // The second keyframe's stored quaternion, scaled in place.
        const FMapData view(bytes.data(), bytes.size());
        // Get(1) counts in stored order, which is sorted by id, so this need not be the test map's
        // keyframes[1].
        const FileMap::Pose* pose = view.getFMap()->sourceMap()->keyframes()->Get(1)->pose();
        // The distance is measured from view's own start, so it fits the bytes vector even if view
        // holds a copy.
        const size_t at = size_t(reinterpret_cast<const uint8_t*>(pose) - view.addr());
        // The pose struct begins with the quaternion as four doubles, at offsets 0, 8, 16 and 24.
        // They go through memcpy because a byte vector promises no alignment for a double.
        for (int i = 0; i < 4; ++i) {
            double q;
            std::memcpy(&q, bytes.data() + at + 8 * i, 8);
            q *= c.scale;
            std::memcpy(bytes.data() + at + 8 * i, &q, 8);
        }
        const FMapData scaled(bytes.data(), bytes.size());
        const std::string reason = scaled.contentProblem();
        EXPECT_EQ(!reason.empty(), c.refused) << "scale " << c.scale << ": '" << reason << "'";
        // For 1e-30 only the refusal is asked for, not its wording, since so short a quaternion
        // may be caught as a zero one before its length is compared. The text is thus checked for
        // 0.999 and 2.0.
        if (c.refused && c.scale > 1e-3) {
            EXPECT_NE(reason.find("is not of unit length"), std::string::npos) << reason;
        }
    }
}

} // namespace
