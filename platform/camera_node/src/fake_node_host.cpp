// A fake camera stack that loads a node plug-in and drives it.
#include "fake_node_host.h"
#include "camera_node_test.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace camera_node_test {

HostFrame::HostFrame(uint32_t format, uint32_t width, uint32_t height, uint32_t stride, uint32_t sliceHeight,
                     uint32_t images, uint32_t planes) {
    std::memset(&mList, 0, sizeof mList);
    images = std::min<uint32_t>(images, VYX_MAX_IMAGES);
    planes = std::min<uint32_t>(planes, VYX_MAX_PLANES);
    mList.format.format = format;
    mList.format.width = width;
    mList.format.height = height;
    mList.numberOfPlanes = planes;
    mList.imageCount = images;
    for (uint32_t p = 0; p < planes; ++p) {
        // Plane 0 is luma, every further plane interleaved chroma at half height.
        uint32_t div = p == 0 ? 1 : 2;
        mList.format.planes[p] = {width, height / div, stride, sliceHeight / div};
        mList.planeSize[p] = size_t(stride) * (sliceHeight / div);
    }
    for (uint32_t i = 0; i < images; ++i)
        for (uint32_t p = 0; p < planes; ++p) {
            mStorage.emplace_back(mList.planeSize[p]);
            mList.pImageAddr[i][p] = mStorage.back().data();
        }
    fillPattern(0);
}

uint8_t HostFrame::at(uint32_t image, uint32_t p, uint32_t row, uint32_t col) const {
    return mList.pImageAddr[image][p][size_t(row) * mList.format.planes[p].planeStride + col];
}

void HostFrame::fillPattern(uint8_t seed) {
    for (uint32_t i = 0; i < mList.imageCount; ++i)
        for (uint32_t p = 0; p < mList.numberOfPlanes; ++p) {
            uint32_t stride = mList.format.planes[p].planeStride;
            for (size_t k = 0; k < mList.planeSize[p]; ++k) {
                size_t row = stride ? k / stride : 0, col = stride ? k % stride : k;
                mList.pImageAddr[i][p][k] = uint8_t(seed + row * 7 + col * 3 + i * 31 + p * 101);
            }
        }
}

void HostFrame::fill(uint8_t value) {
    for (uint32_t i = 0; i < mList.imageCount; ++i)
        for (uint32_t p = 0; p < mList.numberOfPlanes; ++p)
            std::memset(mList.pImageAddr[i][p], value, mList.planeSize[p]);
}

bool FakeNodeHost::load(const std::string& path, std::string* error) {
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        if (error)
            *error = dlerror();
        return false;
    }
    mEntry = reinterpret_cast<PFNVYXNODEENTRY>(dlsym(lib, "VyxNodeEntry"));
    if (!mEntry && error)
        *error = "no VyxNodeEntry";
    return mEntry != nullptr;
}

void FakeNodeHost::enter(uint32_t size, uint32_t major, uint32_t minor) {
    std::memset(&mCallbacks, 0, sizeof mCallbacks);
    mCallbacks.size = size;
    mCallbacks.majorVersion = major;
    mCallbacks.minorVersion = minor;
    for (size_t i = 0; i < 8; ++i)
        mCallbacks.pStackSlots[i] = &mCallbacks.pStackSlots[i];
    if (mEntry)
        mEntry(&mCallbacks);
}

VyxResult FakeNodeHost::setInterface() {
    if (!mCallbacks.pSetNodeInterface)
        return VyxResultENotImplemented;
    VyxNodeInterface stack = stackInterface();
    return mCallbacks.pSetNodeInterface(&stack);
}

VYXHANDLE FakeNodeHost::create(uint32_t caps, uint32_t flags, const char* sensorName, uint32_t facing, uint32_t role) {
    if (!mCallbacks.pCreate)
        return nullptr;
    VyxNodeCreateInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.nodeId = 255;
    info.hSession = session();
    info.nodeCaps = caps;
    info.nodeFlags = flags;
    info.pSensorName = sensorName;
    info.facing = facing;
    info.role = role;
    return mCallbacks.pCreate(&info) == VyxResultSuccess ? info.hNodeSession : nullptr;
}

void FakeNodeHost::pipelineCreated(VYXHANDLE node) {
    if (mCallbacks.pPipelineCreated)
        mCallbacks.pPipelineCreated(node);
}

VyxResult FakeNodeHost::process(VYXHANDLE node, uint64_t frame, const std::vector<HostFrame*>& inputs,
                                const std::vector<HostFrame*>& outputs, VyxDependencyInfo* dependency) {
    if (!mCallbacks.pProcessRequest)
        return VyxResultENotImplemented;
    std::vector<VyxImageList*> in, out;
    for (HostFrame* f : inputs)
        in.push_back(f->list());
    for (HostFrame* f : outputs)
        out.push_back(f->list());
    VyxDependencyInfo own;
    std::memset(&own, 0, sizeof own);
    VyxNodeProcessRequestInfo req;
    std::memset(&req, 0, sizeof req);
    req.size = sizeof req;
    req.hNodeSession = node;
    req.frameNum = frame;
    req.pDependency = dependency ? dependency : &own;
    req.inputNum = uint32_t(in.size());
    req.phInputBuffer = in.empty() ? nullptr : in.data();
    req.outputNum = uint32_t(out.size());
    req.phOutputBuffer = out.empty() ? nullptr : out.data();
    return mCallbacks.pProcessRequest(&req);
}

VyxResult FakeNodeHost::destroy(VYXHANDLE node) {
    if (!mCallbacks.pDestroy)
        return VyxResultENotImplemented;
    VyxNodeDestroyInfo info = {sizeof(VyxNodeDestroyInfo), 255, node};
    return mCallbacks.pDestroy(&info);
}

} // namespace camera_node_test
