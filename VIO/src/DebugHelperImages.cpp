// Debug images of the filter tracker: feature tracks, heat maps and the
// side-by-side feature overlay. Everything here runs on the camera thread.
#include "VIO/DebugHelper.h"

#include "VIO/SensorFusionParameters.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Path.h"
#include "AR/Common/StringTool.h"

#include <cctype>
#include <cmath>
#include <cstring>

namespace VIO {

using AR::CV::Pixel24;
using AR::CV::PixelPos;

namespace {

// A macro rather than a function, so that the file, function and line logged are those of the
// failed check. The text passed is the condition that did not hold.
#define DBG_REPORT(text) AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__)

// Both strings must end together: "pn" against "png" leaves the loop at i = 2 with b[2] still 'g'
// and gives false. The casts to unsigned char are needed because std::tolower is undefined for
// negative char values.
bool equalsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

// Gate for patterns that reach format_string as its format: a conversion of the wrong kind would
// make it read an argument that was not passed.
bool acceptedPattern(const std::string& pattern, bool integer) {
    return isFilenamePattern(pattern, integer ? PatternConversion::Integer : PatternConversion::Text);
}

// One ERROR line per refused pattern and kind, not one per frame.
void refusePattern(const std::string& pattern, bool integer) {
    // Slot 0 serves text patterns and slot 1 integer ones. Just the latest refusal of each kind is
    // remembered, so two bad patterns used in turn are logged each time they alternate.
    static std::string lastRefused[2];
    // Kept apart from lastRefused, which starts out empty: without the flag an empty pattern would
    // match it and its first refusal would go unlogged.
    static bool refusedBefore[2] = {false, false};
    const int kind = integer ? 1 : 0;
    if (refusedBefore[kind] && lastRefused[kind] == pattern)
        return;
    refusedBefore[kind] = true;
    lastRefused[kind] = pattern;
    // For the text kind the word inserted is a literal %s. It is an argument and not part of the
    // format, so it is printed as it stands.
    AR_LOG_ERROR("Debug file name pattern \"%s\" refused: it needs exactly one %s conversion", pattern.c_str(),
                 integer ? "integer" : "%s");
}

// Level-0 image of an available pyramid, else null.
const AR::CV::Image8* level0(const ImgPyramids& pyramids, uint32_t c) {
    // The index is tested before isAvailable() and before the pointer is followed. The returned
    // image still belongs to the pyramids, so callers must not keep it longer than those.
    if (c >= pyramids.mImgPyrVector.size() || !pyramids.isAvailable(int(c)))
        return nullptr;
    return &pyramids.mImgPyrVector[c]->level(0);
}

// Follows the pyramid pointer without a test of its own; add() of both the tracks and the heat
// maps calls level0() first for that reason.
FrameId frameIdOf(const ImgPyramids& pyramids, uint32_t c) { return pyramids.mImgPyrVector[c]->getFrameId(); }

// The feature's track in camera c, or null (reported) when it has none.
const FeatureBase::TrackInOneCamera* trackOf(const FeatureBase& f, uint32_t c) {
    if (c >= f.mCurrentTrack.size()) {
        DBG_REPORT("cameraIdx < feature.mCurrentTrack.size()");
        return nullptr;
    }
    return &f.mCurrentTrack[int(c)];
}

// The current measurement's pixel when the feature was measured (or
// rejected as outlier) in this frame of its camera.
bool measuredThisFrame(const FeatureBase::TrackInOneCamera& t, const FrameId& frameId, PixelPos& p) {
    // An outlier passes even when its track status for this frame is false, so rejected
    // measurements also enter trails and heat maps. The result is false as well when toPixel()
    // yields no pixel, and p must then not be used.
    if (!t.getTrackStatus(frameId) && !t.mOutlier)
        return false;
    return DebugHelper::toPixel(t.getCurrentMeasurement().pix, p);
}

// The margin is kept free on all four sides: with width 640 and margin 8, x may run from 8 to 631.
// Margin 0 is the plain bounds test that must precede direct pixel access.
bool isInside(const PixelPos& p, int width, int height, int margin) {
    return p(0) >= margin && p(1) >= margin && p(0) < width - margin && p(1) < height - margin;
}

} // namespace

// Builds the name only from an accepted pattern. On refusal name keeps its old content, so callers
// have to look at the result before using it.
bool DebugHelper::formatFilename(const std::string& pattern, int number, std::string& name) {
    if (!acceptedPattern(pattern, true)) {
        refusePattern(pattern, true);
        return false;
    }
    name = AR::Common::StringTool::format_string(pattern.c_str(), number);
    return true;
}

bool DebugHelper::formatFilename(const std::string& pattern, const char* text, std::string& name) {
    // Null text is turned away here, before it could reach the formatter as a string argument.
    if (!text || !acceptedPattern(pattern, false)) {
        refusePattern(pattern, false);
        return false;
    }
    name = AR::Common::StringTool::format_string(pattern.c_str(), text);
    return true;
}

// Gives the drawing code an RGB copy of a grey image by repeating each grey value in all three
// channels. On failure the canvas is cut to 0 x 0, so no half-made picture is left behind.
bool DebugHelper::makeColourCanvas(const AR::CV::Image8& grey, AR::CV::Image<Pixel24>& canvas) {
    // Missing pixels count as a failure only if the grey image has an area; an empty image gives
    // an empty canvas and true.
    if (!canvas.allocPixels(grey.size(), AR::Common::MEMORY_ALIGNMENT_16, false) ||
        (grey.width() > 0 && grey.height() > 0 && !canvas.pixels())) {
        canvas.allocPixels(AR::Math::Vec2I(0, 0));
        return false;
    }
    for (int y = 0; y < grey.height(); ++y) {
        // Rows lie bufferSize()(0) pixels apart, which may be more than the width, and the two
        // images may differ in it. Each row start is therefore computed separately, in size_t so
        // that the product does not overflow int.
        const unsigned char* in = grey.pixels() + size_t(y) * size_t(grey.bufferSize()(0));
        Pixel24* out = canvas.pixels() + size_t(y) * size_t(canvas.bufferSize()(0));
        for (int x = 0; x < grey.width(); ++x)
            out[x] = Pixel24{{in[x], in[x], in[x]}};
    }
    // Allocation only takes over the size, so timestamp and camera id have to be copied by hand.
    canvas.setDataTimestamp(grey.getDataTimestamp());
    canvas.setCamId(grey.getCamId());
    return true;
}

// --- feature tracks

const DebugHelper::FeatureTracks::Track& DebugHelper::FeatureTracks::getFeatureTrack(int featureId,
                                                                                     int cameraIdx) const {
    // Unknown cameras and features share this one empty track, so callers can loop over count
    // without a null test. A track that is found is returned by reference into the store and must
    // be used before the next add(), which may erase it.
    static const Track empty;
    if (cameraIdx < 0 || uint32_t(cameraIdx) >= NUM_CAMERAS)
        return empty;
    const auto it = tracks[uint32_t(cameraIdx)].find(featureId);
    return it == tracks[uint32_t(cameraIdx)].end() ? empty : it->second;
}

// Keeps the latest MAX_OBSERVATIONS entries of a track, oldest first. Both the expiry in add() and
// the trail drawing rely on this order, so observations must arrive by ascending frame index.
void DebugHelper::FeatureTracks::addFeatureObservation(int featureId, int frameIdx, int cameraIdx,
                                                       const PixelPos& pos, bool flag) {
    if (cameraIdx < 0 || uint32_t(cameraIdx) >= NUM_CAMERAS) {
        DBG_REPORT("cameraIdx == 0 || cameraIdx == 1");
        return;
    }
    // The lookup creates the track on the first observation of a feature.
    Track& t = tracks[uint32_t(cameraIdx)][featureId];
    if (t.count < MAX_OBSERVATIONS) {
        t.observations[t.count++] = TrackObservation{frameIdx, pos, flag};
        return;
    }
    // The full array moves down by one, which drops the oldest entry and frees the last slot;
    // count stays at MAX_OBSERVATIONS.
    for (int i = 1; i < MAX_OBSERVATIONS; ++i)
        t.observations[i - 1] = t.observations[i];
    t.observations[MAX_OBSERVATIONS - 1] = TrackObservation{frameIdx, pos, flag};
}

// Records one frame for all cameras, then removes stale tracks. A camera without an image is
// reported and skipped, but its old tracks still age, since the clean-up below runs over every
// map.
void DebugHelper::FeatureTracks::add(const ImgPyramids& pyramids, int frameIdx, const FeatureListView& features) {
    AR_ASSERT(pyramids.numImgPyramids() == tracks.size());
    for (uint32_t c = 0; c < NUM_CAMERAS; ++c) {
        if (!level0(pyramids, c)) {
            DBG_REPORT("isAvailable(cameraIdx)");
            continue;
        }
        // Track status is asked for by this frame id, whereas the stored observation carries the
        // caller's frameIdx, the number that trail ages are measured in.
        const FrameId frameId = frameIdOf(pyramids, c);
        for (uint32_t i = 0; i < features.size(); ++i) {
            const FeatureBase& f = features[i];
            const FeatureBase::TrackInOneCamera* t = trackOf(f, c);
            PixelPos p;
            if (t && measuredThisFrame(*t, frameId, p))
                addFeatureObservation(f.getId(), frameIdx, int(c), p, true);
        }
    }
    // A track not extended for more than MAX_TRAIL_AGE frames has no segment
    // left to draw; dropping it keeps the store to the features of late.
    for (auto& map : tracks)
        for (auto it = map.begin(); it != map.end();) {
            const Track& t = it->second;
            // The last entry is the newest, so it alone decides. With a limit of 8, frame 20 drops
            // a track last seen in frame 11 and keeps one last seen in frame 12. The subtraction
            // is done in 64 bits so that it cannot overflow.
            if (t.count == 0 || int64_t(t.observations[t.count - 1].frameIdx) < int64_t(frameIdx) - MAX_TRAIL_AGE)
                it = map.erase(it);
            else
                ++it;
        }
}

// --- heat maps

DebugHelper::HeatMap::~HeatMap() {
    // Saving happens at destruction, so the counts cover the whole life of the object.
    if (mSaveOnExit)
        saveStitch(mFileName);
}

// Starts over with one zeroed counter image and one heat image per camera; earlier counts are
// lost. A negative camera number is taken as zero, which leaves nothing to count into.
void DebugHelper::HeatMap::init(const AR::Math::Vec2I& size, int numCameras) {
    const uint32_t n = numCameras > 0 ? uint32_t(numCameras) : 0u;
    counters.clear();
    heatMaps.clear();
    counters.resize(n);
    heatMaps.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        if (!counters[i].allocPixels(size, AR::Common::MEMORY_ALIGNMENT_16, false) ||
            !heatMaps[i].allocPixels(counters[i].size(), AR::Common::MEMORY_ALIGNMENT_16, false)) {
            AR_LOG_ERROR("HeatMap: could not allocate %d x %d pixels", size(0), size(1));
            // Both images of the camera become 0 x 0 while the vectors keep their length, so the
            // other cameras keep their index. add() and saveStitch() recognise the failed camera
            // by its empty size.
            counters[i].allocPixels(AR::Math::Vec2I(0, 0));
            heatMaps[i].allocPixels(AR::Math::Vec2I(0, 0));
            continue;
        }
        // The counters must be zero before the first increment. The heat images need no such pass,
        // as saveStitch() writes each of their pixels before reading it.
        for (int y = 0; y < counters[i].height(); ++y) {
            unsigned int* row = counters[i].pixels() + size_t(y) * size_t(counters[i].bufferSize()(0));
            for (int x = 0; x < counters[i].width(); ++x)
                row[x] = 0;
        }
    }
}

void DebugHelper::HeatMap::setSaveOnExit(bool saveOnExit, const std::string& fileName) {
    mSaveOnExit = saveOnExit;
    mFileName = fileName;
}

// Counts one hit at a pixel. A bad camera index is reported, while a position outside the image is
// dropped silently.
void DebugHelper::HeatMap::add(int cameraIdx, const PixelPos& pos) {
    if (cameraIdx < 0 || uint32_t(cameraIdx) >= counters.size()) {
        DBG_REPORT("cameraIdx < counters.size()");
        return;
    }
    AR::CV::Image<unsigned int>& counter = counters[uint32_t(cameraIdx)];
    // Catches a camera whose allocation failed in init(), where there is no pixel to count into.
    if (!AR_CHECK(counter.height() > 0 && counter.width() > 0) ||
        !AR_CHECK(heatMaps[uint32_t(cameraIdx)].size() == counter.size()))
        return;
    if (isInside(pos, counter.width(), counter.height(), 0))
        ++counter.pixels()[size_t(pos(1)) * size_t(counter.bufferSize()(0)) + size_t(pos(0))];
}

void DebugHelper::HeatMap::add(const ImgPyramids& pyramids, const FeatureListView& features) {
    // Bounded by both the counters and the pyramids, so a heat map that was never initialised
    // simply counts nothing.
    for (uint32_t c = 0; c < counters.size() && c < pyramids.numImgPyramids(); ++c) {
        if (!level0(pyramids, c))
            continue;
        const FrameId frameId = frameIdOf(pyramids, c);
        for (uint32_t i = 0; i < features.size(); ++i) {
            const FeatureBase::TrackInOneCamera* t = trackOf(features[i], c);
            PixelPos p;
            if (t && measuredThisFrame(*t, frameId, p))
                add(int(c), p);
        }
    }
}

// Turns the counts into grey values and writes all cameras side by side into one image. The
// counters are not reset, so a later call saves the sum of everything since init().
void DebugHelper::HeatMap::saveStitch(const std::string& fileName) {
    if (counters.empty()) {
        AR_LOG_ERROR("HeatMap: nothing to save to %s (not initialised)", fileName.c_str());
        return;
    }
    const AR::Math::Vec2I size = counters[0].size();
    // The loops below use the size of camera 0 for every camera, so a single image of another size
    // would be read beyond its end. Sizes are checked for all cameras before anything is written.
    for (uint32_t i = 0; i < counters.size(); ++i)
        if (!(counters[i].width() > 0 && counters[i].height() > 0) || counters[i].size() != size ||
            heatMaps[i].size() != size) {
            AR_LOG_ERROR("HeatMap: cameras of different or empty sizes, %s not saved", fileName.c_str());
            return;
        }
    const int w = size(0), h = size(1);
    AR::CV::Image8 out;
    if (!out.allocPixels(AR::Math::Vec2I(w * int(counters.size()), h), AR::Common::MEMORY_ALIGNMENT_16, false) ||
        !out.pixels()) {
        AR_LOG_ERROR("HeatMap: could not allocate the image of %s", fileName.c_str());
        return;
    }
    for (uint32_t i = 0; i < counters.size(); ++i)
        for (int y = 0; y < h; ++y) {
            const unsigned int* src = counters[i].pixels() + size_t(y) * size_t(counters[i].bufferSize()(0));
            unsigned char* heat = heatMaps[i].pixels() + size_t(y) * size_t(heatMaps[i].bufferSize()(0));
            // Camera i starts at column i * w: with images 640 wide, camera 1 fills columns 640 to
            // 1279.
            unsigned char* dst = out.pixels() + size_t(y) * size_t(out.bufferSize()(0)) + size_t(i) * size_t(w);
            for (int x = 0; x < w; ++x) {
                const unsigned int n = src[x];
                // Pixels never hit stay black, and a single hit already gives 55 + 6 = 61, so it
                // stands out. 15 hits give 155, 29 give 248, and from 30 on the value is held at
                // 255, which keeps it within a byte.
                heat[x] = n == 0 ? 0 : n >= 30 ? 255 : static_cast<unsigned char>(55 + int(float(n) / 30.0f * 200.0f));
                dst[x] = heat[x];
            }
        }
    const std::string extension = AR::Common::Path(fileName).getExtension();
    // The file format follows from the extension, whose case does not matter.
    if (equalsIgnoringCase(extension, "png"))
        AR::CV::ImageIO::writePNG(AR::Common::Path(fileName), out);
    else if (equalsIgnoringCase(extension, "pgm"))
        AR::CV::ImageIO::writePGM<unsigned char>(AR::Common::Path(fileName), out, false);
}

// --- feature overlay

struct DebugHelper::DebugImageWriterSFC::Kind {
    Pixel24 mark;
    Pixel24 number;
    // rp is the radius of the circle at the prediction, rm that of the circle at the measurement,
    // and s the arm length of the cross that marks an outlier.
    int rp, rm, s;
    // Places on the first canvas where the number of features and the number of outliers are
    // printed, both in countColour.
    PixelPos countAt, outlierAt;
    Pixel24 countColour;
    // Out-of-state only: highlighted features.
    Pixel24 highlightMark;
    // Place of the highlighted count, printed only when drawMarks() is given a set of highlighted
    // ids.
    PixelPos highlightCountAt;
};

namespace {
// Red stands for in-state, blue for out-of-state and green for map features, in the trails as well
// as in the marks.
const Pixel24 RED{{255, 0, 0}}, GREEN{{0, 255, 0}}, BLUE{{0, 0, 255}};
const Pixel24 HIGHLIGHT{{255, 200, 255}};
} // namespace

// Prepares one colour canvas per camera and the file name. Each failed check clears mEnabled,
// which turns all draw() calls and the destructor into no-ops, so callers need not ask whether
// construction worked.
DebugHelper::DebugImageWriterSFC::DebugImageWriterSFC(bool enabled, const ImgPyramids& pyramids,
                                                      const std::string& filenamePattern)
    : mEnabled(enabled) {
    if (!mEnabled)
        return;
    if (pyramids.numImgPyramids() != 2) {
        mEnabled = false;
        AR_LOG_ERROR("DebugImageWriterSFC requires 2 input pyramids - given %zu", pyramids.numImgPyramids());
        DBG_REPORT("Pyrs.numImgPyramids() == 2");
        return;
    }
    const AR::CV::Image8* images[2] = {level0(pyramids, 0), level0(pyramids, 1)};
    const AR::Math::Vec2I s0 = images[0] ? images[0]->size() : AR::Math::Vec2I(0, 0);
    const AR::Math::Vec2I s1 = images[1] ? images[1]->size() : AR::Math::Vec2I(0, 0);
    // A missing pyramid counts as an empty image: nothing to show.
    if (s0 != s1 || !images[0] || !images[1]) {
        mEnabled = false;
        AR_LOG_ERROR("DebugImageWriterSFC requires same size of pyramids - given (%d,%d) and (%d,%d)", s0(0), s0(1),
                     s1(0), s1(1));
        DBG_REPORT("Pyrs.getImgPyramid(0).level(0).size() == Pyrs.getImgPyramid(1).level(0).size()");
        return;
    }
    if (!acceptedPattern(filenamePattern, true)) {
        mEnabled = false;
        refusePattern(filenamePattern, true);
        return;
    }
    mImages.resize(2);
    for (uint32_t k = 0; k < 2; ++k)
        if (!makeColourCanvas(*images[k], mImages[k])) {
            mEnabled = false;
            // The first canvas may already exist when the second one fails.
            mImages.clear();
            AR_LOG_ERROR("DebugImageWriterSFC could not allocate its %d x %d canvas", s0(0), s0(1));
            return;
        }
    // The pattern was accepted above, so it can go straight to the formatter. The name is fixed
    // here, before anything is drawn.
    mFilename = AR::Common::StringTool::format_string(filenamePattern.c_str(), getFrameIndex());
}

// Joins the two canvases and writes the file, so all drawing has to happen while the object lives.
// Camera 0 takes the left half and camera 1 the right.
DebugHelper::DebugImageWriterSFC::~DebugImageWriterSFC() {
    if (mEnabled && mImages.size() == 2) {
        const int w = mImages[0].width(), h = mImages[0].height();
        AR::CV::Image<Pixel24> out;
        if (!out.allocPixels(AR::Math::Vec2I(2 * w, h), AR::Common::MEMORY_ALIGNMENT_16, false) || !out.pixels()) {
            AR_LOG_ERROR("DebugImageWriterSFC could not allocate the %d x %d output of %s", 2 * w, h,
                         mFilename.c_str());
        } else {
            for (int y = 0; y < h; ++y) {
                Pixel24* dst = out.pixels() + size_t(y) * size_t(out.bufferSize()(0));
                // Copies w pixels per camera, not a whole buffer row, because padding would
                // otherwise run into the other half. The width of canvas 0 serves for both, as the
                // constructor admits only equal sizes.
                for (uint32_t k = 0; k < 2; ++k)
                    std::memcpy(dst + size_t(k) * size_t(w),
                                mImages[k].pixels() + size_t(y) * size_t(mImages[k].bufferSize()(0)),
                                size_t(w) * sizeof(Pixel24));
            }
            const AR::Common::Path path(mFilename);
            const std::string extension = path.getExtension();
            if (equalsIgnoringCase(extension, "png"))
                AR::CV::ImageIO::writePNG(path, out);
            else if (equalsIgnoringCase(extension, "pgm"))
                AR::CV::ImageIO::writePGM<Pixel24>(path, out, false);
            AR_LOG_INFO("saved %s", mFilename.c_str());
        }
    }
}

// Shared by the three draw() overloads that mark features; they differ only in the Kind they pass.
// Each feature gets a circle and its id at the prediction, plus a circle or cross at the
// measurement and a line joining the two.
void DebugHelper::DebugImageWriterSFC::drawMarks(const ImgPyramids& pyramids, const FeatureListView& features,
                                                 const Kind& kind, const AR::Common::FlatSet<int>* highlighted) {
    AR_ASSERT(pyramids.numImgPyramids() == mImages.size());
    int outliers = 0, highlightedCount = 0;
    for (uint32_t k = 0; k < mImages.size() && k < pyramids.numImgPyramids(); ++k) {
        AR::CV::Image<Pixel24>& canvas = mImages[k];
        const int w = canvas.width(), h = canvas.height();
        const FrameId frameId = frameIdOf(pyramids, k);
        for (uint32_t i = 0; i < features.size(); ++i) {
            const FeatureBase& f = features[i];
            const FeatureBase::TrackInOneCamera* t = trackOf(f, k);
            PixelPos p;
            // Without a pixel for the prediction the feature is left out for this camera
            // altogether, including its measurement and its share in the outlier count.
            if (!t || !DebugHelper::toPixel(t->getCurrentPredictedLocationPix(), p))
                continue;
            const bool high = highlighted && highlighted->count(f.getId());
            highlightedCount += high;
            const Pixel24& mark = high ? kind.highlightMark : kind.mark;
            AR::CV::Draw::drawCircle(canvas, p, kind.rp, mark);
            const bool tracked = t->getTrackStatus(frameId);
            PixelPos m;
            if ((tracked || t->mOutlier) && DebugHelper::toPixel(t->getCurrentMeasurement().pix, m)) {
                if (!t->mOutlier) {
                    AR::CV::Draw::drawCircle(canvas, m, kind.rm, mark);
                } else if (isInside(m, w, h, kind.s)) {
                    for (int x = m(0) - kind.s; x < m(0) + kind.s; ++x)
                        AR::CV::Draw::set(canvas, x, m(1), mark);
                    for (int y = m(1) - kind.s; y < m(1) + kind.s; ++y)
                        AR::CV::Draw::set(canvas, m(0), y, mark);
                }
                // Drawn for outliers too, even where the cross was left out near the border, so
                // the rejected offset stays visible.
                AR::CV::Draw::drawLine(canvas, p, m, mark, true);
            }
            // Only camera 0 counts, so a feature rejected in both cameras is not counted twice.
            if (k == 0 && t->mOutlier)
                ++outliers;
            AR::CV::Draw::drawNumber(canvas, f.getId(), p, kind.number);
        }
    }
    if (mImages.empty())
        return;
    // The total is the length of the list, including features that had no pixel to draw.
    AR::CV::Draw::drawNumber(mImages[0], int(features.size()), kind.countAt, kind.countColour);
    if (highlighted)
        AR::CV::Draw::drawNumber(mImages[0], highlightedCount, kind.highlightCountAt, kind.highlightMark);
    AR::CV::Draw::drawNumber(mImages[0], outliers, kind.outlierAt, kind.countColour);
}

// Draws the recent path of each listed feature as line segments between successive observations.
// Later lists are painted over earlier ones, so map trails end up on top.
void DebugHelper::DebugImageWriterSFC::draw(const FeatureTracks& tracks, int frameIdx,
                                            const FeatureListView& inStateFeatures,
                                            const FeatureListView& outStateFeatures,
                                            const FeatureListView& mapFeatures) {
    if (!mEnabled)
        return;
    struct Trail {
        const FeatureListView* features;
        Pixel24 bright, dark;
    };
    const Trail trails[3] = {{&inStateFeatures, RED, Pixel24{{80, 0, 0}}},
                             {&outStateFeatures, BLUE, Pixel24{{0, 0, 80}}},
                             {&mapFeatures, GREEN, Pixel24{{0, 80, 0}}}};
    for (uint32_t k = 0; k < mImages.size(); ++k)
        for (const Trail& trail : trails)
            for (uint32_t i = 0; i < trail.features->size(); ++i) {
                const FeatureTracks::Track& t = tracks.getFeatureTrack((*trail.features)[i].getId(), int(k));
                // Segment j joins observations j and j + 1, so a track with fewer than two
                // observations, such as the shared empty one, draws nothing.
                for (int j = 0; j + 1 < t.count; ++j) {
                    // frameIdx - 8 in 64 bits: the first frames must not wrap.
                    if (int64_t(t.observations[j].frameIdx) < int64_t(frameIdx) - FeatureTracks::MAX_TRAIL_AGE)
                        continue;
                    // The flag of the newer end picks the shade. Observations stored by
                    // FeatureTracks::add() carry true and come out bright; dark needs one added
                    // directly with false.
                    AR::CV::Draw::drawLine(mImages[k], t.observations[j].pos, t.observations[j + 1].pos,
                                           t.observations[j + 1].flag ? trail.bright : trail.dark, true);
                }
            }
}

void DebugHelper::DebugImageWriterSFC::draw(const ImgPyramids& pyramids, const FeatureListView& inStateFeatures) {
    if (!mEnabled)
        return;
    // The last two values are placeholders, since no highlighted set is passed. Each kind has its
    // own radii and its own column for the counts, so the three overlays can share a canvas.
    static const Kind kind{RED, Pixel24{{255, 127, 0}}, 4, 8, 8, PixelPos(12, 5), PixelPos(12, 13), RED,
                           RED, PixelPos(0, 0)};
    drawMarks(pyramids, inStateFeatures, kind, nullptr);
}

void DebugHelper::DebugImageWriterSFC::draw(const ImgPyramids& pyramids, const FeatureListView& outStateFeatures,
                                            const AR::Common::FlatSet<int>& highlighted) {
    if (!mEnabled)
        return;
    // The highlighted count stands at column 36, to the right of this list's own counts at column
    // 24.
    static const Kind kind{BLUE, Pixel24{{127, 0, 255}}, 3, 7, 7, PixelPos(24, 5), PixelPos(24, 13), BLUE,
                           HIGHLIGHT, PixelPos(36, 5)};
    drawMarks(pyramids, outStateFeatures, kind, &highlighted);
}

// Marks all map features with small circles, then adds a ring of radius 20 around the selected
// ones. The order matters: the bright id of a selected feature is painted over the darker one from
// drawMarks().
void DebugHelper::DebugImageWriterSFC::draw(const ImgPyramids& pyramids, const FeatureListView& mapFeatures,
                                            const FeatureListView& selectedMapFeatures) {
    if (!mEnabled)
        return;
    static const Kind kind{GREEN, Pixel24{{0, 127, 0}}, 2, 6, 6, PixelPos(51, 5), PixelPos(51, 13), GREEN,
                           GREEN, PixelPos(0, 0)};
    drawMarks(pyramids, mapFeatures, kind, nullptr);
    for (uint32_t i = 0; i < selectedMapFeatures.size(); ++i) {
        const FeatureBase& f = selectedMapFeatures[i];
        // Two entries suffice because an enabled writer holds exactly two canvases.
        PixelPos p[2];
        bool ok[2] = {false, false};
        for (uint32_t k = 0; k < mImages.size(); ++k) {
            const FeatureBase::TrackInOneCamera* t = trackOf(f, k);
            ok[k] = t && DebugHelper::toPixel(t->getCurrentPredictedLocationPix(), p[k]);
            if (ok[k])
                AR::CV::Draw::drawCircle(mImages[k], p[k], 20, GREEN);
        }
        for (uint32_t k = 0; k < mImages.size(); ++k)
            if (ok[k])
                AR::CV::Draw::drawNumber(mImages[k], f.getId(), p[k], GREEN);
    }
}

} // namespace VIO
