/*
 * Helpers for debug output: they draw patches and squares into colour images, pick out one moment
 * per second by timestamp, delete directory trees, and convert small geometry, camera and scene
 * data. They are free functions that share no state. Deletion is the one longer path:
 * remove_directory asks isProtectedDirectory first, then hands the name to removeEntryAt, which
 * recurses through open directory descriptors.
 */
#include "Common/VIO/Debugging.h"

#include "AR/CV/Image/Draw.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace VIO {

namespace {
template <unsigned W, unsigned H>
void renderPatch(ColorImage& image, const AR::CV::SmallImage<unsigned char, W, H>& patch, int x0, int y0) {
    // The patch is addressed as (column, row) and its top left pixel lands on (x0, y0). The grey
    // value is repeated in the three channels.
    for (int r = 0; r < int(H); ++r)
        for (int c = 0; c < int(W); ++c) {
            const unsigned char v = patch.at(c, r);
            AR::CV::Draw::set(image, x0 + c, y0 + r, AR::CV::Pixel24{{v, v, v}});
        }
}
} // namespace

void drawRectangleAroundPoint(ColorImage& image, const AR::Math::Vec2I& centre, int r, const AR::CV::Pixel24& color) {
    AR::CV::Draw::drawSquare(image, centre, 2 * r, color);
}

void renderPatchIntoDebugImage(ColorImage& image, const AR::CV::SmallImage<unsigned char, 18, 18>& patch) {
    // The patch covers pixels 1 to 18 in both axes. Its centre for the frame is 1 + 18 / 2 = 10,
    // and radius 9 gives a square of side 18.
    renderPatch(image, patch, 1, 1);
    drawRectangleAroundPoint(image, AR::Math::Vec2I(10, 10), 9, AR::CV::Pixel24{{0, 255, 0}});
}

void renderPatchIntoDebugImage(ColorImage& image, const AR::CV::SmallImage<unsigned char, 8, 8>& patch) {
    // Starting at column 20 leaves column 19 free beside the 18 pixel patch, so both patches can
    // share one image. The centre is (20 + 4, 1 + 4).
    renderPatch(image, patch, 20, 1);
    drawRectangleAroundPoint(image, AR::Math::Vec2I(24, 5), 4, AR::CV::Pixel24{{255, 0, 0}});
}

void scalePixelVals(AR::CV::Image8& image, float factor) {
    unsigned char* pixels = image.pixels();
    if (!pixels)
        return;
    for (int y = 0; y < image.height(); ++y) {
        // Rows are spaced by the buffer width, which may exceed the image width; stepping by
        // width() would drift into the padding.
        unsigned char* row = pixels + size_t(y) * size_t(image.bufferSize()(0));
        for (int x = 0; x < image.width(); ++x) {
            // With factor 2, 100 becomes 200 and 200 becomes 400, which is clamped to 255. The
            // cast drops the fraction: 3 * 0.5 gives 1.
            const float v = float(row[x]) * factor;
            // NaN (factor NaN) fails both tests and becomes 0.
            row[x] = v >= 255.0f ? 255 : (v > 0.0f ? static_cast<unsigned char>(v) : 0);
        }
    }
}

// Keeps no memory of earlier calls: it is true whenever the timestamp lies in the first 31 ms of a
// second. Frames 33 ms apart hit that window at most once per second, frames 10 ms apart three or
// four times.
bool oncePerSecond(const ARTimestamp& timestamp) {
    // Integer nanoseconds: a float second count loses the millisecond after
    // a few hours of uptime.
    constexpr int64_t second = 1000000000;
    int64_t fraction = timestamp % second;
    // The remainder keeps the sign of the timestamp: -5 ms leaves -5000000, which becomes
    // 995000000 and so lies outside the window.
    if (fraction < 0)
        fraction += second;
    return fraction < 31000000;
}

bool oncePerSecond(const AR::Common::TimeStamp& timestamp) {
    return oncePerSecond(static_cast<ARTimestamp>(timestamp.getAsNanoSeconds() % 1000000000ull));
}

namespace {
// Removes the entry name inside the directory dirFd: a directory with its
// contents, anything else (links included) by unlinking it.
bool removeEntryAt(int dirFd, const char* name, int depth) {
    struct stat st;
    // Not following links makes a link report itself, so it is unlinked below and its target is
    // left alone.
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(dirFd, name, 0) == 0;
    if (depth > 256)
        return false;
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // From here the stream owns fd and closedir releases it, so fd is closed by hand just when
    // fdopendir fails. The children are still opened relative to fd while the stream is open.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // The recursive call stands before "&& ok" so that one failure does not stop the remaining
        // entries from being removed.
        ok = removeEntryAt(fd, e->d_name, depth + 1) && ok;
    }
    closedir(dir);
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 && ok;
}

} // namespace

bool isProtectedDirectory(const std::string& path) {
    if (path.empty())
        return true;
    char resolved[PATH_MAX];
    char cwd[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return false;
    if (std::strcmp(resolved, "/") == 0)
        return true;
    if (!getcwd(cwd, sizeof(cwd)))
        return false;
    // The working directory itself, or a directory holding it (whose removal
    // would take the working directory with it).
    const size_t n = std::strlen(resolved);
    // For "/data/app", a working directory of "/data/app/run" matches because a slash follows the
    // prefix, while "/data/apple" does not.
    return std::strncmp(resolved, cwd, n) == 0 && (cwd[n] == '\0' || cwd[n] == '/');
}

bool remove_directory(const std::string& path) {
    struct stat st;
    // A link skips the protection test, which would judge its target: removing the link leaves
    // that target in place.
    const bool isLink = !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!isLink && isProtectedDirectory(path)) {
        AR_LOG_ERROR("remove_directory: refusing to remove '%s'", path.c_str());
        return false;
    }
    // A directory that does not exist counts as removed.
    if (!isLink && !AR::Common::FileSystem::doesFileExist(AR::Common::Path(path)))
        return true;
    // A trailing slash ("feature_logging/") names the directory itself.
    std::string name = path;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return removeEntryAt(AT_FDCWD, name.c_str(), 0);
}

float degrees(const AR::Math::SO3<float>& rotation) {
    AR::Math::Vector<float, 3> axis;
    float angle = 0.0f;
    AR::Math::matrix2AxisAngle(rotation.matrix(), axis, angle);
    // 57.29578 is 180 / pi. Taking the norm drops the sign, so a turn of 0.1 rad either way gives
    // about 5.73.
    return AR::Math::norm(AR::Math::Vector<float, 3>(axis * angle)) * 57.29578f;
}

AR::Math::Vector<float, 3> invertScale(const AR::Math::Vector<float, 3>& s) {
    AR::Math::Vector<float, 3> r;
    // Solves (1 + s)(1 + r) = 1 per axis: s = 0.25 gives r = -0.2, since 1.25 * 0.8 = 1. An entry
    // of -1 has no inverse.
    for (int i = 0; i < 3; ++i)
        r(i) = -s(i) / (s(i) + 1.0f);
    return r;
}

bool toFloatCamera(const AR::CV::FullCamera<float>& src, AR::CV::FullCamera<float>& dst) {
    // The record carries the valid radii; the model built from it sets its
    // distortion range from them or, without them, for a 180 degree view.
    const CamModel::CameraModel<float> model(src.getIntrinsics().toIDL());
    const bool success = dst.init(model, src.getCamReferenceToLocal(), src.getCamId(),
                                  src.getRSCorrector().rsCorrectionEnable, src.getRSCorrector().getLineTime(),
                                  src.getCaptureDetails(), src.getDelta());
    AR_ASSERT(success);
    return success;
}

bool getMeasurementWithCov(const AR::Math::Vec2F& pixel, float pixelNoise, const AR::CV::Camera<float>& camera,
                           const FrameId& frameId, PointWithCov& out) {
    AR::Math::Vec2F ideal;
    AR::CV::Camera<float>::Mat22 cov;
    // On failure out keeps its former contents, as it is filled after this test.
    if (!camera.tryUndistortFeatMeasCov(pixel, pixelNoise, ideal, cov))
        return false;
    out.cam = ideal;
    out.pix = pixel;
    out.frameId = frameId;
    out.cov = cov;
    return true;
}

void setupVisualization(Visualization::Visualization::VisualizationPointer& visualization,
                        const AR::CV::FullStereoCameraCalibration<float>& rig) {
    visualization->clear();
    for (uint32_t i = 0; i < rig.size(); ++i)
        visualization->addScene(rig[i].getNameStr());
    visualization->addScene("Full");
}

bool saveDebugScene(Visualization::Visualization& scene, const std::string& path, uint32_t number, bool binary) {
    // The path is used as a plain prefix: "out/" with number 7 gives "out/debug-7.glb", so a
    // directory needs its trailing slash.
    const std::string name = path + "debug-" + std::to_string(number) + (binary ? ".glb" : ".gltf");
    const bool saved = binary ? scene.writeBinaryToFile(name) : scene.writeToFile(name);
    if (!saved) AR_LOG_ERROR("writeGLTF: could not write %s", name.c_str());
    return saved;
}

} // namespace VIO
