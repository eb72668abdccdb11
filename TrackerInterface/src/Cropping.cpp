// Cropped views of the frames and a calibration cropped to match.
#include "TrackerInterface/HeadTracker.h"

#include "AR/CV/Camera/CameraModel.h"
#include "AR/Common/Logger.h"

#include <cstdint>

namespace TrackerInterface {

using AR::Common::ConfigNode;
using AR::Common::ParseResult;

namespace {

// Falling short of this is logged as an error and nothing more; the frame still goes to the
// back-end.
constexpr uint16_t MIN_ALIGNMENT = 16;

// A side missing from the tag counts as success, so a Crop tag may name just the sides it cuts. A
// value that does not parse is the one failure.
bool readCrop(const ConfigNode& node, const char* key, int32_t& value) {
    return node.ifExistsGetDescendentAttribute(key, value, nullptr) != ParseResult::ParseError;
}

} // namespace

// An empty map gives false, as does one whose crops are all zero. HeadTracker::init() then passes
// the calibration on as it is, without cloning the rig and rebuilding its cameras.
bool HeadTracker::Config_CroppingConfig::anyNonZero() const {
    for (const auto& kv : crops)
        if (!kv.second.isZero())
            return true;
    return false;
}

// Without a Cropping node nothing is cropped and the result is true. A false return can leave some
// crops already stored, so the front must not be used until a later init succeeds.
bool HeadTracker::Config_CroppingConfig::init(const ConfigNode& config) {
    // Crops of an earlier (failed) init must not reach this one's calibration or frames.
    *this = Config_CroppingConfig();
    const ConfigNode* node = config.getChild("Cropping");
    if (node == nullptr)
        return true;
    if (node->ifExistsGetDescendentAttribute("cropCalibration", cropCalibration, nullptr) == ParseResult::ParseError)
        return false;
    // Every child must be a Crop tag. A misspelt tag fails the initialisation, because ignoring it
    // would leave that camera uncropped without notice.
    for (size_t i = 0; i < node->getNumChildren(); ++i) {
        const ConfigNode& child = *node->getChildAt(i);
        if (child.getName() != "Crop") {
            AR_LOG_ERROR("Found child with name %s inside Cropping node", child.getName().c_str());
            return false;
        }
        std::string name;
        if (child.ifExistsGetDescendentAttribute("cam_name", name, nullptr) != ParseResult::Exists) {
            AR_LOG_ERROR("Attribute 'cam_name' (camera name) is required in Crop tag");
            return false;
        }
        // insert() leaves an existing entry alone, so a second Crop tag for the same camera writes
        // into the first one's values instead of starting from a fresh Crop.
        Crop& crop = crops.insert({AR::CV::CamImageId(name.c_str()), Crop()}).first->second;
        if (!readCrop(child, "cropL", crop.cropL) || !readCrop(child, "cropR", crop.cropR) ||
            !readCrop(child, "cropT", crop.cropT) || !readCrop(child, "cropB", crop.cropB))
            return false;
        // A negative side would make the view larger than its source and let it reach outside the
        // caller's pixels.
        if (crop.cropL < 0 || crop.cropR < 0 || crop.cropT < 0 || crop.cropB < 0) {
            AR_LOG_ERROR("Crops must not be negative");
            return false;
        }
        // Sums in 64 bits: configured crops near the 32-bit limit must not overflow.
        if ((int64_t(crop.cropT) + crop.cropB) % 8 != 0) {
            // The test is on the sum of both sides, not on each: cropT 3 with cropB 5 removes 8
            // rows and passes. A height of 480 then becomes 472, still a multiple of 8 because 480
            // is one.
            AR_LOG_ERROR("cropT and cropB must be set so that the height after cropping is a multiple of 8");
            return false;
        }
        if ((int64_t(crop.cropL) + crop.cropR) % 8 != 0) {
            AR_LOG_ERROR("croLT and cropR must be set so that the width after cropping is a multiple of 8");
            return false;
        }
        // Stricter than the sum above, since each side is tested alone. cropL moves the start of
        // every row and so affects the alignment that cropImages() checks; cropT moves the start
        // by whole rows.
        if (crop.cropL % kMultipleLR != 0 || crop.cropR % kMultipleLR != 0) {
            AR_LOG_ERROR("cropL and cropR must both be multiples of %d", kMultipleLR);
            return false;
        }
    }
    // Compares every entry with the first one. Cameras without a Crop tag have no entry here and
    // take no part in the comparison.
    if (crops.size() > 1) {
        const Crop& first = crops.begin()->second;
        for (const auto& kv : crops) {
            if (!(kv.second == first)) {
                AR_LOG_ERROR("All images must have the same crop at the moment");
                return false;
            }
        }
    }
    return true;
}

// Works on a clone of the rig, so the caller's calibration stays as it was. One camera that cannot
// be cropped gives nullopt for the whole rig, and init() then fails before a back-end is made.
std::optional<VIO::CalibrationResult> HeadTracker::cropCalibration(const VIO::CalibrationResult& calibration) const {
    VIO::CalibrationResult::Rig rig = calibration.getCameraCalibration().clone();
    for (const auto& kv : mCropping.crops) {
        const AR::CV::CamImageId& id = kv.first;
        const Config_CroppingConfig::Crop& crop = kv.second;
        AR::CV::FullCamera<float>* camera = nullptr;
        for (size_t i = 0; i < rig.size(); ++i)
            if (rig[uint32_t(i)].getCamId() == id)
                camera = &rig[uint32_t(i)];
        // Going on without the camera would pair cropped images with an uncropped calibration, so
        // an unknown name ends the attempt.
        if (camera == nullptr) {
            AR::Common::logMultilineString(
                "Camera " + std::string(id.getName()) +
                    " not found in calibration. Make sure that the <Cropping> parameters refer to the names of the "
                    "cameras on this device (" +
                    AR::Common::to_string(rig.getCamIds()) + ")",
                AR::Common::Logger::ERROR);
            AR_LOG_ERROR("Calibration crop failed");
            return std::nullopt;
        }
        const IntrinsicCameraCalibrationWQT intrinsics = camera->getIntrinsics().toIDL();
        const int width = intrinsics.size[0], height = intrinsics.size[1];
        // For a width of 640 with cropL 16 and cropR 16 this gives 608. The 64-bit sum keeps very
        // large crops from wrapping round to a size that looks valid.
        const int64_t newWidth64 = int64_t(width) - crop.cropL - crop.cropR;
        const int64_t newHeight64 = int64_t(height) - crop.cropT - crop.cropB;
        if (newWidth64 <= 0 || newHeight64 <= 0) {
            AR_LOG_ERROR("Calibration crop failed");
            return std::nullopt;
        }
        // The sizes now lie between 1 and the original ones, because init() refused negative
        // crops, so they fit an int.
        const int newWidth = int(newWidth64), newHeight = int(newHeight64);
        const std::optional<IntrinsicCameraCalibrationWQT> translated = CamModel::translateCalibration(
            intrinsics, newWidth, newHeight, crop.cropL, crop.cropR, crop.cropT, crop.cropB);
        if (!translated) {
            AR_LOG_ERROR("Calibration crop failed");
            return std::nullopt;
        }
        CamModel::CameraModel<float> model(*translated);
        model.setupValidDistortionRange(180.f);
        const auto& rs = camera->getRSCorrector();
        // Built apart from the old camera, because init() still reads the pose, capture details
        // and delta from that one. It replaces the old camera after init() has succeeded.
        AR::CV::FullCamera<float> rebuilt;
        if (!rebuilt.init(model, camera->getCamReferenceToLocal(), id, rs.rsCorrectionEnable, rs.getLineTime(),
                          camera->getCaptureDetails(), camera->getDelta())) {
            AR_LOG_ERROR("Calibration crop failed");
            return std::nullopt;
        }
        *camera = rebuilt;
        AR_LOG_DEBUG("Cropping calibration to size (%d, %d)", newWidth, newHeight);
    }
    // Everything in the calibration other than the camera rig is carried over through the clone.
    VIO::CalibrationResult cropped = calibration.clone();
    cropped.setCameraCalibration(rig);
    return cropped;
}

// Makes a camera's view on first use and reuses it for later frames. Each view sits behind its own
// unique_ptr, so a pointer already put into mCroppedImages stays valid when the list grows for the
// next camera.
AR::CV::Image8& HeadTracker::viewFor(const AR::CV::CamImageId& id) {
    for (auto& entry : mCroppedViews)
        if (entry.first == id)
            return *entry.second;
    mCroppedViews.emplace_back(id, std::make_unique<AR::CV::Image8>());
    return *mCroppedViews.back().second;
}

// Fills mCroppedImages with views onto the caller's pixels, without copying them, so the result
// must not be used after the caller's images are gone.
bool HeadTracker::cropImages(const VIO::CamImageMap& images) {
    mCroppedImages.mImageMap.clear();
    for (const auto& kv : images.mImageMap) {
        const AR::CV::Image8& source = *kv.second;
        // A camera without a crop goes on as the caller's own image.
        const auto found = mCropping.crops.find(kv.first);
        if (found == mCropping.crops.end()) {
            mCroppedImages.addImage(&source);
            continue;
        }
        const Config_CroppingConfig::Crop& crop = found->second;
        // Measured on the frame itself, since its size may differ from the one in the calibration.
        const int64_t width = int64_t(source.width()) - crop.cropL - crop.cropR;
        const int64_t height = int64_t(source.height()) - crop.cropT - crop.cropB;
        if (width <= 0 || height <= 0) {
            // A view outside the caller's pixels would be read by the back-end.
            AR_LOG_ERROR("Crop (%d, %d, %d, %d) does not fit the %d x %d image of camera %s", // ours
                         crop.cropL, crop.cropR, crop.cropT, crop.cropB, source.width(), source.height(),
                         std::string(kv.first.getName()).c_str());
            // Images added earlier in this loop are dropped too, so that no partial set is left
            // behind.
            mCroppedImages.mImageMap.clear();
            return false;
        }
        if (source.getAlignment() < MIN_ALIGNMENT)
            AR::Common::logError("pair.second->alignment() >= MIN_ALIGNMENT", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        AR::CV::Image8& view = viewFor(kv.first);
        const int rowPixels = source.stride();
        // The view keeps the source's stride, so stepping down a row still passes over the cropped
        // columns. With a stride of 640, cropT 8 and cropL 16 it starts at byte 8 * 640 + 16 =
        // 5136.
        view.setView(const_cast<unsigned char*>(source.pixels()) + size_t(crop.cropT) * size_t(rowPixels) + crop.cropL,
                     AR::Math::Vec2I(int(width), int(height)), rowPixels, int(height));
        // The view is reused from frame to frame, so the stamp has to be copied anew each time.
        view.setDataTimestamp(source.getDataTimestamp());
        view.setCamId(source.getCamId());
        if (view.getAlignment() < MIN_ALIGNMENT)
            AR::Common::logError("croppedIm.alignment() >= MIN_ALIGNMENT", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        if (mFrameCounter <= 1)
            AR_LOG_DEBUG("Cropping frame to size (%d, %d)", int(width), int(height));
        mCroppedImages.addImage(&view);
    }
    return true;
}

} // namespace TrackerInterface
