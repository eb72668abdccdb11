/*
 * A fake camera stack that loads a node plug-in by file name and drives it
 * from VyxNodeEntry to destroy, with NV12/NV21 frames it owns.
 */
#ifndef PLATFORM_CAMERA_NODE_FAKE_NODE_HOST_H
#define PLATFORM_CAMERA_NODE_FAKE_NODE_HOST_H

#include "vyx_node.h"

#include <cstdint>
#include <string>
#include <vector>

namespace camera_node_test {

// One buffer of 4:2:0 semi-planar images with stride and slice height of the
// host's choice; luma and chroma carry a pattern that differs per image.
class HostFrame {
public:
    HostFrame(uint32_t format, uint32_t width, uint32_t height, uint32_t stride, uint32_t sliceHeight,
              uint32_t images = 1, uint32_t planes = 2);

    VyxImageList* list() { return &mList; }
    const VyxImageList& constList() const { return mList; }
    uint8_t* plane(uint32_t image, uint32_t p) { return mList.pImageAddr[image][p]; }
    uint8_t at(uint32_t image, uint32_t p, uint32_t row, uint32_t col) const;
    void fillPattern(uint8_t seed);
    void fill(uint8_t value);

private:
    VyxImageList mList;
    std::vector<std::vector<uint8_t>> mStorage;
};

class FakeNodeHost {
public:
    FakeNodeHost() = default;
    FakeNodeHost(const FakeNodeHost&) = delete;
    FakeNodeHost& operator=(const FakeNodeHost&) = delete;

    // dlopen and look up VyxNodeEntry; the library stays loaded for the process.
    bool load(const std::string& path, std::string* error);
    PFNVYXNODEENTRY entry() const { return mEntry; }

    // Calls VyxNodeEntry with a table of the given size and versions.
    void enter(uint32_t size = sizeof(VyxNodeCallbacks), uint32_t major = 0, uint32_t minor = 0);
    VyxNodeCallbacks& callbacks() { return mCallbacks; }
    bool filled() const { return mCallbacks.pCreate != nullptr; }

    VyxResult setInterface();
    // The node handle, or null when creation failed.
    VYXHANDLE create(uint32_t caps, uint32_t flags, const char* sensorName, uint32_t facing, uint32_t role);
    void pipelineCreated(VYXHANDLE node);
    VyxResult process(VYXHANDLE node, uint64_t frame, const std::vector<HostFrame*>& inputs,
                      const std::vector<HostFrame*>& outputs, VyxDependencyInfo* dependency = nullptr);
    VyxResult destroy(VYXHANDLE node);

    VYXHANDLE session() const { return const_cast<char*>(&mSessionTag); }

private:
    PFNVYXNODEENTRY mEntry = nullptr;
    VyxNodeCallbacks mCallbacks = {};
    char mSessionTag = 0;
};

} // namespace camera_node_test

#endif
