/*
 * Estimates the camera pose of a query frame by matching its observations to 3-D map features and
 * running a guided RANSAC on the matches. One shared driver tries the listed maps with tentative
 * lists and keeps a pose for each success; the other tries keyframes of one map and stops at the
 * first success. The public entry points pick a driver and its log texts. Frame counter, failure
 * streak, KPI columns and descriptor distances persist between calls, and the destructor writes
 * the distances out as ROC data.
 */
#include "NewRelocator/RelativePoseEstimator.h"

#include "NewRelocator/Feature.h"
#include "NewRelocator/Keyframe.h"

#include "AR/CV/Image/Draw.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <typeinfo>

namespace NewRelocator {

using AR::Common::Logger;
using AR::CV::Pixel24;
using AR::Math::SE3;
using AR::Math::Vec2I;
using Vec2 = AR::Math::Vector<float, 2>;
using Vec3 = AR::Math::Vector<float, 3>;

// The entry points share their drivers and differ in these texts. A null entry text means no
// opening log line, and an empty result prefix is replaced by a general one in the error messages.
const RelativePoseEstimatorBase::MapTexts RelativePoseEstimatorBase::AGAINST_MAP_TEXTS = {
    "RelativePoseEstimatorAgainstMap::estimatePose", "RelativePoseEstimator::estimatePose",
    "RelativePoseEstimatorAgainstMap::estimatePose - ", "RelativePoseEstimatorAgainstMap::estimatePose - ",
    "RelativePoseEstimatorAgainstMap::estimatePose - "};
const RelativePoseEstimatorBase::MapTexts RelativePoseEstimatorBase::AGAINST_MAPS_TEXTS = {
    nullptr, "RelativePoseEstimator::estimatePoseAgainstMap", "RelativePoseEstimator::estimatePoseAgainstMap ",
    "RelativePoseEstimator::estimatePoseAgainstMap - ", ""};
const RelativePoseEstimatorBase::KeyframeTexts RelativePoseEstimatorBase::AGAINST_KEYFRAME_TEXTS = {
    "RelativePoseEstimatorAgainstKeyframe::estimatePose", "RelativePoseEstimatorAgainstKeyframe::estimatePose",
    "RelativePoseEstimatorAgainstKeyframe::estimatePose - "};
const RelativePoseEstimatorBase::KeyframeTexts RelativePoseEstimatorBase::RELATIVE_TEXTS = {
    nullptr, "RelativePoseEstimator::estimatePose", ""};

namespace {

const Pixel24 kBlue{{0, 0, 255}}, kGreen{{0, 255, 0}}, kRed{{255, 0, 0}}, kBlack{{0, 0, 0}};

// Guards log calls whose arguments are costly to build, such as pose strings.
bool debugLevel() { return Logger::getInstance().getLevel() >= Logger::DEBUG; }

std::string poseString(const SE3<float>& pose) { return AR::Math::to_string(SE3<float>::ln(pose)); }

// The camera's image size, truncated toward zero (0 for a size no int holds).
Vec2I imageSize(const Camera& camera) {
    const Vec2 s = camera.getIntrinsics().getSize();
    // The comparisons are false for NaN, which therefore gives 0 as well. 640.9 gives 640.
    const auto toInt = [](float v) { return v >= 0.0f && v < 1e8f ? int(v) : 0; };
    return Vec2I(toInt(s[0]), toInt(s[1]));
}

// 2048 minus the distance, truncated toward zero, inside the solver's strength bound.
uint32_t strengthOf(float distance) {
    // A smaller distance gives a larger strength: 100.5 gives 1947 and 2000 gives 48.
    const float s = 2048.0f - distance;
    // Written as a negation so that NaN also ends here. A distance of 3000 would be negative and
    // gives 0.
    if (!(s > 0.0f))
        return 0;
    // A distance far enough below zero would pass the bound, so it is capped at the largest
    // allowed strength.
    if (s >= float(RelativePoseEstimatorBase::STRENGTH_BOUND - 1))
        return RelativePoseEstimatorBase::STRENGTH_BOUND - 1;
    return uint32_t(s);
}

// A black image of the camera's size with the query copied into its top-left
// corner when it fits (a null, wider, taller or empty query leaves it black).
CV::Image8 workingImage(const CV::Image8* query, const Vec2I& size) {
    CV::Image8 image(size, static_cast<unsigned char>(0));
    if (!query || !query->pixels() || query->width() > size(0) || query->height() < 1 || query->height() > size(1) ||
        !image.pixels())
        return image;
    // Copied row by row because the two buffers may have different row lengths.
    for (int y = 0; y < query->height(); ++y)
        std::memcpy(image.pixels() + size_t(y) * image.bufferSize()(0),
                    query->pixels() + size_t(y) * query->bufferSize()(0), size_t(query->width()));
    return image;
}

std::string frameNumber(int frame) {
    // Sixteen bytes hold any 32-bit int with its sign and terminator. Frame 42 becomes 00042,
    // which keeps file names in frame order.
    char text[16];
    std::snprintf(text, sizeof text, "%05d", frame);
    return text;
}

// Grows the block when needed and never shrinks it.
void reserve(RelativePoseEstimatorBase::Correspondences& corrs, size_t n) {
    if (n > corrs.capacity())
        corrs.adjustBlock(static_cast<uint32_t>(n));
}

// Turns the solver's index list into one flag per correspondence: inliers 1 and 3 of five give 0 1
// 0 1 0. An index outside the list is ignored.
std::vector<bool> inlierMask(const RelativePoseEstimatorBase::Solver& solver, size_t n) {
    std::vector<bool> mask(n, false);
    for (unsigned int i : solver.bestInliers)
        if (i < n)
            mask[i] = true;
    return mask;
}

} // namespace

namespace {

// The delegating constructor passes on just this part of the settings, so the general log postfix
// is copied in. It replaces the postfix read for the estimator itself.
NewRelocatorParams::RelativePoseEstimatorConfig withLogPostfix(const NewRelocatorParams& params) {
    NewRelocatorParams::RelativePoseEstimatorConfig cfg = params.relativePoseEstimator;
    cfg.logFilePostfix = params.logFilePostfix;
    return cfg;
}

} // namespace

RelativePoseEstimatorBase::RelativePoseEstimatorBase(const NewRelocatorParams::RelativePoseEstimatorConfig& cfg)
    : config(cfg) {
    // Without numeric KPIs no columns exist. addStat then does nothing, but addString would
    // assert, which is why its callers test isEnabled.
    if (!config.enableNumericKPI)
        return;
    kpi.init("RelativePoseEstimatorBase", AR::Common::Path(config.nKPIFilnameBase + config.logFilePostfix));
    std::vector<std::string> numeric = {"ransac_success", "relocated_targets", "num_inliers", "num_correspondences",
                                        "num_features"};
    std::vector<std::string> text;
    // With two targets this registers num_inliers0, ID0, pose0, num_inliers1, ID1 and pose1.
    // estimateAgainstMaps must stay within these numbers.
    for (int i = 0; i < config.nKPITargets; ++i) {
        numeric.push_back("num_inliers" + std::to_string(i));
        text.push_back("ID" + std::to_string(i));
        text.push_back("pose" + std::to_string(i));
    }
    kpi.initColumns(numeric, text);
}

RelativePoseEstimatorBase::RelativePoseEstimatorBase(const NewRelocatorParams& params)
    : RelativePoseEstimatorBase(withLogPostfix(params)) {}

// The distances gathered by appendScores over the estimator's life are written once, at the end.
RelativePoseEstimatorBase::~RelativePoseEstimatorBase() {
    if (kpi.isEnabled() && (!inlierSSDs.empty() || !outlierSSDs.empty()))
        writeRocFiles();
}

// Sweeps a threshold over the descriptor distances. At each step the share of RANSAC inliers at or
// below it is the true positive rate, and the share of outliers is the false positive rate.
void RelativePoseEstimatorBase::writeRocFiles() const {
    // A distance that is not finite would never be reached by the sweep: such
    // values are left out of the counts.
    size_t positives = 0, negatives = 0;
    for (float v : inlierSSDs)
        positives += std::isfinite(v) ? 1 : 0;
    for (float v : outlierSSDs)
        negatives += std::isfinite(v) ? 1 : 0;
    std::ofstream roc("roc" + config.logFilePostfix + ".csv");
    if (roc.is_open())
        roc << "Threshold,FPR,TPR" << std::endl;
    const bool debug = debugLevel();
    if (debug)
        AR_LOG_DEBUG("\tThreshold\tFPR\tTPR");
    float t = 0.0f;
    for (;;) {
        size_t tp = 0, fp = 0;
        for (float v : inlierSSDs)
            tp += std::isfinite(v) && t >= v ? 1 : 0;
        for (float v : outlierSSDs)
            fp += std::isfinite(v) && t >= v ? 1 : 0;
        // Without finite outliers this is 0 / 0, which gives NaN, and the sweep ends after one
        // row. The same holds for the other rate when there are no finite inliers.
        const float fpr = float(fp) / float(negatives);
        const float tpr = float(tp) / float(positives);
        if (debug)
            AR_LOG_DEBUG("\t%.4f\t%.4f\t%.4f", double(t), double(fpr), double(tpr));
        if (roc.is_open())
            roc << t << "," << fpr << "," << tpr << std::endl;
        // Ends once the finite outliers are all accepted. Inliers with larger distances than that
        // may remain uncounted in the last row.
        if (fp == negatives)
            break;
        // Zero times 1.2 would stay zero, so the second step is fixed. The thresholds run 0,
        // 0.001, 0.0012, 0.00144 and so on.
        t = t == 0.0f ? 0.001f : t * 1.2f;
    }
    std::ofstream ssds("ssds" + config.logFilePostfix + ".csv");
    if (!ssds.is_open())
        return;
    ssds << "Inlier,Outlier" << std::endl;
    // The columns are independent lists, so a row does not pair an inlier with an outlier. The
    // shorter column is left blank at its end.
    const size_t rows = std::max(inlierSSDs.size(), outlierSSDs.size());
    for (size_t r = 0; r < rows; ++r) {
        if (r < inlierSSDs.size())
            ssds << inlierSSDs[r];
        ssds << ",";
        if (r < outlierSSDs.size())
            ssds << outlierSSDs[r];
        ssds << std::endl;
    }
}

// Decides after a target whether its debug image stays in use, and counts failures in a row. Both
// drivers call it after the last drawing for the target.
void RelativePoseEstimatorBase::writeDebugImageEnd(const bool success, ImageWriter& writer, const std::string& name) {
    if (!config.writeDebugImage || !writer.initialised)
        return;
    // Taken before failureStreak is updated, since it needs the streak from before this result.
    const bool endsFailures = success && failureStreak > 0;
    failureStreak = success ? 0 : failureStreak + 1;
    const int interval = config.debugImageInterval;
    // The test for zero comes first because a remainder by zero is undefined. An interval of 10
    // selects frames 10, 20 and 30.
    const bool selected = interval != 0 && frameCounter % interval == 0;
    if (debugLevel()) {
        AR_LOG_DEBUG("RelativePoseEstimator::writeDebugImageEnd %d (%d): %d %d %d | %d %d", int(success), frameCounter,
                     int(endsFailures), int(interval == 0), int(selected), int(failureStreak == 1),
                     int(interval > 0 && failureStreak % interval == 0));
        // Wraps as the DSP int does: the interval is configured, any int may come.
        AR_LOG_DEBUG("%d", int(unsigned(interval) + 3u));
        AR_LOG_DEBUG("RelativePoseEstimator::writeDebugImageEnd %d (%d): %d %d %d ", int(success), frameCounter,
                     int(endsFailures), int(interval == 0), int(selected));
    }
    // An interval of 0 drops nothing. With another interval, a frame that was not selected is
    // dropped whether it succeeded or failed.
    if (interval != 0 && !selected) {
        writer.initialised = false;
        return;
    }
    if (!success)
        writer.markFailed(name);
}

// Sets the limits for a solver that is then reused for the targets of one call.
void RelativePoseEstimatorBase::configureSolver(Solver& solver, const Camera& camera) {
    // Converts a pixel tolerance into the units of the normalised camera plane. At a focal length
    // of 500, for example, 4 pixels would be 4 / 500 = 0.008. Observations have to be in camera
    // coordinates for this to fit.
    const float threshold = INLIER_PIXELS * camera.getIntrinsics().getInvFocalLength();
    solver.inlierThreshold = threshold;
    solver.confidence = CONFIDENCE;
    solver.initialOutlierRatio = OUTLIER_RATIO;
    solver.minIterations = MIN_ITERATIONS;
    solver.maxIterations = MAX_ITERATIONS;
    solver.minInliers = MIN_INLIERS;
    solver.minSampleDistance = threshold;
    solver.uniqueCorrespondences = false;
    solver.refineAfterTriplets = DEFERRAL;
}

// Spreads the maps over the jet colour scale: three maps get the positions 0, 1/3 and 2/3. count
// must not be zero, which holds because the caller loops over a database with entries.
Pixel24 RelativePoseEstimatorBase::mapColour(size_t index, size_t count) {
    const AR::Math::Vec3F c = AR::CV::Color::jet(float(index) / float(count));
    return Pixel24{{static_cast<unsigned char>(c[0] * 255.0f), static_cast<unsigned char>(c[1] * 255.0f),
                    static_cast<unsigned char>(c[2] * 255.0f)}};
}

// Runs the solver on one target. The pose goes out through the parameter and the inliers stay in
// the solver, where the evaluation methods read them before the next run.
bool RelativePoseEstimatorBase::runRansac(Solver& solver, const Correspondences& corrs, const char* section,
                                          SE3<float>& pose) {
    const TimingKPI::Section timed = autoSection(section);
    // Resets whatever pose the caller passed in, so that nothing from another target can show
    // through.
    pose = SE3<float>();
    // A refused target has no inliers (the solver keeps the last run's otherwise).
    solver.bestInliers.clear();
    const size_t n = corrs.size();
    // The guided part is an eighth of the list or GUIDED_PREFIX, whichever is larger, but never
    // more than the list. For 8000 correspondences the eighth is 1000; for a very short list the
    // whole of it is used.
    const size_t guided = std::min(n, std::max(n / 8, GUIDED_PREFIX));
    return solver.ransacGuided(corrs.data(), n, guided, pose, STRENGTH_BOUND, INDEX_BITS);
}

// Files each descriptor distance under inlier or outlier for the ROC data. corrs and solver must
// come from the same run, since the inliers are indices into corrs.
void RelativePoseEstimatorBase::appendScores(const Correspondences& corrs, const Solver& solver) {
    if (!kpi.isEnabled() || corrs.size() == 0)
        return;
    const std::vector<bool> inlier = inlierMask(solver, corrs.size());
    for (size_t i = 0; i < corrs.size(); ++i)
        (inlier[i] ? inlierSSDs : outlierSSDs).push_back(corrs[i].meta().descDistance);
}

// Runs on the first estimate because the grid size comes from the camera. Both grids are set up
// together, so testing one of them is enough.
void RelativePoseEstimatorBase::setupGrids(const Camera& camera) {
    if (!config.enableGridStat || reprojErrGrid.isInitialized())
        return;
    const Vec2I size = imageSize(camera);
    reprojErrGrid.init(size(0), size(1), 10, "grid_reproj_err" + config.logFilePostfix);
    inlierRatioGrid.init(size(0), size(1), 10, "grid_inlier_ratio" + config.logFilePostfix);
}

// For each usable query observation, picks the closest candidate feature of this map by mean
// descriptor and keeps it if it passes the ratio test. An observation gives at most one
// correspondence. Bad candidates are counted and reported once at the end instead of one by one.
void RelativePoseEstimatorBase::buildMapCorrespondences(const Map& map, const std::vector<ObservationUPtr>& observations,
                                                        const std::vector<size_t>& valid,
                                                        const std::vector<TentativeCorrs>& tentative,
                                                        ImageWriter& writer, Correspondences& corrs) {
    corrs.clear();
    size_t missing = 0, otherKind = 0;
    UUID firstMissing;
    for (const size_t k : valid) {
        // The tentative list may be shorter than the observations; the driver has already reported
        // that.
        if (k >= tentative.size())
            continue;
        const auto entry = tentative[k].find(map.getID());
        if (entry == tentative[k].end())
            continue;
        const IDescriptorUPtr& qd = observations[k]->getDescriptor();
        if (!qd)
            continue;
        const IDescriptor& query = *qd;
        // The type of the descriptor object itself, not of the interface. Distances are taken
        // between descriptors of the same type.
        const std::type_info& kind = typeid(query);
        struct {
            const Feature* feature = nullptr;
            float distance = FLT_MAX;
        } best, second;
        for (const UUID& c : entry->second) {
            const auto f = map.getFeatures().find(c);
            if (f == map.getFeatures().end() || !f->second) {
                // The first missing id is kept as an example for the summary log line.
                if (missing++ == 0)
                    firstMissing = c;
                continue;
            }
            const Feature& feature = *f->second;
            // A feature without a 3-D position.
            if (feature.getPosition()[2] == 0.0f)
                continue;
            const IDescriptorUPtr& fd = feature.getMeanDescriptor();
            if (!fd)
                continue;
            const IDescriptor& mean = *fd;
            if (typeid(mean) != kind) {
                ++otherKind;
                continue;
            }
            const float d = qd->getDistance(*fd);
            // Keeps the two smallest distances in one pass. Distances 50, 30, 40 leave best 30 and
            // second 40: the 30 pushes 50 down to second, and 40 then replaces it.
            if (best.distance > d) {
                second = best;
                best = {&feature, d};
            } else if (second.distance > d) {
                second = {&feature, d};
            }
        }
        // Rejects a match that is not clearly better than the runner-up. If RATIO were 0.8 with a
        // second of 40, the limit would be 32, so 30 passes and 35 fails. A lone candidate passes,
        // because second is still FLT_MAX.
        if (best.distance == FLT_MAX || !(RATIO * second.distance >= best.distance))
            continue;
        CorrespondenceMetadata meta;
        meta.strength = strengthOf(best.distance);
        // An index into observations, which evaluateTarget uses to get back to the pixel. The
        // keyframe path stores ids instead.
        meta.queryIndex = k;
        meta.descDistance = best.distance;
        corrs.push_back(Correspondence(best.feature->getPosition(), observations[k]->getPosCam(), meta));
    }
    if (missing)
        AR_LOG_ERROR("RelativePoseEstimator - map %s lacks %zu tentative features (first %s)", map.getID().str().c_str(),
                     missing, firstMissing.str().c_str());
    if (otherKind)
        AR_LOG_ERROR("RelativePoseEstimator - map %s: %zu features with descriptors of another type left out",
                     map.getID().str().c_str(), otherKind);
    // Marks the usable observations whether or not they found a match.
    if (writer.initialised)
        for (const size_t k : valid)
            writer.drawMarker(observations[k]->getPosPix(), 0, 4, kRed);
}

// Matches the query against one keyframe's observations and appends the results to corrs, so the
// caller clears the list between keyframes.
void RelativePoseEstimatorBase::buildKeyframeCorrespondences(const Keyframe& keyframe, const QueryKeyframeSide& query,
                                                             BruteForceMatcherMT& matcher, ImageWriter& writer,
                                                             Correspondences& corrs) {
    const TimingKPI::Section timed =
        autoSection("RelativePoseEstimator::estimatePose::process_keyframe::prepare_correspondecnes");
    std::vector<ObservationPtr> list;
    list.reserve(keyframe.getObservations().size());
    size_t missing = 0;
    for (const UUID& id : keyframe.getObservations()) {
        const ObservationUPtr* o = keyframe.findObservation(id);
        if (!o || !*o) {
            ++missing;
            continue;
        }
        const FeaturePtr feature = (*o)->getFeature();
        // RANSAC needs a 3-D point, so observations without one are left out before matching.
        // Otherwise they could win a match that is of no use afterwards.
        if (!feature || feature->getPosition()[2] == 0.0f)
            continue;
        list.push_back(o->get());
    }
    if (missing)
        AR_LOG_ERROR("RelativePoseEstimator - keyframe %s lacks %zu of its observations",
                     keyframe.getID().str().c_str(), missing);
    // Goes over the keyframe's ids again because list lacks the observations without a 3-D point,
    // which are drawn too.
    if (config.writeDebugImage)
        for (const UUID& id : keyframe.getObservations()) {
            const ObservationUPtr* o = keyframe.findObservation(id);
            if (o && *o)
                writer.drawMarker((*o)->getPosPix(), 1, 4, kBlue);
        }
    const FeatureMatcher::MatchMap matches = matcher.match(query.valid, list);
    for (const auto& m : matches) {
        // The matcher answers in ids, so both sides are resolved again before their positions are
        // used.
        const ObservationUPtr* ko = keyframe.findObservation(m.second.trainId);
        const auto qo = query.byUUID.find(m.first);
        if (!ko || !*ko || qo == query.byUUID.end())
            continue;
        const FeaturePtr feature = (*ko)->getFeature();
        if (!feature)
            continue;
        CorrespondenceMetadata meta;
        meta.strength = strengthOf(m.second.distance);
        meta.queryObsId = m.first;
        meta.targetObsId = m.second.trainId;
        meta.descDistance = m.second.distance;
        // Pairs the feature's map position with the query's position in camera coordinates, the
        // same form that buildMapCorrespondences produces.
        corrs.push_back(Correspondence(feature->getPosition(), qo->second->getPosCam(), meta));
        writer.drawLine(qo->second->getPosPix(), 0, (*ko)->getPosPix(), 1, kBlue);
    }
    kpi.addStat("num_correspondences", float(corrs.size()));
}

// Projects the map points of a successful run with the new pose, draws inliers against their
// projections and feeds the two image grids. Called just for successes, as it needs a valid pose.
void RelativePoseEstimatorBase::evaluateTarget(const Correspondences& corrs, const Solver& solver,
                                               const SE3<float>& pose, const std::vector<ObservationUPtr>& observations,
                                               const Camera& camera, ImageWriter& mapWriter, ImageWriter& allWriter,
                                               const Pixel24& mapColour) {
    inlierRatioGrid.newFrame();
    reprojErrGrid.newFrame();
    const std::vector<bool> inlier = inlierMask(solver, corrs.size());
    const AR::CV::Camera<float>& intrinsics = camera.getIntrinsics();
    for (size_t i = 0; i < corrs.size(); ++i) {
        const Correspondence& c = corrs[i];
        // The index was taken from the list of valid observations, so the entry is usable.
        const Vec2& p = observations[c.meta().queryIndex]->getPosPix();
        if (!inlier[i]) {
            // An outlier adds 0 and a projected inlier adds 1 at the same place, which makes a
            // cell's mean the inlier ratio there.
            inlierRatioGrid.add(p, 0.0f);
            continue;
        }
        const Vec3 xc = pose * c.obj();
        // Points behind the camera or almost in its plane have no meaningful projection. They are
        // left out of both grids.
        if (xc[2] < 0.01f)
            continue;
        Vec2 q;
        if (!intrinsics.tryProjectToPix(xc, q))
            continue;
        mapWriter.drawLine(p, 0, q, 0, kGreen);
        mapWriter.drawMarker(p, 0, 4, kGreen);
        allWriter.drawMarker(p, 0, 4, mapColour);
        // The error is measured in pixels: a projection off by 3 across and 4 down adds 5.
        const float dx = p[0] - q[0], dy = p[1] - q[1];
        reprojErrGrid.add(p, std::sqrt(dx * dx + dy * dy));
        inlierRatioGrid.add(p, 1.0f);
    }
    // Closes the frame that newFrame opened above, after the last add.
    inlierRatioGrid.accumulate();
    reprojErrGrid.accumulate();
}

// Draws the inlier matches of a success and records the inlier count and distances for successes
// and failures alike. Must run before the solver is used again.
void RelativePoseEstimatorBase::evaluateKeyframe(bool success, const Correspondences& corrs, const Solver& solver,
                                                 const QueryKeyframeSide& query, const Keyframe& keyframe,
                                                 ImageWriter& writer) {
    if (success && config.writeDebugImage)
        for (unsigned int j : solver.bestInliers) {
            if (j >= corrs.size())
                continue;
            const CorrespondenceMetadata& m = corrs[j].meta();
            // The ids in the metadata are resolved again, and a pair is skipped if either side is
            // gone.
            const auto qo = query.byUUID.find(m.queryObsId);
            const ObservationUPtr* ko = keyframe.findObservation(m.targetObsId);
            if (qo == query.byUUID.end() || !ko || !*ko)
                continue;
            writer.drawLine(qo->second->getPosPix(), 0, (*ko)->getPosPix(), 1, kGreen);
            writer.drawMarker(qo->second->getPosPix(), 0, 6, kGreen);
            writer.drawMarker((*ko)->getPosPix(), 1, 6, kGreen);
        }
    kpi.addStat("num_inliers", float(solver.bestInliers.size()));
    appendScores(corrs, solver);
}

// Tries the listed maps one after another and does not stop at a success, so several maps can have
// a pose in relocatedPoses. Returns false just for a missing database; true means the run was
// completed, even if no map was matched.
bool RelativePoseEstimatorBase::estimateAgainstMaps(const MapTexts& texts,
                                                    const std::vector<ObservationUPtr>& observations,
                                                    const MapDatabaseUPtr& database, const Camera& camera,
                                                    const std::vector<UUID>& mapIds,
                                                    const std::vector<TentativeCorrs>& tentative,
                                                    const CV::Image8* queryImage) {
    if (texts.entry)
        AR_LOG_DEBUG("%s", texts.entry);
    // The section object needs a name: it times its scope, and an unnamed one would end at once.
    const TimingKPI::Section whole = autoSection(texts.section);
    if (!database) {
        AR_LOG_ERROR("%sno map database", texts.resultPrefix[0] ? texts.resultPrefix : "RelativePoseEstimator - ");
        return false;
    }
    // Poses of an earlier call must not mix with the results of this one.
    relocatedPoses.clear();
    Solver solver;
    setupGrids(camera);
    configureSolver(solver, camera);
    Correspondences corrs;

    // Has to come before the first addStat, because it zeroes the frame values.
    kpi.beginFrame();
    // Converted to unsigned because addStat is instantiated for unsigned, float and bool.
    kpi.addStat("num_features", unsigned(observations.size()));
    const Vec2I size = imageSize(camera);
    if (debugLevel()) {
        AR_LOG_DEBUG("%scam size %s", texts.camPrefix, AR::Math::to_string(camera.getIntrinsics().getSize()).c_str());
        AR_LOG_DEBUG("%scompute observation cam pos", texts.camPrefix);
    }
    std::vector<size_t> valid;
    {
        const TimingKPI::Section timed = autoSection("RelativePoseEstimator::estimatePoseAgainstMap::compute_cam_coords");
        // Collects the indices that computeCamCoords reports. Matching uses just these, so it
        // needs no null test on the observations.
        computeCamCoords(observations, camera, [&](size_t i) { valid.push_back(i); });
    }
    // Raised before it is used in file names and in the interval test, so the first frame is 1
    // more than the counter's initial value.
    ++frameCounter;
    if (tentative.size() < observations.size())
        AR_LOG_ERROR("%s%zu tentative correspondence lists for %zu observations: the rest have none",
                     texts.resultPrefix, tentative.size(), observations.size());

    ImageWriter allMaps;
    std::map<UUID, Pixel24> colours;
    if (config.writeDebugImage) {
        AR_LOG_DEBUG("%s# maps in db %zu", texts.resultPrefix, database->size());
        size_t i = 0;
        // Colours follow the position in the database, not in mapIds, so a map keeps its colour
        // from frame to frame while the database is unchanged.
        for (const auto& entry : *database)
            colours[entry.first] = mapColour(i++, database->size());
        const CV::Image8 query = workingImage(queryImage, size);
        // One picture for the whole frame in which the inliers of the maps are drawn together,
        // each map in its own colour. The per-map pictures come in the loop.
        allMaps.init({&query}, config.debugImageFilnameBase + frameNumber(frameCounter) + "_inliers" +
                                   config.logFilePostfix + ".jpg",
                     -1);
    }

    // poseColumns counts successes, so the pose columns fill from 0 without gaps: if map 0 fails
    // and map 1 succeeds, map 1 goes into pose0.
    unsigned relocated = 0, poseColumns = 0;
    for (size_t i = 0; i < mapIds.size(); ++i) {
        const UUID mapId = mapIds[i];
        const auto found = database->find(mapId);
        if (found == database->end() || !found->second) {
            AR_LOG_ERROR("%smap %s is not in the database", texts.resultPrefix[0] ? texts.resultPrefix
                                                                                : "RelativePoseEstimator - ",
                         mapId.str().c_str());
            // An unknown id costs just this target; the other maps are still tried.
            continue;
        }
        const Map& map = *found->second;
        // A new writer for each map, so the pictures do not share a canvas.
        ImageWriter writer;
        if (config.writeDebugImage) {
            const CV::Image8 query = workingImage(queryImage, size);
            writer.init({&query},
                        config.debugImageFilnameBase + frameNumber(frameCounter) + "_" + mapId.str() +
                            config.logFilePostfix + ".jpg",
                        -1);
            for (const ObservationUPtr& o : observations) {
                if (!o)
                    continue;
                writer.drawMarker(o->getPosPix(), 0, 2, kBlue);
                allMaps.drawMarker(o->getPosPix(), 0, 2, kBlue);
            }
        }
        bool success;
        {
            const TimingKPI::Section target = autoSection("RelativePoseEstimator::estimatePoseAgainstMap::process_keyframe");
            {
                const TimingKPI::Section prepare = autoSection(
                    "RelativePoseEstimator::estimatePoseAgainstMap::process_keyframe::prepare_correspondecnes");
                if (debugLevel()) {
                    AR_LOG_DEBUG("%s%zu, queryImage %p", texts.targetPrefix, i, static_cast<const void*>(queryImage));
                    AR_LOG_DEBUG("%smatching map %lu", texts.targetPrefix, logId(mapId));
                }
                // corrs is cleared inside, so the list holds just this map's matches.
                buildMapCorrespondences(map, observations, valid, tentative, writer, corrs);
                kpi.addStat("num_correspondences", float(corrs.size()));
            }
            SE3<float> pose;
            success = runRansac(solver, corrs,
                                "RelativePoseEstimator::estimatePoseAgainstMap::process_keyframe::ransac_p3p", pose);
            const size_t inliers = solver.bestInliers.size();
            if (!success) {
                AR_LOG_DEBUG("%sRansac failed  - w.r.t map %lu, %zu inliers", texts.resultPrefix, logId(mapId),
                             inliers);
                // The count of a failed run is recorded too, so the average covers failures.
                kpi.addStat("num_inliers", float(inliers));
            } else {
                relocatedPoses[mapId] = pose;
                if (debugLevel())
                    AR_LOG_DEBUG("%sRansac success - w.r.t map %lu, %zu inliers, pose %s", texts.resultPrefix,
                                 logId(mapId), inliers, poseString(pose).c_str());
                // poseColumns is at most i, so this test keeps both column names within those
                // registered by the constructor. The casts make the comparison signed, and a
                // negative target count then selects nothing.
                if (int64_t(i) < int64_t(config.nKPITargets)) {
                    if (kpi.isEnabled())
                        kpi.addString("pose" + std::to_string(poseColumns), pose);
                    kpi.addStat("num_inliers" + std::to_string(poseColumns), float(inliers));
                    ++poseColumns;
                }
                // The projection work is skipped when neither pictures nor grids would use it.
                if (config.writeDebugImage || config.enableGridStat) {
                    const auto colour = colours.find(mapId);
                    evaluateTarget(corrs, solver, pose, observations, camera, writer, allMaps,
                                   colour == colours.end() ? kBlack : colour->second);
                }
                kpi.addStat("num_inliers", float(inliers));
                ++relocated;
            }
            writeDebugImageEnd(success, writer, std::to_string(unsigned(i)));
        }
    }
    appendScores(corrs, solver);
    // Stored as 1 or 0, so the run average is the share of frames with at least one matched map.
    kpi.addStat("ransac_success", relocated != 0);
    kpi.addStat("relocated_targets", relocated);
    // Writes the frame's row; it belongs after the last addStat.
    kpi.endFrame(false);
    AR_LOG_DEBUG("%s# relocation succeeded from %zu maps", texts.resultPrefix, size_t(relocated));
    return true;
}

// Tries the listed keyframes of one map in order and stops at the first success, so the likeliest
// should come first. Returns false just for a missing map; true does not mean that a keyframe was
// matched.
bool RelativePoseEstimatorBase::estimateAgainstKeyframes(const KeyframeTexts& texts,
                                                         const std::vector<ObservationUPtr>& observations,
                                                         const MapUPtr& map, const Camera& camera,
                                                         const std::vector<UUID>& keyframeIds,
                                                         const CV::Image8* queryImage) {
    if (texts.entry)
        AR_LOG_DEBUG("%s", texts.entry);
    const TimingKPI::Section whole = autoSection("RelativePoseEstimator::estimatePose");
    if (!map) {
        AR_LOG_ERROR("%s - no map", texts.name);
        return false;
    }
    Solver solver;
    configureSolver(solver, camera);
    Correspondences corrs;

    kpi.beginFrame();
    kpi.addStat("num_features", unsigned(observations.size()));
    ++frameCounter;
    const Vec2I size = imageSize(camera);
    if (debugLevel()) {
        AR_LOG_DEBUG("%s frame %d, matching keyframes %zu, cam size %s", texts.name, frameCounter, keyframeIds.size(),
                     AR::Math::to_string(camera.getIntrinsics().getSize()).c_str());
        AR_LOG_DEBUG("%s compute observation cam pos", texts.name);
    }
    QueryKeyframeSide query;
    // Matches are keyed by query id, so a keyframe gives at most one per observation and this
    // capacity is enough.
    reserve(corrs, observations.size());
    {
        const TimingKPI::Section timed = autoSection("RelativePoseEstimator::estimatePose::compute_cam_coords");
        query.valid.reserve(observations.size());
        computeCamCoords(observations, camera, [&](size_t i) {
            Observation* ob = observations[i].get();
            // Plain pointers borrowed from observations, used within this call. The table by id
            // leads back from a match to its observation.
            query.valid.push_back(ob);
            query.byUUID[ob->getID()] = ob;
        });
    }
    // One matcher serves the keyframes of this call, with the same ratio limit as the map path.
    BruteForceMatcherMT matcher(RATIO);

    bool relocated = false;
    for (size_t i = 0; i < keyframeIds.size() && !relocated; ++i) {
        const UUID keyframeId = keyframeIds[i];
        // Needed because buildKeyframeCorrespondences appends.
        corrs.clear();
        ImageWriter writer;
        if (config.writeDebugImage) {
            // Stays black when no image is stored for the keyframe, so its markers and lines still
            // have a background.
            CV::Image8 keyframeImage(size, static_cast<unsigned char>(0));
            const CV::Image8 queryCopy = workingImage(queryImage, size);
            const auto& stored = map->getImageStorage().getImage(keyframeId);
            if (stored)
                keyframeImage = *stored;
            // The order fixes the image numbers in the drawing calls: 0 is the query and 1 the
            // keyframe.
            writer.init({&queryCopy, &keyframeImage}, "", frameCounter);
            if (writer.initialised) {
                const int x0 = writer.topOffsets[0](0), x1 = writer.topOffsets[1](0);
                // The black copy, one pixel further right and down, forms a shadow and must be
                // drawn before the coloured text.
                writer.font.draw(writer.canvas, x0 + 5, 5, kBlack, "Query frame");
                writer.font.draw(writer.canvas, x0 + 4, 4, Pixel24{{0, 255, 127}}, "Query frame");
                const std::string label = "Keyframe " + keyframeId.str();
                writer.font.draw(writer.canvas, x1 + 5, 5, kBlack, label.c_str());
                writer.font.draw(writer.canvas, x1 + 4, 4, Pixel24{{255, 127, 127}}, label.c_str());
            }
            for (const ObservationUPtr& o : observations)
                if (o)
                    writer.drawMarker(o->getPosPix(), 0, 4, kBlue);
        }
        const TimingKPI::Section target = autoSection("RelativePoseEstimator::estimatePose::process_keyframe");
        if (debugLevel()) {
            AR_LOG_DEBUG("%s - %zu, queryImage %p", texts.name, i, static_cast<const void*>(queryImage));
            AR_LOG_DEBUG("%s - matching kf %lu, map has %zu keyframes", texts.name, logId(keyframeId),
                         map->getKeyframes().size());
        }
        const auto found = map->getKeyframes().find(keyframeId);
        if (found == map->getKeyframes().end() || !found->second) {
            AR_LOG_ERROR("%s - keyframe %s is not in the map", texts.name, keyframeId.str().c_str());
            // Nothing was matched, so the prepared picture is taken out of use before moving on.
            writer.initialised = false;
            continue;
        }
        const Keyframe& keyframe = *found->second;
        buildKeyframeCorrespondences(keyframe, query, matcher, writer, corrs);
        SE3<float> pose;
        const bool success =
            runRansac(solver, corrs, "RelativePoseEstimator::estimatePose::process_keyframe::ransac_p3p", pose);
        const size_t inliers = solver.bestInliers.size();
        if (!success) {
            AR_LOG_DEBUG("%sRansac result - failed  - w.r.t kf %lu (%zu/%zu), %zu inliers", texts.resultPrefix,
                         logId(keyframeId), i, keyframeIds.size(), inliers);
        } else {
            if (debugLevel())
                AR_LOG_DEBUG("%sRansac result - success - w.r.t kf %lu (%zu/%zu), %zu inliers, pose %s (kf %s, %s)",
                             texts.resultPrefix, logId(keyframeId), i, keyframeIds.size(), inliers,
                             poseString(pose).c_str(), poseString(keyframe.getPose()).c_str(),
                             poseString(keyframe.getPose().inverse()).c_str());
            // Column 0 is enough because the loop ends at the first success. The test is needed as
            // addString does not make it.
            if (kpi.isEnabled())
                kpi.addString("pose0", pose);
        }
        // Draws into the writer, so it has to precede writeDebugImageEnd, which may take the
        // picture out of use.
        evaluateKeyframe(success, corrs, solver, query, keyframe, writer);
        AR_LOG_DEBUG("%s# relocation succeeded from %zu keyframes", texts.resultPrefix, size_t(success ? 1 : 0));
        writeDebugImageEnd(success, writer, std::to_string(unsigned(i)));
        // Ends the loop through its condition.
        relocated = success;
    }
    kpi.addStat("ransac_success", relocated);
    // Either 0 or 1 here, while the map driver can count several.
    kpi.addStat("relocated_targets", unsigned(relocated ? 1 : 0));
    kpi.endFrame(false);
    AR_LOG_DEBUG("%s# relocation succeeded %d", texts.resultPrefix, int(relocated));
    return true;
}

bool RelativePoseEstimator::estimatePose(const std::vector<ObservationUPtr>& observations, const MapUPtr& map,
                                         const Camera& camera, const std::vector<UUID>& keyframeIds,
                                         const CV::Image8* queryImage) {
    // Same driver as the class for keyframes alone, but with no entry line and no result prefix in
    // the log.
    return estimateAgainstKeyframes(RELATIVE_TEXTS, observations, map, camera, keyframeIds, queryImage);
}

bool RelativePoseEstimator::estimatePoseAgainstMaps(const std::vector<ObservationUPtr>& observations,
                                                    const MapDatabaseUPtr& database, const Camera& camera,
                                                    const std::vector<UUID>& mapIds,
                                                    const std::vector<TentativeCorrs>& tentative,
                                                    const CV::Image8* queryImage) {
    // The poses are left in relocatedPoses, as for RelativePoseEstimatorAgainstMap.
    return estimateAgainstMaps(AGAINST_MAPS_TEXTS, observations, database, camera, mapIds, tentative, queryImage);
}

bool RelativePoseEstimatorAgainstMap::estimatePose(const std::vector<ObservationUPtr>& observations,
                                                   const MapDatabaseUPtr& database, const Camera& camera,
                                                   const std::vector<UUID>& mapIds,
                                                   const std::vector<TentativeCorrs>& tentative,
                                                   const CV::Image8* queryImage) {
    return estimateAgainstMaps(AGAINST_MAP_TEXTS, observations, database, camera, mapIds, tentative, queryImage);
}

bool RelativePoseEstimatorAgainstKeyframe::estimatePose(const std::vector<ObservationUPtr>& observations,
                                                        const MapUPtr& map, const Camera& camera,
                                                        const std::vector<UUID>& keyframeIds,
                                                        const CV::Image8* queryImage) {
    return estimateAgainstKeyframes(AGAINST_KEYFRAME_TEXTS, observations, map, camera, keyframeIds, queryImage);
}

} // namespace NewRelocator
