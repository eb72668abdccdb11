/*
 * Implements a pipeline node that removes lens distortion from captured frames and copies them
 * where it cannot. VyxNodeEntry hands the stack its callbacks; they check their arguments and pass
 * on to the node object whose pointer serves as the session handle. The stack's own services sit
 * in gNodeInterface, shared by all nodes, so they have to be set before requests arrive. The
 * correction engine is built when the pipeline is announced, not at creation. A request then waits
 * for metadata if asked to, corrects or copies the first input into the first output, and copies
 * that result into the second output.
 */
#include "VyxUWDCCaptureNode.h"

#include "DCLog.h"
#include "pellix/Saturate.h"

#include <cutils/properties.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace dewarpnode {
std::atomic<int> gLogLevel{QYX_DBG_ERROR};
} // namespace dewarpnode

namespace {

// The smallest structure sizes the callbacks accept. A larger size passes, so a caller may use a
// structure that has grown at its end.
constexpr uint32_t kMinCallbacksSize = 152;
constexpr uint32_t kMinCapsInfoSize = 8;
constexpr uint32_t kMinCreateInfoSize = 88;
constexpr uint32_t kMinDestroyInfoSize = 16;
constexpr uint32_t kMinQueryBufferInfoSize = 48;
constexpr uint32_t kMinSetBufferInfoSize = 32;
constexpr uint32_t kMinProcessRequestSize = 96;
constexpr uint32_t kNodeCaps = 7;
constexpr uint32_t kDependencyCheckFlag = 1u << 1;
// Set in a tag for the other of two metadata lookups: orientation 0x00070003 becomes 0x08070003.
// Orientation and crop try the plain tag first, the face results try this form first.
constexpr uint32_t kSecondTryBit = 0x8000000;

// The first two are the results a request may have to wait for. The facing is only logged, and the
// orientation chooses the face codes given to the library.
constexpr uint32_t kTagSensorTimestamp = 0x000E0010;
constexpr uint32_t kTagSensorExposureTime = 0x000E0000;
constexpr uint32_t kTagLensFacing = 0x00080005;
constexpr uint32_t kTagJpegOrientation = 0x00070003;

// Face results are given in a 3264 x 2448 frame in which the crop region is centred.
constexpr int64_t kFaceFrameMaxX = 3263;
constexpr int64_t kFaceFrameMaxY = 2447;

// One table for the whole process. It is zero until the stack sets it, so the helpers below test a
// function pointer before they call through it.
VyxNodeInterface gNodeInterface = {};
uint32_t gVendorTagBase = 0;

const VyxVendorTag kVendorTags[] = {
    {"SupportedFeature", VYX_TYPE_INT32, 1},
    {"CurrentMode", VYX_TYPE_BYTE, 1},
    {"ProcessedFrameNumber", VYX_TYPE_INT64, 1},
    {"FrameDimension", VYX_TYPE_INT64, 2},
};
// The 4 is the number of rows in kVendorTags, and the 1 further down is the number of sections
// here. Both have to be changed by hand along with the tables.
const VyxVendorTagSectionData kVendorTagSections[] = {
    {"dewarpnode", 0, 4, kVendorTags, 0xFFFFFFFF},
};
const VyxVendorTagInfo kVendorTagInfo = {kVendorTagSections, 1};

using pellix::saturateToInt32;

// offset * IW / CW toward zero, kept to [lo, hi] and to int32. The product of a face
// offset and a 32-bit width does not always fit 64 bits.
int32_t scaleFace(int64_t offset, int64_t IW, int64_t CW, int64_t lo, int64_t hi) {
    // The caller must keep CW from being 0. An offset of 1000 with IW 3264 and CW 1632 gives 2000;
    // the division drops the fraction.
    __int128 v = static_cast<__int128>(offset) * IW / CW;
    // Bringing the bounds into int32 first makes the final cast exact, and lets a caller pass the
    // int64 maximum to mean "no bound".
    lo = std::max<int64_t>(lo, std::numeric_limits<int32_t>::min());
    hi = std::min<int64_t>(hi, std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v);
}

// Copies the bytes because an offset in a metadata block need not be aligned for a uint32_t. No
// length is known here, so the caller has to stay inside the block.
uint32_t readU32(const void* base, size_t offset) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof v);
    return v;
}

// Vendor tags have no fixed number, so the id is asked for by section and name. id is written only
// on success; on false the caller must not use it.
bool vendorTag(const char* section, const char* tag, uint32_t& id) {
    if (!gNodeInterface.pGetVendorTagBase)
        return false;
    VyxVendorTagBaseInfo info = {sizeof(VyxVendorTagBaseInfo), 0, section, tag};
    if (gNodeInterface.pGetVendorTagBase(&info) != VyxResultSuccess)
        return false;
    id = info.vendorTagBase;
    return true;
}

// The handle is the pointer that DCCaptureNodeCreate stored in hNodeSession, so no other value may
// be passed.
VyxUWDCCaptureNode* nodeOf(VYXHANDLE h) {
    return static_cast<VyxUWDCCaptureNode*>(h);
}

// Invalidate is used on inputs before the processor reads them, clean on outputs after it has
// written them.
void cacheOps(VyxImageList* buffer, int invalidate, int clean) {
    if (gNodeInterface.pCacheOps && buffer)
        gNodeInterface.pCacheOps(buffer, invalidate, clean);
}

VyxResult DCCaptureNodeGetCaps(VyxNodeCapsInfo* pCapsInfo) {
    if (!pCapsInfo) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Invalid argument: pCapsInfo is NULL");
        return VyxResultEInvalidPointer;
    }
    // The size is tested before the mask is written, because a smaller structure may not reach
    // that far.
    if (pCapsInfo->size < kMinCapsInfoSize) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] VYXNODECAPSINFO is smaller than expected");
        return VyxResultEInvalidArg;
    }
    pCapsInfo->nodeCapsMask = kNodeCaps;
    return VyxResultSuccess;
}

VyxResult DCCaptureNodeQueryVendorTag(VyxQueryVendorTag* pQueryVendorTag) {
    return VyxNodeUtils::QueryVendorTag(pQueryVendorTag, &kVendorTagInfo);
}

// The handle is stored last, so a failed creation leaves the caller's field as it was. From then
// on the node belongs to the stack, until DCCaptureNodeDestroy deletes it.
VyxResult DCCaptureNodeCreate(VyxNodeCreateInfo* pCreateInfo) {
    if (!pCreateInfo) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Invalid argument: pTagTypeInfo is NULL");
        return VyxResultEInvalidPointer;
    }
    if (pCreateInfo->size < kMinCreateInfoSize) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] VYXNODECREATEINFO is smaller than expected");
        return VyxResultEInvalidArg;
    }
    VyxUWDCCaptureNode* node = new (std::nothrow) VyxUWDCCaptureNode;
    if (!node) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] create node failed, out of memory.");
        return VyxResultEFailed;
    }
    char value[PROPERTY_VALUE_MAX];
    property_get("persist.vendor.camera.pellix.uwdcc.log", value, "0");
    // The level is shared by the process: creating a second node changes the logging of the first
    // as well. An unset property gives 0.
    dewarpnode::gLogLevel.store(std::atoi(value), std::memory_order_relaxed);

    node->mSession = pCreateInfo->hSession;
    node->mNodeId = pCreateInfo->nodeId;
    node->mCapability = pCreateInfo->nodeCaps;
    node->mFlags = pCreateInfo->nodeFlags;
    // Kept apart from the string, since an empty string cannot show whether a name was given.
    // PostPinelineCreate passes null to the engine when there was none.
    node->mHasSensorName = pCreateInfo->pSensorName != nullptr;
    if (pCreateInfo->pSensorName)
        node->mSensorName = pCreateInfo->pSensorName;
    node->mFacing = pCreateInfo->facing;
    node->mRole = pCreateInfo->role;
    DCC_LOG(QYX_DBG_DEBUG, "m_pSensorName: %s, facing:%d, role:%d", node->mSensorName.c_str(),
            static_cast<int>(node->mFacing), static_cast<int>(node->mRole));
    pCreateInfo->hNodeSession = node;
    return VyxResultSuccess;
}

VyxResult DCCaptureNodeDestroy(VyxNodeDestroyInfo* pDestroyInfo) {
    if (!pDestroyInfo) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Invalid argument: pDestroyInfo is NULL");
        return VyxResultEInvalidPointer;
    }
    if (pDestroyInfo->size < kMinDestroyInfoSize) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] VYXNODEDESTROYINFO is smaller than expected");
        return VyxResultEInvalidArg;
    }
    if (!pDestroyInfo->hNodeSession) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Invalid argument: pDestroyInfo is NULL");
        return VyxResultEInvalidPointer;
    }
    // This also destroys the engine, which stops the library, so no request may still be running
    // on the node. Clearing the handle makes a second call with the same structure fail on the
    // null check.
    delete nodeOf(pDestroyInfo->hNodeSession);
    pDestroyInfo->hNodeSession = nullptr;
    return VyxResultSuccess;
}

VyxResult DCCaptureNodeQueryBufferInfo(VyxNodeQueryBufferInfo* pQueryBufferInfo) {
    if (!pQueryBufferInfo) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Invalid argument pQueryBufferInfo NULL");
        return VyxResultEInvalidPointer;
    }
    if (pQueryBufferInfo->size < kMinQueryBufferInfoSize) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] VYXNODEQUERYBUFFERINFO is smaller than expected");
        return VyxResultEInvalidArg;
    }
    VyxUWDCCaptureNode* node = nodeOf(pQueryBufferInfo->hNodeSession);
    if (!node) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Invalid argument pQueryBufferInfo->hNodeSession NULL");
        return VyxResultEInvalidPointer;
    }
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (IN)");
    VyxResult result = VyxResultSuccess;
    // An exact comparison, not a test of bits: a capability of 6 goes to the default negotiation.
    // The refused ones leave the query's contents as they came.
    if (node->mCapability == 2 || node->mCapability == 4)
        result = VyxResultENotImplemented;
    else
        VyxNodeUtils::DefaultBufferNegotiation(pQueryBufferInfo);
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (OUT)");
    return result;
}

VyxResult DCCaptureNodeSetBufferInfo(VyxNodeSetBufferPropertiesInfo* pSetBufferInfo) {
    if (!pSetBufferInfo || !pSetBufferInfo->hNodeSession) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Invalid argument");
        return VyxResultEInvalidPointer;
    }
    if (pSetBufferInfo->size < kMinSetBufferInfoSize) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] VYXNODESETBUFFERPROPERTIESINFO is smaller than expected");
        return VyxResultEInvalidArg;
    }
    VyxUWDCCaptureNode* node = nodeOf(pSetBufferInfo->hNodeSession);
    // Only the size is kept. The correction takes its dimensions from each buffer's own format, so
    // this call does not influence it.
    node->mOutputWidth = pSetBufferInfo->format.width;
    node->mOutputHeight = pSetBufferInfo->format.height;
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] buffer info width %d, height %d ", static_cast<int>(node->mOutputWidth),
            static_cast<int>(node->mOutputHeight));
    return VyxResultSuccess;
}

VyxResult DCCaptureNodeProcRequest(VyxNodeProcessRequestInfo* pProcessRequestInfo) {
    if (!pProcessRequestInfo || !pProcessRequestInfo->hNodeSession) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Invalid argument");
        return VyxResultEInvalidPointer;
    }
    if (pProcessRequestInfo->size < kMinProcessRequestSize) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] VYXNODEPROCESSREQUESTINFO is smaller than expected");
        return VyxResultEInvalidArg;
    }
    return nodeOf(pProcessRequestInfo->hNodeSession)->ProcessRequest(pProcessRequestInfo);
}

// The shared helper fills gNodeInterface, so a second call affects the nodes that already exist as
// well.
VyxResult DCCaptureNodeSetNodeInterface(VyxNodeInterface* pNodeInterface) {
    return VyxNodeUtils::SetNodeInterface(pNodeInterface, "dewarpnode", &gNodeInterface, &gVendorTagBase);
}

// There is no result to return: a failed start is seen only in the log and in an engine pointer
// that stays null.
void DCCaptureNodePipelineCreated(VYXHANDLE hNodeSession) {
    if (!hNodeSession)
        return;
    nodeOf(hNodeSession)->PostPinelineCreate();
}

} // namespace

// Exported under its plain C name so that it can be looked up in the loaded library. A refused
// table is left untouched.
extern "C" __attribute__((visibility("default"))) void VyxNodeEntry(VyxNodeCallbacks* pCallbacks) {
    if (!pCallbacks) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Invalid Argument: %p", static_cast<void*>(pCallbacks));
        return;
    }
    // Only the major version has to match; the caller's minor version is logged but not compared,
    // and then overwritten with 0.
    if (pCallbacks->majorVersion != 0 || pCallbacks->size < kMinCallbacksSize) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Vyx API major version doesn't match (%d:%d) vs (%d:%d)",
                static_cast<int>(pCallbacks->majorVersion), static_cast<int>(pCallbacks->minorVersion), 0, 0);
        return;
    }
    pCallbacks->majorVersion = 0;
    pCallbacks->minorVersion = 0;
    pCallbacks->pGetCapabilities = DCCaptureNodeGetCaps;
    pCallbacks->pQueryVendorTag = DCCaptureNodeQueryVendorTag;
    pCallbacks->pCreate = DCCaptureNodeCreate;
    pCallbacks->pDestroy = DCCaptureNodeDestroy;
    pCallbacks->pQueryBufferInfo = DCCaptureNodeQueryBufferInfo;
    pCallbacks->pSetBufferInfo = DCCaptureNodeSetBufferInfo;
    pCallbacks->pProcessRequest = DCCaptureNodeProcRequest;
    pCallbacks->pSetNodeInterface = DCCaptureNodeSetNodeInterface;
    pCallbacks->pPipelineCreated = DCCaptureNodePipelineCreated;
}

VyxUWDCCaptureNode::~VyxUWDCCaptureNode() = default;

// Facing 0 selects mode 0 and any other facing mode 1. The engine is made once; a repeated call
// keeps it and only loads the calibration again.
void VyxUWDCCaptureNode::PostPinelineCreate() {
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (IN)");
    int32_t mode = mFacing != 0 ? 1 : 0;
    if (!mEngine) {
        // Held locally until init() succeeds, so mEngine is either null or a started library,
        // which is what correctOrCopy relies on.
        std::unique_ptr<PortraitDistortionCorrection> engine(new (std::nothrow) PortraitDistortionCorrection(mode));
        // A library that will not start leaves the node copying frames.
        if (!engine || !engine->init())
            return;
        mEngine = std::move(engine);
    }
    // The row has to be chosen before setCalibration() reads its file. A failure there is logged
    // and leaves the engine in place.
    mEngine->fillCalibrationInfo(mHasSensorName ? mSensorName.c_str() : nullptr);
    mEngine->setCalibration();
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (OUT), capture m_hDCEngine: %p", static_cast<void*>(mEngine.get()));
}

// Null means that the result is not there for this frame. Callers use that both to fall back to
// another tag and to decide whether to wait.
const void* VyxUWDCCaptureNode::metadata(uint64_t frameNum, uint32_t tagId, uint32_t type) const {
    return VyxNodeUtils::GetMetaData(frameNum, tagId, type, &gNodeInterface, mSession);
}

bool VyxUWDCCaptureNode::flushInProgress() const {
    if (!gNodeInterface.pGetFlushInfo)
        return false;
    VyxFlushInfo info;
    // Zeroed, so that a service that fills nothing in reads as "no flush".
    std::memset(&info, 0, sizeof info);
    gNodeInterface.pGetFlushInfo(mSession, &info);
    return info.flushInProgress == 1;
}

// Gathers what the library needs to know about one frame. A missing result does not fail the
// frame: orientation falls back to 0, the crop to zeros and the faces to none. The crop must come
// before the faces, because they are placed relative to it.
void VyxUWDCCaptureNode::GetMetadataInfo(const VyxImageList* src, uint64_t frameNum, DCMetadataInfo& info) {
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (IN)");
    std::memset(&info, 0, sizeof info);
    info.frameNum = frameNum;

    const void* orientation = metadata(frameNum, kTagJpegOrientation, 2);
    if (!orientation)
        orientation = metadata(frameNum, kTagJpegOrientation | kSecondTryBit, 2);
    info.orientation = orientation ? readU32(orientation, 0) : 0;
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] imgOrientation for current frame %u.", info.orientation);

    // Edges are kept in 64 bits, since left + width can exceed int32. They are cut back to int32
    // only for the log and the result.
    int64_t L = 0, T = 0, R = 0, B = 0;
    uint32_t cropTag = 0;
    if (vendorTag("com.wqt.cropregions", "crop_regions", cropTag)) {
        const void* crop = metadata(frameNum, cropTag, 2);
        if (!crop)
            crop = metadata(frameNum, cropTag | kSecondTryBit, 2);
        // The block holds left, top, width and height from byte 16 on. Right and bottom are made
        // inclusive: left 100 and width 2000 give 2099.
        if (crop) {
            L = static_cast<int32_t>(readU32(crop, 16));
            T = static_cast<int32_t>(readU32(crop, 20));
            R = L + static_cast<int32_t>(readU32(crop, 24)) - 1;
            B = T + static_cast<int32_t>(readU32(crop, 28)) - 1;
        }
    }
    DCC_LOG(QYX_DBG_INFO, "[QYX_DCC] get ultra wide cropregion:(left, top, right, bottom) (%d,%d,%d,%d)",
            saturateToInt32(double(L)), saturateToInt32(double(T)), saturateToInt32(double(R)),
            saturateToInt32(double(B)));

    // Without a crop the four zeros give a width and height of 1. The width becomes 0 only for a
    // crop whose own width is 0, the case tested before faces are scaled.
    int64_t CW = R - L + 1;
    int64_t CH = B - T + 1;
    int64_t IW = src->format.width;
    int64_t IH = src->format.height;
    float ratio = IH > 0 ? static_cast<float>(IW) / static_cast<float>(IH) : 0.0f;
    // Y is what has to go from the top and from the bottom for the crop to have the input's shape.
    // A 3264 x 2448 crop with a 1920 x 1080 input: 3264 / 1.7778 = 1836 rows are wanted, so Y =
    // (2448 - 1836) / 2 = 306 and the region becomes [0, 306, 3263, 2141]. It is negative when the
    // input is taller in shape than the crop. An input height or width of 0 gives 0 instead of a
    // division by zero.
    int32_t Y = ratio > 0.0f ? saturateToInt32((static_cast<float>(CH) - static_cast<float>(CW) / ratio) * 0.5f) : 0;
    DCC_LOG(QYX_DBG_DEBUG,
            "[QYX_DCC] cropWidth: %d, cropHeight: %d, intputWidth: %d, intputHeight: %d, fFrameRatio: %f, YOffSet: %d",
            saturateToInt32(double(CW)), saturateToInt32(double(CH)), saturateToInt32(double(IW)),
            saturateToInt32(double(IH)), static_cast<double>(ratio), Y);
    info.region[0] = saturateToInt32(double(L));
    info.region[1] = saturateToInt32(double(T + Y));
    info.region[2] = saturateToInt32(double(R));
    info.region[3] = saturateToInt32(double(B - Y));
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] get ultra wide cropregion after mapping:(left, top, right, bottom) (%d,%d,%d,%d)",
            info.region[0], info.region[1], info.region[2], info.region[3]);

    uint32_t faceTag = 0;
    const void* faces = nullptr;
    if (vendorTag("org.zulm.camera2.oemfdresults", "OEMFDResults", faceTag)) {
        // The order is the reverse of the one used for orientation and crop: the marked tag comes
        // first.
        faces = metadata(frameNum, faceTag | kSecondTryBit, 2);
        if (!faces)
            faces = metadata(frameNum, faceTag, 2);
    }
    if (!faces) {
        // Not an end to the correction: the count stays at 0 from the memset and the frame is
        // corrected without faces.
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC]: Cannot get org.zulm.camera2.oemfdresults OEMFDResults!");
    } else {
        // The count is at byte 8. With 14 faces given, the first ten are used, as many as the
        // structure holds.
        uint32_t given = readU32(faces, 8);
        info.faceCount = std::min(given, DCMetadataInfo::kMaxFaces);
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC]: GetMetadataInfo faceNums: %d pFaceROIInfo->ROICount: %d",
                static_cast<int>(info.faceCount), static_cast<int>(given));
        // Distance from the edge of the face frame to the centred crop: a crop 1632 wide gives
        // (3263 - 1631) / 2 = 816, a full one 0. Vertically Y is added, because the corrected
        // region starts that much lower.
        int64_t XO = (kFaceFrameMaxX - (R - L)) / 2;
        int64_t YO = Y + (kFaceFrameMaxY - (B - T)) / 2;
        for (uint32_t i = 0; i < info.faceCount; ++i) {
            // Entries start at byte 260 and are 24 bytes apart, so the third one is at 308. Only
            // the first four words of each are read.
            size_t at = 260 + 24 * size_t(i);
            uint32_t l = readU32(faces, at), t = readU32(faces, at + 4);
            uint32_t w = readU32(faces, at + 8), h = readU32(faces, at + 12);
            DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC]: ROI(left,top,width,height) [%d %d %d %d]", static_cast<int>(l),
                    static_cast<int>(t), static_cast<int>(w), static_cast<int>(h));
            // Inclusive again, to match the region: left 1000 and width 200 end at 1199.
            int32_t r = saturateToInt32(static_cast<float>(l + w) - 1.0f);
            int32_t b = saturateToInt32(static_cast<float>(t + h) - 1.0f);
            DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] before face[%d], Region[%d, %d, %d, %d]", static_cast<int>(i),
                    static_cast<int>(l), static_cast<int>(t), r, b);
            int32_t* face = info.faces[i];
            // A crop of width 0 would divide by zero. The faces still count but become empty boxes
            // at the origin.
            if (CW == 0) {
                face[0] = face[1] = face[2] = face[3] = 0;
            } else {
                // Both axes scale by IW / CW; left and top stop at 0, right and bottom at the image size.
                constexpr int64_t kNoBound = std::numeric_limits<int64_t>::max();
                // With the full crop and the 1920 x 1080 input from above, XO is 0 and YO 306. A
                // face at 1000, 800 of 200 x 200 becomes left 1000 * 1920 / 3264 = 588, top 494 *
                // 1920 / 3264 = 290, right 705 and bottom 407.
                face[0] = scaleFace(int64_t(l) - XO, IW, CW, 0, kNoBound);
                face[1] = scaleFace(int64_t(t) - YO, IW, CW, 0, kNoBound);
                face[2] = scaleFace(int64_t(r) - XO, IW, CW, -kNoBound, IW);
                face[3] = scaleFace(int64_t(b) - YO, IW, CW, -kNoBound, IH);
            }
            DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC]: converted face[%d], Region[%d, %d, %d, %d]", static_cast<int>(i),
                    face[0], face[1], face[2], face[3]);
        }
    }
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (OUT)");
}

// Part of the request step: its lines carry that step's name.
void VyxUWDCCaptureNode::correctOrCopy(VyxImageList* dst, VyxImageList* src, uint64_t frameNum, bool correct) {
    // From here on, whatever prevents the correction ends in a copy of the source: correction not
    // wanted, no engine, buffers the library cannot take, or an error from the library.
    if (!correct) {
        CopyImage(dst, src);
        return;
    }
    if (!mEngine) {
        DCC_LOG_STEP("ProcessRequest", QYX_DBG_ERROR, "[QYX_DCC] distortion correction engine is null, Using Copy.");
        CopyImage(dst, src);
        return;
    }
    TQIM_OFFSCREEN dstImage, srcImage;
    // PrepareImage may return 0 without filling a descriptor in, so both need a defined content
    // beforehand.
    std::memset(&dstImage, 0, sizeof dstImage);
    std::memset(&srcImage, 0, sizeof srcImage);
    if (PortraitDistortionCorrection::PrepareImage(dst, dstImage) != 0 ||
        PortraitDistortionCorrection::PrepareImage(src, srcImage) != 0) {
        DCC_LOG_STEP("ProcessRequest", QYX_DBG_ERROR, "[QYX_DCC] prepare image failed, Using Copy.");
        CopyImage(dst, src);
        return;
    }
    DCMetadataInfo info;
    // Metadata is fetched only after both buffers have been accepted, as a copy has no use for it.
    GetMetadataInfo(src, frameNum, info);
    // The library may have written part of dst before failing; the copy below goes over it.
    int32_t rc = mEngine->Process(srcImage, dstImage, info);
    if (rc != 0) {
        DCC_LOG_STEP("ProcessRequest", QYX_DBG_DEBUG, "[QYX_DCC] distortion correction process failed, %d",
                     static_cast<int>(rc));
        CopyImage(dst, src);
    }
}

// Only bad arguments give an error. A fallback to a copy, a flush and a request that has to wait
// all return success. The order matters for memory: inputs are invalidated before they are read,
// and outputs cleaned after the last write.
VyxResult VyxUWDCCaptureNode::ProcessRequest(VyxNodeProcessRequestInfo* request) {
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (IN)");
    // Every listed buffer must be there; the source is the first input.
    bool buffersOk =
        request->inputNum > 0 && request->phInputBuffer && (request->outputNum == 0 || request->phOutputBuffer);
    // The loop condition carries the earlier result, so a missing array is not indexed and the
    // search ends at the first null buffer.
    for (uint32_t i = 0; buffersOk && i < request->inputNum; ++i)
        buffersOk = request->phInputBuffer[i] != nullptr;
    for (uint32_t i = 0; buffersOk && i < request->outputNum; ++i)
        buffersOk = request->phOutputBuffer[i] != nullptr;
    bool checkDependencies = (mFlags & kDependencyCheckFlag) != 0;
    // The dependency structure is required only when the node's flags ask for the check, because
    // nothing is written to it otherwise.
    if (!buffersOk || (checkDependencies && !request->pDependency)) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] Invalid argument");
        return VyxResultEInvalidPointer;
    }
    uint64_t frame = request->frameNum;

    bool process = true;
    if (checkDependencies) {
        VyxDependencyInfo* dep = request->pDependency;
        uint32_t count = 0;
        // Missing tags are packed from slot 0: if only the exposure time is missing, it takes slot
        // 0 and the count is 1.
        for (uint32_t tag : {kTagSensorTimestamp, kTagSensorExposureTime}) {
            if (!metadata(frame, tag, 2) && count < VYX_MAX_DEPENDENCIES) {
                dep->propertyIds[count] = tag;
                dep->offsets[count] = 0;
                ++count;
            }
        }
        // When something is missing, this call only names it and leaves the image work undone.
        // With both results there, the structure is not touched.
        if (count > 0) {
            dep->count = count;
            dep->hNodeSession = this;
            dep->dependencyWordA = 1;
            dep->dependencyWordB = 1;
            process = false;
        }
    }

    char value[PROPERTY_VALUE_MAX];
    property_get("persist.vendor.camera.pellix.uwdc.enable", value, "1");
    // Roles other than 1 and 2 get a plain copy, and so do all roles when the property is 0. It is
    // read per request and defaults to on.
    bool correct = (mRole == 1 || mRole == 2) && std::atoi(value) != 0;

    if (const void* facing = metadata(frame, kTagLensFacing, 1))
        DCC_LOG(QYX_DBG_INFO, "[QYX_DCC] current camera facing %d", static_cast<int>(readU32(facing, 0)));

    for (uint32_t i = 0; i < request->inputNum; ++i)
        cacheOps(request->phInputBuffer[i], 1, 0);

    if (process) {
        for (uint32_t i = 0; i < request->outputNum; ++i) {
            // Asked right before the costly step, so that a flush does not have to wait for a
            // correction. The outputs are still cleaned and the request still succeeds.
            if (flushInProgress()) {
                DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] Flush is in Progress for the session, aborting");
                break;
            }
            if (i == 0)
                correctOrCopy(request->phOutputBuffer[0], request->phInputBuffer[0], frame, correct);
        }
        // Every output carries the frame, also when the first one fell back to a copy.
        if (request->outputNum >= 2)
            CopyImage(request->phOutputBuffer[1], request->phOutputBuffer[0]);
    }

    // Comes after the copy into the second output as well; cleaning earlier could leave that copy
    // in the cache.
    for (uint32_t i = 0; i < request->outputNum; ++i)
        cacheOps(request->phOutputBuffer[i], 0, 1);
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (OUT)");
    return VyxResultSuccess;
}

namespace {

// Copies no more than the smaller buffer holds. memmove allows the two to overlap, and a null or
// identical address is passed over.
void copyBytes(uint8_t* dst, size_t dstSize, const uint8_t* src, size_t srcSize) {
    if (dst && src && dst != src)
        std::memmove(dst, src, std::min(dstSize, srcSize));
}

// Copies rows of rowLength bytes at each buffer's own stride, as many as both planes hold.
void copyRows(uint8_t* dst, size_t dstStride, size_t dstSize, const uint8_t* src, size_t srcStride, size_t srcSize,
              size_t rows, size_t rowLength) {
    if (!dst || !src || dst == src)
        return;
    for (size_t r = 0; r < rows; ++r) {
        // Tests the end of the row's data, not of its stride, so a plane without padding after its
        // last row still gets that row. With stride 2048 and rows of 1920 bytes, 6016 bytes hold
        // three rows: 2 * 2048 + 1920 = 6016.
        if (r * dstStride + rowLength > dstSize || r * srcStride + rowLength > srcSize)
            break;
        std::memcpy(dst + r * dstStride, src + r * srcStride, rowLength);
    }
}

} // namespace

// Copies the pixels and also makes dst describe them, so later users of dst see the source's
// format. Which way the pixels go depends on whether the two buffers are laid out alike.
void VyxUWDCCaptureNode::CopyImage(VyxImageList* dst, const VyxImageList* src) {
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (IN)");
    if (!dst || !src || dst == src) {
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (OUT)");
        return;
    }
    // Taken before dst->format is overwritten below. The copy needs the destination's real layout
    // and sizes, or it would write by the source's measures into a buffer that may be smaller.
    const VyxPlaneLayout ownPlane0 = dst->format.planes[0];
    const uint32_t ownImages = std::min<uint32_t>(dst->imageCount, VYX_MAX_IMAGES);
    const uint32_t ownPlanes = std::min<uint32_t>(dst->numberOfPlanes, VYX_MAX_PLANES);
    size_t ownPlaneSize[VYX_MAX_PLANES];
    std::memcpy(ownPlaneSize, dst->planeSize, sizeof ownPlaneSize);

    size_t rows = std::min(src->format.planes[0].height, ownPlane0.height);
    // The smaller stride is the most that fits a row on both sides: 2048 into 1920 copies 1920
    // bytes.
    size_t rowLength = std::min(src->format.planes[0].planeStride, ownPlane0.planeStride);

    // The destination takes the source's description but keeps what it can hold.
    dst->format = src->format;
    dst->numberOfPlanes = std::min<uint32_t>(src->numberOfPlanes, VYX_MAX_PLANES);
    // Never more images than the destination had, since the others would have no memory behind
    // them.
    dst->imageCount = std::min(src->imageCount, ownImages);
    for (uint32_t p = 0; p < VYX_MAX_PLANES; ++p)
        dst->planeSize[p] = std::min(src->planeSize[p], ownPlaneSize[p]);

    const uint32_t images = dst->imageCount;
    // numberOfPlanes now holds the source's count, so it is limited again by the destination's own
    // before planes are written.
    const uint32_t planes = std::min(dst->numberOfPlanes, ownPlanes);
    // With equal stride and slice height, each row starts at the same offset in both buffers and
    // whole planes can be copied at once.
    bool sameLayout = src->format.planes[0].planeStride == ownPlane0.planeStride &&
                      src->format.planes[0].sliceHeight == ownPlane0.sliceHeight;
    uint32_t fmt = src->format.format;
    // Copying row by row needs to know how the planes relate, which is settled here for these
    // three formats. Others are copied as bytes even if the layouts differ.
    bool rowWise = !sameLayout && (fmt == VYX_FORMAT_NV12 || fmt == VYX_FORMAT_NV21 || fmt == VYX_FORMAT_P010);

    if (rowWise) {
        // Rows will be placed at the destination's own stride, so its layout has to be put back
        // over the source's. Width and format remain those of the source.
        dst->format.planes[0].height = ownPlane0.height;
        dst->format.planes[0].planeStride = ownPlane0.planeStride;
        dst->format.planes[0].sliceHeight = ownPlane0.sliceHeight;
        if (planes >= 2) {
            // Interleaved chroma at half height, on the luma's stride.
            dst->format.planes[1].height = ownPlane0.height / 2;
            dst->format.planes[1].planeStride = ownPlane0.planeStride;
            dst->format.planes[1].sliceHeight = ownPlane0.sliceHeight / 2;
        }
    }
    for (uint32_t i = 0; i < images; ++i) {
        if (rowWise) {
            copyRows(dst->pImageAddr[i][0], ownPlane0.planeStride, ownPlaneSize[0], src->pImageAddr[i][0],
                     src->format.planes[0].planeStride, src->planeSize[0], rows, rowLength);
            // Half the rows at the full row length: 1080 luma rows go with 540 chroma rows, which
            // are as long because both chroma samples share a row.
            if (planes >= 2)
                copyRows(dst->pImageAddr[i][1], dst->format.planes[1].planeStride, ownPlaneSize[1],
                         src->pImageAddr[i][1], src->format.planes[1].planeStride, src->planeSize[1], rows / 2,
                         rowLength);
        } else {
            for (uint32_t p = 0; p < planes; ++p)
                copyBytes(dst->pImageAddr[i][p], ownPlaneSize[p], src->pImageAddr[i][p], src->planeSize[p]);
        }
    }
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (OUT)");
}
