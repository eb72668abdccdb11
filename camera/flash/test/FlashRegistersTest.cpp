// Drives flashdrv_aw3643 the way the camera software does: dlopen by path and
// look the functions up by their C++ symbol names.
#include <flash_library.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <cstdint>

namespace {

using ClampFn = void (*)(int*, int*, int);
using ToCodeFn = int (*)(int);
using ComputeFn = void (*)(int, int, int*, int*);
using SetKernelFn = void (*)(int, int, void*);

// Pointers stay null when the library doesn't open or a symbol isn't found; SetUp turns that into
// a failure before a test body calls one.
struct FlashLibrary {
    void* handle = nullptr;
    ClampFn clampTotal = nullptr;
    ToCodeFn torchCode = nullptr;
    ToCodeFn flashCode = nullptr;
    ComputeFn computeTorch = nullptr;
    ComputeFn computeFlash = nullptr;
    SetKernelFn setKernel = nullptr;
};

template <typename Fn>
Fn symbol(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

const FlashLibrary& library() {
    // Loaded on first use and shared by all tests in the process. It is never closed, so the
    // pointers stay usable until exit.
    static const FlashLibrary lib = [] {
        FlashLibrary l;
        // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. RTLD_LOCAL
        // keeps the library's names out of the global scope, so the lookups go through the handle.
        l.handle = dlopen(FLASHDRV_AW3643_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle)
            return l;
        // The mangled name holds the name's length, 19, and the parameter types: Pi is int*, S_
        // repeats it and i is int. Changing a parameter type in the library changes the name, and
        // the lookup then gives null. The cast in symbol() checks nothing, so the alias must match
        // too.
        l.clampTotal = symbol<ClampFn>(l.handle, "_Z19clamp_total_currentPiS_i");
        l.torchCode = symbol<ToCodeFn>(l.handle, "_Z25current_to_torch_registeri");
        l.flashCode = symbol<ToCodeFn>(l.handle, "_Z25current_to_flash_registeri");
        l.computeTorch = symbol<ComputeFn>(l.handle, "_Z22compute_torch_registeriiPiS_");
        l.computeFlash = symbol<ComputeFn>(l.handle, "_Z22compute_flash_registeriiPiS_");
        l.setKernel = symbol<SetKernelFn>(l.handle, "_Z25set_flash_kernel_settingsiiPv");
        return l;
    }();
    return lib;
}

class FlashDriver : public ::testing::Test {
protected:
    void SetUp() override {
        const FlashLibrary& l = library();
        // A fatal failure in SetUp skips the test body. The handle comes first because the null
        // pointers that follow from a failed open would hide the cause.
        ASSERT_NE(l.handle, nullptr) << dlerror();
        ASSERT_NE(l.clampTotal, nullptr);
        ASSERT_NE(l.torchCode, nullptr);
        ASSERT_NE(l.flashCode, nullptr);
        ASSERT_NE(l.computeTorch, nullptr);
        ASSERT_NE(l.computeFlash, nullptr);
        ASSERT_NE(l.setKernel, nullptr);
    }
    const FlashLibrary& lib = library();
};

TEST_F(FlashDriver, ClampTotalCurrentSharesTheExcessRoundedUp) {
    // In {1500, 1, 1500} the excess is 1 and both shares of it are fractions. Each rounds up to 1,
    // which leaves 1499 and 0.
    struct Case {
        int c1, c2, limit, want1, want2;
    } cases[] = {
        {1000, 1000, 1500, 750, 750},
        {1000, 600, 1500, 937, 562}, // 62.5 and 37.5 round up: total 1499
        {100, 100, 150, 75, 75},
        {500, 0, 150, 150, 0},
        {1500, 1, 1500, 1499, 0},
        {700, 800, 1500, 700, 800},  // exactly at the limit
        {40, 30, 150, 40, 30},
        {INT_MAX, INT_MAX, 1500, 750, 750}, // the sum does not fit 32 bits
        {INT_MAX, 0, 150, 150, 0},
        {300, 200, 0, 0, 0},
        {300, 200, -1, 300, 200},           // no proportional answer below zero
    };
    for (const Case& c : cases) {
        int a = c.c1, b = c.c2;
        lib.clampTotal(&a, &b, c.limit);
        EXPECT_EQ(a, c.want1) << c.c1 << " + " << c.c2 << " limit " << c.limit;
        EXPECT_EQ(b, c.want2) << c.c1 << " + " << c.c2 << " limit " << c.limit;
    }
}

// Rounding up takes less than 1 mA extra from each LED, so the two together stay within the 2 mA
// allowed below the limit.
TEST_F(FlashDriver, ClampedTotalEndsAtMostTwoMilliamperesUnderTheLimit) {
    for (int limit : {150, 1500}) {
        for (int c1 = 0; c1 <= 2100; c1 += 37) {
            for (int c2 = 0; c2 <= 2100; c2 += 41) {
                int a = c1, b = c2;
                lib.clampTotal(&a, &b, limit);
                // Pairs within the limit must come back unchanged. They skip the lower bound,
                // which 0 + 0 could not meet.
                if (c1 + c2 <= limit) {
                    EXPECT_TRUE(a == c1 && b == c2) << c1 << " + " << c2 << " limit " << limit;
                    continue;
                }
                EXPECT_LE(a + b, limit) << c1 << " + " << c2 << " limit " << limit;
                EXPECT_GE(a + b, limit - 2) << c1 << " + " << c2 << " limit " << limit;
                EXPECT_TRUE(a >= 0 && a <= c1 && b >= 0 && b <= c2)
                    << c1 << " + " << c2 << " limit " << limit << " gave " << a << " + " << b;
            }
        }
    }
}

// Each code covers one step of current: codes never fall as the current rises and never skip.
TEST_F(FlashDriver, CodesRiseOneStepAtATimeWithTheCurrent) {
    // A rise of 1 mA moves the unrounded code by 1 / 2.91 for torch and 1 / 11.72 for flash, both
    // below 1, so the rounded code can't skip a value.
    for (ToCodeFn toCode : {lib.torchCode, lib.flashCode}) {
        int previous = toCode(-50);
        EXPECT_EQ(previous, -1);
        for (int current = -49; current <= 2000; ++current) {
            const int code = toCode(current);
            EXPECT_TRUE(code == previous || code == previous + 1) << current;
            previous = code;
        }
        // Starting at -1, ending at 127 and rising by at most 1 means that every code in between
        // was produced.
        EXPECT_EQ(previous, 127);
    }
}

// These functions know no current limit: 750 mA of torch gives 127 here, while
// compute_torch_register would first cut a lone 750 mA to 150 and give 51.
TEST_F(FlashDriver, CurrentToCodeRoundsAndClamps) {
    struct Case {
        int current, torch, flash;
    } cases[] = {
        // torch (c - 2.55) / 2.91, flash (c - 11.35) / 11.72, by hand
        {0, -1, -1},
        {1, -1, -1},     // torch -0.53
        {2, 0, -1},      // torch -0.19
        {5, 1, -1},      // flash -0.54
        {11, 3, 0},      // flash -0.03
        {75, 25, 5},     // torch 24.90, flash 5.43
        {750, 127, 63},  // flash 63.02
        {373, 127, 31},  // torch 127.30
        {374, 127, 31},  // torch 127.65 rounds to 128
        {1506, 127, 127}, // flash 127.53 rounds to 128
        {2000, 127, 127},
        {INT_MAX, 127, 127},
        {-100, -1, -1},
        {INT_MIN, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lib.torchCode(c.current), c.torch) << c.current;
        EXPECT_EQ(lib.flashCode(c.current), c.flash) << c.current;
    }
}

// The order matters: 1000 mA of flash converted directly would give 84, but limited to 750 first
// it gives 63.
TEST_F(FlashDriver, ComputeLimitsTheTotalForTheModeThenConverts) {
    struct Case {
        bool flash;
        int c1, c2, want1, want2;
    } cases[] = {
        {true, 1000, 1000, 63, 63},  // 750 + 750
        {true, 1000, 600, 79, 47},   // 937 + 562: 78.98, 46.98
        {true, 1500, 1, 127, -1},    // 1499 + 0: 126.93, -0.97
        {false, 100, 100, 25, 25},   // 75 + 75
        {false, 500, 0, 51, -1},     // 150 + 0: 50.67
        {false, 60, 40, 20, 13},     // within the limit: 19.74, 12.87
    };
    for (const Case& c : cases) {
        // No case expects 99, so a code that was never written shows up.
        int code1 = 99, code2 = 99;
        (c.flash ? lib.computeFlash : lib.computeTorch)(c.c1, c.c2, &code1, &code2);
        EXPECT_EQ(code1, c.want1) << c.c1 << " + " << c.c2 << (c.flash ? " flash" : " torch");
        EXPECT_EQ(code2, c.want2) << c.c1 << " + " << c.c2 << (c.flash ? " flash" : " torch");
    }
}

TEST_F(FlashDriver, KernelSettingsGetNonNegativeLow16Bits) {
    struct Case {
        int code1, code2;
        uint32_t want1, want2;
    } cases[] = {
        {-1, 70000, 0, 4464},
        {127, 0, 127, 0},
        {INT_MIN, 0x1FFFF, 0, 0xFFFF},
    };
    for (const Case& c : cases) {
        // The filled upper halves show that the whole 32-bit word is replaced. A 16-bit store
        // would leave 0xDEAD in place.
        uint32_t word1 = 0xDEADBEEF, word2 = 0xDEADBEEF;
        FlashKernelSettings settings{};
        settings.reserved0[0] = 0x5A;
        settings.led1Code = &word1;
        settings.led2Code = &word2;
        lib.setKernel(c.code1, c.code2, &settings);
        EXPECT_EQ(word1, c.want1) << c.code1;
        EXPECT_EQ(word2, c.want2) << c.code2;
        // Only the words behind the pointers may change; the record itself, with its reserved
        // bytes and pointers, must stay as it was.
        EXPECT_EQ(settings.reserved0[0], 0x5A);
        EXPECT_EQ(settings.led1Code, &word1);
    }
}

TEST_F(FlashDriver, NullPointersAreIgnored) {
    int a = 1000, code = 7;
    // 1000 is far above the limit of 150, so a clamp that worked with one pointer alone would
    // change it.
    lib.clampTotal(&a, nullptr, 150);
    lib.clampTotal(nullptr, &a, 150);
    EXPECT_EQ(a, 1000);
    lib.computeFlash(1000, 1000, &code, nullptr);
    lib.computeTorch(100, 100, nullptr, &code);
    EXPECT_EQ(code, 7);
    lib.setKernel(1, 2, nullptr);
    uint32_t word = 5;
    // The empty initializer leaves led2Code null. The word keeping its 5 shows that the first code
    // isn't stored when the second has nowhere to go.
    FlashKernelSettings halfSet{};
    halfSet.led1Code = &word;
    lib.setKernel(1, 2, &halfSet);
    EXPECT_EQ(word, 5u);
}

} // namespace
