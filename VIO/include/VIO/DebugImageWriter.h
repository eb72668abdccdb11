// VIO::DebugImageWriter: one colour JPEG per frame of one camera showing where
// the in-state features and the map features are predicted and which map
// features were picked for tracking. Scoped: construction copies the camera's
// level-0 image into the canvas and fixes the file name, the draws add
// circles, destruction writes the file (JPEG whatever the name's extension).
//
// Used on the camera command thread only; the image index is a plain static.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "VIO/InStateFeature.h"

#include "AR/CV/Image/Image.h"
#include "AR/Common/Vector.h"

#include <string>
#include <type_traits>
#include <utility>

namespace VIO {

class DebugImageWriter {
public:
    // The pattern is printf text with one integer conversion for the image
    // number (see DebugHelper::formatFilename); a refused pattern leaves the
    // writer disabled.
    DebugImageWriter(bool enabled, const ImgPyramid8UWithIdx& pyramid, const std::string& filenamePattern);
    ~DebugImageWriter();
    DebugImageWriter(const DebugImageWriter&) = delete;
    DebugImageWriter& operator=(const DebugImageWriter&) = delete;

    // Green circles of radius 7 and 8 at the predicted locations in camera cameraIdx.
    void drawInstateFeatures(int cameraIdx, const InStateFeatureVector& features);
    // Selected: yellow circles of radius 7 and 8; otherwise one grey-teal circle of radius 4.
    void drawMapFeatures(int cameraIdx, const FeatureBasePtrVector& features, bool selected);
    // Scored candidates (score, map feature); drawn as not selected.
    template <class MapFeatureT, class = std::enable_if_t<std::is_base_of<FeatureBase, MapFeatureT>::value>>
    void drawMapFeatures(int cameraIdx, const AR::Common::Vector<std::pair<float, MapFeatureT*>>& features) {
        if (!mEnabled)
            return;
        FeatureBasePtrVector list;
        for (uint32_t i = 0; i < features.size(); ++i)
            list.push_back(features[i].second);
        drawMapFeatures(cameraIdx, list, false);
    }

    bool isEnabled() const { return mEnabled; }
    const std::string& getFilename() const { return mFilename; }
    // The canvas as drawn so far (empty when disabled).
    const AR::CV::Image<AR::CV::Pixel24>& getImage() const { return mImage; }

    // The process-wide image number of the next enabled writer.
    static int frameIdx;

private:
    void drawCircles(int cameraIdx, const FeatureBase& feature, const int* radii, int count,
                     const AR::CV::Pixel24& colour);

    bool mEnabled = false;
    AR::CV::Image<AR::CV::Pixel24> mImage;
    std::string mFilename;
};

} // namespace VIO
