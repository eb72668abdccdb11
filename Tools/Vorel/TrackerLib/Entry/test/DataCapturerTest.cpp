/*
 * Checks how gyro and accel samples travel through the capturer into two XML files. A test parses
 * a configuration, calls init, which opens the files, hands in sample pairs through onImuData, and
 * lets onCameraData write what is pending before deinit ends the documents. The line format is
 * tested on its own through formatSamples, without files. The tests that touch the disk work in a
 * temporary directory of their own and compare file contents, file existence or log lines.
 */
#include "VIO/DataCapturer.h"

#include "AR/Common/ConfigNode.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using AR::Common::ConfigNode;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;
using Sample = VIO::DataCapturer::Sample;

// Written at init, while the footer follows at deinit, so a file is a complete XML document only
// after deinit.
const std::string kHeader = "<?xml version='1.0' encoding='UTF-8'?>\n<Sequence>\n<Dataset>\n";
const std::string kFooter = "</Dataset>\n</Sequence>\n";

Sample sample(int64_t ns, float x, float y, float z, int32_t type) {
    Sample s;
    s.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(ns));
    s.x = x;
    s.y = y;
    s.z = z;
    s.type = type;
    return s;
}

// The file names go into the attributes unescaped, so they must not hold quotes or other XML
// markup characters.
std::string captureConfig(const std::string& accel, const std::string& gyro) {
    return "<C><DataCapture captureImu=\"true\" accelFilename=\"" + accel + "\" gyroFilename=\"" + gyro +
           "\"/></C>";
}

// Values carry six significant digits, as with printf's %g: 0.1234567 rounds to 0.123457 and
// 1234567 needs an exponent, 1.23457e+06. Small values switch to exponent form below 0.0001, which
// is why both 0.0001 and 0.00001 are in the table.
TEST(DataCapturer, SampleLineFormat) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {{0.1234567f, "0.123457"}, {1e-7f, "1e-07"}, {0.f, "0"},      {-2.5f, "-2.5"},
                          {123456.f, "123456"},     {1234567.f, "1.23457e+06"},       {0.0001f, "0.0001"},
                          {0.00001f, "1e-05"},      {9.81f, "9.81"},                  {100.f, "100"}};
    for (const Case& c : cases) {
        VIO::DataCapturer::Samples v;
        v.push_back(sample(1, c.value, 0.f, 1.f, 1));
        std::string out;
        VIO::DataCapturer::formatSamples(v, out);
        EXPECT_EQ(out, std::string("<Data x='") + c.text + "' y='0' z='1' timestamp='1' />\n") << c.value;
    }
    VIO::DataCapturer::Samples v;
    v.push_back(sample(1234567890123456789LL, 1.f, 2.f, 3.f, 1));
    // The helper casts -5 to an unsigned 64-bit number for the time stamp. The expected text shows
    // that the formatter prints it as signed again, not as a value near 2^64.
    v.push_back(sample(-5, 1.f, 2.f, 3.f, 1));
    std::string out;
    VIO::DataCapturer::formatSamples(v, out);
    EXPECT_EQ(out, "<Data x='1' y='2' z='3' timestamp='1234567890123456789' />\n"
                   "<Data x='1' y='2' z='3' timestamp='-5' />\n");
}

// The first argument of onImuData ends up in the gyro file and the second in the accel file. Three
// pairs over three frames must appear once each and in order of arrival.
TEST(DataCapturer, WritesEveryPairAtEachFrameAndClosesAtDeinit) {
    TempDir dir;
    const std::string accel = dir.file("a.xml"), gyro = dir.file("g.xml");
    ConfigNode cfg;
    ASSERT_TRUE(cfg.setFromXMLString(captureConfig(accel, gyro).c_str()));
    VIO::DataCapturer cap;
    ASSERT_TRUE(cap.init(cfg));
    EXPECT_TRUE(cap.isEnabled());
    // Read while the capturer is still open, so the header must have left the stream's buffer by
    // now.
    EXPECT_EQ(readFile(gyro), kHeader) << "the gyro header is flushed at init";

    cap.onImuData(sample(10, 0.5f, 0.25f, 0.125f, 1), sample(10, 9.81f, 0.f, 0.f, 0));
    cap.onImuData(sample(20, 1.f, 2.f, 3.f, 1), sample(20, 4.f, 5.f, 6.f, 0));
    {
        LogCapture log;
        cap.onCameraData();
        EXPECT_TRUE(log.contains("Storing: 2 gyro and 2 accel samples"));
        EXPECT_TRUE(log.contains("Stored: 2 gyro and 2 accel samples"));
    }
    {
        // The second frame has nothing new. A count of 0 shows that the first frame emptied the
        // pending lists, without which samples 10 and 20 would be written twice.
        LogCapture log;
        cap.onCameraData();
        EXPECT_TRUE(log.contains("Storing: 0 gyro and 0 accel samples"));
    }
    cap.onImuData(sample(30, 7.f, 8.f, 9.f, 1), sample(30, 1e-7f, 0.f, 0.f, 0));
    cap.onCameraData();
    cap.deinit();

    EXPECT_EQ(readFile(gyro), kHeader +
                                  "<Data x='0.5' y='0.25' z='0.125' timestamp='10' />\n"
                                  "<Data x='1' y='2' z='3' timestamp='20' />\n"
                                  "<Data x='7' y='8' z='9' timestamp='30' />\n" +
                                  kFooter);
    EXPECT_EQ(readFile(accel), kHeader +
                                   "<Data x='9.81' y='0' z='0' timestamp='10' />\n"
                                   "<Data x='4' y='5' z='6' timestamp='20' />\n"
                                   "<Data x='1e-07' y='0' z='0' timestamp='30' />\n" +
                                   kFooter);
}

// 2000 pending pairs are accepted, and the next one makes the capturer discard the backlog. The
// final files hold the sample at 5000 alone, so the pair stamped 2000 that set off the overrun is
// lost as well, and capturing goes on afterwards.
TEST(DataCapturer, OverrunDropsAllPendingSamples) {
    TempDir dir;
    const std::string accel = dir.file("a.xml"), gyro = dir.file("g.xml");
    ConfigNode cfg;
    ASSERT_TRUE(cfg.setFromXMLString(captureConfig(accel, gyro).c_str()));
    VIO::DataCapturer cap;
    ASSERT_TRUE(cap.init(cfg));
    for (int i = 0; i < 2000; ++i)
        cap.onImuData(sample(i, 1.f, 1.f, 1.f, 1), sample(i, 2.f, 2.f, 2.f, 0));
    {
        // The capture starts after the loop, so the two messages must come from the 2001st pair
        // and not from an earlier one.
        LogCapture log;
        cap.onImuData(sample(2000, 1.f, 1.f, 1.f, 1), sample(2000, 2.f, 2.f, 2.f, 0));
        EXPECT_TRUE(log.contains("DataCapturer has too many gyro samples, dumping them"));
        EXPECT_TRUE(log.contains("DataCapturer has too many accel samples, dumping them"));
    }
    cap.onImuData(sample(5000, 3.f, 3.f, 3.f, 1), sample(5000, 4.f, 4.f, 4.f, 0));
    cap.onCameraData();
    cap.deinit();
    EXPECT_EQ(readFile(gyro), kHeader + "<Data x='3' y='3' z='3' timestamp='5000' />\n" + kFooter);
    EXPECT_EQ(readFile(accel), kHeader + "<Data x='4' y='4' z='4' timestamp='5000' />\n" + kFooter);
}

// Each row gives a configuration, the expected result of init, the expected isEnabled and a log
// text, where an empty text means that no message is checked.
TEST(DataCapturer, SettingsAndOpenFailures) {
    TempDir dir;
    struct Case {
        std::string xml;
        bool ok;
        bool enabled;
        const char* message;
    };
    const std::string missing = dir.file("no/such/dir.xml");
    // A failed init does not imply a disabled capturer. The value "yes" is no valid boolean and
    // leaves capturing off, whereas a file that cannot be opened fails init with capturing still
    // enabled. An empty file name counts as an open failure.
    const Case cases[] = {
        {"<C/>", true, false, ""},
        {"<C><DataCapture captureImu=\"false\" accelFilename=\"" + dir.file("x.xml") + "\"/></C>", true, false, ""},
        {"<C><DataCapture captureImu=\"yes\"/></C>", false, false, "Parsing data capture config failed"},
        {captureConfig(missing, dir.file("g1.xml")), false, true,
         "DataCapturer Failed to open file for saving accel data"},
        {captureConfig(dir.file("a2.xml"), missing), false, true,
         "DataCapturer Failed to open file for saving gyro data"},
        {captureConfig("", dir.file("g3.xml")), false, true, "DataCapturer Failed to open file for saving accel data"},
        {captureConfig(dir.file("a4.xml"), ""), false, true, "DataCapturer Failed to open file for saving gyro data"},
    };
    for (const Case& c : cases) {
        ConfigNode cfg;
        ASSERT_TRUE(cfg.setFromXMLString(c.xml.c_str())) << c.xml;
        VIO::DataCapturer cap;
        LogCapture log;
        EXPECT_EQ(cap.init(cfg), c.ok) << c.xml;
        EXPECT_EQ(cap.isEnabled(), c.enabled) << c.xml;
        if (*c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.xml;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.xml"))) << "not capturing: nothing is created";
    // The accel file is opened first, and its failure ends init before the gyro file is created.
    EXPECT_FALSE(std::filesystem::exists(dir.file("g1.xml"))) << "no gyro file after the accel file failed";
    VIO::DataCaptureParams defaults;
    EXPECT_EQ(defaults.accelFilename, "/data/misc/yom/accelerometer.xml");
    EXPECT_EQ(defaults.gyroFilename, "/data/misc/yom/gyroscope.xml");
}

} // namespace
