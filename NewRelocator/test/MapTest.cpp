/*
 * Checks the object graph of a map: features, keyframes, keyframe groups and observations are
 * owned by the map and refer to one another by id, with an observation tying one keyframe to one
 * feature. Linking fills tables on both ends, and the tests compare those tables and the ids held
 * by the observation. A broken precondition logs the text of the failed condition and work goes
 * on, so LogCapture counts these texts to prove which check fired and how often. The tests keep
 * references to the map's owning pointers across later insertions, so its containers must leave
 * existing entries in place. The last tests reduce a full map to a cloud of features with merged
 * descriptors.
 */
#include "NewRelocator/Map.h"

#include "NewRelocator/DescriptorTools.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using namespace NewRelocator;
using AR::Common::Testing::LogCapture;

// Builds a readable id from one number, with the second half fixed at 0; different n give
// different ids, so the tests can choose them freely.
UUID id(uint64_t n) { return UUID(std::make_pair(n, uint64_t(0))); }

// Gives the observation a descriptor whose 36 bytes share one value, which makes the result of a
// merge easy to predict. Ownership moves to the observation; the returned pointer is for looking
// at it and is good only while the observation keeps that descriptor.
QSD4Descriptor* addDescriptor(const ObservationUPtr& o, unsigned char value) {
    auto d = std::make_unique<QSD4Descriptor>();
    for (int i = 0; i < 36; ++i)
        d->data[i] = value;
    QSD4Descriptor* raw = d.get();
    o->setDescriptor(std::unique_ptr<IDescriptor>(std::move(d)));
    return raw;
}

// Creating an object under a taken id returns the stored object, with its data untouched, and
// reports the failed insertion. The position set through the first reference must therefore be
// visible through the second.
TEST(Map, DuplicateIdKeepsTheFirstObject) {
    LogCapture log(AR::Common::Logger::ERROR);
    Map map(id(1));
    const FeatureUPtr& first = map.createAddFeature(id(5));
    first->setPosition(AR::Math::Vec3F(1, 2, 3));
    const FeatureUPtr& second = map.createAddFeature(id(5));
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(map.getFeatures().size(), 1u);
    EXPECT_EQ(second->getPosition()[2], 3.0f);
    EXPECT_EQ(log.count("ret.second"), 1u);
    // The result does not depend on which operand is evaluated first: one call inserts, the other
    // finds the id taken, and both return the same stored entry.
    EXPECT_EQ(&map.createAddKeyframe(id(2)), &map.createAddKeyframe(id(2)));
    EXPECT_EQ(&map.createAddKeyframeGroup(id(3)), &map.createAddKeyframeGroup(id(3)));
    EXPECT_EQ(&map.createAddObservation(id(4)), &map.createAddObservation(id(4)));
    // One report from the features above plus one from each of the three pairs makes 4.
    EXPECT_EQ(log.count("ret.second"), 4u);
    EXPECT_EQ(log.count("!ownerMap_Ptr"), 0u) << "the discarded objects are never given to the map twice";
}

// Fresh objects know their map at once but have no links: unset ids equal INVALID_UUID, and the
// index within a group is -1 because 0 is a valid position.
TEST(Map, FactoriesGiveNewObjectsTheirDefaults) {
    Map map(id(1));
    const KeyframeUPtr& kf = map.createAddKeyframe(id(2));
    EXPECT_EQ(kf->getMapID(), id(1));
    EXPECT_EQ(kf->getKeyframeGroupID(), INVALID_UUID);
    EXPECT_EQ(kf->getKeyframeGroupIndex(), -1);
    EXPECT_TRUE(kf->getObservations().empty());
    const KeyframeGroupUPtr& group = map.createAddKeyframeGroup(id(3));
    EXPECT_EQ(group->getMapID(), id(1));
    EXPECT_TRUE(group->getKeyframeIDs().empty());
    const FeatureUPtr& f = map.createAddFeature(id(4));
    EXPECT_EQ(f->getMapID(), id(1));
    EXPECT_FALSE(f->getMeanDescriptor());
    const ObservationUPtr& o = map.createAddObservation(id(5));
    EXPECT_EQ(o->getFeatureID(), INVALID_UUID);
    EXPECT_EQ(o->getKeyframeID(), INVALID_UUID);
    EXPECT_FALSE(o->getDescriptor());
    EXPECT_EQ(o->getOctave(), 0);
    EXPECT_EQ(o->getResponse(), 0.0f);
}

TEST(Map, AddObservationWithATakenIdKeepsTheStoredOne) {
    LogCapture log(AR::Common::Logger::ERROR);
    Map map(id(1));
    const ObservationUPtr& stored = map.createAddObservation(id(7));
    stored->setSize(4.0f);
    auto offered = std::make_unique<Observation>(id(7));
    offered->setSize(9.0f);
    const ObservationUPtr& result = map.addObservation(offered);
    // The offered pointer is emptied even though its object was rejected, so a caller must go on
    // with the returned reference and not with its own pointer.
    EXPECT_FALSE(offered);
    EXPECT_EQ(&result, &stored);
    EXPECT_EQ(result->getSize(), 4.0f);
    // The taken id is reported twice by different checks, once before the insertion and once by
    // the insertion itself.
    EXPECT_EQ(log.count("observations.count(o->getID())==0"), 1u);
    EXPECT_EQ(log.count("ret.second"), 1u);

    auto fresh = std::make_unique<Observation>(id(8));
    // The address is remembered beforehand because addObservation empties fresh; the match shows
    // that the map took over this very object and made no copy.
    Observation* raw = fresh.get();
    EXPECT_EQ(map.addObservation(fresh).get(), raw);
    EXPECT_FALSE(fresh);
}

// The three tables and the two back pointers after linking in either order.
struct Linked {
    std::set<UUID> keyframeObs, featureObs;
    std::map<UUID, UUID> featureKeyframes;
    UUID obsKeyframe, obsFeature;
    bool operator==(const Linked& o) const {
        return keyframeObs == o.keyframeObs && featureObs == o.featureObs && featureKeyframes == o.featureKeyframes &&
               obsKeyframe == o.obsKeyframe && obsFeature == o.obsFeature;
    }
};

// Links one observation to a keyframe and a feature in the requested order. With the feature
// first, the observation does not know its keyframe yet, so the feature's entry from keyframe to
// observation has to be completed when the keyframe is linked.
Linked link(bool keyframeFirst) {
    Map map(id(1));
    const KeyframeUPtr& kf = map.createAddKeyframe(id(10));
    const FeatureUPtr& f = map.createAddFeature(id(20));
    const ObservationUPtr& o = map.createAddObservation(id(30));
    if (keyframeFirst) {
        kf->addObservation(o);
        f->addObservation(o);
    } else {
        f->addObservation(o);
        kf->addObservation(o);
    }
    // The tables are returned as copies, since the local map and the objects it owns are gone once
    // this function returns.
    return Linked{kf->getObservations(), f->getObservations(), f->getKeyframeObservationMap(), o->getKeyframeID(),
                  o->getFeatureID()};
}

TEST(Map, LinkOrderDoesNotMatter) {
    LogCapture log(AR::Common::Logger::ERROR);
    const Linked a = link(true), b = link(false);
    EXPECT_TRUE(a == b);
    // Comparing the two results alone would also pass if both were empty, so the expected content
    // is spelled out as well.
    EXPECT_EQ(a.featureKeyframes, (std::map<UUID, UUID>{{id(10), id(30)}}));
    EXPECT_EQ(a.obsKeyframe, id(10));
    EXPECT_EQ(a.obsFeature, id(20));
    EXPECT_TRUE(log.lines().empty());
}

// Releasing undoes just the feature's side of the link: the observation's feature id and both
// feature tables are cleared, while the keyframe and the map keep the observation.
TEST(Map, ReleaseObservationKeepsItInTheMapAndKeyframe) {
    Map map(id(1));
    const KeyframeUPtr& kf = map.createAddKeyframe(id(10));
    const FeatureUPtr& f = map.createAddFeature(id(20));
    const ObservationUPtr& o = map.createAddObservation(id(30));
    kf->addObservation(o);
    f->addObservation(o);
    f->releaseObservation(o);
    EXPECT_EQ(o->getFeatureID(), INVALID_UUID);
    EXPECT_TRUE(f->getObservations().empty());
    EXPECT_TRUE(f->getKeyframeObservationMap().empty());
    EXPECT_EQ(kf->getObservations().count(id(30)), 1u);
    EXPECT_EQ(map.getObservations().count(id(30)), 1u);
    // This destroys the feature, so the reference f must not be used from here on.
    map.removeFeature(id(20));
    EXPECT_TRUE(map.getFeatures().empty());
}

// Each step breaks one rule and checks that it is reported while the call still returns or takes
// effect.
TEST(Map, BrokenPreconditionsAreReportedAndWorkGoesOn) {
    LogCapture log(AR::Common::Logger::ERROR);
    Map map(id(1));
    map.removeFeature(id(99));
    EXPECT_EQ(log.count("features.count(featID) > 0"), 1u);

    KeyframeGroup loose(id(2));
    EXPECT_EQ(loose.getMapID(), INVALID_UUID);
    EXPECT_EQ(log.count("ownerMap_Ptr"), 1u);
    Keyframe looseKf(id(3));
    Feature looseF(id(4));
    EXPECT_EQ(looseKf.getMapID(), INVALID_UUID);
    EXPECT_EQ(looseF.getMapID(), INVALID_UUID);
    // The count is still 1 from the group: a keyframe or a feature without a map returns
    // INVALID_UUID silently, whereas a keyframe group reports it.
    EXPECT_EQ(log.count("ownerMap_Ptr"), 1u);

    const KeyframeUPtr& kf = map.createAddKeyframe(id(10));
    kf->setKeyframeGroupID(id(50), 0);
    // Naming the same group again with a new index is allowed, so an index can be changed without
    // a report. Moving to another group is reported below, yet the new id is stored.
    kf->setKeyframeGroupID(id(50), 1);
    EXPECT_EQ(log.count("keyframeGroupID == INVALID_UUID || keyframeGroupID == id"), 0u);
    kf->setKeyframeGroupID(id(51), 2);
    EXPECT_EQ(log.count("keyframeGroupID == INVALID_UUID || keyframeGroupID == id"), 1u);
    EXPECT_EQ(kf->getKeyframeGroupID(), id(51));

    // A keyframe naming a group the map lacks.
    Keyframe grouped(id(11));
    // The group id is set while the keyframe has no map, so the check against the map's groups can
    // take place only when setMap is called.
    grouped.setKeyframeGroupID(id(77), 0);
    grouped.setMap(&map);
    EXPECT_EQ(log.count("pmap->getKeyframeGroups().count(getKeyframeGroupID())>0"), 1u);

    // A feature whose map lacks the observation's keyframe.
    Map other(id(2));
    const ObservationUPtr& o = other.createAddObservation(id(30));
    // The observation belongs to keyframe 12 of the other map. The feature looks that id up in its
    // own map, does not find it and reports the mismatch.
    other.createAddKeyframe(id(12))->addObservation(o);
    map.createAddFeature(id(20))->addObservation(o);
    EXPECT_EQ(log.count("ownerMap_Ptr->getKeyframes().count(o->getKeyframeID()) > 0"), 1u);
}

// Two levels of lookup are told apart by their report texts: whether the id is in the object's own
// table, and whether the map holds such an observation.
TEST(Map, LookupOfAMissingObservationReportsThenThrows) {
    LogCapture log(AR::Common::Logger::ERROR);
    Map map(id(1));
    const KeyframeUPtr& kf = map.createAddKeyframe(id(10));
    // Writing to the table directly leaves an id with no observation behind it, a state that
    // addObservation would not produce.
    kf->getObservations().insert(id(30));
    EXPECT_EQ(kf->findObservation(id(30)), nullptr);
    EXPECT_EQ(log.count("ownerMap_Ptr->getObservations().count(obID) > 0"), 1u);
    EXPECT_THROW(kf->getObservation(id(30)), std::out_of_range);
    EXPECT_EQ(log.count("observations.count(obID) > 0"), 0u) << "the id is the keyframe's own";
    EXPECT_THROW(kf->getObservation(id(31)), std::out_of_range);
    EXPECT_EQ(log.count("observations.count(obID) > 0"), 1u);
    // Three lookups failed at the map, one from findObservation and two from getObservation. Id 31
    // was missing at both levels and the second check still ran after the first had failed.
    EXPECT_EQ(log.count("ownerMap_Ptr->getObservations().count(obID) > 0"), 3u);
    Feature loose(id(4));
    EXPECT_THROW(loose.getObservation(id(30)), std::out_of_range);
    EXPECT_EQ(log.count("observations.count(obID) > 0"), 2u);
    const ObservationUPtr& o = map.createAddObservation(id(30));
    // Once the map holds id 30, the same lookup succeeds and yields the map's own pointer entry,
    // not a copy.
    EXPECT_EQ(&kf->getObservation(id(30)), &o);
}

TEST(MapUtils, FeatureCloudKeepsFeaturesWithDepthAndMergesTheirDescriptors) {
    LogCapture log(AR::Common::Logger::ERROR);
    // Depths equal to zero drop a feature, and -0.0 compares equal to 0.0. NaN compares unequal to
    // zero, so that feature is kept, which leaves ids 12 and 13 in the cloud.
    const float depths[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 1.5f};
    MapUPtr full = std::make_unique<Map>(id(1));
    const KeyframeUPtr& kf1 = full->createAddKeyframe(id(100));
    const KeyframeUPtr& kf2 = full->createAddKeyframe(id(101));
    for (int i = 0; i < 4; ++i) {
        const FeatureUPtr& f = full->createAddFeature(id(10 + uint64_t(i)));
        f->setPosition(AR::Math::Vec3F(float(i), 2.0f, depths[i]));
        // Feature i gets observations 20 + 2i and 21 + 2i, so feature 13 has 26 and 27. They go to
        // different keyframes because a feature's table holds one observation for a keyframe.
        const ObservationUPtr& a = full->createAddObservation(id(20 + 2 * uint64_t(i)));
        const ObservationUPtr& b = full->createAddObservation(id(21 + 2 * uint64_t(i)));
        addDescriptor(a, static_cast<unsigned char>(10 * i));
        addDescriptor(b, static_cast<unsigned char>(10 * i + 5));
        kf1->addObservation(a);
        kf2->addObservation(b);
        f->addObservation(a);
        f->addObservation(b);
    }
    // One observation without a descriptor and one id the map does not hold are left out.
    const ObservationUPtr& bare = full->createAddObservation(id(40));
    full->getFeatures().at(id(13))->addObservation(bare);
    full->getFeatures().at(id(13))->getObservations().insert(id(41));

    // The source map is read and not consumed; its four features are checked again at the end.
    const MapUPtr cloud = MapUtils::ConvertToFeatureCloudMap(full);
    EXPECT_EQ(cloud->getID(), id(1));
    EXPECT_TRUE(cloud->getKeyframes().empty());
    EXPECT_TRUE(cloud->getObservations().empty());
    EXPECT_TRUE(cloud->getKeyframeGroups().empty());
    ASSERT_EQ(cloud->getFeatures().size(), 2u);
    EXPECT_TRUE(std::isnan(cloud->getFeatures().at(id(12))->getPosition()[2]));
    const Feature& kept = *cloud->getFeatures().at(id(13));
    EXPECT_EQ(kept.getPosition()[2], 1.5f);
    EXPECT_TRUE(kept.getObservations().empty());
    EXPECT_TRUE(kept.getKeyframeObservationMap().empty());
    const IDescriptorUPtr expected = DescriptorTools::mergeDescriptors(
        {full->getObservations().at(id(26))->getDescriptor().get(),
         full->getObservations().at(id(27))->getDescriptor().get()});
    ASSERT_TRUE(kept.getMeanDescriptor());
    EXPECT_EQ(kept.getMeanDescriptor()->getDistance(*expected), 0.0f);
    // The two descriptors of feature 13 hold 30 and 35 in each byte; their mean 32.5 is cut to 32.
    EXPECT_EQ(dynamic_cast<const QSD4Descriptor&>(*kept.getMeanDescriptor()).data[0], 32);
    EXPECT_EQ(full->getFeatures().size(), 4u);
    // The unknown id 41 was skipped without a report, so the conversion must test for presence
    // before it looks an observation up.
    EXPECT_TRUE(log.lines().empty());
}

// A depth is enough for a feature to be kept. With nothing to merge its mean descriptor stays
// null, so users of a cloud must check for that.
TEST(MapUtils, FeatureWithoutDescriptorsKeepsNoMean) {
    MapUPtr full = std::make_unique<Map>(id(1));
    full->createAddFeature(id(2))->setPosition(AR::Math::Vec3F(0, 0, 1));
    const MapUPtr cloud = MapUtils::ConvertToFeatureCloudMap(full);
    ASSERT_EQ(cloud->getFeatures().size(), 1u);
    EXPECT_FALSE(cloud->getFeatures().at(id(2))->getMeanDescriptor());
}

} // namespace
