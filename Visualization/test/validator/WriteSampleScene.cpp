// Writes the sample debug frame as <folder>/scene.gltf and <folder>/scene.glb for the
// external glTF validator.
#include "../SampleScene.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    auto vis = Visualization::Visualization::getInstance();
    vis->clear();
    VisTest::buildSampleScene(vis);
    const bool text = vis->writeToFile(folder + "/scene.gltf");
    const bool binary = vis->writeBinaryToFile(folder + "/scene.glb");
    return text && binary ? 0 : 1;
}
