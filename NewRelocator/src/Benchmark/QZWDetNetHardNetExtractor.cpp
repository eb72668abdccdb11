#include "NewRelocator/Benchmark/QZWDetNetHardNetExtractor.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace NewRelocator {

namespace {

constexpr size_t kReserveRows = 3000;
constexpr int kDescriptorLength = DLNETDescriptor::Size;

// A column the row lacks reads as empty text (which no number parses from).
const std::string& field(const QZWDetNetHardNetExtractor::Row& row, const char* name) {
    static const std::string empty;
    const auto it = row.find(name);
    return it == row.end() ? empty : it->second;
}

float number(const std::string& text) { return std::stof(text); }

// Truncated toward zero; values no int holds are held at its ends (NaN gives 0).
int octaveOf(float v) {
    if (std::isnan(v))
        return 0;
    if (v >= 2147483520.0f)
        return std::numeric_limits<int>::max();
    if (v <= -2147483520.0f)
        return std::numeric_limits<int>::min();
    return int(v);
}

} // namespace

QZWDetNetHardNetExtractor::QZWDetNetHardNetExtractor(const NewRelocatorParams::QZWDetNetHardNetExtractorConfig& cfg)
    : config(cfg) {}

QZWDetNetHardNetExtractor::~QZWDetNetHardNetExtractor() { AR_LOG_DEBUG("~QZWDetNetHardNetExtractor"); }

void QZWDetNetHardNetExtractor::token_reader(const std::string& text, std::vector<std::string>& pieces, char separator,
                                             bool removeSpaces) {
    std::istringstream in(text);
    for (std::string piece; std::getline(in, piece, separator);) {
        if (removeSpaces)
            piece.erase(std::remove(piece.begin(), piece.end(), ' '), piece.end());
        pieces.push_back(piece);
    }
}

AR::Math::Vector<float, 2> QZWDetNetHardNetExtractor::getPixelPositionFromString(const std::string& text) {
    if (text.empty())
        throw std::out_of_range("QZWDetNetHardNetExtractor: empty position");
    std::string inner = text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
    inner.erase(std::remove(inner.begin(), inner.end(), ' '), inner.end());
    std::vector<std::string> pieces;
    token_reader(inner, pieces, ',', true);
    pieces.resize(std::max<size_t>(pieces.size(), 2));
    return AR::Math::Vector<float, 2>(number(pieces[0]), number(pieces[1]));
}

void QZWDetNetHardNetExtractor::csv_reader(const std::string& path, std::vector<Row>& rows, char separator) {
    std::ifstream in(path);
    if (!in.is_open())
        throw std::runtime_error("Could not open file: " + path);
    std::string line;
    std::vector<std::string> names;
    if (std::getline(in, line))
        token_reader(line, names, separator, true);
    while (std::getline(in, line)) {
        std::vector<std::string> parts;
        token_reader(line, parts, ')', true);
        // A blank line holds no keypoint.
        if (parts.empty())
            continue;
        std::vector<std::string> fields{parts[0] + ")"};
        if (parts.size() > 1) {
            std::vector<std::string> rest;
            token_reader(parts[1], rest, separator, true);
            if (!rest.empty())
                fields.insert(fields.end(), rest.begin() + 1, rest.end());
        }
        if (fields.size() != names.size())
            AR::Common::logError("data.size() == colNames.size()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        Row row;
        for (size_t k = 0; k < fields.size() && k < names.size(); ++k)
            row[names[k]] = fields[k];
        rows.push_back(std::move(row));
    }
}

void QZWDetNetHardNetExtractor::file_reader(const std::string& path, uint32_t lineCount, std::vector<Line>& lines) {
    std::ifstream in(path);
    if (!in.is_open())
        throw std::runtime_error("Could not open file: " + path);
    uint32_t count = 0;
    for (std::string text; std::getline(in, text);) {
        std::istringstream words(text);
        Line line;
        for (std::string word; words >> word;)
            line.push_back(word);
        lines.push_back(std::move(line));
        if (++count >= lineCount)
            break;
    }
}

void QZWDetNetHardNetExtractor::extract(const CV::Image8& image, ObservationList& observations) {
    const TimingKPI::Section section = autoSection("QZWDetNetHardNetExtractor::extract");
    observations.clear();
    const std::string name = std::to_string(image.getDataTimestamp()) + ".txt";
    AR_LOG_DEBUG("QZWDetNetHardNetExtractor::extract - image timestamp %s", name.c_str());
    keypointRows.clear();
    descriptorRows.clear();
    keypointRows.reserve(kReserveRows);
    descriptorRows.reserve(kReserveRows);
    csv_reader(config.rootFolder + "/kps/" + name, keypointRows, ',');
    AR_LOG_DEBUG("Reading CSV complete");
    for (size_t i = 0; i < keypointRows.size(); ++i)
        if (number(field(keypointRows[i], "response")) < config.thResponse) {
            keypointRows.resize(i + 1);
            break;
        }
    file_reader(config.rootFolder + "/desc/" + name, uint32_t(std::min<size_t>(keypointRows.size(), UINT32_MAX)),
                descriptorRows);
    if (keypointRows.empty() || descriptorRows.empty())
        return;
    if (descriptorRows.size() != keypointRows.size())
        AR_LOG_ERROR("QZWDetNetHardNetExtractor::extract: Descriptor count %zu doesn't match Keypoints count %zu",
                     descriptorRows.size(), keypointRows.size());
    if (descriptorRows[0].size() != size_t(kDescriptorLength))
        AR_LOG_ERROR("QZWDetNetHardNetExtractor::extract: Descriptor Expected length %d, Actual length %zu",
                     kDescriptorLength, descriptorRows[0].size());
    // No more observations than kept rows can come: a larger count only caps.
    if (config.nfeatures > 0 && size_t(config.nfeatures) > observations.capacity())
        observations.reserve(std::min(size_t(config.nfeatures), keypointRows.size()));
    size_t withoutDescriptor = 0;
    for (size_t i = 0; i < keypointRows.size(); ++i) {
        const Row& row = keypointRows[i];
        if (number(field(row, "response")) < config.thResponse)
            continue;
        // A keypoint needs its whole descriptor line.
        if (i >= descriptorRows.size() || descriptorRows[i].size() < size_t(kDescriptorLength)) {
            ++withoutDescriptor;
            continue;
        }
        auto descriptor = std::make_unique<DLNETDescriptor>();
        auto ob = std::make_unique<Observation>(IDGenerator::gen<Observation>());
        ob->setPosPix(getPixelPositionFromString(field(row, "pt")));
        ob->setSize(number(field(row, "size")));
        ob->setOrientation(number(field(row, "angle")));
        ob->setOctave(octaveOf(number(field(row, "octave"))));
        for (int j = 0; j < kDescriptorLength; ++j)
            descriptor->data[j] = number(descriptorRows[i][size_t(j)]);
        ob->setDescriptor(IDescriptorUPtr(std::move(descriptor)));
        observations.push_back(std::move(ob));
        if (config.nfeatures > 0 && observations.size() == size_t(config.nfeatures))
            break;
    }
    if (withoutDescriptor)
        AR_LOG_ERROR("QZWDetNetHardNetExtractor::extract: %zu keypoints without a descriptor of %d values left out",
                     withoutDescriptor, kDescriptorLength);
}

} // namespace NewRelocator
