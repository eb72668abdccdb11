/*
 * Chooses which keyframes of a map to keep for tracking and can remove the rest. Each keyframe is
 * scored by its number of observations, by how its points' normals line up with its viewing side
 * and, optionally, by image texture. Keyframes are then taken from the highest score down and
 * dropped when one already kept shows much the same points with similar patches. The id-to-data
 * map passes through every step, its entries moving from PROCESSING to TO_KEEP or TO_DISCARD, and
 * the reports and the removal read those states.
 */
#include "SLAM/Mapper/MapCommands/MapCommandPruneTrackingKeyframe.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

#include "AR/CV/Image/AffineTransform.h"
#include "AR/CV/Image/NCC.h"
#include "AR/CV/Image/NCCPatch8x8.h"
#include "AR/CV/WarpingMatrix.h"
#include "AR/Common/File.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/OS.h"
#include "AR/Math/FixedPoint.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace SLAM {
namespace Mapper {

namespace {

constexpr const char* RESULTS_FILE = "trackingPruningOutput.txt";

double nowSeconds() {
    return AR::Common::TimeStamp::current().getAsSeconds();
}

// Level 0 of the keyframe's image stack, or null when it has none.
const AR::CV::Image8* firstImage(const SourceKeyframe& keyframe) {
    if (!keyframe.cameraImage || keyframe.cameraImage->numLevels() == 0)
        return nullptr;
    const AR::CV::Image8& image = keyframe.cameraImage->level(0);
    return image.pixels() && image.width() > 0 && image.height() > 0 ? &image : nullptr;
}

// Truncated toward zero; values beyond the pixel range are held at its ends.
int truncateBound(float v) {
    // Converting a float outside the int range is undefined, hence the limits, which fit a 32-bit
    // int. Inside them 12.9 gives 12, -0.5 gives 0 and -1.7 gives -1.
    if (v >= 1e9f)
        return 1000000000;
    if (v <= -1e9f)
        return -1000000000;
    return int(v);
}

// A 16.16 value that fits without saturating.
bool toFixed(float v, int32_t& out) {
    // 16 fraction bits leave a signed 16-bit whole part, so 1.5 becomes 98304 while 32768 would
    // overflow. The negated test also refuses a value that is not a number.
    if (!(v > -32768.f && v < 32768.f))
        return false;
    out = AR::Math::Conversion::float2fixed32Fast(16, v);
    return true;
}

} // namespace

MapCommandPruneTrackingKeyframe::MapCommandPruneTrackingKeyframe() = default;

MapCommandPruneTrackingKeyframe::~MapCommandPruneTrackingKeyframe() = default;

std::string_view MapCommandPruneTrackingKeyframe::describeOutput(int result) {
    return detail::resultText(result, "Succeeded pruning tracking keyframe", "Failed to prune tracking keyframe");
}

std::string MapCommandPruneTrackingKeyframe::describe() {
    return detail::describeWithMapId("MapCommandPruneTrackingKeyframe", mMapId);
}

unsigned int MapCommandPruneTrackingKeyframe::getProperties() const {
    return ADDS_KEYFRAMES;
}

// Without mRemoveKeyframes the map is left as it is and the run only reports its choice.
int MapCommandPruneTrackingKeyframe::execute(Mapper* mapper) {
    const double t0 = nowSeconds();
    SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    if (!map) {
        AR_LOG_ERROR("MapCommandPruneTrackingKeyframe::execute() : Invalid map id (%s)", mapIdText(mMapId));
        return -1;
    }
    KeyframeIdDataMap keyframes;
    if (!initialiseProcessingData(map, keyframes)) {
        AR_LOG_ERROR("MapCommandPruneTrackingKeyframe::execute() : initialisation failed");
        return -1;
    }
    const double t1 = nowSeconds();
    if (!selectTrackingKeyframeSubsetNCC(map, keyframes)) {
        AR_LOG_ERROR("MapCommandPruneTrackingKeyframe::execute() : select tracking subset failed");
        return -1;
    }
    const double t2 = nowSeconds();
    // Has to come before the removal, which clears the keyframe pointers that the positions are
    // read from.
    printBenchmarkingData(keyframes);
    if (mRemoveKeyframes && !keyframes.empty())
        removeKeyframes(map, keyframes);
    printData(keyframes);
    // Comes after the removal, so a failed write returns -1 with any discarded keyframes already
    // gone from the map.
    if (mWriteResults && !writePruningResults(AR::Common::Path(RESULTS_FILE), keyframes)) {
        AR_LOG_ERROR("MapCommandPruneTrackingKeyframe::execute() : removing keyframes failed");
        return -1;
    }
    const double t3 = nowSeconds();
    AR_LOG_INFO("Tracking pruning : ");
    AR_LOG_INFO("total time     : %.1lf", (t3 - t0) * 1000.0);
    AR_LOG_INFO("init time      : %.1lf", (t1 - t0) * 1000.0);
    AR_LOG_INFO("select time    : %.1lf", (t2 - t1) * 1000.0);
    AR_LOG_INFO("Succeeded pruning tracking keyframe");
    return 1;
}

// Finds the mean position of the valid points, then creates one entry per keyframe with its score.
// The map passed in must be empty. It fails for a null map or one without valid points, since
// there is then no centre to score against.
bool MapCommandPruneTrackingKeyframe::initialiseProcessingData(const SourceMap* map, KeyframeIdDataMap& keyframes) {
    AR_ASSERT(keyframes.empty());
    if (!map) {
        AR_LOG_ERROR("MapCommandPruneTrackingKeyframe::initialiseProcessingData(): no map");
        return false;
    }
    float sum[3] = {0.f, 0.f, 0.f};
    uint32_t inliers = 0;
    for (const SourceMapPoint::Ptr& point : map->getMapPointSet().getMapPoints()) {
        if (!point->getIsValid())
            continue;
        for (int i = 0; i < 3; ++i)
            sum[i] += point->getPosition()[i];
        ++inliers;
    }
    if (inliers == 0) {
        AR_LOG_ERROR("MapCommandPruneTrackingKeyframe::initialiseProcessingData(): no points");
        return false;
    }
    const AR::Math::Vec3F centre(sum[0] / float(inliers), sum[1] / float(inliers), sum[2] / float(inliers));
    // Written to the working directory as a side record; if the file can't be opened, the run
    // simply continues.
    if (FILE* file = std::fopen("centre.csv", "w")) {
        std::fprintf(file, "%f,%f,%f\n", double(centre[0]), double(centre[1]), double(centre[2]));
        std::fclose(file);
    }

    // A negative limit counts as 0. Because the test below includes equality, a keyframe scoring 0
    // is discarded at once, whatever the limit.
    const float minScore = mMinScore > 0.f ? mMinScore : 0.f;
    for (const SourceKeyframe::Ptr& keyframe : map->getKeyframeSet().getKeyframes()) {
        if (!keyframe) {
            AR_LOG_ERROR("MapCommandPruneTrackingKeyframe::initialiseProcessingData(): Got null keyframe");
            continue;
        }
        KeyframeData& entry = keyframes[keyframe->getId()];
        entry.mKeyframe = SourceKeyframe::ConstPtr(keyframe.get());
        entry.mStatus = PROCESSING;
        entry.mScore = scoreKeyframe(*map, *keyframe, centre);
        if (minScore >= entry.mScore) // never for a score that is not a number
            entry.mStatus = TO_DISCARD;
    }
    return true;
}

// The score is the mean alignment, times the texture if enabled, times the number of observations.
// A normal pointing the same way as the line from the centre to the camera counts 1, a
// perpendicular one 0.5 and an opposite one 0. With 200 observations, a mean of 0.5 and no
// texture, the score is 100. The multiplier counts all observations, including those left out of
// the mean.
float MapCommandPruneTrackingKeyframe::scoreKeyframe(const SourceMap& map, const SourceKeyframe& keyframe,
                                                     const AR::Math::Vec3F& centre) const {
    // The inverse pose maps camera to world, so its translation is the camera's position.
    const AR::Math::Vec3F position = keyframe.getInversePose().translation();
    AR::Math::Vec3F v(position[0] - centre[0], position[1] - centre[1], position[2] - centre[2]);
    // Unit direction from the centre to the camera. A camera exactly at the centre gives 0/0, and
    // with any counted point the score is then not a number.
    v = v / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);

    const AR::CV::Image8* image = firstImage(keyframe);
    const int width = image ? image->width() : 0, height = image ? image->height() : 0;
    // The box starts inside out so that the first pixel sets both ends. If no point counts it
    // stays that way, and boxTexture finds no pixels in it and returns 0.
    float minX = float(width), minY = float(height), maxX = 0.f, maxY = 0.f;
    float alignmentSum = 0.f;
    uint32_t count = 0;
    const SourceMapPointSet& points = map.getMapPointSet();
    for (const SourceKeyframe::Observation& observation : keyframe.getObservations()) {
        const SourceMapPoint* point = points.getMapPoint(observation.mapPointId);
        // Points without an estimated normal can't be compared with the viewing direction, so they
        // affect neither the mean nor the box.
        if (!point || !point->getIsValid() || point->getNormalEstimationStatus() == SourceMapPoint::NULL_ESTIMATE)
            continue;
        const SourceMapPoint::Observation* record = point->getObservation(observation.observationId);
        if (!record || !record->isInlier())
            continue;
        const AR::Math::Vec2F& pixel = record->location;
        if (pixel[0] < minX)
            minX = pixel[0];
        if (pixel[1] < minY)
            minY = pixel[1];
        if (pixel[0] > maxX)
            maxX = pixel[0];
        if (pixel[1] > maxY)
            maxY = pixel[1];
        AR::Math::Vec3F n = point->getPatchNormal();
        n = n / std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // One plus the cosine lies between 0 and 2, which is why the sum is later divided by twice
        // the count.
        alignmentSum += 1.f + (n[0] * v[0] + n[1] * v[1] + n[2] * v[2]);
        ++count;
    }
    float score = count > 0 ? alignmentSum / (2.f * float(count)) : 0.f;
    // With texture enabled, a keyframe without an image gets a factor of 0.
    if (mUseImageTexture)
        score *= image ? boxTexture(*image, minX, minY, maxX, maxY) : 0.f;
    return score * float(keyframe.getObservations().size());
}

// Root mean square of the brightness steps inside the box, divided by 256, taken only over pixels
// with a clear step. If each counted pixel differs by 30 from its right neighbour and by 40 from
// the one below, the result is 50 / 256, about 0.195.
float MapCommandPruneTrackingKeyframe::boxTexture(const AR::CV::Image8& image, float minX, float minY, float maxX,
                                                  float maxY) {
    const int width = image.width(), height = image.height();
    if (width <= 0 || height <= 0 || !image.pixels())
        return 0.f;
    const int bx0 = truncateBound(minX), by0 = truncateBound(minY);
    const int bx1 = truncateBound(maxX), by1 = truncateBound(maxY);
    int x0, x1, y0, y1;
    // A bound that truncates to exactly -1 selects the whole image. Other negative bounds are
    // clamped to 0 instead.
    if (bx0 == -1 || by0 == -1 || bx1 == -1 || by1 == -1) {
        x0 = 0;
        y0 = 0;
        x1 = width - 1;
        y1 = height - 1;
    } else {
        x0 = bx0 > 0 ? bx0 : 0;
        y0 = by0 > 0 ? by0 : 0;
        // The loops stop before x1 and y1 yet read one pixel to the right and one below. Capping
        // at width - 1 keeps that inside: for width 640 and maxX 700, x1 is 639, the last x is 638
        // and its neighbour is 639.
        x1 = bx1 - 1 > 0 ? bx1 - 1 : 0;
        x1 = x1 < width - 1 ? x1 : width - 1;
        y1 = by1 - 1 > 0 ? by1 - 1 : 0;
        y1 = y1 < height - 1 ? y1 : height - 1;
    }
    const unsigned char* pixels = image.pixels();
    // Rows are stepped by the buffer's width, which can differ from the image's.
    const size_t stride = size_t(image.bufferSize()(0));
    uint64_t sum = 0;
    uint64_t counted = 0;
    for (int y = y0; y < y1; ++y) {
        const unsigned char* row = pixels + size_t(y) * stride;
        const unsigned char* below = row + stride;
        for (int x = x0; x < x1; ++x) {
            const int dx = int(row[x]) - int(row[x + 1]);
            const int dy = int(row[x]) - int(below[x]);
            const int adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
            // The larger of the two steps must exceed 5, so 5 is ignored and 6 counts. Flat pixels
            // are left out of the divisor as well and don't dilute the result.
            if ((adx > ady ? adx : ady) > 5) {
                sum += uint64_t(dx * dx + dy * dy);
                ++counted;
            }
        }
    }
    if (counted == 0)
        return 0.f;
    return float(std::sqrt(double(sum) / double(counted)) / 256.0);
}

// Returns the best-scoring entry still in PROCESSING, or a default id when none qualifies, which
// ends the selection loop. On equal scores the first in map order wins. A score that is not a
// number never compares greater, so such an entry is not chosen.
KeyframeId MapCommandPruneTrackingKeyframe::selectNextBestKeyframe(const KeyframeIdDataMap& keyframes) const {
    float best = -1.f;
    KeyframeId chosen;
    for (const auto& entry : keyframes)
        if (entry.second.mStatus == PROCESSING && entry.second.mScore > best) {
            best = entry.second.mScore;
            chosen = entry.first;
        }
    return chosen;
}

// Greedy selection: the best remaining keyframe is tested against those kept so far and then
// marked one way or the other. The first one chosen has nothing to be compared with and is always
// kept. Each round takes one entry out of PROCESSING, so the loop ends.
bool MapCommandPruneTrackingKeyframe::selectTrackingKeyframeSubsetNCC(const SourceMap* map,
                                                                      KeyframeIdDataMap& keyframes) {
    if (!AR_CHECK(map))
        return false;
    AR::Common::Vector<KeyframeId> kept;
    for (;;) {
        const KeyframeId selected = selectNextBestKeyframe(keyframes);
        if (!selected.isUniqueIdValid())
            break;
        AR_LOG_VERBOSE("Selected KF = %d", int(selected.getUniqueId().get()));
        KeyframeData& entry = keyframes[selected];
        AR_ASSERT(entry.mStatus == PROCESSING);
        const SourceKeyframe* selectedKeyframe = map->getKeyframeSet().getKeyframe(selected);
        const int numObservations = selectedKeyframe ? int(selectedKeyframe->getObservations().size()) : 0;
        bool discard = false;
        // One kept keyframe that explains the candidate is enough; similarities to several are not
        // added up.
        for (const KeyframeId& keptId : kept) {
            int average = NO_MATCH, common = 0;
            if (computeAverageNCC(map, selected, keptId, average, common) &&
                isExplainedByKept(average, common, numObservations)) {
                discard = true;
                break;
            }
        }
        if (discard) {
            entry.mStatus = TO_DISCARD;
        } else {
            entry.mStatus = TO_KEEP;
            kept.push_back(selected);
        }
    }
    return true;
}

// The usual case needs both the average and the number of shared points above their limits. The
// second case serves keyframes with few observations. With limits of 80 and 50 and 40
// observations, it asks for at least 32 shared points, fewer than 50, and an average above 72, so
// 35 shared points averaging 75 are enough.
bool MapCommandPruneTrackingKeyframe::isExplainedByKept(int averageNCC, int commonPoints, int numObservations) const {
    if (averageNCC > mMinAverageNCC && commonPoints > mMinCommonPoints)
        return true;
    const int enoughOfThem = int(0.8 * double(numObservations));
    const int nearlyAsAlike = int(0.9 * double(mMinAverageNCC));
    return commonPoints >= enoughOfThem && commonPoints < mMinCommonPoints && averageNCC > nearlyAsAlike;
}

// Warps patches around the first keyframe's observations into the second keyframe's view and
// averages the match scores of the points both observe. False means only that a keyframe was not
// found; with nothing to compare the result is true, with a count of 0 and NO_MATCH.
bool MapCommandPruneTrackingKeyframe::computeAverageNCC(const SourceMap* map, const KeyframeId& selected,
                                                        const KeyframeId& kept, int& averageNCC, int& count) {
    const SourceKeyframe* a = map ? map->getKeyframeSet().getKeyframe(selected) : nullptr;
    const SourceKeyframe* b = map ? map->getKeyframeSet().getKeyframe(kept) : nullptr;
    if (!a || !b)
        return false;
    averageNCC = NO_MATCH;
    count = 0;
    if (a->getObservations().empty())
        return true;
    // A keyframe without an image matches nothing.
    const AR::CV::Image8* imageA = firstImage(*a);
    const AR::CV::Image8* imageB = firstImage(*b);
    if (!imageA || !imageB || !a->getCamera() || !b->getCamera())
        return true;
    const AR::CV::Camera<float>& cameraA = a->getIntrinsicCamera();
    const AR::CV::Camera<float>& cameraB = b->getIntrinsicCamera();

    AR::CV::NCC ncc;
    AR::CV::NCCPatch8x8 patch;
    int sum = 0;
    const SourceMapPointSet& points = map->getMapPointSet();
    for (const SourceKeyframe::Observation& observation : a->getObservations()) {
        const SourceMapPoint* point = points.getMapPoint(observation.mapPointId);
        // Without a patch normal there is no warp (and the normal is not to be asked for).
        if (!point || !point->getIsValid() || point->getNormalEstimationStatus() == SourceMapPoint::NULL_ESTIMATE)
            continue;
        // Only points observed by both keyframes can be compared, and both recorded pixels are
        // needed: A's to cut the patch, B's to start the search.
        const SourceMapPoint::Observation* inB = point->getObservationForKeyframe(b->getId());
        const SourceMapPoint::Observation* inA = point->getObservation(observation.observationId);
        if (!inB || !inA)
            continue;
        AR::Math::Matrix<float, 2, 2> M;
        if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(point->getPosition(), point->getPatchNormal(),
                                                                      a->getPose(), cameraA, b->getPose(), cameraB,
                                                                      M))
            continue;
        // The patch of A as B should see it: A sampled through the inverse warp.
        const float det = M(0, 0) * M(1, 1) - M(0, 1) * M(1, 0);
        // A warp with zero determinant can't be inverted. A determinant that is not a number gets
        // past this test and is refused by toFixed.
        if (!(det != 0.f))
            continue;
        const float k = 1.f / det;
        AR::Math::Matrix<int32_t, 2, 2> inverse;
        AR::Math::Vector<int32_t, 2> centre;
        int32_t m[4];
        // The 2x2 inverse swaps the diagonal, negates the other two and divides by the
        // determinant. A warp that doubles both axes has determinant 4, k is 0.25, and the inverse
        // diagonal is 0.5, or 32768 in 16.16. One entry out of range drops the point.
        if (!toFixed(k * M(1, 1), m[0]) || !toFixed(-k * M(0, 1), m[1]) || !toFixed(-k * M(1, 0), m[2]) ||
            !toFixed(k * M(0, 0), m[3]) || !toFixed(inA->location[0], centre[0]) ||
            !toFixed(inA->location[1], centre[1]))
            continue;
        inverse(0, 0) = m[0];
        inverse(0, 1) = m[1];
        inverse(1, 0) = m[2];
        inverse(1, 1) = m[3];
        if (!AR::CV::ImageOps::transform(*imageA, centre, inverse, patch, false))
            continue;
        AR::Math::Vec2F found;
        // The search starts at the pixel where B recorded the point, cut to whole pixels.
        const AR::Math::Vec2I around(truncateBound(inB->location[0]), truncateBound(inB->location[1]));
        const int score = ncc.find(patch, *imageB, around, 1, found, true, false, 1500);
        // Scores of -127 or less count as no match and enter neither the sum nor the count, so
        // they lower the number of shared points rather than the average.
        if (score > -127) {
            sum += score;
            ++count;
        }
    }
    // Integer division drops the fraction: a sum of 250 over 3 points gives 83.
    averageNCC = count > 0 ? sum / count : NO_MATCH;
    return true;
}

// An equal score is discarded too, and a status set earlier is overwritten, TO_KEEP included.
void MapCommandPruneTrackingKeyframe::discardKeyframeBelowScore(KeyframeIdDataMap& keyframes, float minScore) {
    for (auto& entry : keyframes)
        if (minScore >= entry.second.mScore)
            entry.second.mStatus = TO_DISCARD;
}

// Acts only on entries marked TO_DISCARD. An entry that selection left undecided is reported and
// its keyframe stays in the map.
bool MapCommandPruneTrackingKeyframe::removeKeyframes(SourceMap* map, KeyframeIdDataMap& keyframes) {
    if (!AR_CHECK(map))
        return false;
    for (auto& entry : keyframes) {
        const uint8_t status = entry.second.mStatus;
        if (status != TO_DISCARD && status != TO_KEEP) {
            AR_REPORT("status == TO_DISCARD || status == TO_KEEP");
            continue;
        }
        if (status != TO_DISCARD)
            continue;
        map->removeKeyframeGroup(entry.first);
        // Drops this entry's hold on the removed keyframe. The entry itself stays, with its score
        // and status, for printData and writePruningResults.
        entry.second.mKeyframe = SourceKeyframe::ConstPtr();
    }
    return true;
}

void MapCommandPruneTrackingKeyframe::printData(const KeyframeIdDataMap& keyframes) const {
    AR_LOG_INFO("MapCommandPruneTrackingKeyframe::printData() : begin");
    for (const auto& entry : keyframes)
        AR_LOG_INFO("Keyframe %d : %f score", int(entry.first.getUniqueId().get()), double(entry.second.mScore));
    AR_LOG_INFO("MapCommandPruneTrackingKeyframe::printData() : end");
}

// Writes one line per keyframe to data.csv: id, score, the three coordinates of the camera
// position and the numeric status. An entry without a keyframe pointer is written with position 0,
// 0, 0.
void MapCommandPruneTrackingKeyframe::printBenchmarkingData(const KeyframeIdDataMap& keyframes) {
    AR_LOG_INFO("MapCommandPruneTrackingKeyframe::printBenchmarkingData() : begin");
    FILE* file = std::fopen("data.csv", "w");
    if (!file)
        return;
    for (const auto& entry : keyframes) {
        AR::Math::Vec3F position(0.f, 0.f, 0.f);
        if (entry.second.mKeyframe)
            position = entry.second.mKeyframe->getInversePose().translation();
        std::fprintf(file, "%d, %f,%f,%f,%f,%d\n", int(entry.first.getUniqueId().get()), double(entry.second.mScore),
                     double(position[0]), double(position[1]), double(position[2]), int(entry.second.mStatus));
    }
    std::fclose(file);
    AR_LOG_INFO("MapCommandPruneTrackingKeyframe::printBenchmarkingData() : end");
}

// After the title and a fixed 1 come the number of entries and one line for each, holding the id
// and a flag: 0 for discarded, 1 otherwise. Removed keyframes are listed too, since their entries
// remain.
bool MapCommandPruneTrackingKeyframe::writePruningResults(const AR::Common::Path& path,
                                                          const KeyframeIdDataMap& keyframes) {
    // Written from the start: created, or an earlier one truncated.
    AR::Common::OutFile* file =
        AR::Common::FileSystem::getInstance().openFileForWriting(path, AR::Common::OS::FILE_MODE_TRUNCATE);
    if (!file) {
        AR_LOG_ERROR("MapCommandPruneTrackingKeyframe::writePruningResults() : failed to open %s", path.c_str());
        return false;
    }
    file->write(std::string("pruning tracking data\n"));
    file->writeFormated("%d\n", 1);
    file->writeFormated("%d\n", int(keyframes.size()));
    for (const auto& entry : keyframes) {
        const uint8_t status = entry.second.mStatus;
        // An undecided entry is reported but still written, with flag 1, so the number of lines
        // agrees with the count above.
        if (status != TO_DISCARD && status != TO_KEEP)
            AR_REPORT("status == TO_DISCARD || status == TO_KEEP");
        file->writeFormated("%d  %d\n", int(entry.first.getUniqueId().get()), status == TO_DISCARD ? 0 : 1);
    }
    AR::Common::OutFile::destroy(file);
    return true;
}

} // namespace Mapper
} // namespace SLAM
