/*
 * Tests both dispatchers against the recording double, in two ways. The shape tests walk a table
 * with one smallest valid call per method, damage a copy of the call or the transport, and check
 * that a refused call neither reaches an entry nor writes an output. The round-trip tests go
 * through the client stubs instead and compare what the entries received, and what the caller got
 * back, with literal values. Both rely on outputs being filled with 0xA5 beforehand, and on the
 * double being reset before a call whose record is read.
 */
#include "EntryDouble.h"
#include "LogCapture.h"

#include "remote_clients.h"
#include "remote_loopback.h"

#include "AR/Common/SensorMeasurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace remote_call;

// The IMU records are handed to the tracker as measurements without conversion.
using Measurement = AR::Common::SensorMeasurement<float>;
// A field moved or resized on either side stops the build here, where otherwise the samples would
// be read from the wrong places at run time.
static_assert(sizeof(tracker_6dof_sensor_data) == sizeof(Measurement) &&
                  alignof(tracker_6dof_sensor_data) == alignof(Measurement) &&
                  offsetof(tracker_6dof_sensor_data, data) == offsetof(Measurement, x) &&
                  offsetof(tracker_6dof_sensor_data, meas_noise_cov) == offsetof(Measurement, noiseCov) &&
                  offsetof(tracker_6dof_sensor_data, type) == offsetof(Measurement, type),
              "sensor record and measurement share one layout");

namespace {

using Bytes = std::vector<uint8_t>;

// Owns the bytes of one call. Output handles are just a number here, because run() creates the
// variables that receive them.
struct Built {
    std::vector<Bytes> in, out;
    std::vector<remote_handle64> inHandles;
    size_t outHandles = 0;
};

// One row of the table. `build` makes fresh buffers on each use, so a test may damage them freely.
// `primaryOut` marks methods whose output 0 is written by the dispatcher on success alone; it is
// false for dumpKpe, whose output 0 is text that the entry writes directly.
struct MethodCase {
    const char* entry;  // the entry function the call must reach
    remote_dispatch_fn dispatch;
    uint32_t method;
    bool primaryOut;
    std::function<Built()> build;
    // (input buffer, offset) of each 32-bit length or count that is exactly full.
    std::vector<std::pair<int, uint32_t>> counts;
};

Bytes zeros(size_t n) { return Bytes(n, 0); }
// Makes n zero bytes and stores each (offset, value) pair as a little-endian word. The offset plus
// 4 must not exceed n.
Bytes with32(size_t n, std::initializer_list<std::pair<uint32_t, uint32_t>> fields) {
    Bytes b(n, 0);
    for (auto& f : fields)
        putLE32(b.data() + f.first, f.second);
    return b;
}
// The terminating zero is part of the buffer, as the open call requires.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

// Besides being called, these pointers are compared in the tests below to tell which interface a
// row belongs to.
const remote_dispatch_fn T = tracker_6dof_skel_handle_invoke;
const remote_dispatch_fn M = mapsvcCmd_skel_handle_invoke;

Built openCall() {
    Built b;
    // The stated length of 6 covers the five characters of the uri and its terminating zero.
    b.in = {with32(4, {{0, 6}}), text("x:abc")};
    b.outHandles = 1;
    return b;
}
Built closeCall() {
    Built b;
    // The handle to close travels as a handle argument, so this call has no buffers.
    b.inHandles = {5};
    return b;
}
Built outOnly(size_t n) {
    Built b;
    b.out = {zeros(n)};
    return b;
}
Built inOut(Bytes in0, size_t out0) {
    Built b;
    b.in = {std::move(in0)};
    b.out = {zeros(out0)};
    return b;
}

Built cameraCall() {
    Built b;
    // Count and lengths match the buffers exactly. The two headers take 88 bytes each, 176 in all,
    // with the pixel length at offset 16 of a header, hence at 16 and 104. Their values 6 and 4
    // equal the sizes of the two pixel buffers.
    Bytes in0 = zeros(168);
    putLE64(in0.data(), 123456789);
    putLE32(in0.data() + 8, 2);
    Bytes headers = zeros(176);
    putLE32(headers.data() + 16, 6);
    putLE32(headers.data() + 88 + 16, 4);
    b.in = {in0, headers, zeros(6), zeros(4)};
    b.out = {zeros(160)};
    return b;
}

Built debugCall(bool withMask) {
    Built b;
    // With a mask the two lengths follow its eight bytes, at 8 and 12; without one they begin the
    // buffer. Input length and capacity are both 3, the tightest pair that is accepted.
    b.in = {withMask ? with32(16, {{8, 3}, {12, 3}}) : with32(8, {{0, 3}, {4, 3}}), Bytes{1, 2, 3}};
    b.out = {zeros(4), zeros(3)};
    return b;
}

const std::vector<MethodCase>& cases() {
    // Built once and shared by all tests. The tracker rows must stay first and in method order,
    // because the edge-case test picks rows 0, 5, 6 and 8 by index. Sizes are written as literals,
    // so a changed record size in the dispatcher makes a row fail.
    static const std::vector<MethodCase> table = {
        {"tracker_6dof_open", T, 0, false, openCall, {{0, 0}}},
        {"tracker_6dof_close", T, 1, false, closeCall, {}},
        {"tracker_6dof_device_init", T, 2, true,
         [] {
             Built b;
             // The lengths 3 and 4 fill the two configurations, and the count 2 fills 128 bytes of
             // ids at 64 bytes each.
             b.in = {with32(12, {{0, 3}, {4, 4}, {8, 2}}), zeros(3), zeros(4), zeros(128)};
             b.out = {zeros(4)};
             return b;
         },
         {{0, 0}, {0, 4}, {0, 8}}},
        {"tracker_6dof_set_fds", T, 3, true, [] { return inOut(zeros(72), 4); }, {}},
        {"tracker_6dof_deinit", T, 4, true, [] { return outOnly(4); }, {}},
        {"tracker_6dof_cameraupdate", T, 5, true, cameraCall, {{0, 8}, {1, 16}, {1, 104}}},
        {"tracker_6dof_imuupdate", T, 6, true,
         [] {
             Built b;
             // Two samples of 64 bytes fill input 1; input 0 is the count plus the 156-byte pose.
             b.in = {with32(160, {{0, 2}}), zeros(128)};
             b.out = {zeros(160)};
             return b;
         },
         {{0, 0}}},
        {"tracker_6dof_read_warm_start_params", T, 7, true, [] { return inOut(zeros(2148), 2152); }, {}},
        {"tracker_6dof_get_debug_data", T, 8, true, [] { return debugCall(true); }, {{0, 8}, {0, 12}}},
        {"tracker_6dof_get_version", T, 9, true, [] { return debugCall(false); }, {{0, 0}, {0, 4}}},
        {"tracker_6dof_set_debug_data", T, 10, true, [] { return debugCall(true); }, {{0, 8}, {0, 12}}},
        {"tracker_6dof_enable_fasttrace", T, 11, false,
         [] {
             Built b;
             b.in = {zeros(8)};
             return b;
         },
         {}},
        {"tracker_6dof_dumpKpe", T, 12, false, [] { return inOut(with32(4, {{0, 5}}), 5); }, {{0, 0}}},
        {"tracker_6dof_interpretFPBuffer", T, 13, true,
         [] {
             Built b;
             // The words are raw length 3, text capacity 5 and reason 9. The reason is no length,
             // so it is absent from the counts below.
             b.in = {with32(12, {{0, 3}, {4, 5}, {8, 9}}), zeros(3)};
             b.out = {zeros(4), zeros(5)};
             return b;
         },
         {{0, 0}, {0, 4}}},
        {"tracker_6dof_set_tarq_fds", T, 14, true,
         [] {
             Built b;
             // Two buffer records of 8 bytes each.
             b.in = {with32(4, {{0, 2}}), zeros(16)};
             b.out = {zeros(4)};
             return b;
         },
         {{0, 0}}},
        {"tracker_6dof_get_max_point_cloud_points", T, 15, true, [] { return outOnly(4); }, {}},
        {"tracker_6dof_get_point_cloud", T, 16, true,
         [] {
             Built b;
             // The words are revision 7 and capacity 2, which fills 32 bytes at 16 per point. The
             // revision measures no buffer, so only offset 4 is listed as a count.
             b.in = {with32(8, {{0, 7}, {4, 2}})};
             b.out = {zeros(12), zeros(32)};
             return b;
         },
         {{0, 4}}},
        {"tracker_6dof_get_device_calibration", T, 17, true,
         [] {
             Built b;
             // Eight bytes for the length word and the gap behind it, then a calibration of 2752
             // bytes.
             b.in = {with32(2760, {{0, 3}}), zeros(3)};
             b.out = {zeros(2760)};
             return b;
         },
         {{0, 0}}},
        {"tracker_6dof_suspend_tracking", T, 18, true, [] { return outOnly(4); }, {}},
        {"tracker_6dof_resume_tracking", T, 19, true, [] { return outOnly(4); }, {}},
        {"mapsvcCmd_open", M, 0, false, openCall, {{0, 0}}},
        {"mapsvcCmd_close", M, 1, false, closeCall, {}},
        {"mapsvcCmd_add_anchor", M, 2, true, [] { return inOut(zeros(48), 40); }, {}},
        {"mapsvcCmd_remove_anchor", M, 3, true, [] { return inOut(zeros(36), 4); }, {}},
        {"mapsvcCmd_get_anchors", M, 4, true, [] { return inOut(zeros(8808), 8812); }, {}},
        {"mapsvcCmd_save_anchor", M, 5, true,
         [] {
             Built b;
             // The capacity of 4 follows the 36-byte id and equals the size of output 1.
             b.in = {with32(40, {{36, 4}})};
             b.out = {zeros(8), zeros(4)};
             return b;
         },
         {{0, 36}}},
        {"mapsvcCmd_load_anchor", M, 6, true,
         [] {
             Built b;
             // The map length sits between the 36-byte id and the 48-byte pose.
             b.in = {with32(88, {{36, 3}}), zeros(3)};
             b.out = {zeros(4)};
             return b;
         },
         {{0, 36}}},
        {"mapsvcCmd_load_map", M, 7, true,
         [] {
             Built b;
             b.in = {with32(4, {{0, 3}}), zeros(3)};
             b.out = {zeros(4)};
             return b;
         },
         {{0, 0}}},
        {"mapsvcCmd_save_map", M, 8, true,
         [] {
             Built b;
             b.in = {with32(4, {{0, 4}})};
             b.out = {zeros(8), zeros(4)};
             return b;
         },
         {{0, 0}}},
    };
    return table;
}

// What a call left behind. `entered` counts the entries reached, so 0 means that the dispatcher
// refused the call itself, and `b` holds the buffers as they were after the call.
struct Outcome {
    int rc;
    size_t entered;
    Built b;
    std::vector<remote_handle64> outHandles;
};

// Sends one prepared call through a fresh transport with the given faults, and has the entry
// return entryResult.
Outcome run(const MethodCase& mc, Built b, const Faults& faults = Faults(), int entryResult = 0) {
    Loopback lb(mc.dispatch);
    lb.faults = faults;
    // The buffers move into the outcome before their addresses are taken, so the call writes into
    // the same bytes that the tests inspect later.
    Outcome o{0, 0, std::move(b), {}};
    // Sized before the loop below stores pointers to the elements; growing the vector afterwards
    // would leave those pointers dangling.
    o.outHandles.assign(o.b.outHandles, 0);
    Call c;
    c.method = mc.method;
    for (Bytes& v : o.b.in)
        c.in.push_back({v.data(), uint32_t(v.size())});
    for (Bytes& v : o.b.out) {
        // The caller's own bytes are poison too, so a shortened output reads as untouched.
        std::fill(v.begin(), v.end(), uint8_t(0xA5));
        c.out.push_back({v.data(), uint32_t(v.size())});
    }
    c.inHandles = o.b.inHandles;
    for (remote_handle64& h : o.outHandles)
        c.outHandles.push_back(&h);
    // Reset directly before the call, so that `entered` counts this call alone and the chosen
    // result applies to it.
    EntryDouble::reset(entryResult);
    o.rc = lb.invoke(c);
    o.entered = EntryDouble::calls().size();
    return o;
}

// True when all bytes still hold the fill value, which includes an empty buffer. One changed byte
// is enough to make it false.
bool poisoned(const Bytes& b) {
    for (uint8_t v : b)
        if (v != 0xA5)
            return false;
    return true;
}

// A refusal means four things together: the bad-parameter code, no entry reached, all output
// buffers still filled with 0xA5, and no handle delivered.
void expectRefusedUntouched(const Outcome& o, const std::string& what) {
    EXPECT_EQ(o.rc, REMOTE_EBADPARAM) << what;
    EXPECT_EQ(o.entered, 0u) << what;
    for (size_t k = 0; k < o.b.out.size(); ++k)
        EXPECT_TRUE(poisoned(o.b.out[k])) << what << ": output " << k;
    // run() starts the handles at 0, so this pattern is the transport's own fill and shows that
    // the dispatcher stored no handle.
    for (remote_handle64 h : o.outHandles)
        EXPECT_EQ(h, 0xA5A5A5A5A5A5A5A5ull) << what;
}

std::string label(const MethodCase& mc) { return std::string(mc.entry); }

} // namespace

TEST(SkeletonShape, MinimumCallIsDispatched) {
    AR::Common::Testing::LogCapture log;
    for (const MethodCase& mc : cases()) {
        const Outcome o = run(mc, mc.build());
        EXPECT_EQ(o.rc, 0) << label(mc);
        // An assertion that ends the test, because the next line indexes the first record and
        // needs it to exist.
        ASSERT_EQ(o.entered, 1u) << label(mc);
        EXPECT_EQ(EntryDouble::calls()[0].name, mc.entry);
        if (mc.primaryOut) {
            // The double writes small numbers into output 0, for example 1 as 01 00 00 00, so a
            // buffer still full of 0xA5 means that the reply was lost.
            EXPECT_FALSE(poisoned(o.b.out[0])) << label(mc);
        }
    }
    // Guards the table itself: if a valid call were refused, the tests below could pass for the
    // wrong reason.
    EXPECT_FALSE(log.contains("refused"));
}

TEST(SkeletonShape, EachBufferOneByteShortIsRefused) {
    AR::Common::Testing::LogCapture log;
    for (const MethodCase& mc : cases()) {
        // Used for its numbers of buffers alone; each run gets a newly built call.
        const Built b = mc.build();
        for (int kind : {IN_BUFS, OUT_BUFS}) {
            const size_t n = kind == IN_BUFS ? b.in.size() : b.out.size();
            for (size_t k = 0; k < n; ++k) {
                // The transport presents buffer k one byte shorter than it is. As the table's
                // buffers are exactly full, one missing byte must break either the fixed size or a
                // length check.
                Faults f;
                f.shortenKind = kind;
                f.shortenIndex = int(k);
                expectRefusedUntouched(run(mc, mc.build(), f),
                                       label(mc) + (kind == IN_BUFS ? " in " : " out ") + std::to_string(k));
            }
        }
    }
}

TEST(SkeletonShape, EachCountOneTooHighIsRefused) {
    AR::Common::Testing::LogCapture log;
    for (const MethodCase& mc : cases())
        for (const auto& field : mc.counts) {
            Built b = mc.build();
            uint8_t* at = b.in[field.first].data() + field.second;
            // Raises one count and leaves the buffers alone. For the camera ids, 2 becomes 3,
            // which needs 192 bytes where 128 are present.
            putLE32(at, getLE32(at) + 1);
            expectRefusedUntouched(run(mc, std::move(b)),
                                   label(mc) + " count at in " + std::to_string(field.first) + "+" +
                                       std::to_string(field.second));
        }
}

TEST(SkeletonShape, TooFewOrWronglySplitArgumentsAreRefused) {
    AR::Common::Testing::LogCapture log;
    for (const MethodCase& mc : cases()) {
        const Built b = mc.build();
        // The order, which is input buffers, output buffers, input handles and output handles, has
        // to match the index of countDelta.
        const size_t have[4] = {b.in.size(), b.out.size(), b.inHandles.size(), b.outHandles};
        for (int kind = 0; kind < 4; ++kind) {
            // A kind that the call does not use cannot be reduced by one.
            if (!have[kind])
                continue;
            // For the camera call this leaves three inputs, which satisfies the fixed minimum of
            // two; the refusal then comes from comparing the image count with the number of pixel
            // buffers.
            Faults fewer;
            fewer.countDelta[kind] = -1;
            expectRefusedUntouched(run(mc, mc.build(), fewer), label(mc) + " one fewer of kind " +
                                                                    std::to_string(kind));
            for (int other = 0; other < 4; ++other) {
                if (other == kind)
                    continue;
                // Here the total stays the same and one argument is declared as another kind, so a
                // dispatcher that looked at the sum alone would accept the call.
                Faults split;
                split.countDelta[kind] = -1;
                split.countDelta[other] = 1;
                expectRefusedUntouched(run(mc, mc.build(), split),
                                       label(mc) + " kind " + std::to_string(kind) + " as " + std::to_string(other));
            }
        }
    }
}

TEST(SkeletonShape, EntryResultPassesThroughWithoutOutputs) {
    for (const MethodCase& mc : cases()) {
        // The double fills its outputs even when it returns 5, so untouched reply buffers prove
        // that the dispatcher held the values back.
        const Outcome o = run(mc, mc.build(), Faults(), 5);
        EXPECT_EQ(o.rc, 5) << label(mc);
        EXPECT_EQ(o.entered, 1u) << label(mc);
        if (mc.primaryOut) {
            EXPECT_TRUE(poisoned(o.b.out[0])) << label(mc) << ": successful written";
        }
        for (remote_handle64 h : o.outHandles)
            EXPECT_EQ(h, 0xA5A5A5A5A5A5A5A5ull) << label(mc);
        // These three copy the input into output 1 before the entry runs, so that buffer is
        // written even though the call fails. The check on the interface is needed because the map
        // interface also has a method 8.
        if (mc.dispatch == T && mc.method >= 8 && mc.method <= 10) {
            EXPECT_EQ(o.b.out[1], (Bytes{1, 2, 3})) << label(mc) << ": input copied before the call";
        }
    }
}

TEST(SkeletonShape, MethodsPastTheLastAreUnsupported) {
    for (auto fn : {T, M}) {
        // The first number after the last method of each interface: the tracker ends at 19 and the
        // map interface at 8.
        const uint32_t first = fn == T ? 20 : 9;
        for (uint32_t method : {first, 31u}) {
            // A row made up on the spot; the entry name stays empty because no entry may be
            // reached.
            MethodCase mc{"", fn, method, false, [] { return outOnly(4); }, {}};
            const Outcome o = run(mc, mc.build());
            EXPECT_EQ(o.rc, REMOTE_EUNSUPPORTED) << method;
            EXPECT_EQ(o.entered, 0u);
            EXPECT_TRUE(poisoned(o.b.out[0]));
        }
    }
}

TEST(SkeletonShape, EdgeCases) {
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    const MethodCase& open = cases()[0];
    // `what` serves twice: as the label of a failure and as the text that the log must contain, so
    // a row has to repeat the refusal message word for word.
    struct {
        const char* what;
        std::function<void(Built&)> change;
    } table[] = {
        {"uri length 0", [](Built& b) { putLE32(b.in[0].data(), 0); }},
        {"uri without terminating zero", [](Built& b) { b.in[1].back() = 'x'; }},
    };
    // The second row overwrites the final zero and keeps the length at 6, so the length still fits
    // and the missing terminator is the one thing wrong.
    for (auto& row : table) {
        Built b = open.build();
        row.change(b);
        expectRefusedUntouched(run(open, std::move(b)), row.what);
        EXPECT_TRUE(log.contains(row.what)) << row.what;
    }

    const MethodCase& camera = cases()[5];
    {
        // Two images but only one pixel buffer: refused before any header is used.
        Built b = camera.build();
        // Leaves three inputs where two images need four.
        b.in.pop_back();
        // Drops the messages of the rows above, so that exactly one line can be expected below.
        log.clear();
        expectRefusedUntouched(run(camera, std::move(b)), "one pixel buffer for two images");
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("method 5 refused: fewer pixel buffers than images"), std::string::npos)
            << log.lines()[0];
    }
    {
        Built b = camera.build();
        // With 88 bytes per header this count needs far more than the 176 bytes present, so the
        // header check refuses it before a header is read or memory is requested.
        putLE32(b.in[0].data() + 8, 0xFFFFFFFFu);
        expectRefusedUntouched(run(camera, std::move(b)), "image count far above the headers");
    }
    {
        Faults f;
        // The call itself is valid here; the failing allocation is the one for the image records.
        f.failAllocation = true;
        expectRefusedUntouched(run(camera, camera.build(), f), "no memory for the image records");
    }

    const MethodCase& debug = cases()[8];
    {
        Built b = debug.build();
        // Output 1 still has three bytes, so a capacity of 2 passes the buffer check and fails
        // only against the input length of 3.
        putLE32(b.in[0].data() + 12, 2);
        expectRefusedUntouched(run(debug, std::move(b)), "output capacity below input length");
        EXPECT_TRUE(log.contains("output capacity below input length"));
    }

    // Misaligned sensor records are copied; with no memory for the copy the call is refused.
    const MethodCase& imu = cases()[6];
    Faults f;
    // Shifts the buffers off their alignment, which forces the dispatcher to ask for a copy;
    // together with the failing allocation the call has to be refused.
    f.misalign = 1;
    f.failAllocation = true;
    expectRefusedUntouched(run(imu, imu.build(), f), "no memory for aligned sensor records");
    // The misalignment stays on, so this run takes the copying path with memory available.
    f.failAllocation = false;
    const Outcome o = run(imu, imu.build(), f);
    EXPECT_EQ(o.rc, 0);
    // The double records the address remainder here; 0 shows that the entry got the aligned copy
    // and not the shifted buffer.
    EXPECT_EQ(EntryDouble::calls()[0].scalars[1], 0u) << "sensor records handed over aligned";
}

// Round trip through the client stubs with every buffer at an odd address:
// what the entries see equals what the independent packer put in, and what the
// entries write comes back where the client reads it.
class SkeletonRoundTrip : public ::testing::Test {
protected:
    // The transports are declared before the clients that are built on them, so they are
    // constructed first and destroyed last.
    SkeletonRoundTrip() : tracker(T), mapsvc(M), tc(tracker), mc(mapsvc) {
        tracker.faults.misalign = 1;
        mapsvc.faults.misalign = 1;
        // Clears what an earlier test on this thread may have recorded, and sets the result back
        // to 0.
        EntryDouble::reset();
    }
    // Expects exactly one call since the last reset, which is why the tests reset between two
    // calls they inspect. The reference it returns ends with the next reset.
    const EntryDouble::Recorded& only() {
        EXPECT_EQ(EntryDouble::calls().size(), 1u);
        return EntryDouble::calls().back();
    }
    Loopback tracker, mapsvc;
    Tracker6dofClient tc;
    MapsvcClient mc;
};

TEST_F(SkeletonRoundTrip, OpenAndClose) {
    remote_handle64 h = 0;
    EXPECT_EQ(tc.open("file:///tracker?_dom=cdsp", &h), 0);
    EXPECT_EQ(h, EntryDouble::kOpenedHandle);
    // The recorded block includes the terminating zero, so it can be read as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(only().blocks[0].data())), "file:///tracker?_dom=cdsp");
    EntryDouble::reset();
    EXPECT_EQ(mc.close(99), 0);
    EXPECT_EQ(only().name, "mapsvcCmd_close");
    // The handle being closed is recorded as a scalar and not in the handle field.
    EXPECT_EQ(only().scalars[0], 99u);
}

TEST_F(SkeletonRoundTrip, CameraUpdate) {
    const uint8_t px0[6] = {1, 2, 3, 4, 5, 6}, px1[3] = {9, 8, 7};
    // The images differ in height, stamp, length and name, so swapped headers or pixel buffers
    // would show. Their sizes agree: 3 wide and 2 high at stride 3 is 6 bytes, and 3 by 1 is 3.
    ClientImage imgs[2] = {{3, 2, 1000, px0, 6, 3, "left"}, {3, 1, 1001, px1, 3, 3, "right"}};
    uint8_t pose[wire::kPose];
    for (uint32_t i = 0; i < wire::kPose; ++i)
        pose[i] = uint8_t(i);
    // Kept apart because the call overwrites pose with the reply.
    const std::vector<uint8_t> poseIn(pose, pose + wire::kPose);
    int32_t successful = 0;
    EXPECT_EQ(tc.cameraupdate(&successful, -42, imgs, 2, pose), 0);
    const auto& r = only();
    EXPECT_EQ(r.handle, 0x1234abcd5678ef01ull);
    // Timestamp and count, then width, height, stamp, length and stride of each image. The
    // timestamp is negative to show that its sign survives the trip.
    const std::vector<uint64_t> scalars = {uint64_t(-42), 2, 3, 2, 1000, 6, 3, 3, 1, 1001, 3, 3};
    EXPECT_EQ(r.scalars, scalars);
    EXPECT_EQ(r.blocks[0], poseIn);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.blocks[1].data()), "left");
    EXPECT_EQ(r.blocks[2], std::vector<uint8_t>(px0, px0 + 6));
    EXPECT_STREQ(reinterpret_cast<const char*>(r.blocks[3].data()), "right");
    EXPECT_EQ(r.blocks[4], std::vector<uint8_t>(px1, px1 + 3));
    EXPECT_EQ(successful, EntryDouble::kSuccess);
    float quality;
    // The entry changes two fields, the quality at byte 48 and the status at 52. The 48 bytes
    // before them must come back as sent, which shows that the pose is carried both ways.
    std::memcpy(&quality, pose + 48, 4);
    EXPECT_EQ(quality, EntryDouble::kQuality);
    EXPECT_EQ(getLE32(pose + 52), 3u);
    EXPECT_EQ(std::vector<uint8_t>(pose, pose + 48), std::vector<uint8_t>(poseIn.begin(), poseIn.begin() + 48));
}

TEST_F(SkeletonRoundTrip, ImuUpdateHandsAlignedRecords) {
    uint8_t samples[2 * wire::kSensorData];
    // Neighbouring bytes differ, so samples shifted by the copy to aligned memory would not
    // compare equal.
    for (size_t i = 0; i < sizeof samples; ++i)
        samples[i] = uint8_t(3 * i);
    uint8_t pose[wire::kPose] = {};
    int32_t successful = 0;
    EXPECT_EQ(tc.imuupdate(&successful, samples, 2, pose), 0);
    const auto& r = only();
    // Two samples and an address remainder of 0, although the fixture places the buffers at odd
    // addresses.
    EXPECT_EQ(r.scalars, (std::vector<uint64_t>{2, 0}));
    EXPECT_EQ(r.blocks[1], std::vector<uint8_t>(samples, samples + sizeof samples));
    EXPECT_EQ(successful, EntryDouble::kSuccess);
}

TEST_F(SkeletonRoundTrip, RecordsAtTheirOffsets) {
    int32_t successful = 0;
    uint8_t warm[wire::kWarmStart];
    std::memset(warm, 0x11, sizeof warm);
    EXPECT_EQ(tc.read_warm_start_params(&successful, warm), 0);
    EXPECT_EQ(only().blocks[0], std::vector<uint8_t>(wire::kWarmStart, 0x11));
    EXPECT_EQ(int32_t(getLE32(warm)), EntryDouble::kInitialized);
    // The entry writes the first four bytes only, so byte 4 must still hold the caller's value.
    EXPECT_EQ(warm[4], 0x11);

    EntryDouble::reset();
    uint8_t calibration[wire::kDeviceCalibration];
    std::memset(calibration, 0x22, sizeof calibration);
    const char xml[] = "<d/>";
    // The length 4 leaves out the literal's terminating zero, so the entry must see exactly the
    // four characters.
    EXPECT_EQ(tc.get_device_calibration(&successful, xml, 4, calibration), 0);
    EXPECT_EQ(only().blocks[1], std::vector<uint8_t>(wire::kDeviceCalibration, 0x22));
    EXPECT_EQ(only().blocks[0], std::vector<uint8_t>(xml, xml + 4));
    // num_cameras lies 872 bytes into the calibration; reading it there also shows that the client
    // skipped the eight bytes in front of the record.
    EXPECT_EQ(int32_t(getLE32(calibration + 872)), EntryDouble::kNumCameras);
    EXPECT_EQ(successful, EntryDouble::kSuccess);

    EntryDouble::reset();
    uint8_t anchors[wire::kAnchorData];
    std::memset(anchors, 0x33, sizeof anchors);
    EXPECT_EQ(mc.get_anchors(&successful, anchors), 0);
    // The count is at byte 4 of the record. Byte 8 behind it keeps the caller's value, since the
    // entry changes nothing else.
    EXPECT_EQ(int32_t(getLE32(anchors + 4)), EntryDouble::kNumAnchors);
    EXPECT_EQ(anchors[8], 0x33);

    EntryDouble::reset();
    uint8_t id[wire::kAnchorId];
    const uint8_t loc[wire::kLocation] = {7};
    EXPECT_EQ(mc.add_anchor(&successful, id, loc), 0);
    // Built with an explicit length because the id carries no terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 36), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(only().blocks[0][0], 7);

    EntryDouble::reset();
    uint8_t fds[wire::kSetFds];
    // Eighteen words numbered from 1 fill the 72 bytes, so two swapped fields would show.
    for (int i = 0; i < 18; ++i)
        putLE32(fds + 4 * i, uint32_t(i + 1));
    EXPECT_EQ(tc.set_fds(&successful, fds), 0);
    EXPECT_EQ(only().blocks[0], std::vector<uint8_t>(fds, fds + sizeof fds));
}

TEST_F(SkeletonRoundTrip, ByteSequencesAndScalars) {
    int32_t successful = 0;
    const uint8_t in[3] = {4, 5, 6};
    uint8_t out[5];
    // The mask has bits set in both of its 32-bit halves, so losing or swapping a half would show.
    EXPECT_EQ(tc.set_debug_data(&successful, 0x8000000000000003ull, in, 3, out, 5), 0);
    // The second scalar is the capacity 5, not the input length 3. Only the first three recorded
    // bytes are compared, as the other two were not supplied by the caller.
    EXPECT_EQ(only().scalars, (std::vector<uint64_t>{0x8000000000000003ull, 5}));
    EXPECT_EQ(std::vector<uint8_t>(only().blocks[0].begin(), only().blocks[0].begin() + 3),
              std::vector<uint8_t>(in, in + 3));

    EntryDouble::reset();
    EXPECT_EQ(tc.enable_fasttrace(0xfedcba9876543210ull), 0);
    EXPECT_EQ(only().scalars, (std::vector<uint64_t>{0xfedcba9876543210ull}));

    EntryDouble::reset();
    char fp[8];
    int32_t r = 0;
    EXPECT_EQ(tc.interpretFPBuffer(in, 3, fp, 8, -2, &r), 0);
    // The reason -2 crosses the wire as a 32-bit word and must be sign-extended again on arrival.
    EXPECT_EQ(only().scalars, (std::vector<uint64_t>{3, 8, uint64_t(-2)}));
    EXPECT_STREQ(fp, "fp");
    EXPECT_EQ(r, EntryDouble::kSuccess);

    EntryDouble::reset();
    int32_t revision = 41, numPoints = 0;
    uint8_t points[3 * wire::kMapPoint];
    EXPECT_EQ(tc.get_point_cloud(&successful, &revision, &numPoints, points, 3), 0);
    // Revision, capacity and address remainder. The entry sees 41 and answers 42, so both
    // directions of the revision are covered.
    EXPECT_EQ(only().scalars, (std::vector<uint64_t>{41, 3, 0})) << "points handed over aligned";
    EXPECT_EQ(revision, 42);
    EXPECT_EQ(numPoints, EntryDouble::kPoints);
    // The largest revision a caller can send: the double's answer wraps (a fuzzer found it overflowing).
    revision = INT32_MAX;
    EXPECT_EQ(tc.get_point_cloud(&successful, &revision, &numPoints, points, 3), 0);
    EXPECT_EQ(revision, INT32_MIN);
    float y;
    // Reads the second point, 16 bytes in: y is at 4 within it, and the number at 12 is 100 + 1 =
    // 101.
    std::memcpy(&y, points + wire::kMapPoint + 4, 4);
    EXPECT_EQ(y, 0.5f);
    EXPECT_EQ(getLE32(points + wire::kMapPoint + 12), 101u);

    EntryDouble::reset();
    uint8_t map[16];
    int32_t size = 0;
    const uint8_t aid[wire::kAnchorId] = {'a'};
    EXPECT_EQ(mc.save_anchor(&successful, aid, map, 16, &size), 0);
    EXPECT_EQ(size, EntryDouble::kMapBytes);
    // The double writes five bytes, so index 4 is the last of them.
    EXPECT_EQ(map[4], 'M');
    EXPECT_EQ(only().blocks[0][0], 'a');

    EntryDouble::reset();
    const uint8_t pose[wire::kLocation] = {1, 2};
    EXPECT_EQ(mc.load_anchor(&successful, aid, in, 3, pose), 0);
    EXPECT_EQ(only().blocks[1], std::vector<uint8_t>(in, in + 3));
    // Blocks are id, map and pose; the second byte of the pose tells it apart from the other two.
    EXPECT_EQ(only().blocks[2][1], 2);
}

TEST_F(SkeletonRoundTrip, EntryResultLeavesSuccessfulUntouched) {
    EntryDouble::reset(5);
    int32_t successful = 0;
    EXPECT_EQ(tc.suspend_tracking(&successful), 5);
    // The variable started at 0 and ends as the transport's fill, so the client copied back a
    // reply word that the dispatcher had not written.
    EXPECT_EQ(uint32_t(successful), 0xA5A5A5A5u);
    EntryDouble::reset(5);
    int32_t size = 0;
    uint8_t map[4];
    EXPECT_EQ(mc.save_map(&successful, map, 4, &size), 5);
    EXPECT_EQ(uint32_t(size), 0xA5A5A5A5u);
}

// The dispatchers keep no state: calls on several threads at once through one
// transport each see their own arguments (run under TSan).
TEST(SkeletonConcurrency, CallsOnSeveralThreads) {
    Loopback lb(T);
    std::vector<std::thread> threads;
    // One element per thread. Each thread writes its own and the main thread reads them after the
    // joins, so no lock is needed.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Tracker6dofClient client(lb);
            for (int i = 0; i < 100; ++i) {
                // The double's record belongs to the thread, so this clears the caller's own calls
                // and does not disturb the other threads.
                EntryDouble::reset();
                // Room for four samples, the most that a thread sends, since thread t sends t + 1.
                // The first byte and the count both depend on t, so arguments that crossed between
                // threads would be noticed.
                uint8_t samples[wire::kSensorData * 4] = {};
                samples[0] = uint8_t(t);
                uint8_t pose[wire::kPose] = {};
                int32_t successful = 0;
                const int rc = client.imuupdate(&successful, samples, uint32_t(t + 1), pose);
                const auto& calls = EntryDouble::calls();
                // Counts the rounds in which everything matched, so each thread must end at 100.
                good[t] += rc == 0 && successful == EntryDouble::kSuccess && calls.size() == 1 &&
                           calls[0].scalars[0] == uint64_t(t + 1) && calls[0].blocks[1][0] == t;
            }
        });
    // Joining makes the threads' writes to `good` visible here and must come before they are read.
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(good[t], 100) << t;
}

TEST_F(SkeletonRoundTrip, RemainingMethods) {
    int32_t successful = 0;
    const char vio[] = "<v/>", dev[] = "<dev/>";
    char ids[2][wire::kCameraId] = {"left", "right"};
    EXPECT_EQ(tc.device_init(&successful, vio, 4, dev, 6, ids, 2), 0);
    // The lengths 4 and 6 leave out the terminating zeros of the two texts; the 2 counts ids, not
    // bytes.
    EXPECT_EQ(only().scalars, (std::vector<uint64_t>{4, 6, 2}));
    EXPECT_EQ(only().blocks[1], std::vector<uint8_t>(dev, dev + 6));
    EXPECT_STREQ(reinterpret_cast<const char*>(only().blocks[2].data() + wire::kCameraId), "right");
    EXPECT_EQ(successful, EntryDouble::kSuccess);

    EntryDouble::reset();
    const uint8_t in[2] = {'v', '1'};
    uint8_t version[6];
    EXPECT_EQ(tc.get_version(&successful, in, 2, version, 6), 0);
    // scalars[0] is the placeholder for the missing mask, so the capacity is the second value.
    EXPECT_EQ(only().scalars[1], 6u);
    EXPECT_EQ(version[1], '1');  // the input comes back in the in-out buffer

    EntryDouble::reset();
    char kpe[8];
    EXPECT_EQ(tc.dumpKpe(kpe, 8), 0);
    EXPECT_STREQ(kpe, "kpe");

    EntryDouble::reset();
    uint8_t bufs[2 * wire::kCameraBuf];
    // Two records of 8 bytes are filled as four different words, 10 to 13.
    for (int i = 0; i < 4; ++i)
        putLE32(bufs + 4 * i, uint32_t(10 + i));
    EXPECT_EQ(tc.set_tarq_fds(&successful, bufs, 2), 0);
    EXPECT_EQ(only().scalars, (std::vector<uint64_t>{2, 0})) << "buffer records handed over aligned";
    EXPECT_EQ(only().blocks[0], std::vector<uint8_t>(bufs, bufs + sizeof bufs));

    EntryDouble::reset();
    int32_t maxPoints = 0;
    EXPECT_EQ(tc.get_max_point_cloud_points(&maxPoints), 0);
    EXPECT_EQ(maxPoints, EntryDouble::kMaxPoints);

    // The two calls share one signature, so a pointer to the member function selects the method.
    for (auto call : {&Tracker6dofClient::deinit, &Tracker6dofClient::resume_tracking}) {
        EntryDouble::reset();
        successful = 0;
        EXPECT_EQ((tc.*call)(&successful), 0);
        EXPECT_EQ(successful, EntryDouble::kSuccess);
    }

    EntryDouble::reset();
    uint8_t id[wire::kAnchorId];
    std::memset(id, 'z', sizeof id);
    EXPECT_EQ(mc.remove_anchor(&successful, id), 0);
    EXPECT_EQ(only().blocks[0], std::vector<uint8_t>(id, id + sizeof id));

    EntryDouble::reset();
    EXPECT_EQ(mc.load_map(&successful, in, 2), 0);
    EXPECT_EQ(only().blocks[0], std::vector<uint8_t>(in, in + 2));

    EntryDouble::reset();
    uint8_t debug[4];
    EXPECT_EQ(tc.get_debug_data(&successful, 1ull << 29, in, 2, debug, 4), 0);
    EXPECT_EQ(only().name, "tracker_6dof_get_debug_data");
    // The capacity 4 is recorded, although the input had two bytes.
    EXPECT_EQ(only().scalars, (std::vector<uint64_t>{1ull << 29, 4}));

    EntryDouble::reset();
    remote_handle64 h = 0;
    EXPECT_EQ(mc.open("map", &h), 0);
    EXPECT_EQ(only().name, "mapsvcCmd_open");
    EXPECT_EQ(h, EntryDouble::kOpenedHandle);
}
