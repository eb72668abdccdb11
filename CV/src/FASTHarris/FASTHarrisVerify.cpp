// Harris verification of FAST corners: one position, a list sequentially, a
// list in four SDK pool jobs, and a list in place on the shared spinning pool.
#include "AR/CV/FASTHarris.h"

#include "AR/Common/WorkerPool.h"

#include <KPE/kpeRvs.h>
#include <worker_pool.h>

#include <algorithm>
#include <climits>

namespace AR {
namespace CV {
namespace {

// Converts a position to an image of twice the size. Pixel p covers 2p and 2p + 1 there, and the
// second is taken: (10, 7) becomes (21, 15).
Math::Vec2I mapped(const Math::Vec2I& p, bool scale) {
    return scale ? Math::Vec2I(2 * p(0) + 1, 2 * p(1) + 1) : p;
}

// (old >> 1) * h in 64 bits, saturated: the 32-bit product would wrap.
int combinedScore(int oldScore, int h) {
    // A FAST score of 200000 and a Harris score of 50000 give 100000 * 50000 = 5000000000, which
    // is cut to INT_MAX. An old score of 0 or 1 is halved to 0, and so is the product.
    const int64_t product = int64_t(oldScore >> 1) * h;
    return int(std::min<int64_t>(product, INT_MAX));
}

// One job's arguments, passed through the pool as a void pointer. It owns nothing: the pointers
// lead to objects of captureAndCall and its caller, which must live until the token has been
// waited for.
struct JobRecord {
    worker_synctoken_t* token;
    const Image8* image;
    FASTHarris::KeypointVector* input;
    FASTHarris::KeypointVector* output;
    bool scale;
    FASTHarris* detector;
};

} // namespace

// Accepts only positions at least 5 pixels from each edge, so x runs from 5 to 634 in an image 640
// wide. score is written only on success, but refined may already be changed when the result is
// false.
bool FASTHarris::verifyKeypoint(const Image8& image, const Math::Vec2I& position, Math::Vec2I& refined, int& score,
                                const int& threshold) {
    const int x = position(0), y = position(1);
    if (!(x > 4 && x < image.width() - 5 && y > 4 && y < image.height() - 5) || !image.pixels())
        return false;
    refined = Math::Vec2I(0, 0);
    int response = 0;
    const int found = kpeRvsLocalHarrisMaxu8(image.pixels(), image.width(), image.height(), image.stride(), x, y,
                                             &refined(0), &refined(1), &response);
    if (found == 0 || response <= threshold)
        return false;
    // The threshold applies to the full response; only the stored score is scaled down. A response
    // of 5000 becomes 2, and 1000 would become 0, so it is raised to 1 to keep the combined score
    // from vanishing.
    score = response >> 11;
    if (score == 0)
        score = 1;
    return true;
}

// Replaces the output and keeps the input order. Each survivor keeps its original cell, even if
// refinement moved it across a cell border.
void FASTHarris::verifyKeypointsLambda(const Image8& image, const KeypointVector& input, KeypointVector& output,
                                       bool scale) {
    output.clear();
    const int threshold = mConfig.harrisThreshold;
    for (const Keypoint& k : input) {
        Math::Vec2I refined(0, 0);
        int h = 0;
        if (verifyKeypoint(image, mapped(k.pos, scale), refined, h, threshold))
            output.push_back(Keypoint(refined, combinedScore(k.score, h), k.cell));
    }
}

void FASTHarris::callBackForMT(void* record) {
    JobRecord* r = static_cast<JobRecord*>(record);
    r->detector->verifyKeypointsLambda(*r->image, *r->input, *r->output, r->scale);
    // This must be the last step: once the fourth job has reported, captureAndCall may return and
    // its records and lists are gone.
    worker_pool_synctoken_jobdone(r->token);
}

// Splits the list into four jobs and appends the survivors to output without clearing it. Each job
// has its own input and output list, so no lock is needed.
void FASTHarris::captureAndCall(const Image8& image, const KeypointVector& input, KeypointVector& output, bool scale,
                                FASTHarris* detector) {
    worker_synctoken_t token;
    // The token expects four reports, so empty parts are submitted as well; leaving one out would
    // make the wait below endless.
    worker_pool_synctoken_init(&token, 4);
    const uint32_t n = input.size();
    // A quarter of n, rounded to the nearest whole number: 10 points split into 3, 3, 3 and 1, and
    // 5 points into 1, 1, 1 and 2.
    const uint32_t c = (n + 2) >> 2;
    // Four consecutive parts: [0, c), [c, 2c), [2c, 3c), [3c, n), each cut at n.
    const uint32_t begin[4] = {0, std::min(c, n), std::min(2 * c, n), std::min(3 * c, n)};
    const uint32_t end[4] = {std::min(c, n), std::min(2 * c, n), std::min(3 * c, n), n};
    KeypointVector parts[4], outputs[4];
    JobRecord records[4];
    for (int p = 0; p < 4; ++p) {
        if (begin[p] < end[p])
            parts[p].assign(input.begin() + begin[p], input.begin() + end[p]);
        records[p] = JobRecord{&token, &image, &parts[p], &outputs[p], scale, detector};
    }
    for (int p = 0; p < 4; ++p) {
        worker_pool_job_t job{&FASTHarris::callBackForMT, &records[p]};
        // A job the pool refuses would never report: run it here instead.
        if (worker_pool_submit(nullptr, job) != WORKER_POOL_EOK)
            callBackForMT(&records[p]);
    }
    worker_pool_synctoken_wait(&token);
    // Joining in part order, not in order of completion, keeps the input order and with it any
    // grouping by cell.
    for (int p = 0; p < 4; ++p)
        output.append(outputs[p].begin(), outputs[p].end());
}

void FASTHarris::verifyKeypoints(const Image8& image, const KeypointVector& input, KeypointVector& output,
                                 bool scale) {
    captureAndCall(image, input, output, scale, this);
}

// The list keeps its length: rejected points stay with valid set to false and their old position
// and score, so readers must check the flag. Each index touches only its own keypoint. With scale
// set, accepted positions are in the larger image afterwards, so a second call with scale would
// double them again.
void FASTHarris::verifyKeypointsInPlace(const Image8& image, KeypointVector& keypoints, bool scale) {
    const unsigned n = keypoints.size();
    Keypoint* k = keypoints.data();
    const int threshold = mConfig.harrisThreshold;
    Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned i) {
            Keypoint& kp = k[i];
            if (!kp.valid)
                return;
            kp.valid = false;
            Math::Vec2I refined(0, 0);
            int h = 0;
            if (verifyKeypoint(image, mapped(kp.pos, scale), refined, h, threshold)) {
                kp.valid = true;
                kp.pos = refined;
                kp.score = combinedScore(kp.score, h);
            }
        },
        n, Common::WORKERPOOL_MULTI_THREADED);
}

} // namespace CV
} // namespace AR
