/*
 * Matches many 8x8 templates against one image with NCC. prepareBatch checks the input, rasterizes
 * the search areas and gives each template a result code and a start position. runBatch then has
 * one kernel call compute the dot products of the whole batch, and four pool jobs share out the
 * searches, each on its own matcher. The jobs only read the batch buffers and write to the output
 * slot of the template they drew. The two Ref methods instead go through the templates one by one
 * on this object.
 */
#include "AR/CV/Image/PatchMatch8x8.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <KPE/DotProduct.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace AR {
namespace CV {

namespace {

constexpr uint32_t kDotSlots = 160;
constexpr unsigned kJobs = 4;

// Scores and failure codes share one float, and only a value above OK counts as a score.
bool isScore(float result) { return result > float(PatchMatch8x8::OK); }

PatchMatch8x8::Match failedMatch(PatchMatch8x8::RESULT code) {
    return PatchMatch8x8::Match{Math::Vec2F(0.0f, 0.0f), float(code), Math::Matrix<float, 2, 2>(0.0f, 0.0f, 0.0f, 0.0f)};
}

// The area of template i: its own when it brought a shape and areas were made per template.
const PatchMatch8x8::SearchArea& areaOf(const Common::Vector<PatchMatch8x8::SearchArea>& areas,
                                        const RasterShapePtr* shapes, uint32_t i) {
    // shapes[i] decides, not the size of areas alone: the vector does not shrink, so slots left
    // from a larger batch may hold old areas. The choice must agree with the slot prepareBatch
    // filled.
    return (shapes[i] != nullptr && i < areas.size()) ? areas[i] : areas[0];
}

// Appends up to eight of the matcher's matches (best first), or the failure.
void appendMatches(PatchMatch8x8::MatchSmallVector& matches, PatchMatch8x8::RESULT result,
                   const PatchMatch8x8::MatchVector& found, uint32_t patchIndex) {
    AR_ASSERT(matches.size() == 0);
    if (result != PatchMatch8x8::OK) {
        matches.push_back(failedMatch(result));
        AR_LOG_VERBOSE("findAllBatched: patch idx %u, # matches 0", patchIndex);
        return;
    }
    // findAllNCC has sorted the list by descending score, so the cut keeps the best. A search that
    // succeeded without matches leaves the output empty, while a failure leaves one entry with the
    // code as its score.
    const size_t n = std::min<size_t>(found.size(), PatchMatch8x8::MatchSmallVector::MAX_SIZE);
    for (size_t k = 0; k < n; ++k) matches.push_back(found[uint32_t(k)]);
    if (Common::Logger::getInstance().getLevel() >= Common::Logger::VERBOSE) {
        std::string list;
        char item[96];
        for (size_t k = 0; k < n; ++k) {
            const PatchMatch8x8::Match& m = found[uint32_t(k)];
            std::snprintf(item, sizeof(item), ", (%zd) %.4f %.4f score %.4f", ssize_t(k), double(m.position(0)),
                          double(m.position(1)), double(m.score));
            list += item;
        }
        AR_LOG_VERBOSE("findAllBatched: patch idx %u, # matches %zd%s", patchIndex, ssize_t(n), list.c_str());
    }
}

// Worker matchers live for the process; calls of one entry point take turns
// on them, since every caller of that entry point shares the same four.
struct WorkerMatchers {
    PatchMatch8x8 matchers[kJobs];
    std::mutex mutex;
};

WorkerMatchers& bestWorkers() {
    static WorkerMatchers* workers = new WorkerMatchers();
    return *workers;
}

// A separate set, so that best and all searches do not wait for each other.
WorkerMatchers& allWorkers() {
    static WorkerMatchers* workers = new WorkerMatchers();
    return *workers;
}

} // namespace

// Fills the areas and batch buffers that runBatch and the jobs read. A return other than OK
// refuses the whole batch, while a problem of a single later template goes into batchResults[i]
// and the others carry on. shapes[0] is required because templates without a shape use its area.
PatchMatch8x8::RESULT PatchMatch8x8::prepareBatch(const Math::Vec2I* centers, const RasterShapePtr* shapes,
                                                  const Math::Vec2I& imageSize, const CONFIG& config,
                                                  uint32_t numPatches) {
    method = config.method;
    if (numPatches == 0) return OK;
    if (config.method != NCC) return INVALID_METHOD;
    if (shapes == nullptr || shapes[0] == nullptr || centers == nullptr) return INVALID_SEARCH_REGION;

    // 160 dot slots per template: a count whose slots overflow 32 bits would
    // size the buffer short and the kernel would write past it.
    if (numPatches > UINT32_MAX / kDotSlots) {
        AR_LOG_ERROR("Patch batch of %u templates refused: more than %u", numPatches, UINT32_MAX / kDotSlots);
        return KPE_ERROR;
    }

    // One area per template as soon as any later template brings its own shape.
    bool perTemplate = false;
    for (uint32_t i = 1; i < numPatches && !perTemplate; ++i) perTemplate = shapes[i] != nullptr;
    if (perTemplate) {
        const uint32_t old = searchAreas.size();
        if (old < numPatches) searchAreas.resize(numPatches);
        for (uint32_t i = old; i < searchAreas.size(); ++i) searchAreas[i] = SearchArea();
    }
    batchDots.resize(kDotSlots * numPatches);
    batchPositions.resize(2 * numPatches);
    batchResults.assign(numPatches, OK);
    // A short buffer is caught here, before the kernel writes to it.
    if (batchDots.size() != kDotSlots * numPatches || batchPositions.size() != 2 * numPatches ||
        batchResults.size() != numPatches || (perTemplate && searchAreas.size() < numPatches)) {
        AR_LOG_ERROR("Patch batch of %u templates refused: its buffers could not be allocated", numPatches);
        return KPE_ERROR;
    }

    for (uint32_t i = 0; i < numPatches; ++i) {
        SearchArea& area = (perTemplate && shapes[i] != nullptr) ? searchAreas[i] : searchAreas[0];
        if (i == 0 || (perTemplate && shapes[i] != nullptr)) calculateSearchArea(*shapes[i], area);
        RESULT result = OK;
        // The block kernel covers 12 by 11 positions, so a larger area cannot be batched. The full
        // block has to fit inside the image in any case. When shallDo12x11 says no, the matcher
        // will later apply the ordinary border test, so that one has to pass as well.
        if (area.spans.empty() || area.numPixels <= 0)
            result = INVALID_SEARCH_REGION;
        else if (area.width() > 12 || area.height() > 11)
            result = AREA_TOO_LARGE;
        else if (!isSearchAreaInsideImage(centers[i], area, imageSize, true) ||
                 (!shallDo12x11(config, area) && !isSearchAreaInsideImage(centers[i], area, imageSize, false)))
            result = CLIPPING;
        // Template 0 lends its area to others, so an unusable area there ends the batch. Clipping
        // depends on its own centre and fails just that template.
        if (result != OK && result != CLIPPING && i == 0) return result;
        batchResults[i] = result;
        const bool searched = result == OK;
        // The kernel runs over skipped templates too, so they get (4, 4), the first position whose
        // patch does not reach past the top or left edge.
        batchPositions[2 * i] = searched ? uint32_t(centers[i](0) + area.minX) : 4u;
        batchPositions[2 * i + 1] = searched ? uint32_t(centers[i](1) + area.minY) : 4u;
    }
    return OK;
}

// Body of one pool job. fetch_add hands out each template index once, so jobs take new work as
// they finish and no two write the same output. job picks the matcher, whose tables and matches
// two jobs must not share. Exactly one of bestMatches and allMatches must be set; it selects the
// kind of search.
void PatchMatch8x8::findNCCCallback(FindBestNCCCallbackData& data, unsigned job) {
    const bool doFindAll = data.allMatches != nullptr, doFindBest = data.bestMatches != nullptr;
    AR_ASSERT(doFindAll != doFindBest);
    PatchMatch8x8& matcher = data.matchers[job];
    for (;;) {
        const uint32_t i = data.nextPatch->fetch_add(1);
        if (i >= data.numPatches) return;
        const SearchArea& area = areaOf(*data.areas, data.shapes, i);
        const int32_t* dots = data.dots + kDotSlots * i;
        if (data.bestMatches) {
            Match& out = data.bestMatches[i];
            if (data.results[i] != OK) {
                // Position and code only: the caller's covariance stays.
                out.position = Math::Vec2F(0.0f, 0.0f);
                out.score = float(data.results[i]);
                continue;
            }
            Math::Vec2F position;
            const float score =
                matcher.findBestNCC(*data.image, data.patches[i], data.centers[i], *data.config, area, dots, position);
            // A search that fails at this stage, for example for low contrast, reports its code
            // but leaves the position as the caller had it.
            if (isScore(score)) out.position = position;
            out.score = score;
        } else {
            RESULT result = data.results[i];
            if (result == OK)
                result = matcher.findAllNCC(*data.image, data.patches[i], data.centers[i], *data.config, area, dots,
                                            data.threshold);
            appendMatches(data.allMatches[i], result, matcher.matches, i);
        }
    }
}

namespace {

// Shared second half of both batched calls; fill adds the caller's arguments and output. The
// counter, data and the captured references live in this frame, so dispatch must not return before
// the jobs are done. If the kernel fails, nothing has been written to the output.
template <class RUN>
PatchMatch8x8::RESULT runBatch(PatchMatch8x8& self, WorkerMatchers& workers, const Image8& image,
                               const PatchMatch8x8::Patch* patches, uint32_t numPatches, RUN&& fill) {
    static_assert(sizeof(PatchMatch8x8::Patch) == 64, "templates are passed to the kernel as 64-byte blocks");
    const int status = dotProduct_8x8_11x12_Nu8(image.pixels(), image.stride(), image.height(),
                                                reinterpret_cast<const int*>(self.batchPositions.data()),
                                                reinterpret_cast<const uint8_t*>(patches),
                                                reinterpret_cast<uint32_t*>(self.batchDots.data()), int(numPatches));
    if (status != DOTPRODUCT_OK) return PatchMatch8x8::KPE_ERROR;
    std::atomic<uint32_t> next{0};
    PatchMatch8x8::FindBestNCCCallbackData data{};
    data.nextPatch = &next;
    data.numPatches = numPatches;
    data.matchers = workers.matchers;
    data.dots = self.batchDots.data();
    data.areas = &self.searchAreas;
    data.image = &image;
    data.patches = patches;
    data.results = self.batchResults.data();
    fill(data);
    Common::SharedPoolOfWorkerPool::dispatch([&](unsigned job) { PatchMatch8x8::findNCCCallback(data, job); }, kJobs,
                                             Common::WORKERPOOL_MULTI_THREADED);
    return PatchMatch8x8::OK;
}

} // namespace

PatchMatch8x8::RESULT PatchMatch8x8::findBestBatched(const Image8& image, const Patch* patches,
                                                     const Math::Vec2I* centers, const RasterShapePtr* shapes,
                                                     const CONFIG& config, uint32_t numPatches, Match* out) {
    WorkerMatchers& workers = bestWorkers();
    // Held until the jobs are done, since other objects use the same four matchers. It does not
    // cover this object's own batch buffers, so one object must not run findBestBatched and
    // findAllBatched at the same time.
    std::lock_guard<std::mutex> lock(workers.mutex);
    const RESULT prepared = prepareBatch(centers, shapes, image.size(), config, numPatches);
    if (prepared != OK) return prepared;
    return runBatch(*this, workers, image, patches, numPatches, [&](FindBestNCCCallbackData& data) {
        data.centers = centers;
        data.shapes = shapes;
        data.config = &config;
        data.bestMatches = out;
    });
}

PatchMatch8x8::RESULT PatchMatch8x8::findAllBatched(const Image8& image, const Patch* patches,
                                                    const Math::Vec2I* centers, const RasterShapePtr* shapes,
                                                    const CONFIG& config, uint32_t numPatches, float threshold,
                                                    MatchSmallVector* out) {
    // prepareBatch computes no area for an empty batch, and the assertion below would then test
    // whatever slot 0 held before.
    if (numPatches == 0) return OK;
    WorkerMatchers& workers = allWorkers();
    std::lock_guard<std::mutex> lock(workers.mutex);
    const RESULT prepared = prepareBatch(centers, shapes, image.size(), config, numPatches);
    if (prepared != OK) return prepared;
    AR_ASSERT(shallDo12x11(config, searchAreas[0]));
    return runBatch(*this, workers, image, patches, numPatches, [&](FindBestNCCCallbackData& data) {
        data.threshold = threshold;
        data.centers = centers;
        data.shapes = shapes;
        data.config = &config;
        data.allMatches = out;
    });
}

// Sequential counterpart of findBestBatched: each template's shape, or shapes[0] in its place, is
// rasterized into slot 0 and the search computes its own dot products. Areas beyond 12 by 11 are
// accepted here. A failing template does not stop the loop; its code goes into out[i].score.
PatchMatch8x8::RESULT PatchMatch8x8::findBestBatchedRef(const Image8& image, const Patch* patches,
                                                        const Math::Vec2I* centers, const RasterShapePtr* shapes,
                                                        const CONFIG& config, uint32_t numPatches, Match* out) {
    if (config.method != NCC) return INVALID_METHOD;
    if (shapes == nullptr || shapes[0] == nullptr) return INVALID_SEARCH_REGION;
    for (uint32_t i = 0; i < numPatches; ++i) {
        calculateSearchArea(shapes[i] ? *shapes[i] : *shapes[0], searchAreas[0]);
        Math::Vec2F position;
        const float score = findBestNCC(image, patches[i], centers[i], config, searchAreas[0], nullptr, position);
        if (isScore(score)) out[i].position = position;
        out[i].score = score;
    }
    return OK;
}

// Sequential counterpart of findAllBatched, which also reports a code per template in results.
// Each out[i] must be empty on entry. The matches are copied out within the loop because the next
// search clears them.
PatchMatch8x8::RESULT PatchMatch8x8::findAllBatchedRef(const Image8& image, const Patch* patches,
                                                       const Math::Vec2I* centers, const RasterShapePtr* shapes,
                                                       const CONFIG& config, uint32_t numPatches, float threshold,
                                                       MatchSmallVector* out, RESULT* results) {
    if (config.method != NCC) return INVALID_METHOD;
    if (shapes == nullptr || shapes[0] == nullptr) return INVALID_SEARCH_REGION;
    for (uint32_t i = 0; i < numPatches; ++i) {
        calculateSearchArea(shapes[i] ? *shapes[i] : *shapes[0], searchAreas[0]);
        results[i] = findAllNCC(image, patches[i], centers[i], config, searchAreas[0], nullptr, threshold);
        appendMatches(out[i], results[i], matches, i);
    }
    return OK;
}

} // namespace CV
} // namespace AR
