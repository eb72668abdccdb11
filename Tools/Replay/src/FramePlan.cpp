/*
 * Decides which images of the two cameras are sent together and refuses a recording that cannot be
 * replayed. planFrames checks the tables first, then pairs each cam0 row with the nearest free
 * cam1 row within the tolerance, and last looks for the image files of the pairs. Rows left over
 * do not fail the plan; they are counted, and unpairedNote puts them into words.
 */
#include "AR/Replay/FramePlan.h"

#include <algorithm>
#include <sys/stat.h>

namespace AR {
namespace Replay {

namespace {

const char* const kCam[2] = {"cam0", "cam1"};

std::string seconds(int64_t ns) {
    char t[64];
    std::snprintf(t, sizeof t, "%.6f s", double(ns) * 1e-9);
    return t;
}

// The first row whose stamp is not after the one before it; 0 when they all increase.
template <class Row>
size_t firstStampNotIncreasing(const std::vector<Row>& rows) {
    // Starting at row 1 leaves 0 free to mean "in order", so callers can test the result directly.
    // Equal stamps count as out of order.
    for (size_t i = 1; i < rows.size(); ++i)
        if (rows[i].tNs <= rows[i - 1].tNs)
            return i;
    return 0;
}

// The index i is 0-based and the message 1-based, so row i is shown as i + 1 and the one before it
// as i.
std::string outOfOrder(const char* table, const char* row, size_t i, int64_t t, int64_t before, const char* rows) {
    return std::string(table) + ": " + row + " " + std::to_string(i + 1) + " (" + std::to_string(t) +
           " ns) is not after " + row + " " + std::to_string(i) + " (" + std::to_string(before) + " ns): " + rows +
           " must be in time order";
}

// stat follows symbolic links, so a link to a regular file counts as a file.
bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// On false, error holds the reason and plan may be partly filled, so it is to be used only after
// true.
bool planFrames(const std::string& root, const SceneGen::AslRecording& r, FramePlan& plan, std::string& error) {
    plan = FramePlan();
    for (int c = 0; c < 2; ++c)
        if (r.frames[size_t(c)].empty()) {
            error = std::string(kCam[c]) + "/data.csv has no frame rows";
            return false;
        }
    if (r.imu.empty()) {
        error = "imu0/data.csv has no samples";
        return false;
    }
    if (const size_t i = firstStampNotIncreasing(r.imu)) {
        error = outOfOrder("imu0/data.csv", "sample", i, r.imu[i].tNs, r.imu[i - 1].tNs, "IMU samples");
        return false;
    }
    // The truth is looked up by stamp for every figure it gives.
    if (const size_t i = r.hasGroundTruth ? firstStampNotIncreasing(r.groundTruth) : 0) {
        error = outOfOrder("state_groundtruth_estimate0/data.csv", "row", i, r.groundTruth[i].tNs,
                           r.groundTruth[i - 1].tNs, "ground-truth rows");
        return false;
    }

    // cam1 rows by stamp; equal stamps keep their table order.
    const std::vector<SceneGen::AslFrame>& f0 = r.frames[0];
    const std::vector<SceneGen::AslFrame>& f1 = r.frames[1];
    // Sorting indices instead of rows lets cam1's table be in any order while the pairs still hold
    // its own row numbers.
    std::vector<size_t> order(f1.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return f1[a].tNs < f1[b].tNs; });
    std::vector<bool> used(f1.size(), false);
    for (size_t k = 0; k < f0.size(); ++k) {
        const int64_t t = f0[k].tNs;
        auto it = std::lower_bound(order.begin(), order.end(), t - kPairingToleranceNs,
                                   [&](size_t row, int64_t v) { return f1[row].tNs < v; });
        size_t best = f1.size();
        int64_t bestGap = 0;
        // Walks the window from the earliest stamp to the latest. For a cam0 stamp of 5000000 ns
        // and cam1 rows at 4600000 and 5300000 the gaps are 400000 and 300000, so the second wins.
        // On equal gaps the earlier candidate stays, as only a smaller gap replaces it.
        for (; it != order.end() && f1[*it].tNs <= t + kPairingToleranceNs; ++it) {
            if (used[*it])
                continue;
            const int64_t gap = f1[*it].tNs > t ? f1[*it].tNs - t : t - f1[*it].tNs;
            if (best == f1.size() || gap < bestGap) {
                best = *it;
                bestGap = gap;
            }
        }
        if (best == f1.size()) {
            // The count is compared before it rises, so only the first unpaired row in table order
            // leaves its stamp.
            if (plan.unpaired[0]++ == 0)
                plan.firstUnpaired[0] = t;
            continue;
        }
        // A cam1 row serves one pair at most; a later cam0 row has to find another or stay
        // unpaired.
        used[best] = true;
        FramePair p;
        p.rows[0] = k;
        p.rows[1] = best;
        plan.pairs.push_back(p);
    }
    for (size_t i = 0; i < f1.size(); ++i)
        if (!used[i] && plan.unpaired[1]++ == 0)
            plan.firstUnpaired[1] = f1[i].tNs;
    if (plan.pairs.empty()) {
        error = "no cam0 row has a cam1 row within 1 ms of its time stamp: the cameras cannot be paired";
        return false;
    }

    size_t missing = 0;
    std::string first;
    // Only paired rows are looked up, so a missing image of a skipped row does not stop the run.
    // The message names the first missing file and counts the others: three missing give "nor 2
    // more".
    for (const FramePair& p : plan.pairs)
        for (int c = 0; c < 2; ++c) {
            const SceneGen::AslFrame& f = r.frames[size_t(c)][p.rows[c]];
            const std::string name = std::string(kCam[c]) + "/data/" + f.file;
            if (isFile(root + "/mav0/" + name))
                continue;
            if (missing++ == 0)
                first = name;
        }
    if (missing > 0) {
        error = first + " does not exist" +
                (missing > 1 ? " (nor " + std::to_string(missing - 1) + " more images the tables name)" : "");
        return false;
    }
    return true;
}

// Empty when no row was left over, so the caller can tell whether there is anything to say.
std::string unpairedNote(const FramePlan& plan) {
    std::string note;
    for (int c = 0; c < 2; ++c) {
        if (plan.unpaired[c] == 0)
            continue;
        if (!note.empty())
            note += "; ";
        note += std::to_string(plan.unpaired[c]) + (plan.unpaired[c] == 1 ? " row" : " rows") + " of " + kCam[c] +
                " without a " + kCam[1 - c] + " row at " + (plan.unpaired[c] == 1 ? "its" : "their") +
                " time stamp (the first at " + seconds(plan.firstUnpaired[c]) + ")";
    }
    if (!note.empty())
        note += ": skipped, never paired with another instant";
    return note;
}

} // namespace Replay
} // namespace AR
