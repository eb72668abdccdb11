/*
 * Turns the camera images of one frame into one image pyramid per camera. Images are collected by
 * camera id in CamImageMap, moved into slots by camera index in ImgPtrVector, and passed to one of
 * the two ImgPyramids::setImages forms, which size the set and run buildCamera for each camera.
 * The containers hold plain pointers, and without copying level 0 looks at the caller's pixels, so
 * the images have to outlive their use here. Code that reads a pyramid should ask isAvailable
 * first, since a missing image leaves a pyramid without pixels.
 */
#include "Common/VIO/ImgPyramids.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <algorithm>
#include <atomic>

namespace VIO {

namespace {
// True the first time per flag; the flag is set whether or not the caller's
// line then passes the log level, so a suppressed warning never comes later.
bool firstTime(std::atomic<bool>& flag) { return !flag.exchange(true); }

// These flags are global, so each warning appears once per process and not once per object. They
// are atomic because several threads may reach them.
std::atomic<bool> sUnusedImageWarned{false};
std::atomic<bool> sPoolFormWarned{false};
std::atomic<bool> sSingleThreadFormWarned{false};

// A macro, so that the reported function and line are those of the place of use.
#define VIO_REPORT(text) AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__)

bool check(bool ok, const char* text, const char* function, int line) {
    if (!ok)
        AR::Common::logError(text, __FILE__, function, line);
    return ok;
}
// A check whose report names the expression the way the callers know it.
#define VIO_CHECK_TEXT(expr, text) check((expr), text, __PRETTY_FUNCTION__, __LINE__)

// Level 0 without pixels: an owned buffer is freed, a view detached.
void emptyImage(AR::CV::Image8& im) {
    if (im.isOwner())
        im.deallocPixels();
    else
        im.setView(nullptr, AR::Math::Vec2I(0, 0), 0, 0);
}
} // namespace

void CamImageMap::addImage(const AR::CV::Image8* im) {
    // Null and empty images are skipped without a report. The product is formed in 64 bits so that
    // large sizes cannot overflow.
    if (!im || int64_t(im->width()) * im->height() == 0)
        return;
    // A second image for the same camera is refused and the first one stays.
    if (!AR_CHECK(mImageMap.count(im->getCamId()) == 0))
        return;
    AR_ASSERT(im->getDataTimestamp() > AR::Common::UNINIT_TIMESTAMP);
    mImageMap.insert({im->getCamId(), im});
}

ARTimestamp CamImageMap::getDataTimestamp() const {
    if (mImageMap.empty()) {
        AR_ASSERT(0);
        return AR::Common::UNINIT_TIMESTAMP;
    }
    // The first image in the map speaks for the whole frame; the timestamps are not compared with
    // each other.
    return mImageMap.begin()->second->getDataTimestamp();
}

ImgPtrVector::ImgPtrVector(const CamImageMap& imgMap, const AR::Common::ArrayView<const AR::CV::CamImageId>& camIds) {
    // A slot for every named camera, also when its image is missing: a frame
    // without the left image must not move the right one into the left slot.
    size_t n = std::max(size_t(imgMap.size()), size_t(camIds.size()));
    if (n > MAX_IMAGES) {
        mImages.resize(uint32_t(n)); // reports "new_size<=MAX_SIZE"
        n = MAX_IMAGES;
    }
    mImages.resize(uint32_t(n));
    // Null means "no image" to the readers of this vector, and addImage asserts that a slot is
    // still empty.
    for (auto& p : mImages)
        p = nullptr;
    AR_ASSERT(imgMap.size() >= camIds.size());
    // The position in camIds becomes the slot. With ids {left, right} and just the right image
    // present, slot 0 stays null and slot 1 is filled. An image whose id is not listed is left
    // out, though it can add an empty slot.
    for (uint32_t i = 0; i < camIds.size(); ++i) {
        auto it = imgMap.mImageMap.find(camIds[i]);
        const AR::CV::Image8* img = it != imgMap.mImageMap.end() ? it->second : nullptr;
        AR_ASSERT(img != nullptr);
        addImage(int(i), img);
    }
}

void ImgPtrVector::addImage(int cameraIdx, const AR::CV::Image8* im) {
    if (!im || int64_t(im->width()) * im->height() == 0)
        return;
    if (cameraIdx < 0 || size_t(cameraIdx) >= mImages.size()) {
        if (firstTime(sUnusedImageWarned))
            AR_LOG_WARNING("Image %d (1=Right) is available but unused when only %zu cameras are specified in config",
                           cameraIdx, size_t(mImages.size()));
        return;
    }
    AR_ASSERT(!mImages[cameraIdx]);
    AR_ASSERT(im->getDataTimestamp() > AR::Common::UNINIT_TIMESTAMP);
    mImages[cameraIdx] = im;
}

size_t ImgPtrVector::numImagesInit() const {
    size_t n = 0;
    for (const auto* p : mImages)
        n += p != nullptr;
    return n;
}

ARTimestamp ImgPtrVector::getDataTimestamp() const {
    for (const auto* p : mImages)
        if (p)
            return p->getDataTimestamp();
    AR_ASSERT(0);
    return AR::Common::UNINIT_TIMESTAMP;
}

ImgPyramid8UWithIdx::ImgPyramid8UWithIdx(int32_t cameraIdx) : mCameraIdx(cameraIdx) {
    // Starting values; buildCamera calls setup again with the level count and copy mode of the
    // frame.
    setup(4, 0.5f, false, AR::CV::CamImageId());
}

// Makes the set hold numPyramids entries, where entry i belongs to camera i. Pyramids that already
// exist are kept when the set grows, and zero is reported and empties the set.
void ImgPyramids::setup(size_t numPyramids) {
    if (!AR_CHECK(numPyramids > 0)) {
        mImgPyrVector.clear();
        return;
    }
    if (numPyramids == mImgPyrVector.size())
        return;
    if (numPyramids > MAX_PYRAMIDS) {
        // The limit keeps a huge count from wrapping to a small one in the cast, which would pass
        // unreported.
        mImgPyrVector.resize(uint32_t(std::min<size_t>(numPyramids, UINT32_MAX))); // reports "new_size<=MAX_SIZE"
        numPyramids = MAX_PYRAMIDS;
    }
    mImgPyrVector.resize(uint32_t(numPyramids));
    for (uint32_t i = 0; i < mImgPyrVector.size(); ++i)
        if (!mImgPyrVector[i])
            mImgPyrVector[i] = new ImgPyramid8UWithIdx(int32_t(i));
}

// Another holder of this pyramid keeps its old frame: the slot gets a new pyramid, and the coming
// build writes into that one.
void ImgPyramids::detachShared(uint32_t i) {
    if (mImgPyrVector[i] && mImgPyrVector[i]->getRefCount() > 1)
        mImgPyrVector[i] = new ImgPyramid8UWithIdx(int32_t(i));
}

// Builds one camera's pyramid. imageIdx selects both the image slot and the pyramid, so callers
// must ensure that it lies within mImgPyrVector; the image slot is checked here.
void ImgPyramids::buildCamera(const ImgPtrVector& images, int imageIdx, int numLevels, bool copyInput,
                              bool singleThread) {
    const AR::CV::Image8* im = nullptr;
    if (imageIdx >= 0 && uint32_t(imageIdx) < images.mImages.size())
        im = images.mImages[uint32_t(imageIdx)];
    else
        VIO_REPORT("index<current_size");
    ImgPyramid8UWithIdx& pyr = *mImgPyrVector[uint32_t(imageIdx)];
    pyr.setup(numLevels, 0.5f, copyInput, AR::CV::CamImageId());
    // Without an image the old level 0 must not pass for the current frame. The pooled form
    // empties it here, while the single-threaded form has already asked for 0 levels.
    if (!im) {
        if (!singleThread) {
            AR_LOG_WARNING("ImgPyramids::setImages() - camera %d image pointer %p", imageIdx,
                           static_cast<const void*>(im));
            if (pyr.numLevels() > 0)
                emptyImage(pyr.level(0));
        }
        return;
    }
    if (pyr.numLevels() == 0)
        return;
    // A level 0 still looking at an earlier frame's pixels would take the copy
    // into that caller's buffer: detach it so the copy gets a buffer of its own.
    if (copyInput && !pyr.level(0).isOwner())
        emptyImage(pyr.level(0));
    pyr.setImage(*im, false, AR::Common::MEMORY_ALIGNMENT_16);
    // Both branches make the same test; they differ in the text that is reported.
    if (singleThread)
        VIO_CHECK_TEXT(im->getDataTimestamp() == pyr.getDataTimestamp(),
                       "im->getDataTimestamp()==mImgPyrVector[imageIdx]->getDataTimestamp().data()");
    else
        VIO_CHECK_TEXT(im->getDataTimestamp() == pyr.getDataTimestamp(),
                       "im->getDataTimestamp() == mImgPyrVector[imageIdx]->getDataTimestamp().data()");
    VIO_CHECK_TEXT(im->bufferSize()(0) > 0 && im->bufferSize()(1) > 0,
                   "im->bufferSize()(0) > 0 && im->bufferSize()(1) > 0");
    VIO_CHECK_TEXT(im->pixels() != nullptr, "im->pixels()");
    const AR::CV::Image8& l0 = pyr.level(0);
    VIO_CHECK_TEXT(l0.bufferSize()(0) > 0 && l0.bufferSize()(1) > 0,
                   "mImgPyrVector[imageIdx]->level(0).bufferSize()(0) > 0 && "
                   "mImgPyrVector[imageIdx]->level(0).bufferSize()(1) > 0");
    VIO_CHECK_TEXT(l0.pixels() != nullptr, "mImgPyrVector[imageIdx]->level(0).pixels()");
}

void ImgPyramids::setImages(const ImgPtrVector& images, const TaskPerCameraVector& tasks, bool copyInput) {
    size_t numImagesToUse = 0;
    // Tasks with zero levels do not count, and the total becomes the number of pyramids. Tasks for
    // cameras 0 and 1 with 4 and 0 levels give one pyramid, and the task for camera 1 is refused
    // below.
    for (size_t k = 0; k < tasks.size(); ++k)
        numImagesToUse += tasks[k].numPyramidLevels > 0;
    AR_ASSERT(images.numImages() >= numImagesToUse);
    setup(numImagesToUse);
    if (images.numImages() > numImagesToUse && firstTime(sPoolFormWarned))
        AR_LOG_WARNING("ImgPyramids::setImages: %zu images loaded, but only %zu will be passed to VIO because "
                       "useStereoVIO=false",
                       images.numImages(), numImagesToUse);

    // Each job writes only its own camera's pyramid: a camera beyond the set
    // or named by an earlier task is refused here, on the calling thread.
    // More tasks than this would name cameras twice or beyond the two pyramids.
    constexpr size_t kMaxTasks = 64;
    // run is indexed by task, taken by camera. The range test in the loop keeps c below the
    // pyramid count, and so within taken.
    bool run[kMaxTasks] = {};
    bool taken[MAX_PYRAMIDS] = {};
    AR_ASSERT(tasks.size() <= kMaxTasks);
    const size_t numTasks = std::min(size_t(tasks.size()), kMaxTasks);
    for (size_t k = 0; k < numTasks; ++k) {
        const int c = tasks[k].cameraIdx;
        if (!VIO_CHECK_TEXT(c >= 0 && mImgPyrVector.size() >= (size_t(c) + 1),
                              "mImgPyrVector.size() >= (size_t(imageIdx) + 1)"))
            continue;
        if (!AR_CHECK(!taken[c]))
            continue;
        taken[c] = true;
        run[k] = true;
        // Done before the dispatch, so that slots are not replaced while jobs are running.
        detachShared(uint32_t(c));
    }

    // Captures locals by reference and so relies on dispatch returning after the last job. No lock
    // is needed, as no two jobs share a pyramid.
    auto job = [&](unsigned k) {
        if (run[k])
            buildCamera(images, tasks[k].cameraIdx, tasks[k].numPyramidLevels, copyInput, false);
    };
    AR::Common::SharedPoolOfWorkerPool::dispatch(job, unsigned(numTasks), AR::Common::WORKERPOOL_MULTI_THREADED);
}

// Builds the pyramids one after another on the calling thread, without copying pixels. Without
// stereo just the image in slot 0 is used.
void ImgPyramids::setImages(const ImgPtrVector& images, bool useStereoVIO, int maxLevels) {
    const size_t numImagesToUse = useStereoVIO ? images.numImages() : 1;
    setup(numImagesToUse);
    if (images.numImages() > numImagesToUse && firstTime(sSingleThreadFormWarned))
        AR_LOG_WARNING("ImgPyramids::setImages: %zu images loaded, but only 1 will be passed to VIO because "
                       "useStereoVIO=false",
                       images.numImages());
    for (uint32_t i = 0; i < mImgPyrVector.size(); ++i) {
        detachShared(i);
        const AR::CV::Image8* im = i < images.numImages() ? images.mImages[i] : nullptr;
        // The longer side is passed as the width, so a 720 x 1280 portrait image is treated like a
        // 1280 wide one. A missing image gets 0 levels.
        const int levels = im ? getTrackingLevels(std::max(im->width(), im->height()), 0, maxLevels) : 0;
        buildCamera(images, int(i), levels, false, true);
    }
}

// The common test behind the availability queries: level 0 must exist and have pixels.
bool ImgPyramids::pyramidAvailable(uint32_t i) const {
    const auto& p = mImgPyrVector[i];
    return p && p->numLevels() > 0 && p->level(0).pixels() != nullptr;
}

size_t ImgPyramids::numValidImgPyramids() const {
    size_t n = 0;
    for (uint32_t i = 0; i < mImgPyrVector.size(); ++i)
        n += pyramidAvailable(i);
    return n;
}

bool ImgPyramids::isAvailable(int cameraIdx) const {
    if (cameraIdx < 0 || uint32_t(cameraIdx) >= mImgPyrVector.size()) {
        VIO_REPORT("index<current_size");
        return false;
    }
    return pyramidAvailable(uint32_t(cameraIdx));
}

bool ImgPyramids::isAvailable(const AR::CV::CamImageId& camId) const {
    for (uint32_t i = 0; i < mImgPyrVector.size(); ++i) {
        const auto& p = mImgPyrVector[i];
        if (p && p->numLevels() > 0 && p->level(0).getCamId() == camId)
            return pyramidAvailable(i);
    }
    return false;
}

const ImgPyramid8UWithIdx& ImgPyramids::getImgPyramid(const AR::CV::CamImageId& camId) const {
    auto iter = mImgPyrVector.begin();
    for (; iter != mImgPyrVector.end(); ++iter)
        if (*iter && (*iter)->numLevels() > 0 && (*iter)->level(0).getCamId() == camId)
            break;
    if (!AR_CHECK(iter != mImgPyrVector.end() && *iter)) {
        // With no match the caller gets a shared pyramid that has received no image, so the
        // reference stays valid. Its camera index 0 does not mean that camera 0 matched.
        static const ImgPyramid8UWithIdx none(0);
        return none;
    }
    return **iter;
}

ARTimestamp ImgPyramids::getTimestamp() const {
    // The first camera with pixels speaks for the set, so a missing left image does not hide the
    // time of the right one.
    for (uint32_t i = 0; i < mImgPyrVector.size(); ++i)
        if (pyramidAvailable(i))
            return mImgPyrVector[i]->level(0).getDataTimestamp();
    AR_ASSERT(0);
    return AR::Common::UNINIT_TIMESTAMP;
}

int ImgPyramids::getTrackingLevels(int width, int /*height*/, int levels) const {
    // The argument levels is an upper limit: with 5, a width of 1280 gives 5 and a width of 640
    // gives 4; with 3, both give 3.
    return std::min(levels, width > 800 ? 5 : 4);
}

ImgPyramids ImgPyramids::makeEmpty1CamImgPyramidForTesting() {
    AR::CV::Image8 testImage(AR::Math::Vec2I(100, 100), static_cast<unsigned char>(99), AR::Common::MEMORY_ALIGNMENT_16);
    testImage.setCamId(AR::CV::CamImageId("left"));
    testImage.setDataTimestamp(99);
    ImgPtrVector images;
    images.mImages.resize(1);
    images.mImages[0] = &testImage;
    ImgPyramids pyramids;
    pyramids.setImages(images, true, 3);
    VIO_CHECK_TEXT(testImage.isOwner(), "testImage.owner()");
    // After setImages level 0 is a view of testImage, which dies on return. The swap hands the
    // owned buffer to the pyramid and leaves the view in testImage, so the returned pyramids keep
    // valid pixels.
    if (pyramids.isAvailable(0))
        testImage.swap(pyramids.mImgPyrVector[0]->level(0));
    VIO_CHECK_TEXT(!testImage.isOwner(), "!testImage.owner()");
    return pyramids;
}

} // namespace VIO
