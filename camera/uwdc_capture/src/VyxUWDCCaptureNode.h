/*
 * dewarpnode's node object: one per node instance the camera stack creates.
 *
 * The stack drives it through the callbacks that VyxNodeEntry fills, on its
 * own threads; a node is used by one request at a time. The node owns its
 * correction engine (built when the pipeline is complete) and falls back to a
 * plain copy of the input whenever the correction cannot run.
 */
#ifndef DEWARPNODE_VYX_UWDC_CAPTURE_NODE_H
#define DEWARPNODE_VYX_UWDC_CAPTURE_NODE_H

#include "PortraitDistortionCorrection.h"
#include "vyx_node.h"

#include <cstdint>
#include <memory>
#include <string>

class VyxUWDCCaptureNode {
public:
    VyxUWDCCaptureNode() = default;
    virtual ~VyxUWDCCaptureNode();

    // Builds the engine if there is none and loads the sensor's calibration.
    void PostPinelineCreate();
    VyxResult ProcessRequest(VyxNodeProcessRequestInfo* request);
    // Copies the source image into the destination buffer, bounded by both buffers.
    static void CopyImage(VyxImageList* dst, const VyxImageList* src);

    VYXHANDLE mSession = nullptr;
    uint32_t mNodeId = 0;
    uint32_t mCapability = 0;
    uint32_t mOutputWidth = 0;
    uint32_t mOutputHeight = 0;
    uint32_t mFlags = 0;
    std::unique_ptr<PortraitDistortionCorrection> mEngine;
    bool mHasSensorName = false;
    std::string mSensorName; // copied: the stack's text may not outlive the call
    uint32_t mFacing = 0;
    uint32_t mRole = 0;

private:
    void GetMetadataInfo(const VyxImageList* src, uint64_t frameNum, DCMetadataInfo& info);
    const void* metadata(uint64_t frameNum, uint32_t tagId, uint32_t type) const;
    bool flushInProgress() const;
    void correctOrCopy(VyxImageList* dst, VyxImageList* src, uint64_t frameNum, bool correct);
};

#endif
