/*
 * Buffers gyro and accel samples in memory and writes them as XML lines to one file each.
 * onImuData only appends to the pending lists under mBufferLock, while onCameraData, under
 * mWriteLock, swaps those lists out and does the formatting and file output. init opens the files
 * and writes their header, and deinit ends them with the footer. Where both locks are needed,
 * mWriteLock is taken first; the reverse order elsewhere could deadlock.
 */
#include "VIO/DataCapturer.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include <locale>
#include <mutex>
#include <sstream>

namespace VIO {

using AR::Common::ConfigNode;
using AR::Common::ParseResult;

namespace {

const char* const kHeader = "<?xml version='1.0' encoding='UTF-8'?>\n<Sequence>\n<Dataset>\n";
const char* const kFooter = "</Dataset>\n</Sequence>\n";

struct Lock {
    explicit Lock(AR::Common::Mutex& m) : mutex(m) { mutex.lock(); }
    ~Lock() { mutex.unlock(); }
    AR::Common::Mutex& mutex;
};

// An empty path is refused before the platform sees it.
bool openForWriting(std::ofstream& file, const std::string& path) {
    // A file that is already open is refused too, so a second init with capture on fails until
    // deinit has closed the files, and the running capture is not truncated.
    if (file.is_open() || path.empty())
        return false;
    file.open(path, std::ios::out | std::ios::trunc);
    return file.is_open();
}

void close(std::ofstream& file) {
    if (!file.is_open())
        return;
    file << kFooter;
    file.flush();
    file.close();
}

// The test is strict: a list of exactly kMaxPendingSamples stays, and one sample more empties it
// whole, the newest included. This bounds memory when no camera data arrives to drain the lists.
void dropWhenFull(DataCapturer::Samples& pending, const char* message) {
    if (pending.size() > DataCapturer::kMaxPendingSamples) {
        AR_LOG_ERROR("%s", message);
        pending.clear();
    }
}

} // namespace

bool DataCaptureParams::init(const ConfigNode& config) {
    // The capturer lives for the process: a later initialisation must not inherit capture mode.
    *this = DataCaptureParams();
    const ConfigNode* node = config.getChild("DataCapture");
    if (node == nullptr)
        return true;
    return node->ifExistsGetDescendentAttribute("captureImu", captureImu, nullptr) != ParseResult::ParseError &&
           node->ifExistsGetDescendentAttribute("accelFilename", accelFilename, nullptr) != ParseResult::ParseError &&
           node->ifExistsGetDescendentAttribute("gyroFilename", gyroFilename, nullptr) != ParseResult::ParseError;
}

bool DataCapturer::init(const ConfigNode& config) {
    Lock write(mWriteLock);
    if (!mParams.init(config)) {
        AR_LOG_ERROR("Parsing data capture config failed");
        return false;
    }
    if (!mParams.captureImu)
        return true;
    if (!openForWriting(mAccelFile, mParams.accelFilename)) {
        AR_LOG_ERROR("DataCapturer Failed to open file for saving accel data");
        return false;
    }
    if (!openForWriting(mGyroFile, mParams.gyroFilename)) {
        AR_LOG_ERROR("DataCapturer Failed to open file for saving gyro data");
        return false;
    }
    mAccelFile << kHeader;
    mGyroFile << kHeader;
    mGyroFile.flush();
    return true;
}

void DataCapturer::deinit() {
    Lock write(mWriteLock);
    // Files a capture opened are ended even when a later init turned capture mode off.
    close(mAccelFile);
    close(mGyroFile);
}

void DataCapturer::onImuData(const Sample& gyro, const Sample& accel) {
    Lock buffers(mBufferLock);
    mPendingGyro.push_back(gyro);
    mPendingAccel.push_back(accel);
    dropWhenFull(mPendingGyro, "DataCapturer has too many gyro samples, dumping them");
    dropWhenFull(mPendingAccel, "DataCapturer has too many accel samples, dumping them");
}

void DataCapturer::onCameraData() {
    Lock write(mWriteLock);
    {
        // The inner scope frees mBufferLock right after the swap, so onImuData does not wait for
        // formatting or file output.
        Lock buffers(mBufferLock);
        // Clearing the previous batch first is what leaves the pending lists empty after the swap;
        // otherwise old samples would be written again.
        mGyroToWrite.clear();
        mAccelToWrite.clear();
        mGyroToWrite.swap(mPendingGyro);
        mAccelToWrite.swap(mPendingAccel);
    }
    AR_LOG_DEBUG("Storing: %zu gyro and %zu accel samples", size_t(mGyroToWrite.size()), size_t(mAccelToWrite.size()));
    formatSamples(mGyroToWrite, mText);
    // When the file is not open the batch is dropped, so the pending lists are drained with
    // capture off as well.
    if (mGyroFile.is_open())
        mGyroFile << mText;
    formatSamples(mAccelToWrite, mText);
    if (mAccelFile.is_open())
        mAccelFile << mText;
    AR_LOG_DEBUG("Stored: %zu gyro and %zu accel samples", size_t(mGyroToWrite.size()), size_t(mAccelToWrite.size()));
}

void DataCapturer::formatSamples(const Samples& samples, std::string& out) {
    // A stream's default float form; the classic locale keeps "." and no digit groups.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    for (const Sample& s : samples)
        text << "<Data x='" << s.x << "' y='" << s.y << "' z='" << s.z << "' timestamp='" << s.getNanoSeconds()
             << "' />\n";
    // Replaces the old content, so mText can serve both lists in turn.
    out = text.str();
}

} // namespace VIO
