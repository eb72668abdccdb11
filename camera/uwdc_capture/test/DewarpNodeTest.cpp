// dewarpnode loaded by the fake camera stack and driven from VyxNodeEntry to destroy.
#include "android_test.h"
#include "camera_node_test.h"
#include "fake_node_host.h"
#include "qyx_pdc_test.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using camera_node_test::FakeNodeHost;
using camera_node_test::HostFrame;

// Ids the tests choose themselves: SetUp registers the crop and face ids under their vendor names,
// so the node's lookup by name leads to the same numbers that setMetadata stores values under.
constexpr uint32_t kCropTag = 0x80040000;
constexpr uint32_t kFaceTag = 0x80050000;
// Bit 27, ORed into a tag id to form its second variant. The node asks for both variants of the
// crop, face and orientation tags, so a test can store a value under either one and see which the
// node finds.
constexpr uint32_t kSecondTry = 0x8000000;
constexpr uint32_t kTimestamp = 0x000E0010;
constexpr uint32_t kExposure = 0x000E0000;
constexpr uint32_t kOrientation = 0x00070003;
constexpr const char* kWideCalibration = "/vendor/etc/camera/pellix_calibration_u_dc.bin";
constexpr const char* kFrontCalibration = "/vendor/etc/camera/pellix_standalone_calibration_u_dc.bin";

// One host for the whole process: the node library is loaded on first use and stays loaded, so its
// globals, such as the log level, carry over from test to test. The object is never deleted, so no
// destructor runs at exit. A failed load is reported as a test failure, but the host is still
// returned.
FakeNodeHost& host() {
    static FakeNodeHost* h = [] {
        auto* fh = new FakeNodeHost;
        std::string error;
        if (!fh->load(DEWARPNODE_PATH, &error))
            ADD_FAILURE() << error;
        return fh;
    }();
    return *h;
}

// Packs words in the machine's byte order, as the node reads them back in the same process. The
// result is zero-filled up to the larger of the two sizes: three words with bytes = 20 give 12
// bytes of data and 8 zeros.
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> words, size_t bytes = 0) {
    std::vector<uint8_t> out(std::max(bytes, words.size() * 4));
    size_t i = 0;
    for (uint32_t w : words) {
        std::memcpy(out.data() + i, &w, 4);
        i += 4;
    }
    return out;
}

// The crop-regions tag: left, top, width, height at bytes 16 to 31.
std::vector<uint8_t> cropTag(int32_t l, int32_t t, int32_t w, int32_t h) {
    return u32s({0, 0, 0, 0, uint32_t(l), uint32_t(t), uint32_t(w), uint32_t(h)});
}

struct Face {
    uint32_t l, t, w, h;
};

// The face-results tag: count at byte 8, face i at 260 + 24 i.
std::vector<uint8_t> faceTag(uint32_t count, const std::vector<Face>& faces) {
    // Room for at least 12 records, 260 + 24 * 12 = 548 bytes, even when fewer faces are given.
    // The count is stored separately from the vector, so the two can differ. Only the first 16
    // bytes of each 24-byte record are filled; the rest stay zero.
    std::vector<uint8_t> out(260 + 24 * std::max<size_t>(faces.size(), 12), 0);
    std::memcpy(out.data() + 8, &count, 4);
    for (size_t i = 0; i < faces.size(); ++i) {
        uint32_t v[4] = {faces[i].l, faces[i].t, faces[i].w, faces[i].h};
        std::memcpy(out.data() + 260 + 24 * i, v, sizeof v);
    }
    return out;
}

// Fixture giving every test clean fakes, a private file tree and a filled callback table. The
// fakes are process-wide, so they are reset both before and after a test. Table-driven tests call
// TearDown and SetUp by hand between rows, so the pair must work any number of times within one
// test.
class DewarpNode : public ::testing::Test {
protected:
    void SetUp() override {
        qyx_pdc_test::reset();
        camera_node_test::reset();
        android_test::clearLog();
        android_test::clearProperties();
        // Must be set before any node is created, because the node library takes its log level at
        // creation. Tests that look for messages depend on this high level.
        android_test::setProperty("persist.vendor.camera.pellix.uwdcc.log", "5");
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/dewarpnode_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // From here the node's fixed absolute paths resolve below root, which is why writeFile
        // puts /vendor/etc/... under the same prefix.
        android_test::setFsRoot(root);
        camera_node_test::setVendorTag("dewarpnode", "", 0x80030000);
        camera_node_test::setVendorTag("com.wqt.cropregions", "crop_regions", kCropTag);
        camera_node_test::setVendorTag("org.zulm.camera2.oemfdresults", "OEMFDResults", kFaceTag);
        // The table is filled afresh for each test, since the host is shared and an earlier test
        // may have left it refused or altered.
        host().enter();
        ASSERT_TRUE(host().filled());
        ASSERT_EQ(host().setInterface(), 0);
    }
    void TearDown() override {
        // Nodes go first: each owns its engine, so the count of live engines below must then be
        // zero. Anything else means an engine outlived its node. The fakes are reset only after
        // that check, as the reset would wipe the count.
        for (VYXHANDLE n : nodes)
            host().destroy(n);
        // Emptied so that a TearDown called by hand and the one run by the framework do not
        // destroy the same handles twice.
        nodes.clear();
        EXPECT_EQ(qyx_pdc_test::liveEngines(), 0);
        android_test::setFsRoot("");
        // rfind with position 0 is a prefix test. It keeps remove_all away from an empty root,
        // which is what remains when SetUp stopped before the directory was made.
        if (root.rfind("/tmp/dewarpnode_", 0) == 0)
            std::filesystem::remove_all(root);
        qyx_pdc_test::reset();
        camera_node_test::reset();
        android_test::clearProperties();
    }

    // Stores bytes where the node will look for the absolute path. The strings are concatenated
    // because joining with the path operator / would drop root in favour of the absolute
    // right-hand side. Parent directories are created and an existing file is replaced, which lets
    // a test change the calibration between two pipelines.
    void writeFile(const std::string& fixed, const std::vector<uint8_t>& bytes) {
        std::filesystem::path p = root + fixed;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // A recognisable byte run that wraps at 256: seed 9 gives 9, 10, ... 255, 0, 1 and so on.
    // Different seeds differ at every position, so comparing the data tells which file was loaded.
    // A longer run starts with the shorter one of the same seed.
    static std::vector<uint8_t> calibration(size_t n, uint8_t seed) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; ++i)
            b[i] = uint8_t(seed + i);
        return b;
    }
    // Creates a node and records it for TearDown. A test that destroys a handle itself must also
    // take it out of nodes. The handle alone has no engine: that needs pipelineCreated, which
    // engineNode adds.
    VYXHANDLE node(uint32_t role, uint32_t flags = 0, const char* sensor = "zeb_ov16a10", uint32_t facing = 0,
                   uint32_t caps = 1) {
        VYXHANDLE n = host().create(caps, flags, sensor, facing, role);
        EXPECT_NE(n, nullptr);
        if (n)
            nodes.push_back(n);
        return n;
    }
    // A node whose engine runs, calibrated from its file.
    VYXHANDLE engineNode(uint32_t role, uint32_t flags = 0) {
        writeFile(kWideCalibration, calibration(256, 1));
        VYXHANDLE n = node(role, flags);
        host().pipelineCreated(n);
        return n;
    }
    // Searches for a fragment in what was logged since the last clearLog, so a test clears the log
    // first when an earlier message could match.
    static bool logged(const std::string& text) { return android_test::logContains("PELLIX_DEBUG", text); }

    // Compares the visible bytes of image 0 and ignores stride padding. Chroma rows are checked
    // over the full width too, since interleaved chroma has half the samples but two bytes for
    // each: a 64-pixel row has 32 pairs, again 64 bytes.
    static bool copied(const HostFrame& dst, const HostFrame& src) {
        const VyxImageList& s = src.constList();
        for (uint32_t p = 0; p < 2; ++p)
            for (uint32_t r = 0; r < s.format.planes[p].height; ++r)
                for (uint32_t c = 0; c < s.format.width; ++c)
                    if (dst.at(0, p, r, c) != src.at(0, p, r, c))
                        return false;
        return true;
    }
    // Builds the library's view of a frame from its image list, for the reference run in
    // corrected. Both pitches come from plane 0, as the two planes of these frames share one
    // stride, and any format other than NV21 is described as NV12.
    static TQIM_OFFSCREEN descriptor(const VyxImageList& l) {
        TQIM_OFFSCREEN d = {};
        d.u32PixelArrayFormat = l.format.format == VYX_FORMAT_NV21 ? QYX_PAF_NV21 : QYX_PAF_NV12;
        d.i32Width = int32_t(l.format.width);
        d.i32Height = int32_t(l.format.height);
        for (int p = 0; p < 2; ++p) {
            d.ppu8Plane[p] = l.pImageAddr[0][p];
            d.pi32Pitch[p] = int32_t(l.format.planes[0].planeStride);
        }
        return d;
    }
    // Whether dst holds the library's correction of src, as an engine calibrated for the
    // wide sensor (119 degrees) gives it with the node's intensity.
    static bool corrected(const HostFrame& dst, const HostFrame& src) {
        const VyxImageList& s = src.constList();
        HostFrame expected(s.format.format, s.format.width, s.format.height, s.format.planes[0].planeStride,
                           s.format.planes[0].sliceHeight);
        TQIM_OFFSCREEN in = descriptor(s), out = descriptor(expected.constList());
        // The expected pixels come from the fake library itself, run into a scratch frame of the
        // same layout, so no pixel values are fixed here. Crop region and faces are not inputs to
        // this call, which is why other tests check them through the recorded process calls. A
        // refusal counts as not corrected.
        if (qyx_pdc_test::correct(in, out, 119.0f, 0.65f) != 0)
            return false;
        for (uint32_t p = 0; p < 2; ++p)
            for (uint32_t r = 0; r < s.format.planes[p].height; ++r)
                for (uint32_t c = 0; c < s.format.width; ++c)
                    if (dst.at(0, p, r, c) != expected.at(0, p, r, c))
                        return false;
        return true;
    }

    std::string root;
    // Handles still to be destroyed, in creation order; TearDown walks it.
    std::vector<VYXHANDLE> nodes;
};

// ---- entry and callbacks ----

TEST_F(DewarpNode, EntryFillsOnlyACompatibleTable) {
    // 152 bytes is the smallest table accepted, and a larger one such as 400 passes as well. The
    // minor version is not compared, so 3 is accepted, while a different major version is refused.
    const struct {
        uint32_t size, major, minor;
        bool filled;
    } cases[] = {{152, 0, 3, true}, {400, 0, 0, true}, {151, 0, 0, false}, {152, 1, 0, false}};
    for (const auto& c : cases) {
        android_test::clearLog();
        host().enter(c.size, c.major, c.minor);
        VyxNodeCallbacks& t = host().callbacks();
        EXPECT_EQ(host().filled(), c.filled) << c.size << "/" << c.major;
        EXPECT_EQ(t.pPipelineCreated != nullptr, c.filled);
        // On success the node writes its own minor version 0 over the host's value, so 3 becomes
        // 0. A refused table keeps what the host put there.
        EXPECT_EQ(t.minorVersion, c.filled ? 0u : c.minor);
        // Each stack slot holds its own address, in the refused rows as well, so any write to this
        // area by the entry function would show.
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(t.pStackSlots[i], &t.pStackSlots[i]);
        // A table that is too short gives the same message as a wrong major version. The row with
        // 151 bytes therefore logs equal versions, (0:0) against (0:0).
        if (!c.filled) {
            EXPECT_TRUE(logged("[QYX_DCC] Vyx API major version doesn't match (" + std::to_string(c.major) + ":" +
                               std::to_string(c.minor) + ") vs (0:0)"));
        }
    }
    android_test::clearLog();
    host().entry()(nullptr);
    EXPECT_TRUE(logged("[QYX_DCC] Invalid Argument: "));
}

// The initial log level can only be seen before any creation in the process, so the check runs in
// a child. The child exits with 0 only if the null-argument message was logged before the first
// node and no longer after a node was created at level 0. It removes its own directory because
// exit skips TearDown.
TEST_F(DewarpNode, LevelOneMessagesPassBeforeTheFirstNode) {
    // The threadsafe style starts the test binary again for the child instead of only forking. A
    // plain fork would inherit a library whose level earlier tests have already changed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the node library is loaded with its initial level.
    EXPECT_EXIT(
        {
            host().enter();
            host().callbacks().pGetCapabilities(nullptr);
            bool before = logged("[QYX_DCC] Invalid argument: pCapsInfo is NULL");
            android_test::clearProperties();
            VYXHANDLE n = host().create(1, 0, "x", 0, 1); // property absent: level 0
            android_test::clearLog();
            host().callbacks().pGetCapabilities(nullptr);
            bool after = logged("pCapsInfo is NULL");
            host().destroy(n);
            if (root.rfind("/tmp/dewarpnode_", 0) == 0)
                std::filesystem::remove_all(root);
            exit(before && !after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DewarpNode, LogLevelComesFromTheLatestCreation) {
    android_test::setProperty("persist.vendor.camera.pellix.uwdcc.log", "4");
    node(1, 0, "zeb_ov16a10", 1, 1);
    EXPECT_TRUE(logged("m_pSensorName: zeb_ov16a10, facing:1, role:1"));
    // Clearing the property does not change the level by itself. The next creation reads it as
    // absent and sets level 0 for the whole library, which shows in a callback that is given no
    // node at all.
    android_test::clearProperties();
    node(1);
    android_test::clearLog();
    host().callbacks().pGetCapabilities(nullptr);
    EXPECT_FALSE(logged("pCapsInfo is NULL"));
    // Level 0 still passes: a library that will not start.
    qyx_pdc_test::setResult(qyx_pdc_test::kInit, 9);
    host().pipelineCreated(nodes.back());
    EXPECT_TRUE(logged("[QYX_DCC] init failed, reson: 9."));
}

// The message body is cut to 1023 characters: 15 for "m_pSensorName: " and 1008 of the 2000
// letters of the name. The function prefix is not part of that limit.
TEST_F(DewarpNode, LongMessagesAreCut) {
    std::string name(2000, 's');
    node(1, 0, name.c_str());
    std::string expected = "m_pSensorName: " + std::string(1023 - 15, 's');
    bool found = false;
    // Matching the end of the entry pins the exact length, because expected starts with the label:
    // one letter more or fewer after it and the tail would no longer line up.
    for (const auto& e : android_test::logEntries())
        if (e.text.size() >= expected.size() &&
            e.text.compare(e.text.size() - expected.size(), expected.size(), expected) == 0 &&
            e.text.find("/DCCaptureNodeCreate/: m_pSensorName") != std::string::npos)
            found = true;
    EXPECT_TRUE(found);
}

// Every callback that takes a structure answers 5 for a null pointer and 1 for one shorter than
// its minimum. The calls go through lambdas without captures, which convert to plain function
// pointers and so fit in one table despite their different structure types.
TEST_F(DewarpNode, CallbacksRefuseNullAndShortStructures) {
    VYXHANDLE n = node(1);
    VyxNodeCallbacks& cb = host().callbacks();
    // Each callback with a null structure, then with one a byte short of its minimum.
    const struct {
        const char* what;
        VyxResult (*call)(VyxNodeCallbacks&, VYXHANDLE, uint32_t size, bool null);
        uint32_t minSize;
        const char* nullMessage;
        const char* shortMessage;
    } cases[] = {
        {"caps",
         [](VyxNodeCallbacks& c, VYXHANDLE, uint32_t size, bool null) {
             VyxNodeCapsInfo i = {size, 0};
             return c.pGetCapabilities(null ? nullptr : &i);
         },
         8, "[QYX_DCC] Invalid argument: pCapsInfo is NULL", "[QYX_DCC] VYXNODECAPSINFO is smaller than expected"},
        {"create",
         [](VyxNodeCallbacks& c, VYXHANDLE, uint32_t size, bool null) {
             VyxNodeCreateInfo i = {};
             i.size = size;
             return c.pCreate(null ? nullptr : &i);
         },
         88, "[QYX_DCC] Invalid argument: pTagTypeInfo is NULL",
         "[QYX_DCC] VYXNODECREATEINFO is smaller than expected"},
        {"destroy",
         [](VyxNodeCallbacks& c, VYXHANDLE n, uint32_t size, bool null) {
             // The live handle is passed, so only the pointer or the size can cause the refusal.
             // Both calls are refused, so n stays valid for the later rows and for TearDown.
             VyxNodeDestroyInfo i = {size, 0, n};
             return c.pDestroy(null ? nullptr : &i);
         },
         16, "[QYX_DCC] Invalid argument: pDestroyInfo is NULL",
         "[QYX_DCC] VYXNODEDESTROYINFO is smaller than expected"},
        {"query buffer",
         [](VyxNodeCallbacks& c, VYXHANDLE n, uint32_t size, bool null) {
             VyxNodeQueryBufferInfo i = {size, 0, n, nullptr, 0, nullptr, {0, 0}};
             return c.pQueryBufferInfo(null ? nullptr : &i);
         },
         48, "[QYX_DCC] Invalid argument pQueryBufferInfo NULL",
         "[QYX_DCC] VYXNODEQUERYBUFFERINFO is smaller than expected"},
        {"set buffer",
         [](VyxNodeCallbacks& c, VYXHANDLE n, uint32_t size, bool null) {
             VyxNodeSetBufferPropertiesInfo i = {size, 0, n, {1920, 1080, 3}, 0};
             return c.pSetBufferInfo(null ? nullptr : &i);
         },
         32, "[QYX_DCC] Invalid argument", "[QYX_DCC] VYXNODESETBUFFERPROPERTIESINFO is smaller than expected"},
        {"request",
         [](VyxNodeCallbacks& c, VYXHANDLE n, uint32_t size, bool null) {
             VyxNodeProcessRequestInfo i = {};
             i.size = size;
             i.hNodeSession = n;
             return c.pProcessRequest(null ? nullptr : &i);
         },
         96, "[QYX_DCC] Invalid argument", "[QYX_DCC] VYXNODEPROCESSREQUESTINFO is smaller than expected"},
    };
    for (const auto& c : cases) {
        android_test::clearLog();
        EXPECT_EQ(c.call(cb, n, c.minSize, true), 5) << c.what;
        EXPECT_TRUE(logged(c.nullMessage)) << c.what;
        // One byte under the minimum, for example 87 for create or 95 for a request, so the
        // boundary itself is tested and not just a size that is far too small.
        EXPECT_EQ(c.call(cb, n, c.minSize - 1, false), 1) << c.what;
        EXPECT_TRUE(logged(c.shortMessage)) << c.what;
    }
    EXPECT_EQ(qyx_pdc_test::initModes().size(), 0u);
    // This callback returns nothing, so its refusal of a null node is read from the library: no
    // engine was initialised.
    cb.pPipelineCreated(nullptr);
    EXPECT_TRUE(qyx_pdc_test::initModes().empty());
}

TEST_F(DewarpNode, CallbacksActOnValidStructures) {
    VYXHANDLE n = node(1);
    VyxNodeCallbacks& cb = host().callbacks();
    VyxNodeCapsInfo caps = {8, 0};
    EXPECT_EQ(cb.pGetCapabilities(&caps), 0);
    EXPECT_EQ(caps.nodeCapsMask, 7u);

    VyxNodeSetBufferPropertiesInfo props = {32, 0, n, {1920, 1080, 3}, 0};
    EXPECT_EQ(cb.pSetBufferInfo(&props), 0);
    EXPECT_TRUE(logged("[QYX_DCC] buffer info width 1920, height 1080 "));
    props.hNodeSession = nullptr;
    EXPECT_EQ(cb.pSetBufferInfo(&props), 5);

    // Requests without a node or without an input buffer.
    VyxNodeProcessRequestInfo req = {};
    // The size is right and the session is valid, but the zeroed request has no input buffer, so
    // it must be refused before any image is touched.
    req.size = 96;
    req.hNodeSession = n;
    EXPECT_EQ(cb.pProcessRequest(&req), 5);
    req.hNodeSession = nullptr;
    EXPECT_EQ(cb.pProcessRequest(&req), 5);

    // Destroy without a node changes nothing; with one it clears the handle.
    VyxNodeDestroyInfo destroy = {16, 0, nullptr};
    android_test::clearLog();
    // A null handle inside a valid structure gives the same code and the same message as a null
    // structure.
    EXPECT_EQ(cb.pDestroy(&destroy), 5);
    EXPECT_TRUE(logged("[QYX_DCC] Invalid argument: pDestroyInfo is NULL"));
    destroy.hNodeSession = n;
    EXPECT_EQ(cb.pDestroy(&destroy), 0);
    EXPECT_EQ(destroy.hNodeSession, nullptr);
    // The handle was destroyed through the callback, so TearDown must not see it again.
    nodes.clear();
}

// Only capability masks with bit 0 set are negotiated: 1 and 7 pass, while 2 and 4 return 2 and
// leave the input port's option at zero. In the accepted rows the input's optimal width is the
// 1920 that the single consumer asks for.
TEST_F(DewarpNode, BufferNegotiationFollowsTheCapability) {
    const struct {
        uint32_t caps;
        VyxResult result;
        bool negotiated;
    } cases[] = {{1, 0, true}, {2, 2, false}, {4, 2, false}, {7, 0, true}};
    for (const auto& c : cases) {
        VYXHANDLE n = node(1, 0, "zeb_ov16a10", 0, c.caps);
        VyxBufferRequirement consumer = {64, 48, 4000, 3000, 1920, 1080};
        VyxOutputPortQueryBufferInfo out = {0, 1, &consumer, {}};
        VyxInputPortQueryBufferInfo in = {0, {}};
        VyxNodeQueryBufferInfo info = {sizeof info, 1, n, &out, 1, &in, {0, 0}};
        EXPECT_EQ(host().callbacks().pQueryBufferInfo(&info), c.result) << c.caps;
        EXPECT_EQ(in.inputBufferOption.optimalWidth, c.negotiated ? 1920u : 0u) << c.caps;
    }
    // The same boundary as for the other structures: 47 bytes are refused with 1 even though the
    // node is valid, and 48 bytes without a node give 5.
    VyxNodeQueryBufferInfo info = {47, 0, nodes[0], nullptr, 0, nullptr, {0, 0}};
    EXPECT_EQ(host().callbacks().pQueryBufferInfo(&info), 1);
    info.size = 48;
    info.hNodeSession = nullptr;
    EXPECT_EQ(host().callbacks().pQueryBufferInfo(&info), 5);
    EXPECT_TRUE(logged("[QYX_DCC] Invalid argument pQueryBufferInfo->hNodeSession NULL"));
    EXPECT_EQ(host().callbacks().pQueryBufferInfo(nullptr), 5);
}

TEST_F(DewarpNode, DeclaresItsVendorTags) {
    VyxQueryVendorTag q = {sizeof q, nullptr};
    ASSERT_EQ(host().callbacks().pQueryVendorTag(&q), 0);
    ASSERT_NE(q.pVendorTagInfo, nullptr);
    ASSERT_EQ(q.pVendorTagInfo->numSections, 1u);
    const VyxVendorTagSectionData& s = q.pVendorTagInfo->pVendorTagDataArray[0];
    EXPECT_STREQ(s.pSectionName, "dewarpnode");
    EXPECT_EQ(s.firstVendorTag, 0u);
    EXPECT_EQ(s.visbility, 0xFFFFFFFFu);
    // Asserted, not just expected, because the loop below indexes four entries.
    ASSERT_EQ(s.numTags, 4u);
    const struct {
        const char* name;
        uint8_t type;
        size_t count;
    } tags[] = {
        {"SupportedFeature", 1, 1}, {"CurrentMode", 0, 1}, {"ProcessedFrameNumber", 3, 1}, {"FrameDimension", 3, 2}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(s.pVendorTagaData[i].pTagName, tags[i].name);
        EXPECT_EQ(s.pVendorTagaData[i].type, tags[i].type);
        EXPECT_EQ(s.pVendorTagaData[i].count, tags[i].count);
    }
}

// ---- engine and calibration ----

TEST_F(DewarpNode, CalibrationComesFromTheSensorsFile) {
    // The sensor name selects file, frame size and field of view, and must match exactly: a name
    // with a suffix is refused like no name at all, even though the file is there. A file may be
    // longer than 256 bytes, with the rest ignored, but not one byte shorter.
    const struct {
        const char* sensor;
        const char* file; // null: none written
        size_t size;
        bool calibrated;
        uint32_t w, h;
        float fov;
        const char* message;
    } cases[] = {
        {"zeb_ov16a10", kWideCalibration, 256, true, 4608, 3456, 119.0f,
         "[QYX_DCC] finished read calibration bin file."},
        {"zeb_s5k4h7_front", kFrontCalibration, 300, true, 3264, 2448, 99.4f, "[QYX_DCC] Read 256 size of bin file"},
        {"zeb_ov16a10", kWideCalibration, 255, false, 0, 0, 0,
         "[QYX_DCC] failed, truncate or other error when reading a file, dcCalibSize = 256, readSize = 255."},
        {"zeb_ov16a10", nullptr, 0, false, 0, 0, 0,
         "[QYX_DCC] /vendor/etc/camera/pellix_calibration_u_dc.bin is not exist, may use the otp data"},
        {"zeb_ov16a10_x", kWideCalibration, 256, false, 0, 0, 0, "[QYX_DCC] failed, invalid parameter when reading."},
        {nullptr, kWideCalibration, 256, false, 0, 0, 0, "[QYX_DCC] failed, invalid parameter when reading."},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        if (c.file)
            writeFile(c.file, calibration(c.size, 9));
        VYXHANDLE n = node(1, 0, c.sensor);
        host().pipelineCreated(n);
        const std::string what = c.sensor ? c.sensor : "(none)";
        EXPECT_TRUE(logged(c.message)) << what;
        auto fov = qyx_pdc_test::sizeAndFovCalls();
        auto data = qyx_pdc_test::caliData();
        // Nothing is passed to the library unless the whole calibration was read: a failed row
        // must show neither a size nor a data call. The assertion also guards the element access
        // below.
        ASSERT_EQ(fov.size(), c.calibrated ? 1u : 0u) << what;
        ASSERT_EQ(data.size(), c.calibrated ? 1u : 0u) << what;
        if (c.calibrated) {
            EXPECT_EQ(fov[0].width, int32_t(c.w));
            EXPECT_EQ(fov[0].height, int32_t(c.h));
            EXPECT_EQ(fov[0].fov, c.fov);
            // For the 300-byte file this is its first 256 bytes, since the run for seed 9 begins
            // the same at either length.
            EXPECT_EQ(data[0], calibration(256, 9));
        } else {
            EXPECT_TRUE(logged("[QYX_DCC] read DC calibration file failed.")) << what;
        }
    }
}

// The second pipeline keeps the engine but reads the file again. The library then sees one init
// and two sets of data, the second being the run with seed 50 that replaced the file in between.
TEST_F(DewarpNode, EngineIsBuiltOnceAndRecalibratedOnEveryPipeline) {
    writeFile(kWideCalibration, calibration(256, 1));
    VYXHANDLE n = node(1, 0, "zeb_ov16a10", 2);
    host().pipelineCreated(n);
    writeFile(kWideCalibration, calibration(256, 50));
    host().pipelineCreated(n);
    EXPECT_EQ(qyx_pdc_test::initModes(), std::vector<int32_t>{1}); // facing 2: mode 1
    auto data = qyx_pdc_test::caliData();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1], calibration(256, 50));
    EXPECT_TRUE(logged("[QYX_DCC] distortion correction algorithm Version PDC-host-2.0.7, BuildDate 2026-11-30"));

    // Each node owns a separate engine, and the mode follows the facing: 2 gave mode 1 and 0 gives
    // mode 0. Destroying the first node must release its engine and leave this one alive.
    VYXHANDLE front = node(1, 0, "zeb_ov16a10", 0);
    host().pipelineCreated(front);
    EXPECT_EQ(qyx_pdc_test::initModes(), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(qyx_pdc_test::liveEngines(), 2);
    EXPECT_EQ(host().destroy(n), 0);
    nodes.erase(nodes.begin());
    EXPECT_EQ(qyx_pdc_test::liveEngines(), 1);
}

TEST_F(DewarpNode, CalibrationFailuresLeaveTheEngineRunning) {
    writeFile(kWideCalibration, calibration(256, 1));
    // A forced result stays in place until it is set again. The size step comes first and its
    // failure ends the load, so no calibration data arrives. The second pipeline then retries on
    // the same engine with the size step restored and only the data step failing.
    qyx_pdc_test::setResult(qyx_pdc_test::kSizeAndFov, 3);
    VYXHANDLE n = node(1);
    host().pipelineCreated(n);
    EXPECT_TRUE(logged("[QYX_DCC] set size and fov failed, reson: 3"));
    EXPECT_TRUE(qyx_pdc_test::caliData().empty());
    qyx_pdc_test::setResult(qyx_pdc_test::kSizeAndFov, 0);
    qyx_pdc_test::setResult(qyx_pdc_test::kCaliData, 4);
    host().pipelineCreated(n);
    EXPECT_TRUE(logged("[QYX_DCC] set calibration failed, reson: 4"));
    EXPECT_EQ(qyx_pdc_test::liveEngines(), 1);
}

TEST_F(DewarpNode, ALibraryThatWillNotStartLeavesTheNodeCopying) {
    for (bool leavesHandle : {false, true}) {
        qyx_pdc_test::reset();
        qyx_pdc_test::setResult(qyx_pdc_test::kInit, 6);
        // A failing init may still hand back a handle. The node has to release it in that case, so
        // the live count is zero in both passes.
        qyx_pdc_test::setInitLeavesHandle(leavesHandle);
        android_test::clearLog();
        VYXHANDLE n = node(1);
        host().pipelineCreated(n);
        EXPECT_TRUE(logged("[QYX_DCC] init failed, reson: 6."));
        EXPECT_EQ(qyx_pdc_test::liveEngines(), 0);
        HostFrame in(VYX_FORMAT_NV12, 64, 48, 64, 48), out(VYX_FORMAT_NV12, 64, 48, 64, 48);
        out.fill(0);
        // The request succeeds without an engine. The output was zeroed beforehand, so finding the
        // input's pixels in it proves that the copy took place.
        EXPECT_EQ(host().process(n, 1, {&in}, {&out}), 0);
        EXPECT_TRUE(copied(out, in));
        EXPECT_TRUE(logged("[QYX_DCC] distortion correction engine is null, Using Copy."));
    }
}

// ---- requests ----

TEST_F(DewarpNode, CorrectionRunsForUltraWideRolesWhenEnabled) {
    // Only roles 1 and 2 are corrected, in either pixel format. An unset property counts as
    // enabled and "0" turns the correction off for role 1. Role 0 and role 3 stay uncorrected even
    // with "1".
    const struct {
        uint32_t role;
        const char* enable; // null: property unset
        uint32_t format;
        bool corrected;
    } cases[] = {
        {0, nullptr, VYX_FORMAT_NV12, false}, {0, "1", VYX_FORMAT_NV21, false}, {1, nullptr, VYX_FORMAT_NV12, true},
        {2, "1", VYX_FORMAT_NV21, true},      {1, "0", VYX_FORMAT_NV12, false}, {3, "1", VYX_FORMAT_NV12, false},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        if (c.enable)
            android_test::setProperty("persist.vendor.camera.pellix.uwdc.enable", c.enable);
        VYXHANDLE n = engineNode(c.role);
        HostFrame in(c.format, 96, 64, 128, 64), out(c.format, 96, 64, 128, 64);
        out.fill(0);
        ASSERT_EQ(host().process(n, 3, {&in}, {&out}), 0);
        EXPECT_EQ(corrected(out, in), c.corrected) << c.role;
        // Checked as the opposite of the line above, so an output that is neither a correction nor
        // a copy fails as well.
        EXPECT_EQ(copied(out, in), !c.corrected) << c.role;
        auto calls = qyx_pdc_test::processCalls();
        ASSERT_EQ(calls.size(), c.corrected ? 1u : 0u);
        if (c.corrected) {
            EXPECT_EQ(calls[0].src.u32PixelArrayFormat, c.format == VYX_FORMAT_NV12 ? 0x801u : 0x802u);
            // The chroma pitch is the buffer's stride of 128, not the visible width of 96.
            EXPECT_EQ(calls[0].dst.pi32Pitch[1], 128);
            EXPECT_EQ(calls[0].intensity, 0.65f);
            EXPECT_TRUE(calls[0].reservedNull);
        }
        // Inputs are invalidated before and outputs cleaned after.
        auto ops = camera_node_test::cacheOps();
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0].buffer, in.list());
        EXPECT_EQ(ops[0].invalidate, 1);
        EXPECT_EQ(ops[1].buffer, out.list());
        EXPECT_EQ(ops[1].clean, 1);
    }
}

TEST_F(DewarpNode, MissingSensorMetadataBecomesADependencyReport) {
    const struct {
        bool timestamp, exposure;
        std::vector<uint32_t> deps;
    } cases[] = {{true, false, {kExposure}}, {false, false, {kTimestamp, kExposure}}, {true, true, {}}};
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        // Flag bit 0x2 turns on the wait for sensor metadata, which is looked up under the
        // request's own frame number, 7 here. If any is absent, the node lists the tags in its
        // dependency report, timestamp before exposure, and leaves the picture alone.
        VYXHANDLE n = engineNode(1, 0x2);
        if (c.timestamp)
            camera_node_test::setMetadata(7, kTimestamp, {1, 2, 3, 4, 5, 6, 7, 8});
        if (c.exposure)
            camera_node_test::setMetadata(7, kExposure, {1, 2, 3, 4, 5, 6, 7, 8});
        HostFrame in(VYX_FORMAT_NV12, 64, 48, 64, 48), out(VYX_FORMAT_NV12, 64, 48, 64, 48);
        out.fill(0x11);
        VyxDependencyInfo dep;
        // Cleared so that a row without a report reads zero counts, words and handle, and not
        // leftover stack bytes.
        std::memset(&dep, 0, sizeof dep);
        ASSERT_EQ(host().process(n, 7, {&in}, {&out}, &dep), 0);
        ASSERT_EQ(dep.count, c.deps.size());
        for (size_t i = 0; i < c.deps.size(); ++i) {
            EXPECT_EQ(dep.propertyIds[i], c.deps[i]);
            EXPECT_EQ(dep.offsets[i], 0u);
        }
        bool reported = !c.deps.empty();
        EXPECT_EQ(dep.dependencyWordA, reported ? 1u : 0u);
        EXPECT_EQ(dep.dependencyWordB, reported ? 1u : 0u);
        EXPECT_EQ(dep.hNodeSession, reported ? n : nullptr);
        // A reported dependency still returns 0 but leaves both planes at the 0x11 fill. With all
        // metadata present the fill has been overwritten. The cache operations happen in either
        // case.
        EXPECT_EQ(out.at(0, 0, 0, 0) == 0x11 && out.at(0, 1, 5, 5) == 0x11, reported);
        EXPECT_EQ(camera_node_test::cacheOps().size(), 2u);
    }
    // With the flag bit clear nothing is looked up.
    camera_node_test::reset();
    camera_node_test::setVendorTag("com.wqt.cropregions", "crop_regions", kCropTag);
    VYXHANDLE n = node(0);
    HostFrame in(VYX_FORMAT_NV12, 64, 48, 64, 48), out(VYX_FORMAT_NV12, 64, 48, 64, 48);
    ASSERT_EQ(host().process(n, 9, {&in}, {&out}), 0);
    for (const auto& q : camera_node_test::metadataQueries())
        EXPECT_NE(q.tagId, kExposure);
}

// The flush is asked about as the node walks the outputs. Once it answers yes the walk ends, but
// output 1 is still filled from output 0, whatever that holds at the time.
TEST_F(DewarpNode, FlushStopsTheWalkButOutputOneStillGetsOutputZero) {
    VYXHANDLE n = engineNode(1);
    HostFrame in(VYX_FORMAT_NV12, 64, 48, 64, 48), out0(VYX_FORMAT_NV12, 64, 48, 64, 48),
        out1(VYX_FORMAT_NV12, 64, 48, 64, 48), out2(VYX_FORMAT_NV12, 64, 48, 64, 48);
    // A pattern unlike the input's, standing for old content. Finding it in output 1 shows that
    // the copy came from output 0 and not from the input.
    out0.fillPattern(77);
    out1.fill(0);
    out2.fill(0);
    camera_node_test::setFlushAnswers({true});
    ASSERT_EQ(host().process(n, 1, {&in}, {&out0, &out1, &out2}), 0);
    EXPECT_TRUE(logged("[QYX_DCC] Flush is in Progress for the session, aborting"));
    EXPECT_TRUE(qyx_pdc_test::processCalls().empty());
    EXPECT_TRUE(copied(out1, out0));
    EXPECT_FALSE(copied(out0, in));
    EXPECT_EQ(out2.at(0, 0, 3, 3), 0); // beyond the second output nothing is written
    EXPECT_EQ(camera_node_test::flushQueries(), 1);

    // A flush seen at index 1 comes after output 0 was corrected.
    camera_node_test::setFlushAnswers({false, true});
    ASSERT_EQ(host().process(n, 2, {&in}, {&out0, &out1}), 0);
    // Index 0 got the answer no, so it was corrected. Output 1 was stopped before its own turn and
    // holds the correction only through the copy.
    EXPECT_TRUE(corrected(out0, in));
    EXPECT_TRUE(corrected(out1, in));
}

TEST_F(DewarpNode, CopyKeepsEachBuffersOwnLayout) {
    VYXHANDLE n = node(0);
    // Strides differ: rows of the smaller stride, each at its buffer's own stride.
    HostFrame src(VYX_FORMAT_NV12, 4000, 16, 4032, 16), dst(VYX_FORMAT_NV12, 4000, 16, 4096, 16);
    dst.fill(0xEE);
    ASSERT_EQ(host().process(n, 1, {&src}, {&dst}), 0);
    for (uint32_t p = 0; p < 2; ++p)
        for (uint32_t r = 0; r < (p ? 8u : 16u); ++r) {
            // Samples every seventh column up to the smaller stride. This runs past the visible
            // 4000 bytes, because a row copy takes min(4032, 4096) bytes, padding included.
            for (uint32_t c = 0; c < 4032; c += 7)
                ASSERT_EQ(dst.at(0, p, r, c), src.at(0, p, r, c)) << p << "," << r << "," << c;
            // The first byte beyond the copied part keeps its fill, so no row ran over into the
            // rest of the destination's stride.
            EXPECT_EQ(dst.at(0, p, r, 4032), 0xEE);
        }
    const VyxImageList& d = dst.constList();
    // The destination keeps its own description: its stride stays 4096 and is not replaced by the
    // source's 4032.
    EXPECT_EQ(d.format.planes[0].planeStride, 4096u);
    EXPECT_EQ(d.format.planes[1].planeStride, 4096u);
    EXPECT_EQ(d.format.planes[1].height, 8u);

    // Same layout: whole planes, padding included.
    HostFrame same(VYX_FORMAT_NV21, 60, 40, 64, 48);
    same.fill(0);
    HostFrame src2(VYX_FORMAT_NV21, 60, 40, 64, 48);
    ASSERT_EQ(host().process(n, 2, {&src2}, {&same}), 0);
    // Row 47, column 63 lies outside the visible 60 x 40 area and is the last byte of the 64 x 48
    // luma plane. It matches only if the plane was copied whole; the next line does the same for
    // chroma.
    EXPECT_EQ(same.at(0, 0, 47, 63), src2.at(0, 0, 47, 63));
    EXPECT_EQ(same.at(0, 1, 23, 63), src2.at(0, 1, 23, 63));
}

TEST_F(DewarpNode, CopyIntoASmallerDestinationStaysInside) {
    VYXHANDLE n = node(0);
    const struct {
        // The destination's frame height equals its slice height, so each buffer is described
        // truthfully. In the second row the source's luma plane is 64 * 48 = 3072 bytes and the
        // destination's only 64 * 24 = 1536.
        uint32_t srcStride, srcSlice, dstStride, dstSlice, srcImages, dstImages;
    } cases[] = {
        {64, 48, 64, 48, 2, 1}, // more images than the destination holds
        {64, 48, 64, 24, 1, 1}, // shorter destination, whole-plane path
        {64, 48, 32, 48, 1, 1}, // narrower destination stride
    };
    for (const auto& c : cases) {
        HostFrame src(VYX_FORMAT_NV12, 32, 48, c.srcStride, c.srcSlice, c.srcImages);
        HostFrame dst(VYX_FORMAT_NV12, 32, c.dstSlice, c.dstStride, c.dstSlice, c.dstImages);
        ASSERT_EQ(host().process(n, 1, {&src}, {&dst}), 0);
        EXPECT_EQ(dst.at(0, 0, 1, 5), src.at(0, 0, 1, 5));
        EXPECT_LE(dst.constList().imageCount, c.dstImages);
        // The size recorded after the copy must not exceed the destination's own storage, or a
        // later reader would run past its end.
        EXPECT_LE(dst.constList().planeSize[0], size_t(c.dstStride) * c.dstSlice);
    }
}

TEST_F(DewarpNode, CropRegionIsFittedToTheInputShape) {
    const struct {
        bool crop;
        uint32_t w, h;
        // Edges are inclusive. On 16:9 a width of 4000 keeps 4000 * 9 / 16 = 2250 rows, centred by
        // (3000 - 2250) / 2 = 375, so the region ends at 375 + 2250 - 1 = 2624. On 4:3 the crop
        // already fits and keeps its full size.
        QYX_PDC_RECT region;
    } cases[] = {
        {true, 160, 90, {0, 375, 3999, 2624}}, // 4000 x 3000 on 16:9
        {true, 160, 120, {0, 0, 3999, 2999}},  // the same on 4:3
        {false, 160, 120, {0, 0, 159, 119}},   // none: widened to the frame
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        VYXHANDLE n = engineNode(1);
        if (c.crop)
            camera_node_test::setMetadata(4, kCropTag, cropTag(0, 0, 4000, 3000));
        HostFrame in(VYX_FORMAT_NV12, c.w, c.h, c.w, c.h), out(VYX_FORMAT_NV12, c.w, c.h, c.w, c.h);
        ASSERT_EQ(host().process(n, 4, {&in}, {&out}), 0);
        auto calls = qyx_pdc_test::processCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].region.left, c.region.left);
        EXPECT_EQ(calls[0].region.top, c.region.top);
        EXPECT_EQ(calls[0].region.right, c.region.right);
        EXPECT_EQ(calls[0].region.bottom, c.region.bottom);
        EXPECT_TRUE(corrected(out, in));
    }
}

TEST_F(DewarpNode, FacesAreMappedIntoTheInputAndClamped) {
    VYXHANDLE n = engineNode(1);
    // Crop (1000, 750) 1264 x 948 of the 3264 x 2448 face frame, input 1264 x 948.
    camera_node_test::setMetadata(5, kCropTag | kSecondTry, cropTag(1000, 750, 1264, 948));
    // Crop and input have the same size, so mapping is a shift by (-1000, -750) with inclusive far
    // edges. Face 0 becomes left 100, top 50, right 100 + 100 - 1 = 199, bottom 149. Face 1 starts
    // at -500, so left is raised to 0 while right stays -500 + 99 = -401. Face 2 would reach 1399
    // and 1049 and is cut to 1264 and 948.
    camera_node_test::setMetadata(5, kFaceTag,
                                  faceTag(4, {{1100, 800, 100, 100},
                                              {500, 800, 100, 100},
                                              {2200, 1600, 200, 200},
                                              {1100, 100, 100, 100}}));
    camera_node_test::setMetadata(5, kOrientation | kSecondTry, u32s({90}));
    HostFrame in(VYX_FORMAT_NV12, 1264, 948, 1264, 948), out(VYX_FORMAT_NV12, 1264, 948, 1264, 948);
    ASSERT_EQ(host().process(n, 5, {&in}, {&out}), 0);
    auto calls = qyx_pdc_test::processCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].faceNum, 4);
    // Left and top stop at 0 and right and bottom at the input's size; a face outside the
    // crop keeps its far edge outside too.
    const int32_t expected[4][4] = {
        {100, 50, 199, 149}, {0, 50, -401, 149}, {1200, 850, 1264, 948}, {100, 0, 199, -551}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[0].faces[i].left, expected[i][0]) << i;
        EXPECT_EQ(calls[0].faces[i].top, expected[i][1]) << i;
        EXPECT_EQ(calls[0].faces[i].right, expected[i][2]) << i;
        EXPECT_EQ(calls[0].faces[i].bottom, expected[i][3]) << i;
        EXPECT_EQ(calls[0].orients[i], 2u);
    }
    // Tags are tried in their order: orientation and crop plain first, faces with bit 27 first.
    std::vector<uint32_t> tried;
    // The node also queries one other tag on each request. It is left out here so that the order
    // of the three tags under test can be compared exactly.
    for (const auto& q : camera_node_test::metadataQueries())
        if (q.tagId != 0x00080005)
            tried.push_back(q.tagId);
    EXPECT_EQ(tried, (std::vector<uint32_t>{kOrientation, kOrientation | kSecondTry, kCropTag, kCropTag | kSecondTry,
                                            kFaceTag | kSecondTry, kFaceTag}));

    // An unknown orientation keeps each face's previous code; more than 10 faces are cut.
    camera_node_test::setMetadata(6, kOrientation, u32s({45}));
    // Twelve faces are reported and ten kept. With 45 degrees no code is assigned, so index 0
    // still holds the 2 from the previous request, while index 9, beyond the four faces seen then,
    // is still 0.
    camera_node_test::setMetadata(6, kFaceTag | kSecondTry, faceTag(12, std::vector<Face>(12, {0, 0, 10, 10})));
    ASSERT_EQ(host().process(n, 6, {&in}, {&out}), 0);
    calls = qyx_pdc_test::processCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].faceNum, 10);
    EXPECT_EQ(calls[1].orients[0], 2u);
    EXPECT_EQ(calls[1].orients[9], 0u);
    EXPECT_TRUE(logged("[QYX_DCC]: GetMetadataInfo faceNums: 10 pFaceROIInfo->ROICount: 12"));
}

TEST_F(DewarpNode, FrameOrientationGivesTheFaceCode) {
    VYXHANDLE n = engineNode(1);
    // Each row expects a code different from the one before it, starting from the initial 0. As an
    // unrecognised angle keeps the old code, a mapping that was not applied would show up as a
    // stale value.
    const struct { uint32_t degrees, code; } cases[] = {{0, 1}, {90, 2}, {270, 3}, {180, 4}};
    HostFrame in(VYX_FORMAT_NV12, 64, 48, 64, 48), out(VYX_FORMAT_NV12, 64, 48, 64, 48);
    // A new frame number for each row, so that every request reads only the metadata stored for
    // it.
    uint64_t frame = 20;
    for (const auto& c : cases) {
        camera_node_test::setMetadata(frame, kOrientation, u32s({c.degrees}));
        camera_node_test::setMetadata(frame, kFaceTag, faceTag(2, {{1, 1, 5, 5}, {2, 2, 5, 5}}));
        ASSERT_EQ(host().process(n, frame, {&in}, {&out}), 0);
        auto calls = qyx_pdc_test::processCalls();
        ASSERT_FALSE(calls.empty());
        ASSERT_EQ(calls.back().orients.size(), 2u);
        EXPECT_EQ(calls.back().orients[0], c.code) << c.degrees;
        EXPECT_EQ(calls.back().orients[1], c.code) << c.degrees;
        ++frame;
    }
}

TEST_F(DewarpNode, DegenerateCropsGiveNoFaceArea) {
    VYXHANDLE n = engineNode(1);
    // A crop without width or height gives no scale to map faces by. The request must still reach
    // the library, with the face collapsed to zeros instead of a division by zero.
    camera_node_test::setMetadata(8, kCropTag, cropTag(10, 10, 0, 0));
    camera_node_test::setMetadata(8, kFaceTag, faceTag(1, {{0xFFFFFFF0u, 0xFFFFFFF0u, 0x100, 0x100}}));
    HostFrame in(VYX_FORMAT_NV12, 64, 48, 64, 48), out(VYX_FORMAT_NV12, 64, 48, 64, 48);
    ASSERT_EQ(host().process(n, 8, {&in}, {&out}), 0);
    auto calls = qyx_pdc_test::processCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].faces[0].left, 0);
    EXPECT_EQ(calls[0].faces[0].bottom, 0);
    // Huge faces on a sound crop stay inside the image.
    camera_node_test::setMetadata(9, kCropTag, cropTag(0, 0, 64, 48));
    // Position plus size exceeds the 32-bit signed range here, since 0x7FFFFFF0 + 0x7FFFFFFF is
    // close to 2^32. The edges must nevertheless come out clamped to the 64 x 48 input and not
    // wrapped to negative values.
    camera_node_test::setMetadata(9, kFaceTag, faceTag(1, {{0x7FFFFFF0u, 0x7FFFFFF0u, 0x7FFFFFFF, 0x7FFFFFFF}}));
    ASSERT_EQ(host().process(n, 9, {&in}, {&out}), 0);
    calls = qyx_pdc_test::processCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_LE(calls[1].faces[0].right, 64);
    EXPECT_LE(calls[1].faces[0].bottom, 48);
    EXPECT_GE(calls[1].faces[0].left, 0);
    // An input that claims a width its stride cannot hold never reaches the library.
    camera_node_test::setMetadata(10, kCropTag, cropTag(0, 0, 0x7FFFFFFF, 1));
    camera_node_test::setMetadata(10, kFaceTag, faceTag(1, {{0xFFFFFFFFu, 0, 0, 0}}));
    // As signed 32-bit numbers these widths are -1 and the lowest negative value, which a signed
    // comparison with the stride of 64 would let through. Only the declared width changes; the
    // buffer behind it stays 64 x 48.
    for (uint32_t width : {0xFFFFFFFFu, 0x80000000u}) {
        HostFrame wide(VYX_FORMAT_NV12, 64, 48, 64, 48);
        wide.list()->format.width = width;
        android_test::clearLog();
        ASSERT_EQ(host().process(n, 10, {&wide}, {&out}), 0);
        EXPECT_TRUE(logged("[QYX_DCC] prepare image failed, Using Copy.")) << width;
        EXPECT_EQ(qyx_pdc_test::processCalls().size(), 2u) << width;
    }
}

TEST_F(DewarpNode, EveryCorrectionFailureFallsBackToACopy) {
    const struct {
        const char* what;
        uint32_t format, images, planes;
        // The library step forced to fail with 5. kCallCount means that none is forced and the
        // frame itself causes the failure.
        qyx_pdc_test::Call failing;
        const char* message;
    } cases[] = {
        // Lists the descriptor cannot describe go to the library undescribed, which refuses them.
        {"two images", VYX_FORMAT_NV12, 2, 2, qyx_pdc_test::kCallCount,
         "[QYX_DCC] distortion correction process failed, 7"},
        {"three planes", VYX_FORMAT_NV21, 1, 3, qyx_pdc_test::kCallCount,
         "[QYX_DCC] distortion correction process failed, 7"},
        {"format 10", VYX_FORMAT_P010, 1, 2, qyx_pdc_test::kCallCount, "[QYX_DCC] unsupported format:10."},
        {"cali size", VYX_FORMAT_NV12, 1, 2, qyx_pdc_test::kCaliSize,
         "[QYX_DCC] distortion correction process failed, 5"},
        {"process", VYX_FORMAT_NV12, 1, 2, qyx_pdc_test::kProcess, "[QYX_DCC] algorithm process failed, reson: 5"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        VYXHANDLE n = engineNode(2);
        if (c.failing != qyx_pdc_test::kCallCount)
            qyx_pdc_test::setResult(c.failing, 5);
        HostFrame in(c.format, 64, 48, 64, 48, c.images, c.planes);
        HostFrame out0(c.format, 64, 48, 64, 48, c.images, c.planes),
            out1(c.format, 64, 48, 64, 48, c.images, c.planes);
        out0.fill(0);
        out1.fill(0);
        ASSERT_EQ(host().process(n, 1, {&in}, {&out0, &out1}), 0) << c.what;
        EXPECT_TRUE(logged(c.message)) << c.what;
        // Both outputs must hold the input even though the correction failed, and the request
        // itself reports success.
        EXPECT_TRUE(copied(out0, in)) << c.what;
        EXPECT_TRUE(copied(out1, in)) << c.what;
        if (c.images == 2 || c.planes == 3) {
            auto calls = qyx_pdc_test::processCalls();
            // One library call for two outputs: output 1 was filled without another attempt at
            // correction. The call carries an all-zero descriptor, as the node does not describe a
            // list with two images or three planes.
            ASSERT_EQ(calls.size(), 1u) << c.what;
            EXPECT_EQ(calls[0].src.u32PixelArrayFormat, 0u) << c.what;
            EXPECT_EQ(calls[0].src.ppu8Plane[0], nullptr) << c.what;
            EXPECT_EQ(calls[0].dst.i32Width, 0) << c.what;
        }
    }
}

TEST_F(DewarpNode, BuffersTooSmallForTheirFrameAreCopiedNotCorrected) {
    const struct {
        const char* what;
        // Chooses which side of the request gets the unfit buffer; the other side is a sound 64 x
        // 48 frame. The checks must hold for both input and output.
        bool spoilSource;
        uint32_t stride, slice;
        // Optional edit of the finished list, for faults that the stride and slice height cannot
        // express. NV12 at 64 x 48 needs 64 * 24 chroma bytes, so 64 * 23 is one row short.
        void (*spoil)(VyxImageList&);
    } cases[] = {
        {"slice height below the height", true, 64, 24, nullptr},
        {"stride below the width", false, 32, 48, nullptr},
        {"chroma plane cut short", true, 64, 48, [](VyxImageList& l) { l.planeSize[1] = 64 * 23; }},
        {"luma plane missing", false, 64, 48, [](VyxImageList& l) { l.pImageAddr[0][0] = nullptr; }},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        VYXHANDLE n = engineNode(1);
        HostFrame sound(VYX_FORMAT_NV12, 64, 48, 64, 48);
        HostFrame spoilt(VYX_FORMAT_NV12, 64, 48, c.stride, c.slice);
        if (c.spoil)
            c.spoil(*spoilt.list());
        HostFrame& in = c.spoilSource ? spoilt : sound;
        HostFrame& out = c.spoilSource ? sound : spoilt;
        ASSERT_EQ(host().process(n, 1, {&in}, {&out}), 0) << c.what;
        // The frame has to be turned down before the library is called, since the library would
        // work from the declared size and leave the planes.
        EXPECT_TRUE(qyx_pdc_test::processCalls().empty()) << c.what;
        EXPECT_TRUE(logged("[QYX_DCC] prepare image failed, Using Copy.")) << c.what;
        EXPECT_TRUE(logged("cannot hold")) << c.what;
    }
}

TEST_F(DewarpNode, DumpWritesInputAndOutputFrames) {
    android_test::setProperty("persist.vendor.camera.pellix.uwdc.dumpyuv", "1");
    VYXHANDLE n = engineNode(1);
    // The directory has to exist before the request, as in writeFile, but here it is the node that
    // creates the files.
    std::filesystem::create_directories(root + "/data/vendor/camera");
    HostFrame in(VYX_FORMAT_NV21, 64, 48, 80, 48), out(VYX_FORMAT_NV21, 64, 48, 80, 48);
    ASSERT_EQ(host().process(n, 12, {&in}, {&out}), 0);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root + "/data/vendor/camera")) {
        names.push_back(e.path().filename().string());
        // 64 * 48 * 3 / 2 = 4608 bytes: only visible rows are written. With the stride of 80
        // included it would be 5760.
        EXPECT_EQ(e.file_size(), 64u * 48u * 3u / 2u);
    }
    ASSERT_EQ(names.size(), 2u);
    std::string inputName, outputName;
    for (const auto& name : names) {
        // Searched as a fragment because each name starts with a part that the test does not fix.
        // The rest carries direction, index, frame number, size and format.
        if (name.find("_uwdc_input00_frame12_64x48.nv21") != std::string::npos)
            inputName = name;
        if (name.find("_uwdc_output00_frame12_64x48.nv21") != std::string::npos)
            outputName = name;
    }
    EXPECT_FALSE(inputName.empty());
    EXPECT_FALSE(outputName.empty());
    // Each dump holds its frame's rows without the padding of the stride: luma, then chroma.
    for (const auto& [name, frame] : {std::pair<std::string, HostFrame*>{inputName, &in}, {outputName, &out}}) {
        std::ifstream f(root + "/data/vendor/camera/" + name, std::ios::binary);
        std::vector<char> bytes(64 * 48 * 3 / 2);
        ASSERT_TRUE(f.read(bytes.data(), std::streamsize(bytes.size()))) << name;
        // Runs on across both planes, so chroma must follow luma directly: the first chroma byte
        // is at 64 * 48 = 3072.
        size_t k = 0;
        for (uint32_t p = 0; p < 2; ++p)
            for (uint32_t r = 0; r < (p ? 24u : 48u); ++r)
                for (uint32_t c = 0; c < 64; ++c, ++k)
                    ASSERT_EQ(uint8_t(bytes[k]), frame->at(0, p, r, c)) << name << " " << p << "," << r << "," << c;
    }
    EXPECT_TRUE(corrected(out, in));
}

} // namespace

// Each stage at which a correction can be given up logs under the ProcessRequest prefix: no
// engine, an image that cannot be prepared, and a failed library call. All three end in a copy and
// a successful request.
TEST_F(DewarpNode, FallbackMessagesCarryTheRequestStep) {
    const struct {
        const char* what;
        bool engine;
        uint32_t format;
        qyx_pdc_test::Call failing;
        const char* message;
    } cases[] = {
        {"no engine", false, VYX_FORMAT_NV12, qyx_pdc_test::kCallCount,
         "/ProcessRequest/: [QYX_DCC] distortion correction engine is null, Using Copy."},
        {"prepare", true, VYX_FORMAT_P010, qyx_pdc_test::kCallCount,
         "/ProcessRequest/: [QYX_DCC] prepare image failed, Using Copy."},
        {"process", true, VYX_FORMAT_NV12, qyx_pdc_test::kProcess,
         "/ProcessRequest/: [QYX_DCC] distortion correction process failed, 5"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        // A node that never got pipelineCreated has no engine, which reaches the first stage
        // without forcing a library failure.
        VYXHANDLE n = c.engine ? engineNode(2) : node(2);
        if (c.failing != qyx_pdc_test::kCallCount)
            qyx_pdc_test::setResult(c.failing, 5);
        HostFrame in(c.format, 64, 48, 64, 48), out(c.format, 64, 48, 64, 48);
        out.fill(0);
        ASSERT_EQ(host().process(n, 1, {&in}, {&out}), 0) << c.what;
        EXPECT_TRUE(logged(c.message)) << c.what;
        EXPECT_TRUE(copied(out, in)) << c.what;
    }
}
