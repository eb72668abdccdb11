/*
 * Turns a keyframe's depth map into the ICP features stored on that keyframe. The extract method
 * checks its input, brings the depth to float metres, keeps a coarse copy, optionally smooths it
 * with a bilateral filter, picks reference points by the configured method and averages them per
 * grid cell. The helpers above it do the pixel work and treat depth 0 as no measurement. The held
 * camera and the two image buffers are reused between calls and follow the depth map's size, so
 * one extractor can serve only one call at a time.
 */
#include "SLAM/ICPFeatureExtractor.h"

#include "SLAM/ICPReferenceFromDepthMap.h"
#include "SLAM/SourceKeyframe.h"

#include "AR/CV/Camera/CameraUtil.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"
#include "AR/Common/Time.h"

#include <cmath>
#include <cstring>

namespace SLAM {

namespace ICPFeatureExtractorHelper {

namespace {

double roundTo6(double v) {
    return std::round(v * 1e6) / 1e6;
}

// Weights of the bilateral filters, computed once. The 5x5 binomials sum to 1, the centre being
// 36/256; the 7x7 values are a Gaussian of sigma 3 (18 is 2 * 3 * 3), normalised before rounding.
// Since filterPixel divides by the weights it used, the filters don't depend on these sums.
struct WeightTables {
    float spatial5[25];
    float spatial7[49];
    float range[256];
    WeightTables() {
        const int binomial[5] = {1, 4, 6, 4, 1};
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 5; ++c)
                spatial5[r * 5 + c] = float(binomial[r] * binomial[c]) / 256.f;
        double sum = 0.0;
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                sum += std::exp(-double(dx * dx + dy * dy) / 18.0);
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                spatial7[(dy + 3) * 7 + dx + 3] = float(roundTo6(std::exp(-double(dx * dx + dy * dy) / 18.0) / sum));
        // Indexed by the scaled depth difference that filterPixel truncates to 0..255. Entry 0 is
        // 1, entry 85 about 0.2357, and entry 255 still rounds to 0.000002 rather than to zero.
        for (int t = 0; t < 256; ++t)
            range[t] = float(roundTo6(std::exp(-double(t * t) / 5000.0)));
    }
};

// Built on first use; initialisation of a local static is thread-safe, and the table pointers that
// Filter hands out stay valid because the object is never rebuilt.
const WeightTables& tables() {
    static const WeightTables t;
    return t;
}

bool infoLogged() {
    return AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO;
}

// One output pixel of a (2R+1) x (2R+1) window. CHECKED skips taps beyond the
// image (only the sparse lattice's last row and column reach there).
template <int R, bool CHECKED>
inline float filterPixel(const float* src, int pitch, int W, int H, int x, int y, float range, const float* spatial,
                         const float* rangeWeights) {
    // A hole in the depth map stays a hole, and the zero test inside the loop keeps holes from
    // pulling the average of their neighbours towards 0.
    const float c = src[y * pitch + x];
    if (c == 0.f)
        return 0.f;
    float sumW = 0.f, sumWV = 0.f;
    for (int dy = -R; dy <= R; ++dy) {
        const int yy = y + dy;
        if (CHECKED && (yy < 0 || yy >= H))
            continue;
        const float* row = src + yy * pitch + x;
        // Points at the middle weight of the window row, so that dx can index both this row and
        // the image row from -R to R.
        const float* weights = spatial + (dy + R) * (2 * R + 1) + R;
        for (int dx = -R; dx <= R; ++dx) {
            if (CHECKED && (x + dx < 0 || x + dx >= W))
                continue;
            const float v = row[dx];
            if (v == 0.f)
                continue;
            // A difference equal to range gives 255. With range 0.03, a neighbour 0.01 away gives
            // t = 85 and weight factor 0.2357, while one 0.04 away gives 340 and is dropped, which
            // keeps depth edges sharp.
            const float t = std::fabs(v - c) * 255.f / range;
            if (!(t < 256.f)) // trunc(t) > 255, also for an infinite difference
                continue;
            const float w = weights[dx] * rangeWeights[int(t)];
            sumW += w;
            sumWV += w * v;
        }
    }
    // For a finite centre the divisor can't be 0: the centre tap has difference 0, range weight 1
    // and a positive spatial weight.
    return sumWV / sumW;
}

// The negated comparison also refuses a NaN range. The filters never allocate dst, so the caller
// must give it the size of src beforehand; row pitches may differ.
bool refuses(const DepthImage& src, const DepthImage& dst, float range) {
    return !(range > 0.f) || !src.pixels() || !dst.pixels() || src.width() <= 0 || src.height() <= 0 ||
           src.size() != dst.size();
}

// What one filter run needs: the images' rows, the tables and its stopwatch.
struct FilterRun {
    // Takes raw pixel pointers, so neither image may be reallocated while the run lives. Construct
    // it only after refuses() has passed; the stopwatch starts here.
    FilterRun(const DepthImage& src, DepthImage& dst)
        : t(tables()), W(src.width()), H(src.height()), sp(src.bufferSize()(0)), dp(dst.bufferSize()(0)),
          s(src.pixels()), d(dst.pixels()) {
        timing.beginSection(true);
    }
    template <int R, bool CHECKED>
    void pixel(int x, int y, float range, const float* spatial) {
        d[y * dp + x] = filterPixel<R, CHECKED>(s, sp, W, H, x, y, range, spatial, t.range);
    }
    // The format must hold exactly one floating-point conversion, which receives the elapsed time.
    void log(const char* format) {
        if (infoLogged())
            AR_LOG_INFO(format, timing.getDuration(true) * 1000.f);
    }
    const WeightTables& t;
    const int W, H, sp, dp;
    const float* s;
    float* d;
    AR::Common::Timing timing;
};

} // namespace

const float* Filter::spatialWeights5x5() {
    return tables().spatial5;
}
const float* Filter::spatialWeights7x7() {
    return tables().spatial7;
}
const float* Filter::rangeWeights() {
    return tables().range;
}

// Filters every pixel whose 5x5 window fits in the image. The two-pixel border of dst is not
// written, so the caller must clear it if old values matter.
bool Filter::bilateral5x5(const DepthImage& src, DepthImage& dst, float range) {
    if (refuses(src, dst, range))
        return false;
    FilterRun run(src, dst);
    for (int y = 2; y <= run.H - 3; ++y)
        for (int x = 2; x <= run.W - 3; ++x)
            run.pixel<2, false>(x, y, range, run.t.spatial5);
    run.log("  Bilateral filter applied in %.2fms");
    return true;
}

// Filters only small crosses around lattice points, leaving all other pixels of dst as they were.
// Steps of 2 or less, including 0 and negative ones, go to the dense filter, since such crosses
// would overlap and a step of 0 would never end the loops.
bool Filter::bilateral5x5(const DepthImage& src, DepthImage& dst, float range, int step) {
    if (step <= 2)
        return bilateral5x5(src, dst, range);
    if (refuses(src, dst, range))
        return false;
    FilterRun run(src, dst);
    // A step beyond the image has no lattice point; capped, the lattice index cannot overflow.
    if (step > run.W + run.H)
        step = run.W + run.H;
    // The lattice point and its four direct neighbours.
    static const int kDx[5] = {0, -1, 0, 1, 0};
    static const int kDy[5] = {-1, 0, 0, 0, 1};
    // For 640x480 and step 10 the centres are x = 11, 21, ..., 631 and y = 11, 21, ..., 471. A
    // centre may lie at W - 3; its right neighbour's window then ends at column W, one beyond the
    // image, hence the checked variant.
    for (int y = 1 + step; y < run.H - 2; y += step)
        for (int x = 1 + step; x < run.W - 2; x += step)
            for (int k = 0; k < 5; ++k)
                run.pixel<2, true>(x + kDx[k], y + kDy[k], range, run.t.spatial5);
    run.log("  Bilateral filter applied in %.2fms");
    return true;
}

// Unlike the 5x5 filters this one clears dst first, so the four-pixel border, and the skipped
// pixels when everySecondPixel is set, end up as 0.
bool Filter::bilateral7x7(const DepthImage& src, DepthImage& dst, float range, bool everySecondPixel) {
    if (refuses(src, dst, range))
        return false;
    FilterRun run(src, dst);
    for (int y = 0; y < run.H; ++y)
        std::memset(run.d + y * run.dp, 0, size_t(run.W) * sizeof(float));
    const int inc = everySecondPixel ? 2 : 1;
    for (int y = 4; y <= run.H - 5; y += inc)
        for (int x = 4; x <= run.W - 5; x += inc)
            run.pixel<3, false>(x, y, range, run.t.spatial7);
    run.log("  Bilateral 7x7 filter applied in %.2fms");
    return true;
}

// Picks single pixels instead of averaging, so holes are not blended into valid depths. A factor
// below 1 leaves dst with size 0x0. The memset requires T to be a plain type for which zero bytes
// are valid.
template <class T>
void subsampleImage(const AR::CV::Image<T>& src, AR::CV::Image<T>& dst, int factor) {
    if (factor < 1) {
        AR_LOG_ERROR("ICPFeatureExtractorHelper::subsampleImage: factor %d is below 1", factor);
        dst.allocPixels(AR::Math::Vec2I(0, 0), AR::Common::MEMORY_ALIGNMENT_16);
        return;
    }
    const int dw = src.width() / factor, dh = src.height() / factor;
    // An image smaller than factor in either direction stops here, before the divisions by dw and
    // dh.
    if (!dst.allocPixels(AR::Math::Vec2I(dw, dh), AR::Common::MEMORY_ALIGNMENT_16) || dw == 0 || dh == 0)
        return;
    // The stride is derived again from the output size and can exceed factor: width 10 with factor
    // 4 gives dw = 2 and sx = 5, so columns 0 and 5 are read. The last index, (dw - 1) * sx, stays
    // below the width.
    const int sx = src.width() / dw, sy = src.height() / dh;
    const int sp = src.bufferSize()(0), dp = dst.bufferSize()(0);
    const T* s = src.pixels();
    T* d = dst.pixels();
    for (int j = 0; j < dh; ++j) {
        std::memset(static_cast<void*>(d + j * dp), 0, size_t(dw) * sizeof(T));
        for (int i = 0; i < dw; ++i)
            d[j * dp + i] = s[size_t(j) * sy * sp + size_t(i) * sx];
    }
}

// The template is defined in this source file, so each further pixel type used elsewhere needs its
// own instantiation here.
template void subsampleImage<float>(const AR::CV::Image<float>&, AR::CV::Image<float>&, int);

// Maps minDepth to lowest and maxDepth to 255, clamping depths outside. With range 0.5 to 4.5 and
// lowest 55 the scale is 50, so depth 2.5 becomes 155. A lowest above 0 keeps near depths distinct
// from missing ones, which are written as 0.
void writeDepthmap(const char* fileName, const DepthImage& depth, float minDepth, float maxDepth, uint8_t lowest) {
    if (!(maxDepth > minDepth)) {
        AR_LOG_ERROR("ICPFeatureExtractorHelper::writeDepthmap: depth range [%f, %f] is empty", minDepth, maxDepth);
        return;
    }
    AR::CV::Image8 image;
    if (!image.allocPixels(depth.size(), AR::Common::MEMORY_ALIGNMENT_16))
        return;
    const float scale = float(255 - lowest) / (maxDepth - minDepth);
    const int W = depth.width(), H = depth.height();
    const int sp = depth.bufferSize()(0), dp = image.bufferSize()(0);
    for (int y = 0; y < H; ++y) {
        unsigned char* out = image.pixels() + y * dp;
        const float* in = depth.pixels() + y * sp;
        for (int x = 0; x < W; ++x) {
            const float d = in[x];
            // Negated so that NaN is written as missing too, instead of reaching the conversion to
            // int.
            if (!(d >= 0.01f)) {
                out[x] = 0;
                continue;
            }
            const float clamped = d < minDepth ? minDepth : (d > maxDepth ? maxDepth : d);
            const int value = int(lowest) + int((clamped - minDepth) * scale);
            out[x] = static_cast<unsigned char>(value > 255 ? 255 : value);
        }
    }
    AR::CV::ImageIO::writePGM(AR::Common::Path(fileName), image, false);
}

} // namespace ICPFeatureExtractorHelper

namespace {

// Compares values exactly, without tolerance, so another camera object with equal intrinsics
// counts as the same one.
bool sameIntrinsics(const AR::CV::Camera<float>& a, const AR::CV::Camera<float>& b) {
    return a.getSize() == b.getSize() && a.getOriginalFocalLength() == b.getOriginalFocalLength() &&
           a.getPrincipalPoint() == b.getPrincipalPoint() &&
           a.getRadialDistortionCoeffs() == b.getRadialDistortionCoeffs() &&
           a.getTangentialDistortionCoeffs() == b.getTangentialDistortionCoeffs() &&
           a.getRadialDistortionModel() == b.getRadialDistortionModel();
}

} // namespace

ICPFeatureExtractor::ICPFeatureExtractor(Config_Vesk& config) : mConfig(config.SLAM.Mapper.ICPFeatureExtractor) {}

ICPFeatureExtractor::~ICPFeatureExtractor() = default;

void ICPFeatureExtractor::allocateImagePixels(const AR::Math::Vec2I& size) {
    mFilteredDepth.allocPixels(size, AR::Common::MEMORY_ALIGNMENT_16, false);
    mMetricDepth.allocPixels(size, AR::Common::MEMORY_ALIGNMENT_16, false);
}

// Averages the reference points falling into each cell of a fixed grid laid over the image. Only
// the size of depth is used, to scale pixels to cells, so camera must have that same size. The
// result has one entry per cell in row order, with a default vector for an empty cell, so an index
// always names the same cell.
void ICPFeatureExtractor::computeFeatureCenters(const ICPFeatureExtractorHelper::DepthImage& depth,
                                                const AR::Math::SE3<float>& pose, const CameraPtr& camera,
                                                ICPFeatures* record) {
    constexpr int kColumns = ICPFeatures::GRID_COLUMNS, kRows = ICPFeatures::GRID_ROWS;
    AR::Math::Vec3F sums[kRows * kColumns];
    int counts[kRows * kColumns] = {};
    const float sx = float(kColumns) / float(depth.width());
    const float sy = float(kRows) / float(depth.height());
    for (const auto& reference : record->mReferencePoints) {
        const AR::Math::Vec3F p(reference[0], reference[1], reference[2]);
        const AR::Math::Vec3F q = pose.rotation() * p + pose.translation();
        AR::Math::Vec2F pixel;
        const bool success = camera && camera->tryProjectToPix(q, pixel);
        if (!success) {
            AR_REPORT("success");
            continue;
        }
        const float u = pixel[0] * sx, v = pixel[1] * sy;
        // A pixel off the grid (not expected for points of the same depth map) is left out.
        if (!(u > -1.f && u < float(kColumns) && v > -1.f && v < float(kRows)))
            continue;
        // Truncation gives the cell: u = 2.7, v = 1.2 is column 2 of row 1, index kColumns + 2.
        // Values between -1 and 0 truncate to 0 and so join the first column or row.
        const int cell = int(v) * kColumns + int(u);
        // Sums the point as stored, not the transformed q, so the centres share the frame of the
        // reference points.
        sums[cell] = sums[cell] + p;
        ++counts[cell];
    }
    record->mFeatureCenters.clear();
    record->mFeatureCenters.adjustBlock(kRows * kColumns);
    for (int cell = 0; cell < kRows * kColumns; ++cell) {
        const float n = float(counts[cell]);
        record->mFeatureCenters.push_back(counts[cell] ? AR::Math::Vec3F(sums[cell][0] / n, sums[cell][1] / n,
                                                                         sums[cell][2] / n)
                                                       : AR::Math::Vec3F());
    }
}

// Returns the number of reference points, or -1 when the input is refused or the metric buffer has
// no pixels. A keyframe gets its features once; a second call for it is refused.
int ICPFeatureExtractor::extract(SourceKeyframe* keyframe, const CameraPtr& camera) {
    if (!keyframe) {
        AR_LOG_ERROR("ICPFeatureExtractor::execute(): keyframe is null");
        return -1;
    }
    const unsigned uniqueId = keyframe->getId().getUniqueId().get();
    if (keyframe->getICPFeatures()) {
        AR_LOG_ERROR("ICPFeatureExtractor::execute(): keyframe %d already has ICP features", uniqueId);
        return -1;
    }
    const SourceKeyframe::ImageConstPtr depth = keyframe->getDepthImage();
    if (!depth) {
        AR_LOG_ERROR("ICPFeatureExtractor::execute(): keyframe %d doesn't have the depth map", uniqueId);
        return -1;
    }
    if (!camera) {
        AR_LOG_ERROR("ICPFeatureExtractor::execute(): keyframe %d comes without a camera", uniqueId);
        return -1;
    }
    const bool millimetres = depth->getFormat() == AR::Common::DEPTH_USHORT;
    const int W = depth->getWidth(), H = depth->getHeight();
    const size_t pixelBytes = millimetres ? sizeof(uint16_t) : sizeof(float);
    // The stride must be a whole number of pixels because the float view below takes its row pitch
    // in floats, not bytes.
    if (W <= 0 || H <= 0 || !depth->getData() || depth->getStride() < size_t(W) * pixelBytes ||
        depth->getStride() % pixelBytes != 0) {
        AR_LOG_ERROR("ICPFeatureExtractor::execute(): keyframe %d has a depth map of %dx%d pixels and %u bytes a row, "
                     "which is not a depth map",
                     uniqueId, W, H, unsigned(depth->getStride()));
        return -1;
    }
    const AR::Math::Vec2I depthSize(W, H);
    const AR::Math::Vec2F depthSizeF{float(W), float(H)};

    // The camera of the depth map's size. A new argument camera counts only
    // when its intrinsics differ from those the held camera was made from.
    if (!mCamera || mCamera->getSize()[0] * mCamera->getSize()[1] == 0.f ||
        !sameIntrinsics(*camera, mSourceIntrinsics)) {
        mCamera = camera;
        // Keeps the intrinsics as passed in, before any resizing. With a 1280x720 camera and
        // 640x360 depth, mCamera ends up at 640x360, yet the next call with the same camera still
        // matches here and rebuilds nothing.
        mSourceIntrinsics = *camera;
        allocateImagePixels(depthSize);
    }
    // Also catches a change of depth size under an unchanged camera. Resizing starts from the
    // argument, not from the already resized mCamera, so rescaling errors don't pile up.
    if (!(mCamera->getSize() == depthSizeF)) {
        mCamera = AR::CV::changeSize(*camera, depthSizeF);
        allocateImagePixels(depthSize);
    }

    ICPFeatureExtractorHelper::DepthImage view;
    // Follows the newest stage of the depth: the view or mMetricDepth first, then mFilteredDepth
    // if filtering is on.
    const ICPFeatureExtractorHelper::DepthImage* metric = &view;
    if (millimetres) {
        if (!mMetricDepth.pixels()) {
            AR_REPORT("dst != nullptr");
            return -1;
        }
        const int dp = mMetricDepth.bufferSize()(0);
        for (int y = 0; y < H; ++y) {
            const uint16_t* in = reinterpret_cast<const uint16_t*>(depth->getData() + size_t(y) * depth->getStride());
            float* out = mMetricDepth.pixels() + y * dp;
            for (int x = 0; x < W; ++x)
                out[x] = float(in[x]) * 0.001f;
        }
        metric = &mMetricDepth;
    } else {
        // Read only; the view never writes through the keyframe's pixels.
        view.setView(reinterpret_cast<float*>(depth->getData()), depthSize, int(depth->getStride() / sizeof(float)),
                     H);
    }

    ICPFeatures::Ptr record(new ICPFeatures());
    // Taken before filtering, so the coarse copy holds unsmoothed depths. Widths 640 and 320 both
    // give 80 columns.
    ICPFeatureExtractorHelper::subsampleImage(*metric, record->mSubsampledDepth, metric->width() > 320 ? 8 : 4);

    const bool normal = mConfig.referenceMethod == ICPReferenceMethod::NORMAL;
    // Width 0 or less turns filtering off, 1 and 2 choose the 5x5 filter, larger values the 7x7
    // one. The buffer is cleared first because the 5x5 filters leave pixels unwritten, where
    // depths of the previous keyframe would otherwise remain. The step passed to the 5x5 filter is
    // the one the chosen reference method gets below.
    if (mConfig.bilateralFilterWidth > 0) {
        if (mFilteredDepth.pixels()) {
            const int fp = mFilteredDepth.bufferSize()(0);
            for (int y = 0; y < mFilteredDepth.height(); ++y)
                std::memset(mFilteredDepth.pixels() + y * fp, 0, size_t(mFilteredDepth.width()) * sizeof(float));
        }
        if (mConfig.bilateralFilterWidth > 2)
            ICPFeatureExtractorHelper::Filter::bilateral7x7(*metric, mFilteredDepth, 0.03f, false);
        else
            ICPFeatureExtractorHelper::Filter::bilateral5x5(*metric, mFilteredDepth, 0.3f,
                                                            normal ? mConfig.samplingStep : mConfig.sampleGrid);
        metric = &mFilteredDepth;
    }

    const AR::Math::SE3<float> identity;
    bool methodKnown = true;
    switch (mConfig.referenceMethod) {
    case ICPReferenceMethod::NORMAL:
        // Tested before the casts to size_t, which would turn a negative value into a huge one. On
        // failure the record is still attached, without points, and the call returns 0.
        if (mConfig.maxPoints < 0 || mConfig.samplingStep < 1)
            AR_LOG_ERROR("ICPFeatureExtractor::execute(): maxPoints %d and samplingStep %d must not be negative and "
                         "at least 1; keyframe %d gets no reference points",
                         mConfig.maxPoints, mConfig.samplingStep, uniqueId);
        else {
            ICPFeatures::ReferenceVector points = AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(
                *metric, identity, *mCamera, size_t(mConfig.maxPoints), size_t(mConfig.samplingStep));
            record->mReferencePoints.swap(points);
        }
        break;
    case ICPReferenceMethod::GRID: {
        ICPFeatures::ReferenceVector points =
            AR::CV::setICPReferenceFromDepthMap<float>(*metric, identity, *mCamera, mConfig.sampleGrid);
        record->mReferencePoints.swap(points);
        break;
    }
    default:
        AR_REPORT("false");
        methodKnown = false;
        break;
    }
    // For an unknown method the centres stay unfilled, but the record with its subsampled depth is
    // still attached and 0 is returned.
    if (methodKnown)
        computeFeatureCenters(*metric, identity, mCamera, record.get());

    // Attached last: each return of -1 comes earlier and leaves the keyframe as it was.
    keyframe->icpFeatures = record;
    return int(record->mReferencePoints.size());
}

} // namespace SLAM
