// NewRelocator::QZWDetNetHardNetExtractor: observations with 128-float
// descriptors computed elsewhere, read per image from two text files named by
// the image's timestamp T: <rootFolder>/kps/T.txt (comma-separated, a header
// naming the columns, then one keypoint per line: "(x, y)" first, then
// "response", "size", "angle", "octave" in any order) and <rootFolder>/desc/T.txt
// (one line of 128 numbers per keypoint line). The pixels are not looked at.
//
// Observations come, in file order, from the leading run of keypoints whose
// response is not below thResponse, at most nfeatures of them when positive.
// A keypoint without a descriptor line of 128 numbers is logged and skipped.
//
// Unlike the other stages this one raises: std::runtime_error ("Could not open
// file: " + path) for a file it cannot open, std::invalid_argument and
// std::out_of_range for a field that holds no number or none a float can
// hold. Observations made before the error stay in the list. One thread.
#pragma once

#include "NewRelocator/FeatureExtractor.h"

#include "AR/Math/Vector.h"

#include <map>
#include <string>
#include <vector>

namespace NewRelocator {

class QZWDetNetHardNetExtractor : public FeatureExtractor {
public:
    using Row = std::map<std::string, std::string>;
    using Line = std::vector<std::string>;

    explicit QZWDetNetHardNetExtractor(const NewRelocatorParams::QZWDetNetHardNetExtractorConfig& cfg);
    ~QZWDetNetHardNetExtractor() override;

    void extract(const CV::Image8& image, ObservationList& observations) override;

    // Appends one row per data line of a keypoint file.
    void csv_reader(const std::string& path, std::vector<Row>& rows, char separator);
    // Appends at least one and at most lineCount lines of words.
    void file_reader(const std::string& path, uint32_t lineCount, std::vector<Line>& lines);
    static void token_reader(const std::string& text, std::vector<std::string>& pieces, char separator,
                             bool removeSpaces);
    static AR::Math::Vector<float, 2> getPixelPositionFromString(const std::string& text);

    const std::vector<Row>& getKeypointRows() const { return keypointRows; }
    const std::vector<Line>& getDescriptorRows() const { return descriptorRows; }

private:
    std::vector<Row> keypointRows;
    std::vector<Line> descriptorRows;
    NewRelocatorParams::QZWDetNetHardNetExtractorConfig config;
};

} // namespace NewRelocator
