// Writes what the Khronos glTF validator is run on, into <folder>: the sample debug frame as
// scene.gltf and scene.glb, and two files it must reject: bad-magic.glb (the sample GLB
// with a wrong magic) and accessor-overrun.gltf (an accessor reading past the end of its
// buffer view).
#include "../SampleScene.h"
#include "gltf/GltfSave.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool writeFile(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(data, std::streamsize(size));
    return bool(out);
}

bool writeBadMagic(Visualization::Visualization::VisualizationPointer& vis, const std::string& path) {
    std::vector<char> glb(1 << 20);
    int32_t size = 0;
    if (!vis->writeBinaryToBuffer(glb.data(), int32_t(glb.size()), size) || size < 4 || size > int32_t(glb.size()))
        return false;
    glb[3] = 'X'; // "glTX": still read as GLB, so the magic itself is what fails
    return writeFile(path, glb.data(), size_t(size));
}

// One VEC3 float (12 bytes) in the buffer view, two claimed by the accessor.
bool writeAccessorOverrun(const std::string& path) {
    using namespace Visualization::gltf;
    Document doc;
    Buffer buffer;
    buffer.data.assign(12, 0);
    buffer.byteLength = 12;
    buffer.SetEmbeddedResource();
    doc.buffers.push_back(buffer);
    BufferView view;
    view.buffer = 0;
    view.byteLength = 12;
    doc.bufferViews.push_back(view);
    Accessor accessor;
    accessor.bufferView = 0;
    accessor.count = 2;
    accessor.componentType = Accessor::ComponentType::Float;
    accessor.type = Accessor::Type::Vec3;
    doc.accessors.push_back(accessor);
    try {
        Save(doc, path, false);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
        return false;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    auto vis = Visualization::Visualization::getInstance();
    vis->clear();
    VisTest::buildSampleScene(vis);
    const bool ok = vis->writeToFile(folder + "/scene.gltf") && vis->writeBinaryToFile(folder + "/scene.glb") &&
                    writeBadMagic(vis, folder + "/bad-magic.glb") &&
                    writeAccessorOverrun(folder + "/accessor-overrun.gltf");
    if (!ok) std::fprintf(stderr, "could not write the validator's files into %s\n", folder.c_str());
    return ok ? 0 : 1;
}
