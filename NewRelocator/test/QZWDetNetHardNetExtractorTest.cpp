// The precomputed-feature extractor on small keypoint and descriptor files.
#include "NewRelocator/Benchmark/QZWDetNetHardNetExtractor.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace {

using namespace NewRelocator;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;

// Checks how the extractor turns a pair of text files, named by the image's timestamp, into
// observations. The struct holds a temporary root with the kps and desc folders; write() puts one
// pair there under a stamp, and extract() points a new extractor at that root, stamps an image
// without pixels and returns what was made. A test therefore writes a stamp before extracting it,
// unless the missing file is the point. The tests then look at which rows become observations,
// which log lines appear and which exception type comes out.
struct Files {
    TempDir dir;
    Files() {
        // std::ofstream creates a file but not its folder, and write() looks at no stream state,
        // so without these folders the test data would vanish silently.
        std::filesystem::create_directories(dir.file("kps"));
        std::filesystem::create_directories(dir.file("desc"));
    }
    void write(int64_t stamp, const std::string& kps, const std::string& desc) const {
        // Binary mode keeps line ends as given, which the carriage-return case needs. Both streams
        // are temporaries that close at the end of their statement, so the text is on disk when
        // write() returns.
        std::ofstream(dir.file("kps/" + std::to_string(stamp) + ".txt"), std::ios::binary) << kps;
        std::ofstream(dir.file("desc/" + std::to_string(stamp) + ".txt"), std::ios::binary) << desc;
    }
    // n lines of 128 values; line i holds i + k / 1000 at k.
    static std::string descriptors(int n, int words = 128) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < words; ++k)
                out += (k ? " " : "") + std::to_string(float(i) + float(k) / 1000.0f);
            out += "\n";
        }
        return out;
    }
    ObservationList extract(int64_t stamp, NewRelocatorParams::QZWDetNetHardNetExtractorConfig cfg = {}) const {
        cfg.rootFolder = dir.path();
        QZWDetNetHardNetExtractor e(cfg);
        AR::CV::Image8 image;
        image.setDataTimestamp(stamp);
        ObservationList o;
        e.extract(image, o);
        return o;
    }
};

const char* const kHeader = "pt,response,size,angle,octave\n";

// Responses 9, 6, 3 and 8 meet the default threshold of 4. The run ends at the 3, so the 8 behind
// it is lost although it is high enough: selection stops at the first row below and does not
// filter.
TEST(QZWDetNetHardNetExtractor, LeadingRunAboveTheResponseThreshold) {
    Files f;
    f.write(42,
            std::string(kHeader) + "( 412.5 , 96.25 ), 9, 31.0, 127.4, 1\n(1, 2), 6, 10, 20, -0.5\n(3, 4), 3, 1, 2, 0\n"
                                   "(5, 6), 8, 1, 2, 0\n",
            Files::descriptors(4));
    const ObservationList o = f.extract(42);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0]->getPosPix()[0], 412.5f);
    EXPECT_EQ(o[0]->getPosPix()[1], 96.25f);
    EXPECT_EQ(o[0]->getSize(), 31.0f);
    EXPECT_EQ(o[0]->getOrientation(), 127.4f);
    EXPECT_EQ(o[0]->getOctave(), 1);
    EXPECT_EQ(o[1]->getOctave(), 0); // -0.5 toward zero
    EXPECT_EQ(o[0]->getResponse(), 0.0f); // the response serves selection only
    const auto& d = static_cast<const DLNETDescriptor&>(*o[1]->getDescriptor());
    EXPECT_EQ(d.data[0], 1.0f);
    EXPECT_EQ(d.data[127], 1.127f);
    EXPECT_NE(o[0]->getID(), o[1]->getID());
}

TEST(QZWDetNetHardNetExtractor, DescriptorFileIsReadOnlyAsFarAsNeeded) {
    Files f;
    f.write(7, std::string(kHeader) + "(1, 2), 9, 1, 2, 0\n(1, 2), 6, 1, 2, 0\n(3, 4), 3, 1, 2, 0\n(5, 6), 8, 1, 2, 0\n",
            Files::descriptors(10));
    NewRelocatorParams::QZWDetNetHardNetExtractorConfig cfg;
    cfg.rootFolder = f.dir.path();
    // Made here and not through Files::extract(), because its row getters are read after the call.
    QZWDetNetHardNetExtractor e(cfg);
    AR::CV::Image8 image;
    image.setDataTimestamp(7);
    ObservationList o;
    e.extract(image, o);
    EXPECT_EQ(o.size(), 2u);
    EXPECT_EQ(e.getKeypointRows().size(), 3u); // the row below the threshold stays
    // The file has ten lines, but reading ends with the third keypoint row, the one whose 3 ended
    // the run.
    EXPECT_EQ(e.getDescriptorRows().size(), 3u);
}

TEST(QZWDetNetHardNetExtractor, SelectionTable) {
    struct Case {
        const char* what;
        std::string kps;
        int descriptorLines;
        int nfeatures;
        size_t made;
    };
    // An nfeatures of 0 or less sets no limit. A comparison with nan is false, so the nan row does
    // not end the run and the row after it is reached too.
    const std::vector<Case> cases = {
        {"a response equal to the threshold stays", "(1, 2), 4, 1, 2, 0\n(1, 2), 4.0, 1, 2, 0\n", 2, 0, 2},
        {"nan never counts as below", "(1, 2), nan, 1, 2, 0\n(1, 2), 5, 1, 2, 0\n", 2, 0, 2},
        {"nfeatures cuts", "(1, 2), 5, 1, 2, 0\n(1, 2), 5, 1, 2, 0\n(1, 2), 5, 1, 2, 0\n", 3, 2, 2},
        {"negative nfeatures is no limit", "(1, 2), 5, 1, 2, 0\n(1, 2), 5, 1, 2, 0\n", 2, -1, 2},
        {"header alone", "", 1, 0, 0},
        {"a keypoint without its descriptor line is left out", "(1, 2), 5, 1, 2, 0\n(1, 2), 5, 1, 2, 0\n", 1, 0, 1},
    };
    for (const Case& c : cases) {
        Files f;
        f.write(1, kHeader + c.kps, Files::descriptors(c.descriptorLines));
        NewRelocatorParams::QZWDetNetHardNetExtractorConfig cfg;
        cfg.nfeatures = c.nfeatures;
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_EQ(f.extract(1, cfg).size(), c.made) << c.what;
    }
    Files reordered;
    // Columns are found by name and not by place: another order and an extra column do no harm,
    // and octave 2.9 is cut to 2.
    reordered.write(3, "pt,octave,angle,size,response,extra\n(9, 8), 2.9, 45, 12, 7, x\n", Files::descriptors(1));
    const ObservationList o = reordered.extract(3);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0]->getOctave(), 2);
    EXPECT_EQ(o[0]->getSize(), 12.0f);
}

TEST(QZWDetNetHardNetExtractor, RoomIsReservedForNoMoreObservationsThanRows) {
    Files f;
    f.write(2, std::string(kHeader) + "(1, 2), 9, 1, 2, 0\n(3, 4), 9, 1, 2, 0\n", Files::descriptors(2));
    NewRelocatorParams::QZWDetNetHardNetExtractorConfig cfg;
    // The reservation has to take the smaller of nfeatures and the row count; by nfeatures alone
    // it would ask for over two billion entries for two rows.
    cfg.nfeatures = std::numeric_limits<int>::max();
    const ObservationList o = f.extract(2, cfg);
    EXPECT_EQ(o.size(), 2u);
    EXPECT_LE(o.capacity(), 2u);
}

TEST(QZWDetNetHardNetExtractor, MismatchesAreLogged) {
    Files f;
    LogCapture log(AR::Common::Logger::ERROR);
    // One line of 100 values for two keypoints brings all three messages: the counts differ, the
    // line is short, and both keypoints go, one for its short line and one for having none.
    f.write(5, std::string(kHeader) + "(1, 2), 9, 1, 2, 0\n(1, 2), 9, 1, 2, 0\n", Files::descriptors(1, 100));
    EXPECT_TRUE(f.extract(5).empty());
    EXPECT_TRUE(log.contains("Descriptor count 1 doesn't match Keypoints count 2"));
    EXPECT_TRUE(log.contains("Descriptor Expected length 128, Actual length 100"));
    EXPECT_TRUE(log.contains("2 keypoints without a descriptor of 128 values left out"));
}

TEST(QZWDetNetHardNetExtractor, RaisesForFilesAndFieldsItCannotRead) {
    Files f;
    EXPECT_THROW(f.extract(99), std::runtime_error);
    try {
        f.extract(99);
    } catch (const std::runtime_error& e) {
        // The keypoint file is opened first, so the message names it. EXPECT_THROW above has
        // already shown that the call throws; this one only reads the text.
        EXPECT_EQ(std::string(e.what()), "Could not open file: " + f.dir.path() + "/kps/99.txt");
    }
    // A header alone: the descriptor file must still open.
    std::ofstream(f.dir.file("kps/8.txt")) << kHeader;
    EXPECT_THROW(f.extract(8), std::runtime_error);
    LogCapture log(AR::Common::Logger::ERROR);
    // Carriage returns stay in the last column name, so "octave" is missing.
    f.write(10, "pt,response,size,angle,octave\r\n(1, 2), 9, 1, 2, 0\r\n", Files::descriptors(1));
    EXPECT_THROW(f.extract(10), std::invalid_argument);
    f.write(11, std::string(kHeader) + "(1, 2), 9, 1\n", Files::descriptors(1)); // a short line
    // The row has three fields for five column names.
    EXPECT_THROW(f.extract(11), std::invalid_argument);
    EXPECT_TRUE(log.contains("data.size() == colNames.size()"));
    f.write(12, std::string(kHeader) + "(1, 2), 9, 1e99, 2, 0\n", Files::descriptors(1));
    EXPECT_THROW(f.extract(12), std::out_of_range);
    f.write(13, "p,response,size,angle,octave\n(1, 2), 9, 1, 2, 0\n", Files::descriptors(1)); // no "pt"
    // Not the type a missing octave gives, but the one getPixelPositionFromString throws for an
    // empty string in Tokens.
    EXPECT_THROW(f.extract(13), std::out_of_range);
    // An image without a timestamp reads the files of -1.
    f.write(-1, std::string(kHeader) + "(1, 2), 9, 1, 2, 0\n", Files::descriptors(1));
    EXPECT_EQ(f.extract(-1).size(), 1u);
}

TEST(QZWDetNetHardNetExtractor, Tokens) {
    std::vector<std::string> pieces;
    // Leading and doubled commas give empty pieces while the trailing one gives none, and the
    // blank inside "b c" is dropped.
    QZWDetNetHardNetExtractor::token_reader(",a,,b c,", pieces, ',', true);
    EXPECT_EQ(pieces, (std::vector<std::string>{"", "a", "", "bc"}));
    pieces.clear();
    QZWDetNetHardNetExtractor::token_reader("", pieces, ',', true);
    EXPECT_TRUE(pieces.empty());
    const AR::Math::Vector<float, 2> p = QZWDetNetHardNetExtractor::getPixelPositionFromString("( 412.5 , 96.25 )");
    EXPECT_EQ(p[0], 412.5f);
    EXPECT_EQ(p[1], 96.25f);
    EXPECT_THROW(QZWDetNetHardNetExtractor::getPixelPositionFromString(""), std::out_of_range);
    EXPECT_THROW(QZWDetNetHardNetExtractor::getPixelPositionFromString("(5)"), std::invalid_argument);
}

} // namespace
