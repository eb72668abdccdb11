// Data-capture mode: IMU pairs are buffered between camera frames and, at
// each frame, written as XML lines into one file per sensor. Nothing is
// tracked in this mode.
//
// Threads: onImuData may run beside onCameraData; the buffer lock covers only
// the hand-over of pending samples, so file writes never hold up IMU pairs.
// The write lock keeps overlapping camera calls, init and deinit apart.
#pragma once

#include "AR/Common/Mutex.h"
#include "AR/Common/SensorMeasurement.h"
#include "AR/Common/Vector.h"

#include <fstream>
#include <string>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace VIO {

struct DataCaptureParams {
    bool captureImu = false;
    std::string accelFilename = "/data/misc/yom/accelerometer.xml";
    std::string gyroFilename = "/data/misc/yom/gyroscope.xml";

    // Reads the child "DataCapture" of config; false for the first key present
    // that does not parse.
    bool init(const AR::Common::ConfigNode& config);
};

class DataCapturer {
public:
    using Sample = AR::Common::SensorMeasurement<float>;
    using Samples = AR::Common::Vector<Sample>;

    // More pending samples of one sensor than this are dropped.
    static constexpr size_t kMaxPendingSamples = 2000;

    DataCapturer() = default;
    DataCapturer(const DataCapturer&) = delete;
    DataCapturer& operator=(const DataCapturer&) = delete;

    // Reads the settings and, when capturing, opens both files (truncated) and
    // writes their headers. The paths are used as given.
    bool init(const AR::Common::ConfigNode& config);
    // Ends both files; they are well-formed XML only afterwards.
    void deinit();
    void onImuData(const Sample& gyro, const Sample& accel);
    void onCameraData();

    bool isEnabled() const { return mParams.captureImu; }
    const DataCaptureParams& getParams() const { return mParams; }

    // "<Data x='…' y='…' z='…' timestamp='…' />" and a newline, per sample.
    static void formatSamples(const Samples& samples, std::string& out);

private:
    DataCaptureParams mParams;
    AR::Common::Mutex mBufferLock;
    Samples mPendingGyro;
    Samples mGyroToWrite;
    Samples mPendingAccel;
    Samples mAccelToWrite;
    AR::Common::Mutex mWriteLock;
    std::ofstream mAccelFile;
    std::ofstream mGyroFile;
    std::string mText;
};

} // namespace VIO
