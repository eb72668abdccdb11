// The text form of the mapper's input records: exact texts, and write-read
// round trips with values that print exactly.
#include "SLAM/TextRecords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

using namespace SLAM;

namespace {

// Streams the value with a fresh stream's default formatting, which keeps six significant digits
// for floats. The expected strings below rely on that, and a value needing more digits would not
// survive a round trip bit for bit.
template <typename T> std::string text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

// The target starts value-initialised, and a failed read is reported with the offending text but
// does not stop the test, so the caller still gets whatever the reader left. Only the fail state
// is checked: reaching the end of the text is fine, and text left over after the record goes
// unnoticed.
template <typename T> T readBack(const std::string& s) {
    std::istringstream is(s);
    T value{};
    is >> value;
    EXPECT_FALSE(is.fail()) << s;
    return value;
}

MapId mapId(const char* name, uint16_t instance) {
    MapId id;
    id.id = AR::Common::RuntimeUniqueStringId(name);
    id.instance = instance;
    return id;
}

// Largest entry of R R^T - I.
float orthonormalityError(const Pose& pose) {
    // Entry (i, j) of R R^T is the dot product of rows i and j, so it should be 1 on the diagonal
    // and 0 elsewhere. A row that is 0.1 % too long gives about 1.002 and thus an error near
    // 0.002.
    const auto& r = pose.rotation().matrix();
    float worst = 0.f;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float s = 0.f;
            for (int k = 0; k < 3; ++k)
                s += r(i, k) * r(j, k);
            worst = std::max(worst, std::fabs(s - (i == j ? 1.f : 0.f)));
        }
    return worst;
}

// Field i of a record of 32-bit values gets 100 + i (all print exactly).
template <typename T> void fillFloats(T& record, int count) {
    // Writes straight over the start of the record, so its first count slots must each be 32 bits
    // wide with no gaps. Slots that hold something other than a float receive a float's bit
    // pattern, so callers must assign those fields afterwards, never before.
    float* f = reinterpret_cast<float*>(&record);
    for (int i = 0; i < count; ++i)
        f[i] = 100.f + float(i);
}

} // namespace

TEST(TextRecordsMapId, ValidNamesPrintWithTheirNumberAndTheRestAsInvalid) {
    // An id needs both a name and a non-zero number to print as valid; missing either one gives
    // the single word _INVALID_. 65535 is the largest number a uint16_t holds and must still print
    // in full.
    struct Case {
        const char* name;
        uint16_t instance;
        const char* expected;
    } cases[] = {{"office", 7, "office 7"}, {"office", 65535, "office 65535"}, {"", 7, "_INVALID_"},
                 {"office", 0, "_INVALID_"}};
    for (const Case& c : cases)
        EXPECT_EQ(text(mapId(c.name, c.instance)), c.expected) << c.name << " " << c.instance;
    const MapId back = readBack<MapId>("office 7");
    EXPECT_EQ(back.id.str(), "office");
    EXPECT_EQ(back.instance, 7);
}

TEST(TextRecordsMapId, InvalidEmptiesTheNameAndKeepsTheNumberAndABadNumberFails) {
    // The target starts out valid because the invalid form carries no number: the reader can clear
    // the name but has nothing to replace the 9 with, so the 9 has to survive.
    MapId id = mapId("office", 9);
    std::istringstream is("_INVALID_");
    is >> id;
    EXPECT_TRUE(id.id.str().empty());
    EXPECT_EQ(id.instance, 9);
    // 65536 is one above the uint16_t range; narrowed silently it would become 0, so the stream
    // has to fail instead.
    std::istringstream tooLarge("office 65536");
    tooLarge >> id;
    EXPECT_TRUE(tooLarge.fail());
}

TEST(TextRecordsPose, TwelveValuesRowByRowAndAnExactRotationComesBackUnchanged) {
    AR::Math::Matrix<float, 3, 3> r;
    // A quarter turn about z: its entries are only 0, 1 and -1, so it is orthonormal without any
    // rounding and a correction on reading has nothing to change.
    r(0, 0) = 0.f, r(0, 1) = -1.f, r(0, 2) = 0.f;
    r(1, 0) = 1.f, r(1, 1) = 0.f, r(1, 2) = 0.f;
    r(2, 0) = 0.f, r(2, 1) = 0.f, r(2, 2) = 1.f;
    const Pose pose(AR::Math::SO3<float>(r, AR::Math::detail::NoEnforce()), AR::Math::Vec3F(1.5f, -2.f, 3.25f));
    // Each row prints its three rotation entries followed by that row's translation component, so
    // 1.5, -2 and 3.25 stand at every fourth place rather than together at the end.
    EXPECT_EQ(text(pose), "0 -1 0 1.5 1 0 0 -2 0 0 1 3.25");
    const Pose back = readBack<Pose>(text(pose));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back.translation()[i], pose.translation()[i]);
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(back.rotation().matrix()(i, j), r(i, j));
    }
    EXPECT_EQ(text(Pose()), "1 0 0 0 0 1 0 0 0 0 1 0");
}

TEST(TextRecordsPose, ARotationOffByOneThousandthReadsBackCloserToARotation) {
    const AR::Math::SO3<float> exact(AR::Math::Vec3F(0.3f, -0.2f, 0.5f));
    AR::Math::Matrix<float, 3, 3> off = exact.matrix();
    // Diagonal entries grow by 0.1 % and the others shrink by 0.05 %, so no common scale factor
    // undoes the change: the rows lose their unit length and also their right angles.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            off(i, j) *= 1.f + (i == j ? 1e-3f : -0.5e-3f);
    const Pose perturbed(AR::Math::SO3<float>(off, AR::Math::detail::NoEnforce()), AR::Math::Vec3F(0.f, 1.f, 2.f));
    const float before = orthonormalityError(perturbed);
    // Makes sure there is a real error to correct. Without it the ratio test below could pass or
    // fail on rounding noise alone.
    ASSERT_GT(before, 5e-4f);
    const Pose back = readBack<Pose>(text(perturbed));
    // The error must shrink at least fiftyfold: from 0.002, for example, to below 0.00004. Zero is
    // not demanded, since float arithmetic and six-digit text leave a small residue.
    EXPECT_LT(orthonormalityError(back), before / 50.f);
    // The correction moves it only by the error's size, and t is kept.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back.translation()[i], perturbed.translation()[i]);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(back.rotation().matrix()(i, j), exact.matrix()(i, j), 2e-3f);
    }
}

TEST(TextRecordsRoundTrip, EveryReadableRecordComesBackFieldForField) {
    const Correspondence corr(AR::Math::Vec3F(1.f, 2.f, 3.f), AR::Math::Vec2F(4.5f, 5.5f), -6);
    EXPECT_EQ(text(corr), "1 2 3 4.5 5.5 -6");
    const Correspondence c = readBack<Correspondence>(text(corr));
    // Comparing texts stands in for comparing fields. It is enough here because the exact text was
    // checked just before, so a field dropped by the writer cannot hide.
    EXPECT_EQ(text(c), text(corr));

    FrameInfo info;
    info.timestamp = 1234567890123ll;
    info.frameNumber = 42;
    info.sourceIndex = 3;
    info.flags = 9; // not part of the text
    EXPECT_EQ(text(info), "1234567890123 42 3");
    const FrameInfo i = readBack<FrameInfo>(text(info));
    EXPECT_EQ(i.timestamp, info.timestamp);
    EXPECT_EQ(i.frameNumber, 42);
    EXPECT_EQ(i.sourceIndex, 3);

    ObservedMapPoint point;
    point.id = MapPointId::UniqueId(77);
    point.pixel = AR::Math::Vec2F(10.f, 11.f);
    point.ideal = AR::Math::Vec2F(-0.25f, 0.5f);
    // The status is cast from a plain number and must appear as the digit 6, not as the character
    // with that code.
    point.status = ObservedMapPoint::STATUS(6);
    point.score = 120.5f;
    EXPECT_EQ(text(point), "77 10 11 -0.25 0.5 6 120.5");
    EXPECT_EQ(text(readBack<ObservedMapPoint>(text(point))), text(point));

    MapPoint::Sighting sighting;
    sighting.mapPointUniqueId = 5;
    sighting.direction = AR::Math::Vec3F(0.f, -1.f, 0.5f);
    EXPECT_EQ(text(sighting), "5 0 -1 0.5");
    EXPECT_EQ(text(readBack<MapPoint::Sighting>(text(sighting))), text(sighting));

    EXPECT_EQ(text(readBack<TRACKING_STATE>("3")), "3");
}

TEST(TextRecordsRoundTrip, CandidateAndInitialPointKeepEveryFieldAndThePointCarriesItsPrefix) {
    MapPointCandidate candidate;
    // Slots 0 to 22 become 100 to 122; the fields after them are then set by name. The two
    // substring checks pin both ends of the text, where the last 26 characters begin at slot 22's
    // 122, and the round trip covers the middle.
    fillFloats(candidate, 23);
    candidate.marker = 4;
    candidate.refInverseDepth = 0.5f;
    candidate.inverseDepth = 0.25f;
    candidate.refKeyframeId = KeyframeId::UniqueId(321);
    candidate.hasPosition = 1;
    candidate.VIOid = -17;
    candidate.kind = 2;
    const std::string c = text(candidate);
    EXPECT_EQ(c.substr(0, 8), "100 101 ");
    EXPECT_EQ(c.substr(c.size() - 26), "122 4 0.5 0.25 321 1 -17 2");
    EXPECT_EQ(text(readBack<MapPointCandidate>(c)), c);

    InitTrackerPoint p;
    // The fill also covers the slots of state, tracked, firstId and pointId, so these are assigned
    // after it. In the text they replace the numbers 122, 126, 127 and 129 of the running
    // sequence.
    fillFloats(p, 34);
    p.state = 5;
    p.tracked = true;
    p.firstId = 11;
    p.pointId = 7;
    const std::string t = text(p);
    // The point's id appears twice, once in the bracketed prefix and once at its own place among
    // the fields (the 7 between 128 and 130), so the reader has to get past the prefix before the
    // first value.
    EXPECT_EQ(t.substr(0, 4), "[7] ");
    EXPECT_NE(t.find(" 121 5 123 124 125 1 11 128 7 130 131 132 133"), std::string::npos) << t;
    const InitTrackerPoint back = readBack<InitTrackerPoint>(t);
    EXPECT_EQ(text(back), t);
    EXPECT_EQ(back.pointId, 7u);
    EXPECT_TRUE(back.tracked);
}

TEST(TextRecordsCommands, DefaultCommandsPrintTheirLabelsWithZeroCounts) {
    EXPECT_EQ(text(KeyframeCreatorCommand_MapInitializer()),
              "requestType 0 mapId _INVALID_ frameInfo 0 -1 -1 modelCorrs 0 holdModelCorrsConstant 0 "
              "forceAddModelCorrs 0 addSynchronously 0 worldInCamera 1 0 0 0 0 1 0 0 0 0 1 0 trackingResults 0 "
              "measuredPoints 0");
    EXPECT_EQ(text(KeyframeCreatorCommand_Selector()), "mapId _INVALID_ trackingResults 0 frameInfo 0 -1 -1");
}

TEST(TextRecordsCommands, ListsPrintTheirCountThenEachElement) {
    CorrespondenceVector corrs;
    corrs.push_back(Correspondence(AR::Math::Vec3F(1.f, 2.f, 3.f), AR::Math::Vec2F(4.f, 5.f), 6));
    corrs.push_back(Correspondence(AR::Math::Vec3F(7.f, 8.f, 9.f), AR::Math::Vec2F(10.f, 11.f), 12));
    AR::Common::Vector<InitTrackerPoint> points;
    InitTrackerPoint p;
    p.pointId = 7;
    points.push_back(p);
    KeyframeCreatorCommand_MapInitializer command;
    command.requestType = KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE::TARGET;
    command.mapId = mapId("room", 2);
    // The command keeps the address of the local list, so corrs and points must stay alive until
    // the command has been printed.
    command.modelCorrs = &corrs;
    command.addSynchronously = true;
    command.trackingResults = TrackingResults::Ptr(TrackingResults::makeTrackingResults());
    command.measuredPoints = &points;
    const std::string t = text(command);
    // Thirty characters reach just into the word frameInfo, which pins the order of the first
    // labels without repeating the frame's values.
    EXPECT_EQ(t.substr(0, 30), "requestType 3 mapId room 2 fra");
    // The count 2 is followed by two correspondences of six values each, with nothing but single
    // spaces between elements; a reader can tell them apart only by the count.
    EXPECT_NE(t.find("modelCorrs 2 1 2 3 4 5 6 7 8 9 10 11 12 holdModelCorrsConstant 0 forceAddModelCorrs 0 "
                     "addSynchronously 1 "),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("trackingResults 1 measuredPoints 1 [7] "), std::string::npos) << t;
    // A separator written after each element would leave a trailing blank when the last list ends
    // the text.
    EXPECT_NE(t.back(), ' ');
}

TEST(TextRecordsRoundTrip, AByteFieldOutsideZeroTo255FailsTheStreamInsteadOfWrapping) {
    struct Case {
        const char* record;
        std::string value;
        bool ok;
    } cases[] = {
        {"ObservedMapPoint status", "255", true},
        {"ObservedMapPoint status", "0", true},
        {"ObservedMapPoint status", "262", false},
        {"ObservedMapPoint status", "-1", false},
        {"MapPointCandidate marker", "256", false},
        {"MapPointCandidate marker", "-250", false},
        {"MapPointCandidate marker", "7", true},
        {"InitTrackerPoint state", "518", false},
    };
    // The refused values are ones that wrapping would turn into plausible bytes: 262, -250 and 518
    // would all become 6, 256 would become 0 and -1 would become 255. None of them wraps to 1, the
    // value set beforehand, so a wrapped result cannot pass for a kept one.
    for (const Case& c : cases) {
        const std::string record(c.record);
        std::istringstream is;
        int got = -1;
        if (record.rfind("ObservedMapPoint", 0) == 0) {
            is.str("77 10 11 -0.25 0.5 " + c.value + " 120.5");
            ObservedMapPoint p;
            p.status = ObservedMapPoint::STATUS(1);
            is >> p;
            got = int(p.status);
        } else if (record.rfind("MapPointCandidate", 0) == 0) {
            std::string s;
            // Twenty-three values come before the marker. All other fields are valid, so a failure
            // can only come from the byte under test.
            for (int i = 0; i < 23; ++i) s += "1 ";
            is.str(s + c.value + " 0.5 0.25 321 1 -17 2");
            MapPointCandidate p;
            p.marker = 1;
            is >> p;
            got = int(p.marker);
        } else {
            std::string s = "[7] ";
            // After the prefix, 22 values come before the state and 11 after it; the 7 among those
            // matches the prefix.
            for (int i = 0; i < 22; ++i) s += "1 ";
            is.str(s + c.value + " 1 1 1 1 11 1 7 1 1 1 1");
            InitTrackerPoint p;
            p.state = 1;
            is >> p;
            got = int(p.state);
        }
        EXPECT_EQ(!is.fail(), c.ok) << c.record << " " << c.value;
        if (c.ok)
            EXPECT_EQ(got, std::stoi(c.value)) << c.record;
        else
            EXPECT_EQ(got, 1) << c.record << " " << c.value; // the held value is kept
    }
}
