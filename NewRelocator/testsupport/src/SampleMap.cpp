/*
 * Builds one small, fully deterministic map in memory, with fixed ids and values computed from
 * loop counters, so two calls fill in the same data. The groups, keyframes, features and
 * observations are created first and linked by id, then images are stored for two keyframes. Some
 * entries are deliberately left without a group, descriptor, feature link or image, so both the
 * filled and the empty case occur.
 */
#include "NewRelocator/Testing/SampleMap.h"

namespace NewRelocator {
namespace Testing {

// Different n give different ids. The map uses separate ranges: groups 1-2, keyframes 10-12,
// features 20-26, observations 30-37 and the map itself 99.
UUID sampleId(uint64_t n) { return UUID(std::make_pair(n, uint64_t(0))); }

namespace {

// A descriptor of the kind whose elements count up from seed.
IDescriptorUPtr descriptorOf(DescriptorType type, int seed) {
    IDescriptorUPtr d = createDescriptor(type);
    if (!d)
        return d;
    for (int i = 0; i < int(d->getSize()); ++i) {
        // Wraps to stay within a byte: seed 40 at i = 72 gives 256 % 256 = 0.
        const int v = (seed + 3 * i) % 256;
        switch (type) {
        case DescriptorType::QSD4:
            static_cast<QSD4Descriptor&>(*d).data[i] = static_cast<unsigned char>(v);
            break;
        case DescriptorType::SIFT:
            static_cast<SIFTDescriptor&>(*d).data[i] = static_cast<unsigned char>(v);
            break;
        case DescriptorType::SURF:
            // Maps 0..255 onto -1 up to 0.9921875, so negative elements occur too.
            static_cast<SURFDescriptor&>(*d).data[i] = float(v) / 128.0f - 1.0f;
            break;
        case DescriptorType::DLNET:
            static_cast<DLNETDescriptor&>(*d).data[i] = float(v) / 256.0f;
            break;
        case DescriptorType::FREAK:
            // Adding 1 keeps the word nonzero when v is 0; larger products wrap modulo 2^64.
            static_cast<FREAKDescriptor&>(*d).data[i] = 0x0123456789ABCDEFull * uint64_t(v + 1);
            break;
        case DescriptorType::PATCH:
            static_cast<PATCHDescriptor&>(*d).data[i] = static_cast<unsigned char>(255 - v);
            break;
        default:
            break;
        }
    }
    return d;
}

// The nine matrix entries are plain ascending numbers, not a valid rotation: base 1 gives a first
// row of 1, 1.125, 1.25 and a translation of -1, -2, -3.
void setPose(AR::Math::SE3<float>& pose, float base) {
    for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < 3; ++c)
            pose.rotation().matrix()(r, c) = base + float(3 * r + c) * 0.125f;
    for (size_t i = 0; i < 3; ++i)
        pose.translation()[i] = -base - float(i);
}

} // namespace

MapUPtr makeSampleMap() {
    MapUPtr map = std::make_unique<Map>(sampleId(99));
    const DescriptorType kinds[] = {DescriptorType::QSD4, DescriptorType::SIFT,  DescriptorType::SURF,
                                    DescriptorType::DLNET, DescriptorType::FREAK, DescriptorType::PATCH};

    for (uint64_t g = 1; g <= 2; ++g) {
        const KeyframeGroupUPtr& group = map->createAddKeyframeGroup(sampleId(g));
        setPose(group->getPose(), float(g));
        group->getKeyframeIDs() = {sampleId(10 + g - 1), sampleId(11)};
    }
    for (uint64_t k = 0; k < 3; ++k) {
        const KeyframeUPtr& kf = map->createAddKeyframe(sampleId(10 + k));
        // Keyframe 12 stays without a group.
        if (k < 2)
            kf->setKeyframeGroupID(sampleId(1 + k), int(k));
        setPose(kf->getPose(), 10.0f + float(k));
    }
    for (uint64_t f = 0; f < 7; ++f) {
        const FeatureUPtr& feature = map->createAddFeature(sampleId(20 + f));
        feature->setPosition(AR::Math::Vec3F(float(f), -float(f), 0.5f + float(f)));
        // Also keeps the index inside the six kinds; feature 26 gets no mean descriptor.
        if (f < 6)
            feature->setMeanDescriptor(descriptorOf(kinds[f], int(f)));
    }
    for (uint64_t o = 0; o < 8; ++o) {
        const ObservationUPtr& obs = map->createAddObservation(sampleId(30 + o));
        if (o < 6)
            obs->setDescriptor(descriptorOf(kinds[o], int(40 + o)));
        obs->setOrientation(float(o) * 10.5f);
        obs->setSize(8.0f + float(o));
        obs->setResponse(0.25f * float(o));
        obs->setPosPix(Observation::Vec2(100.5f + float(o), 50.25f - float(o)));
        obs->setPosCam(Observation::Vec2(-0.125f * float(o), 0.0625f * float(o)));
        obs->setOctave(int(o % 3));
        // Looks up by id, so the keyframe and feature loops must run first. Observation 34 goes to
        // keyframe 11 and feature 20; observation 37 gets no feature, and features 24 to 26 get no
        // observation.
        map->getKeyframes().at(sampleId(10 + o % 3))->addObservation(obs);
        if (o < 7)
            map->getFeatures().at(sampleId(20 + o % 4))->addObservation(obs);
    }

    ImageStorage& storage = map->getImageStorage();
    storage.imagesStored = true;
    for (uint64_t k = 0; k < 2; ++k) {
        auto image = std::make_unique<AR::CV::Image8>();
        // The second image lies in a larger buffer: padding columns and rows.
        image->allocPixels(AR::Math::Vec2I(k ? 10 : 8, k ? 7 : 6));
        image->allocPixels(AR::Math::Vec2I(8, 6));
        // Runs over the whole buffer, so padding has known values too; they wrap at 256, e.g. i =
        // 37, k = 0 gives 259, stored as 3.
        for (size_t i = 0; i < image->numPixelsBuffer(); ++i)
            image->pixels()[i] = static_cast<unsigned char>(7 * i + k);
        image->setDataTimestamp(int64_t(1000 + k));
        image->setCamId(AR::CV::CamImageId(k ? "right" : "left"));
        storage.images[sampleId(10 + k)] = std::move(image);
    }
    return map;
}

} // namespace Testing
} // namespace NewRelocator
