// Debug output of the map-point feature manager: the frame's features in the
// glTF debug scene and as BMP pictures of the camera images.
#include "Tracker3_5/MapPointFeatureManager.h"

#include "Tracker3_5/IRLSPoseRefiner.h"

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"
#include "AR/Common/StringTool.h"
#include "Visualization/Geometry.h"
#include "Visualization/Visualization.h"

#include <cstdio>

namespace VIO {

namespace {
using Viz = Visualization::Visualization;

// Builds a marker from two separate segments: with the LINES primitive the vertices are read in
// pairs, so a0 joins a1 and b0 joins b1, and nothing joins a1 to b0. The order of the four
// vertices therefore matters.
Viz::Geometry3D lineMarker(const V3& a0, const V3& a1, const V3& b0, const V3& b1) {
    Viz::Geometry3D g;
    g.vertices.push_back(a0);
    g.vertices.push_back(a1);
    g.vertices.push_back(b0);
    g.vertices.push_back(b1);
    g.primitive = Viz::LINES;
    return g;
}

Viz::Vertices view(const AR::Common::Vector<V3>& points) { return Viz::Vertices(points.data(), points.size()); }

// Lifts a pixel position into the scene by using the layer as z. Markers of several lists can
// share the same predicted pixel, and the differing layers keep them apart.
V3 at(const V2& p, float layer) { return V3(p(0), p(1), layer); }

// Draws two crossing strokes of five pixels each, centred on (x, y), without any bounds check. The
// caller must keep x and y at least 2 away from the first and last column and row; otherwise the
// arms run into a neighbouring row or out of the buffer.
void drawPlus(AR::CV::Image16& image, int x, int y, unsigned short colour) {
    // Rows are stepped by the buffer's width, which need not equal the visible image width.
    const int stride = image.bufferSize()(0);
    for (int k = -2; k <= 2; ++k) {
        image.pixels()[y * stride + x + k] = colour;
        image.pixels()[(y + k) * stride + x] = colour;
    }
}
} // namespace

// Collects marker positions per camera first, then hands the lists to the scene, and finally
// publishes their sizes as statistics. The method is const but rewrites mSceneLists, which serves
// as scratch storage reused from call to call, so two calls must not overlap.
void MapPointFeatureManager::addToVisualization() const {
    if (!mParameters || !mParameters->Visualize.trackingInfo)
        return;
    const bool labels = mParameters->Visualize.trackingLabels;
    SceneLists& l = mSceneLists;
    // Clears the lists of every possible camera, not just the calibrated ones. The statistics at
    // the end read all MAX_CAMERAS entries, and a camera without calibration has to show 0 there
    // instead of old counts.
    for (uint32_t c = 0; c < MAX_CAMERAS; ++c) {
        for (auto* list : {&l.visible[c], &l.selected[c], &l.outliers[c], &l.measured[c], &l.errors[c],
                           &l.imageSelected[c], &l.imageOutliers[c], &l.imageMeasured[c], &l.imageErrors[c],
                           &l.labelPositions[c]})
            list->clear();
        l.labelTexts[c].clear();
    }
    const uint32_t numCameras = std::min<uint32_t>(mCalibration->size(), MAX_CAMERAS);
    for (const MapPointFeature& f : mMapFeatures)
        for (uint32_t c = 0; c < numCameras && c < f.mCurrentTrack.size(); ++c) {
            const auto& t = f.mCurrentTrack[int(c)];
            if (!t.mInView)
                continue;
            l.visible[c].push_back(at(t.mPredictedLocationPix, 0.3f));
            // Texts and positions are pushed together, so entry i of labelTexts belongs to entry i
            // of labelPositions. With labels off both stay empty.
            if (labels) {
                l.labelPositions[c].push_back(at(t.mPredictedLocationPix, 0.0f));
                l.labelTexts[c].push_back(std::to_string(f.mId));
            }
        }
    // Sorts one feature's track in one camera into the lists. Each track in view counts as
    // selected, and then as measured if it was tracked, as outlier if it was rejected, or as
    // neither. Markers for selected and outlier sit at the prediction, those for measured at the
    // measurement. A null errors list skips the error lines.
    const auto addTracked = [&](const MapPointFeature& f, uint32_t c, SceneLists::Points& selected,
                                SceneLists::Points& measured, SceneLists::Points& outliers,
                                SceneLists::Points* errors) {
        const auto& t = f.mCurrentTrack[int(c)];
        if (!t.mInView)
            return;
        selected.push_back(at(t.mPredictedLocationPix, 0.2f));
        if (t.mTrackStatus) {
            measured.push_back(at(t.mCurrentMeasurement.pix, 0.0f));
            if (errors) {
                // Two points per feature, in this order, form one line from the prediction to the
                // measurement; a single push would shift the pairing of all later lines.
                errors->push_back(at(t.mPredictedLocationPix, 0.0f));
                errors->push_back(at(t.mCurrentMeasurement.pix, 0.0f));
            }
        } else if (t.mOutlier) {
            outliers.push_back(at(t.mPredictedLocationPix, 0.1f));
        }
    };
    for (const MapPointFeature* f : mSelectedMapFeatures)
        for (uint32_t c = 0; c < numCameras && c < f->mCurrentTrack.size(); ++c)
            addTracked(*f, c, l.selected[c], l.measured[c], l.outliers[c], nullptr);
    for (const MapPointFeature& f : mImageFeatures)
        for (uint32_t c = 0; c < numCameras && c < f.mCurrentTrack.size(); ++c)
            addTracked(f, c, l.imageSelected[c], l.imageMeasured[c], l.imageOutliers[c], &l.imageErrors[c]);

    // Marker coordinates are offsets in pixels around the origin, reaching 2 to each side. The
    // scene repeats the shape at each position of the list it is given.
    const Viz::Geometry3D plus = lineMarker(V3(-2, 0, 0), V3(2, 0, 0), V3(0, -2, 0), V3(0, 2, 0));
    const Viz::Geometry3D cross = lineMarker(V3(-2, -2, 0), V3(2, 2, 0), V3(2, -2, 0), V3(-2, 2, 0));
    {
        auto scene = Viz::getInstance();
        for (uint32_t c = 0; c < numCameras; ++c) {
            const std::string name((*mCalibration)[c].getCamId().getName());
            const Viz::SceneID id = scene->findScene(name);
            // An id of -1 means the scene has no entry under the camera's name. That camera is
            // reported and skipped, while the others are still drawn.
            if (id.get() == -1) {
                AR_REPORT("scene");
                continue;
            }
            const std::string side = c == 0 ? "left " : "right ";
            const Viz::NodeID map = scene->addNode("Map features", id);
            scene->addInstancedGeometry(plus, view(l.visible[c]), Visualization::YELLOW, side + "visible", map);
            scene->addInstancedGeometry(plus, view(l.selected[c]), Visualization::ORANGE, side + "selected", map);
            scene->addInstancedGeometry(cross, view(l.outliers[c]), Visualization::RED, side + "outliers", map);
            scene->addInstancedGeometry(plus, view(l.measured[c]), Visualization::GREEN, side + "measured", map);
            scene->addLines(view(l.errors[c]), Visualization::GREEN, side + "errors", map);
            scene->addTextLabels(view(l.labelPositions[c]),
                                 Viz::Strings(l.labelTexts[c].data(), uint32_t(l.labelTexts[c].size())),
                                 Visualization::YELLOW, side + "labels", map);
            const Viz::NodeID image = scene->addNode("Image features", id);
            scene->addInstancedGeometry(plus, view(l.imageSelected[c]), Visualization::ORANGE, side + "selected",
                                        image);
            scene->addInstancedGeometry(cross, view(l.imageOutliers[c]), Visualization::RED, side + "outliers",
                                        image);
            scene->addInstancedGeometry(plus, view(l.imageMeasured[c]), Visualization::GREEN, side + "measured",
                                        image);
            scene->addLines(view(l.imageErrors[c]), Visualization::GREEN, side + "errors", image);
        }
    }
    auto scene = Viz::getInstance();
    // Needs one name for each index below MAX_CAMERAS, because the loop below appends sides[c] to
    // a std::string for all of them.
    const char* sides[MAX_CAMERAS] = {"left", "right"};
    const struct {
        const char* name;
        const SceneLists::Points* lists;
    } stats[] = {{"visibleVertices", l.visible},
                 {"selectedVertices", l.selected},
                 {"measuredVertices", l.measured},
                 {"outliersVertices", l.outliers}};
    // Produces names such as "visibleVertices.left". This runs outside the drawing loop, so the
    // counts are published even for a camera whose scene was not found.
    for (const auto& s : stats)
        for (uint32_t c = 0; c < MAX_CAMERAS; ++c)
            scene->addStat(std::string(s.name) + "." + sides[c], uint32_t(s.lists[c].size()), "statistics");
}

// Writes one picture per available camera: the finest pyramid level as background, with the
// selected map features and the image features drawn over it. Does nothing unless
// mExportTrackedFeats is set.
void MapPointFeatureManager::exportDebugInfo(const ImgPyramids& pyramids, int frameIndex,
                                             const IRLSPoseRefiner& refiner) const {
    if (!mExportTrackedFeats || pyramids.mImgPyrVector.size() == 0)
        return;
    for (uint32_t k = 0; k < pyramids.mImgPyrVector.size(); ++k) {
        const auto& pyr = pyramids.mImgPyrVector[k];
        // A missing pyramid has no camera index of its own, so its position in the list stands in
        // until the test below rejects it.
        const int cam = pyr ? pyr->getCameraIdx() : int(k);
        if (!pyr || !pyramids.isAvailable(cam) || cam < 0 || uint32_t(cam) >= MAX_CAMERAS) {
            AR_REPORT("isAvailable(cameraIdx)");
            continue;
        }
        const FrameId frameId(pyr->getDataTimestamp(), cam);
        const AR::Common::FlatMap<int, SFType> weights = refiner.getWeightsForCamera(cam);
        const AR::CV::Image8& grey = pyr->level(0);
        const int width = grey.width(), height = grey.height();
        AR::CV::Image16 image(AR::Math::Vec2I(width, height), static_cast<unsigned short>(0));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Packs the grey value into 16 bits as fields of 5, 6 and 5 bits. A grey of 200
                // gives 25, 50 and 25, thus 25 * 2048 + 50 * 32 + 25 = 52825. Source and target
                // have their own row lengths, hence the two different strides.
                const unsigned g = grey.pixels()[y * grey.stride() + x];
                image.pixels()[y * image.bufferSize()(0) + x] =
                    static_cast<unsigned short>(((g >> 3) << 11) | ((g >> 2) << 5) | (g >> 3));
            }

        // Draws one feature: a plus at the prediction, a label, and for a tracked feature also a
        // plus at the measurement with a line between the two. Features without a track entry for
        // this camera are left out.
        const auto draw = [&](const MapPointFeature& f, const V2& predicted, unsigned short predictedColour,
                              unsigned short measuredColour) {
            if (uint32_t(cam) >= f.mCurrentTrack.size())
                return;
            const auto& t = f.mCurrentTrack[cam];
            // A feature the refinement did not use has no weight: 0.
            const auto found = weights.find(f.mId);
            const float w = found != weights.end() ? found->second : 0.0f;
            const bool tracked = f.getTrackStatus(frameId);
            // With mPlotOnlyInliers a positive weight is the sole criterion. Otherwise a tracked
            // or weighted feature is shown in any case, and one merely in view only while
            // mPlotOnlyTrackedFeats is off.
            const bool show = mPlotOnlyInliers ? w > 0.0f
                                               : ((t.mInView && !mPlotOnlyTrackedFeats) || tracked || w > 0.0f);
            if (!show)
                return;
            const AR::Math::Vec2I p(int(predicted(0)), int(predicted(1)));
            // Keeps the precondition of drawPlus. At a width of 640, x may run from 2 to 637, so
            // the arms cover at most columns 0 to 639.
            if (1 < p(0) && p(0) < width - 2 && 1 < p(1) && p(1) < height - 2)
                drawPlus(image, p(0), p(1), predictedColour);
            char label[20];
            // Shows the id and the weight in whole percent, so id 57 with weight 0.5 reads
            // "57;50". The size argument cuts off an overlong text instead of writing past the
            // array.
            std::snprintf(label, sizeof label, "%d;%d", f.mId, int(w * 100.0f));
            AR::CV::Draw::drawString(image, label, p, static_cast<unsigned short>(0xFFFF));
            if (!tracked)
                return;
            const V2& mp = t.mCurrentMeasurement.pix;
            const AR::Math::Vec2I m(int(mp(0)), int(mp(1)));
            if (1 < m(0) && m(0) < width - 2 && 1 < m(1) && m(1) < height - 2)
                drawPlus(image, m(0), m(1), measuredColour);
            AR::CV::Draw::drawLine(image, p, m, static_cast<unsigned short>(0xFC00), false);
        };
        // The prediction lists are indexed by camera and then by the feature's position in its
        // list. If there is no entry, (-1, -1) is returned, which fails the border test so that no
        // plus appears at the prediction.
        const auto predictedAt = [&](const AR::Common::SmallVector<AR::Common::Vector<V2>, MAX_CAMERAS>& lists,
                                     uint32_t i) {
            if (uint32_t(cam) < lists.size() && i < lists[uint32_t(cam)].size())
                return lists[uint32_t(cam)][i];
            return V2(-1.0f, -1.0f);
        };
        // Index i has to mean the same feature in both lists, so mSelectedMapFeatures must not be
        // reordered between computing the predictions and this call.
        for (uint32_t i = 0; i < mSelectedMapFeatures.size(); ++i)
            draw(*mSelectedMapFeatures[i], predictedAt(mPredictedMapFeaturePixels, i), 0xF800, 0x07E0);
        for (uint32_t i = 0; i < mImageFeatures.size(); ++i)
            draw(mImageFeatures[i], predictedAt(mPredictedImageFeaturePixels, i), 0xFFE0, 0x07FF);

        // Frame 12 of camera 1 becomes "frameIdx_0012_1.bmp"; the zero padding keeps the files in
        // frame order when sorted by name, up to frame 9999.
        const std::string name =
            AR::Common::StringTool::format_string("frameIdx_%04lu_%d.bmp", static_cast<unsigned long>(frameIndex), cam);
        AR::CV::ImageIO::writeBMP(AR::Common::Path(name.c_str()), image, true);
    }
}

} // namespace VIO
