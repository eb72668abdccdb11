/*
 * Host stand-in of the camera stack's node plug-in interface: the records a
 * node plug-in exchanges with the stack, the service table the stack hands
 * to the node (VyxNodeInterface) and the node utilities (VyxNodeUtils).
 *
 * The stack calls a node through the callback table that the node's
 * VyxNodeEntry fills. All callbacks return a VyxResult.
 */
#ifndef PLATFORM_CAMERA_NODE_VYX_NODE_H
#define PLATFORM_CAMERA_NODE_VYX_NODE_H

#include <stddef.h>
#include <stdint.h>

#include "vyx_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* VYXHANDLE;
typedef int32_t VyxResult;

enum {
    VyxResultSuccess = 0,
    VyxResultEInvalidArg = 1, /* a structure smaller than expected */
    VyxResultENotImplemented = 2,
    VyxResultENoSuch = 3,
    VyxResultEFailed = 4,
    VyxResultEInvalidPointer = 5,
};

/* Android camera-metadata type codes of vendor tags. */
enum {
    VYX_TYPE_BYTE = 0,
    VYX_TYPE_INT32 = 1,
    VYX_TYPE_FLOAT = 2,
    VYX_TYPE_INT64 = 3,
};

/* Image formats of VyxImageFormat.format. */
enum {
    VYX_FORMAT_NV12 = 3,
    VYX_FORMAT_NV21 = 4,
    VYX_FORMAT_P010 = 10,
};

#define VYX_MAX_PLANES 4
#define VYX_MAX_IMAGES 4
#define VYX_MAX_DEPENDENCIES 16

typedef struct VyxNodeCapsInfo {
    uint32_t size;
    uint32_t nodeCapsMask;
} VyxNodeCapsInfo;

typedef struct VyxVendorTag {
    const char* pTagName;
    uint8_t type;
    size_t count;
} VyxVendorTag;

typedef struct VyxVendorTagSectionData {
    const char* pSectionName;
    uint32_t firstVendorTag;
    uint32_t numTags;
    const VyxVendorTag* pVendorTagaData;
    uint32_t visbility;
} VyxVendorTagSectionData;

typedef struct VyxVendorTagInfo {
    const VyxVendorTagSectionData* pVendorTagDataArray;
    uint32_t numSections;
} VyxVendorTagInfo;

typedef struct VyxQueryVendorTag {
    uint32_t size;
    const VyxVendorTagInfo* pVendorTagInfo; /* filled by the node */
} VyxQueryVendorTag;

typedef struct VyxNodeCreateInfo {
    uint32_t size;
    uint32_t nodeId;
    VYXHANDLE hSession;     /* the stack's session, passed back on metadata and flush queries */
    VYXHANDLE hNodeSession; /* set by the node */
    uint32_t nodeCaps;
    uint32_t nodeFlags;
    const char* pSensorName;
    uint32_t facing;
    uint32_t role;
    uint32_t instanceId;
    uint8_t reserved[36];
} VyxNodeCreateInfo;

typedef struct VyxNodeDestroyInfo {
    uint32_t size;
    uint32_t nodeId;
    VYXHANDLE hNodeSession;
} VyxNodeDestroyInfo;

typedef struct VyxBufferRequirement {
    uint32_t minWidth;
    uint32_t minHeight;
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t optimalWidth;
    uint32_t optimalHeight;
} VyxBufferRequirement;

typedef struct VyxOutputPortQueryBufferInfo {
    uint32_t outputPortId;
    uint32_t numConnectedInputPorts;
    const VyxBufferRequirement* pBufferRequirement; /* one per connected consumer */
    VyxBufferRequirement outputBufferOption;        /* negotiated */
} VyxOutputPortQueryBufferInfo;

typedef struct VyxInputPortQueryBufferInfo {
    uint32_t inputPortId;
    VyxBufferRequirement inputBufferOption; /* negotiated */
} VyxInputPortQueryBufferInfo;

typedef struct VyxNodeQueryBufferInfo {
    uint32_t size;
    uint32_t numOutputPorts;
    VYXHANDLE hNodeSession;
    VyxOutputPortQueryBufferInfo* pOutputPortQueryInfo;
    uint32_t numInputPorts;
    VyxInputPortQueryBufferInfo* pInputOptions;
    uint32_t reserved[2];
} VyxNodeQueryBufferInfo;

typedef struct VyxBufferFormat {
    uint32_t width;
    uint32_t height;
    uint32_t format;
} VyxBufferFormat;

typedef struct VyxNodeSetBufferPropertiesInfo {
    uint32_t size;
    uint32_t bufferType;
    VYXHANDLE hNodeSession;
    VyxBufferFormat format;
    uint32_t portId;
} VyxNodeSetBufferPropertiesInfo;

typedef struct VyxPlaneLayout {
    uint32_t width;
    uint32_t height;
    uint32_t planeStride;
    uint32_t sliceHeight;
} VyxPlaneLayout;

typedef struct VyxImageFormat {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    VyxPlaneLayout planes[VYX_MAX_PLANES];
} VyxImageFormat;

/* A buffer: imageCount images of numberOfPlanes planes, planeSize bytes each. */
typedef struct VyxImageList {
    VyxImageFormat format;
    uint32_t numberOfPlanes;
    size_t planeSize[VYX_MAX_PLANES];
    uint32_t imageCount;
    uint8_t* pImageAddr[VYX_MAX_IMAGES][VYX_MAX_PLANES];
} VyxImageList;

/* What a request waits for before the stack calls the node again. */
typedef struct VyxDependencyInfo {
    uint32_t count;
    uint32_t reserved0;
    VYXHANDLE hNodeSession;
    uint32_t propertyIds[VYX_MAX_DEPENDENCIES];
    uint64_t offsets[VYX_MAX_DEPENDENCIES];
    uint8_t reserved1[584];
    uint32_t dependencyWordA; /* byte 792 */
    uint8_t reserved2[472];
    uint32_t dependencyWordB; /* byte 1268 */
} VyxDependencyInfo;

typedef struct VyxNodeProcessRequestInfo {
    uint32_t size;
    uint32_t reserved0;
    VYXHANDLE hNodeSession;
    uint64_t frameNum;
    VyxDependencyInfo* pDependency;
    uint32_t inputNum;
    VyxImageList** phInputBuffer;
    uint32_t outputNum;
    VyxImageList** phOutputBuffer;
    uint8_t reserved1[32];
} VyxNodeProcessRequestInfo;

typedef struct VyxMetadataRequest {
    uint32_t size;
    uint32_t tagId;
    uint64_t frameNum;
    uint32_t type;
    VYXHANDLE hSession;
    const void* pData; /* filled: the tag's data, or null */
} VyxMetadataRequest;

typedef struct VyxVendorTagBaseInfo {
    uint32_t size;          /* 24 */
    uint32_t vendorTagBase; /* filled */
    const char* pComponentName;
    const char* pTagName;
} VyxVendorTagBaseInfo;

typedef struct VyxFlushInfo {
    uint8_t reserved[24];
    uint32_t flushInProgress; /* 1 while the session flushes */
    uint32_t reserved1;
} VyxFlushInfo;

/* Services of the stack offered to nodes. */
typedef struct VyxNodeInterface {
    uint32_t size;
    uint32_t majorVersion;
    uint32_t minorVersion;
    VyxResult (*pGetMetadata)(VyxMetadataRequest* pRequest);
    VyxResult (*pGetVendorTagBase)(VyxVendorTagBaseInfo* pInfo);
    VyxResult (*pCacheOps)(VyxImageList* pBuffer, int invalidate, int clean);
    VyxResult (*pGetFlushInfo)(VYXHANDLE hSession, VyxFlushInfo* pInfo);
} VyxNodeInterface;

/* The table the node fills; slots after pPipelineCreated belong to the stack. */
typedef struct VyxNodeCallbacks {
    uint32_t size;
    uint32_t majorVersion;
    uint32_t minorVersion;
    VyxResult (*pGetCapabilities)(VyxNodeCapsInfo*);
    VyxResult (*pQueryVendorTag)(VyxQueryVendorTag*);
    VyxResult (*pCreate)(VyxNodeCreateInfo*);
    VyxResult (*pDestroy)(VyxNodeDestroyInfo*);
    VyxResult (*pQueryBufferInfo)(VyxNodeQueryBufferInfo*);
    VyxResult (*pSetBufferInfo)(VyxNodeSetBufferPropertiesInfo*);
    VyxResult (*pProcessRequest)(VyxNodeProcessRequestInfo*);
    VyxResult (*pSetNodeInterface)(VyxNodeInterface*);
    void (*pPipelineCreated)(VYXHANDLE hNodeSession);
    void* pStackSlots[8];
} VyxNodeCallbacks;

typedef void (*PFNVYXNODEENTRY)(VyxNodeCallbacks* pCallbacks);

#ifdef __cplusplus
} /* extern "C" */

/* The stack's helper functions for nodes. */
class __attribute__((visibility("default"))) VyxNodeUtils {
public:
    /* Answers a vendor-tag query with the node's table. */
    static VyxResult QueryVendorTag(VyxQueryVendorTag* pQuery, const VyxVendorTagInfo* pNodeTags);
    /* Each output takes the tightest size all its consumers accept; each input takes output 0's option. */
    static VyxResult DefaultBufferNegotiation(VyxNodeQueryBufferInfo* pInfo);
    /* Copies the stack's interface into the node's copy and writes the node's vendor-tag base. */
    static VyxResult SetNodeInterface(const VyxNodeInterface* pStack, const char* pNodeName,
                                      VyxNodeInterface* pNodeCopy, uint32_t* pVendorTagBase);
    /* The tag's data for the frame, or null when it is not available. */
    static const void* GetMetaData(uint64_t frameNum, uint32_t tagId, uint32_t type, const VyxNodeInterface* pInterface,
                                   VYXHANDLE hSession);
};
#endif

#endif
