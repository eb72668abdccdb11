/*
 * Test controls of the vision-library stand-in. Production code never includes this.
 */
#ifndef PLATFORM_RAPVIS_TEST_H
#define PLATFORM_RAPVIS_TEST_H

#include <string>
#include <vector>

namespace rapvis_test {

// Lines reported through rvs_err_printf since the last clear.
std::vector<std::string> errLines();
void clearErrLines();

// While set, LocalHarris_cornerscore ignores its planes and writes this index
// and score (a score of -1 leaves the outputs as they are, as "no corner" does).
void setStubCornerScore(int index, int score);
void clearStubCornerScore();

// While set, rvsNCCPatchOnCircle8x8u8 searches nothing and answers status with
// this best position and score; with sub-pixel refinement on, subX and subY
// are its sub-pixel offsets. One test at a time (not locked).
void setNCCCircleResult(int status, int bestX, int bestY, int score, float subX, float subY);
void clearNCCCircleResult();

} // namespace rapvis_test

#endif
