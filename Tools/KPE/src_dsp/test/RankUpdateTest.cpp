/*
 * Tests the blocked rank update that subtracts products of the rows of U from the upper triangle
 * of A: A[i][j] -= sum over k of U[i][k] * U[j][k]. makeProblem builds a repeatable input and
 * runKpe makes the call, by default with matching sizes. Results are checked against a double sum
 * within a tolerance, against a scalar zf32 model bit for bit, or against another run with the
 * same seed. Further tests refuse locks, pool jobs or allocations through the SDK test hooks; when
 * the call then fails, it must return -1 with A unchanged.
 */
#include "KPE/DomainProfiling.h"
#include "KPE/kpeMathVIO.h"
#include "KPE/zf32.h"
#include "KpeTestSupport.h"

#include "dsp_sdk_test.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr float kSentinel = 12345.5f;

// Both matrices are row-major: element (i, j) of A is A[i * strideA + j], and U has n rows of K
// factors.
struct Problem {
    int n, K, strideA, strideU;
    std::vector<float> A, U;
};

// A: n x n inside rows of strideA = n + 3; the lower triangle and the columns past n hold a sentinel.
Problem makeProblem(int n, int K, unsigned seed, float scale = 1.0f) {
    // Rows of U are K + 2 wide, and the two spare columns hold zeros. Values come from the seeded
    // generator in a fixed order, A before U, so equal arguments give bit-equal problems; the
    // tests that compare two runs depend on that.
    Problem p{n, K, n + 3, K + 2, {}, {}};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // For n = 0 one row is still allocated, three sentinels wide, so the empty shape has something
    // to compare afterwards.
    p.A.assign(static_cast<size_t>(std::max(n, 1)) * p.strideA, kSentinel);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            p.A[i * p.strideA + j] = 4.0f * d(rng);
    p.U.assign(static_cast<size_t>(std::max(n, 1)) * p.strideU, 0.0f);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < K; ++k)
            p.U[i * p.strideU + k] = scale * d(rng);
    return p;
}

// Marks an argument as not given. It can't be -1, which the tests pass on purpose as a bad size.
constexpr int kDefault = INT_MIN;

int pick(int given, int fallback) {
    return given == kDefault ? fallback : given;
}

// Each size can be overridden alone, which lets a test break one agreement, such as U_rows against
// rows, while the others hold. K has no override and is changed in p.
int runKpe(Problem& p, int A_cols = kDefault, int U_rows = kDefault, int strideA = kDefault, int strideU = kDefault,
           int rows = kDefault) {
    return kpeMath::BlockWiseRankUpdateUpper2_kpe(p.A.data(), p.U.data(), pick(rows, p.n), pick(A_cols, p.n),
                                                  pick(strideA, p.strideA), 0, pick(U_rows, p.n), p.K,
                                                  pick(strideU, p.strideU), 0, 0.0f);
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // Compares bytes, not values: -0.0f differs from 0.0f, and a NaN matches itself when its bits
    // are the same.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class RankUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        dsp_sdk_test::setEcho(false);
        dsp_sdk_test::clearLog();
        nubo_test_set_kpe_units(4);
    }
    void TearDown() override {
        // These switches outlive the fixture, so a fault left armed when an ASSERT ends a test
        // early would reach the next one.
        dsp_sdk_test::refuseKpeLocksAfter(0, 0);
        dsp_sdk_test::setVisionPoolThreads(0);
        dsp_sdk_test::failAllocationsAfter(-1);
        dsp_sdk_test::refuseVisionSubmitsAfter(-1);
        nubo_test_refuse_kpe_mode(1, 0);
        nubo_test_set_kpe_units(0);
    }
};

TEST_F(RankUpdate, MatchesTheDoubleUpdateForEveryShape) {
    for (int n : {0, 1, 31, 32, 33, 64, 148, 200})
        for (int K : {0, 1, 15, 50}) {
            Problem p = makeProblem(n, K, static_cast<unsigned>(n * 100 + K));
            const std::vector<float> before = p.A;
            ASSERT_EQ(runKpe(p), 0) << n << "x" << K;
            for (int i = 0; i < std::max(n, 1); ++i)
                for (int j = 0; j < p.strideA; ++j) {
                    const size_t o = static_cast<size_t>(i) * p.strideA + j;
                    // The lower triangle, the padding columns and the spare row of n = 0 must keep
                    // their bits.
                    if (i >= n || j < i || j >= n) {
                        ASSERT_EQ(std::memcmp(&p.A[o], &before[o], sizeof(float)), 0) << i << "," << j;
                        continue;
                    }
                    // The error bound scales with the sum of the absolute terms, not with the
                    // result, because terms can cancel: if A is 3 and the products sum to 3, the
                    // result is near 0 but the rounding error is still that of numbers near 3.
                    double sum = 0, magnitude = std::fabs(before[o]);
                    for (int k = 0; k < K; ++k) {
                        const double t = static_cast<double>(p.U[i * p.strideU + k]) * p.U[j * p.strideU + k];
                        sum += t;
                        magnitude += std::fabs(t);
                    }
                    const double expected = before[o] - sum;
                    if (K == 0) {
                        ASSERT_EQ(p.A[o], before[o]);
                    }
                    ASSERT_LE(std::fabs(p.A[o] - expected), magnitude * 0x1p-20)
                        << n << "x" << K << " at " << i << "," << j;
                }
        }
}

// The update in its plain form, one lane at a time with 64-bit sums and
// saturation everywhere, on one thread: the products of row i + m and row
// i + m + D over k in zf32, aligned to the lane's largest normalised exponent
// and summed with halving on overflow. The kernel must give these bits.
std::vector<float> plainZf32Update(const Problem& p) {
    auto sat32 = [](int64_t v) { return int32_t(std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX)); };
    // Converts through the library with the value in lane 0 and zeros in the others, so mantissa
    // and exponent are the ones the format itself gives.
    auto fromFloat = [](float f) {
        float lanes[VZF32_LANES] = {f};
        const vzf32_t v = vzf32_from_float(lanes);
        return std::make_pair(v.m[0], v.e[0]);
    };
    std::vector<float> A = p.A;
    const int n = p.n;
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            std::vector<int32_t> pm(p.K), pe(p.K);
            // M is the exponent at which the lane's largest product fills its 32 bits. It starts
            // at the zero exponent, which zero products carry too, so they can't raise it.
            int32_t M = VZF32_ZERO_EXP;
            for (int k = 0; k < p.K; ++k) {
                const auto a = fromFloat(p.U[i * p.strideU + k]), b = fromFloat(p.U[j * p.strideU + k]);
                // Rounds the 64-bit product to nearest: 2^30 * -2^30 = -2^60, and with 2^30 added
                // the shift by 31 gives -2^29.
                pm[k] = sat32((int64_t(a.first) * b.first + (int64_t(1) << 30)) >> 31);
                pe[k] = pm[k] == 0 ? VZF32_ZERO_EXP : sat32(int64_t(a.second) + b.second);
                // clrsb counts the redundant sign bits, that is, how far the mantissa can move
                // left without overflow. -2^29 has two, so its normalised exponent is pe - 2.
                M = std::max(M, sat32(int64_t(pe[k]) - __builtin_clrsb(pm[k])));
            }
            // Captures M by reference, so terms aligned after a halving below use the raised
            // exponent. Aligning them all before the loop would give wrong sums.
            auto align = [&](int k) {
                const int64_t shift = int64_t(M) - pe[k];
                // Past 31 places a term drops to 0, whereas at exactly 31 a negative mantissa
                // still yields -1.
                if (shift > 31)
                    return int32_t(0);
                if (shift >= 0)
                    return int32_t(pm[k] >> shift);
                // A negative shift moves the mantissa up: -2^29 alone in its lane has M = pe - 2
                // and becomes -2^31. Shifting as uint32_t avoids a signed left shift of a negative
                // value.
                return int32_t(uint32_t(pm[k]) << std::min<int64_t>(-shift, 31));
            };
            int32_t acc = p.K > 0 ? align(0) : 0;
            for (int k = 1; k < p.K; ++k) {
                const int64_t sum = int64_t(acc) + align(k);
                if (sum > INT32_MAX || sum < INT32_MIN) {
                    // Twice -2^31 is -2^32, and (-2^32 + 1) >> 1 is -2^31 with M one higher, the
                    // same value in range again. The added 1 rounds odd sums up.
                    acc = int32_t((sum + 1) >> 1);
                    M = sat32(int64_t(M) + 1);
                } else {
                    acc = int32_t(sum);
                }
            }
            vzf32_t v{};
            if (acc != 0) {
                // Shifts out the redundant sign bits again and lowers the exponent by as many,
                // with the result capped at VZF32_MAX_EXP.
                const int s = __builtin_clrsb(acc);
                v.m[0] = int32_t(uint32_t(acc) << s);
                v.e[0] = std::min(sat32(int64_t(M) - s), VZF32_MAX_EXP);
            } else {
                v.e[0] = VZF32_ZERO_EXP;
            }
            float out[VZF32_LANES];
            vzf32_to_float(&v, out);
            // The sum becomes a float before it is subtracted; subtracting in a wider type would
            // round differently and break the bit comparison.
            A[i * p.strideA + j] -= out[0];
        }
    return A;
}

// Bit for bit against the plain form: every shape the filter uses and the
// block edges, strides past the sizes, factors with zeros, subnormals, powers
// of two, huge and tiny values, infinities, and sums that overflow.
TEST_F(RankUpdate, EqualsThePlainZf32FormBitForBit) {
    const struct {
        int n, K;
    } shapes[] = {{1, 1}, {2, 2}, {31, 3}, {32, 7}, {33, 1}, {63, 50}, {64, 15}, {65, 4}, {97, 9}, {148, 15},
                  {200, 50}};
    std::mt19937 rng(21);
    const float specials[] = {0.0f, -0.0f, 1e-40f, 1.0f, -1.0f, 0.5f, -2.0f, 3e38f, -3e38f, 1e-30f,
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (const auto& z : shapes)
        for (int kind = 0; kind < 4; ++kind) {
            // Kind 0 is plain random. Kind 1 scales U by 1000 and swaps about one factor in four
            // for a special value, kind 2 uses signed powers of two from 1 to 64, and kind 3 puts
            // 1 or -1 in the first column.
            Problem p = makeProblem(z.n, z.K, static_cast<unsigned>(z.n * 7 + kind), kind == 1 ? 1e3f : 1.0f);
            for (int i = 0; i < p.n; ++i)
                for (int k = 0; k < p.K; ++k) {
                    float& u = p.U[i * p.strideU + k];
                    if (kind == 1 && rng() % 4 == 0)
                        u = specials[rng() % (sizeof specials / sizeof specials[0])];
                    if (kind == 2)
                        u = (rng() % 2 ? 1.0f : -1.0f) * std::ldexp(1.0f, int(rng() % 7)); // same-size products
                    // A product 1 x -1 (mantissa -2^29, two redundant sign bits) sets the common exponent.
                    if (kind == 3 && k == 0)
                        u = rng() % 2 ? 1.0f : -1.0f;
                }
            // Has to come before the call, which updates p.A in place.
            const std::vector<float> want = plainZf32Update(p);
            ASSERT_EQ(runKpe(p), 0);
            ASSERT_TRUE(sameBits(p.A, want)) << z.n << "x" << z.K << " kind " << kind;
        }
}

TEST_F(RankUpdate, ReferencesAgreeWithThePlainUpdate) {
    Problem p = makeProblem(70, 13, 3);
    std::vector<double> Ad(p.A.begin(), p.A.end()), Ud(p.U.begin(), p.U.end()), exact = Ad;
    for (int i = 0; i < p.n; ++i)
        for (int j = i; j < p.n; ++j) {
            double sum = 0;
            for (int k = 0; k < p.K; ++k)
                sum += Ud[i * p.strideU + k] * Ud[j * p.strideU + k];
            exact[i * p.strideA + j] -= sum;
        }
    kpeMath::BlockWiseRankUpdateUpper2_kpe_goldDouble(Ad.data(), Ud.data(), p.n, p.n, p.strideA, 0, p.n, p.K,
                                                      p.strideU, 0, 0.0);
    EXPECT_EQ(Ad, exact); // same order of summation: identical
    std::vector<float> Af = p.A;
    BlockWiseRankUpdateUpper2_kpe_gold_cxx(Af.data(), p.U.data(), p.n, p.n, p.strideA, 0, p.n, p.K, p.strideU);
    for (size_t o = 0; o < Af.size(); ++o)
        EXPECT_NEAR(Af[o], exact[o], 1e-5) << o;
    EXPECT_EQ(kpe_test::countLogLines("Starting... BlockWiseRankUpdateUpper2_kpe_goldDouble"), 1);
    // The shorter text is also part of the goldDouble line, so one line from each reference makes
    // 2.
    EXPECT_EQ(kpe_test::countLogLines("Starting... BlockWiseRankUpdateUpper2_kpe_gold"), 2);
}

TEST_F(RankUpdate, MantissaOverflowIsHalvedAndKeepsTheMagnitude) {
    // Fifty products of 1: the running sum overflows its mantissa again and again.
    Problem p = makeProblem(40, 50, 5);
    std::fill(p.U.begin(), p.U.end(), 1.0f);
    const std::vector<float> before = p.A;
    ASSERT_EQ(runKpe(p), 0);
    // An aligned 1 has mantissa 2^30, so the sum reaches 2^31 and is halved at 2, 4, 8, 16 and 32
    // terms. No bits are lost on the way, hence the exact 50.
    for (int i = 0; i < p.n; ++i)
        for (int j = i; j < p.n; ++j)
            ASSERT_EQ(p.A[i * p.strideA + j], before[i * p.strideA + j] - 50.0f);
}

TEST_F(RankUpdate, TwoNegativePowersOfTwoOverflowToTheRightSum) {
    // Rows (1, 1) and (-1, -1): both aligned products are -2^31, whose true sum -2^32 wraps to 0.
    Problem p = makeProblem(2, 2, 9);
    // Rows of U are 4 wide and rows of A 5 wide, so the upper triangle of A is at offsets 0, 1 and
    // 6.
    p.U = {1.0f, 1.0f, 0.0f, 0.0f, -1.0f, -1.0f, 0.0f, 0.0f};
    p.A = {0.0f, 0.0f, kSentinel, kSentinel, kSentinel, kSentinel, 0.0f, kSentinel, kSentinel, kSentinel};
    ASSERT_EQ(runKpe(p), 0);
    EXPECT_FLOAT_EQ(p.A[0], -2.0f);
    // Row 0 times row 1 is -1 - 1 = -2, and 0 - (-2) = 2; a wrapped sum would leave 0 here.
    EXPECT_FLOAT_EQ(p.A[1], 2.0f);
    EXPECT_FLOAT_EQ(p.A[p.strideA + 1], -2.0f);
}

TEST_F(RankUpdate, RefusedArgumentsLeaveAUntouched) {
    struct Case {
        const char* what;
        int rows, K, A_cols, U_rows, strideA, strideU;
        bool logged;
    } cases[] = {
        {"201 rows", 201, 1, 201, 201, 204, 3, false},
        {"51 columns", 5, 51, 5, 5, 8, 53, false},
        {"negative rows", -1, 1, -1, -1, 8, 3, true},
        {"negative K", 5, -1, 5, 5, 8, 3, true},
        {"U_rows differs", 5, 2, 5, 4, 8, 4, true},
        {"A_cols differs", 5, 2, 4, 5, 8, 4, true},
        {"strideA below A_cols", 5, 2, 5, 5, 4, 4, true},
        {"strideU below K", 5, 2, 5, 5, 8, 1, true},
    };
    for (const Case& c : cases) {
        // A keeps the 40 floats of a 5-row problem whatever sizes are passed, so the refusal has
        // to come before the matrices are used.
        Problem p = makeProblem(5, 2, 1);
        p.K = c.K;
        p.U.resize(300);
        const std::vector<float> before = p.A;
        dsp_sdk_test::clearLog();
        const uint64_t entries = kpeGlobalProfilingDomain().entryCount();
        EXPECT_EQ(runKpe(p, c.A_cols, c.U_rows, c.strideA, c.strideU, c.rows), -1) << c.what;
        EXPECT_TRUE(sameBits(p.A, before)) << c.what;
        EXPECT_EQ(!dsp_sdk_test::logLines().empty(), c.logged) << c.what;
        if (!c.logged) {
            // The silent refusals must happen before the profiling section is opened.
            EXPECT_EQ(kpeGlobalProfilingDomain().entryCount(), entries) << c.what << ": no profiling entry";
        }
    }
}

TEST_F(RankUpdate, UnitRefusedIn128ByteModeFails) {
    nubo_test_refuse_kpe_mode(1, 1);
    Problem p = makeProblem(33, 4, 2);
    const std::vector<float> before = p.A;
    EXPECT_EQ(runKpe(p), -1);
    EXPECT_TRUE(sameBits(p.A, before));
    // One message, from the caller's own lock; when both phase-1 workers are refused instead,
    // there are two.
    EXPECT_EQ(kpe_test::countLogLines("Could not acquire KPE in 128B mode!!"), 1);
}

TEST_F(RankUpdate, ResultDoesNotDependOnPoolSizeOrWhichWorkerLacksAUnit) {
    for (int n : {148, 200}) {
        const int K = n == 148 ? 15 : 50;
        Problem reference = makeProblem(n, K, 11);
        ASSERT_EQ(runKpe(reference), 0);
        // The last setting, 8 threads, stays in force for the refusals below and for the reference
        // run of the second size.
        for (unsigned threads : {1u, 2u, 4u, 8u}) {
            dsp_sdk_test::setVisionPoolThreads(threads);
            Problem p = makeProblem(n, K, 11);
            ASSERT_EQ(runKpe(p), 0) << threads;
            EXPECT_TRUE(sameBits(p.A, reference.A)) << threads << " threads";
        }
        // The caller's lock is granted; then one of the two phase-1 workers is refused.
        for (long grantedPhase1 : {0L, 1L}) {
            // With 0 the first phase-1 worker to ask is refused, with 1 the second. The one that
            // got its unit must then complete the phase alone.
            dsp_sdk_test::refuseKpeLocksAfter(1 + grantedPhase1, 1);
            Problem p = makeProblem(n, K, 11);
            ASSERT_EQ(runKpe(p), 0);
            EXPECT_TRUE(sameBits(p.A, reference.A)) << "refused phase-1 lock after " << grantedPhase1;
            dsp_sdk_test::refuseKpeLocksAfter(0, 0);
        }
    }
}

TEST_F(RankUpdate, NoPhaseOneUnitFailsWithAUntouched) {
    for (unsigned threads : {1u, 4u}) {
        dsp_sdk_test::setVisionPoolThreads(threads);
        // Grants the caller's lock and refuses the next two, which leaves phase 1 without a
        // worker.
        dsp_sdk_test::refuseKpeLocksAfter(1, 2);
        dsp_sdk_test::clearLog();
        Problem p = makeProblem(64, 8, 4);
        const std::vector<float> before = p.A;
        EXPECT_EQ(runKpe(p), -1) << threads;
        EXPECT_TRUE(sameBits(p.A, before));
        EXPECT_EQ(kpe_test::countLogLines("Could not acquire KPE in 128B mode!!"), 2);
    }
}

// Jobs the SDK refuses to queue never run; the call must neither wait for them
// nor lose the update while one job is left to do both phases.
TEST_F(RankUpdate, RefusedPoolJobsDoNotHangTheCall) {
    Problem reference = makeProblem(70, 9, 8);
    ASSERT_EQ(runKpe(reference), 0);
    // Three queued jobs mean a partial refusal; one means that a single job carries the whole
    // update.
    for (long queued : {3L, 1L}) {
        dsp_sdk_test::refuseVisionSubmitsAfter(queued);
        Problem p = makeProblem(70, 9, 8);
        EXPECT_EQ(runKpe(p), 0) << queued;
        EXPECT_TRUE(sameBits(p.A, reference.A)) << queued << " jobs queued";
    }
    // With no job queued nothing can do the work, so the call has to report failure instead of
    // success with A unchanged.
    dsp_sdk_test::refuseVisionSubmitsAfter(0);
    Problem p = makeProblem(70, 9, 8);
    const std::vector<float> before = p.A;
    EXPECT_EQ(runKpe(p), -1);
    EXPECT_TRUE(sameBits(p.A, before));
}

TEST_F(RankUpdate, EmptyShapesReturnZeroAndChangeNothing) {
    Problem p = makeProblem(0, 3, 1);
    const std::vector<float> before = p.A;
    EXPECT_EQ(runKpe(p), 0);
    EXPECT_TRUE(sameBits(p.A, before));
    // Null pointers are accepted here because zero rows and columns leave nothing to read.
    EXPECT_EQ(kpeMath::BlockWiseRankUpdateUpper2_kpe(nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f), 0);
}

TEST_F(RankUpdate, ScratchAllocationFailureIsReportedOnce) {
    // The scratch areas are allocated by the first call of the process only.
    dsp_sdk_test::failAllocationsAfter(1);
    Problem p = makeProblem(10, 2, 8);
    const std::vector<float> before = p.A;
    const int first = runKpe(p);
    dsp_sdk_test::failAllocationsAfter(-1);
    // Which branch runs depends on the process: if an earlier test already made the scratch areas,
    // nothing is allocated here and the call succeeds.
    if (first == -1) {
        EXPECT_TRUE(sameBits(p.A, before));
        auto lines = dsp_sdk_test::logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().text, "Allocate scratch failed BlockWiseRankUpdateUpper2_kpe ...");
        EXPECT_EQ(lines.back().line, 757);
    } else {
        EXPECT_EQ(kpe_test::countLogLines("Allocate scratch failed"), 0);
    }
    // Undoes the update of a successful first call. After a failed one, this second call shows
    // that the allocation is tried again.
    p.A = before;
    EXPECT_EQ(runKpe(p), 0);
}

TEST_F(RankUpdate, OpensOneProfilingSectionPerCall) {
    Problem p = makeProblem(20, 3, 6);
    ASSERT_EQ(runKpe(p), 0);
    KpeProfilingDomain& d = kpeGlobalProfilingDomain();
    ASSERT_GT(d.entryCount(), 0u);
    // Picks the newest entry. The cap at 10240 keeps the index within the entries should the count
    // run higher.
    const auto& e = d.entry(static_cast<unsigned>(std::min<uint64_t>(d.entryCount(), 10240) - 1));
    EXPECT_STREQ(e.name, "BlockWiseRankUpdateUpper2_kpe");
    EXPECT_EQ(e.kind, KpeProfilingDomain::SECTION_II);
    EXPECT_EQ(e.a, 20);
    EXPECT_EQ(e.b, 3);
}

} // namespace
