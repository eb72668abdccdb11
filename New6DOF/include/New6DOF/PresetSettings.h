// The named building-block combinations that every NewRelocator parameter
// record carries (NewRelocator::NewRelocatorParams::PresetSettings): a fixed
// table filled by the constructor. Nothing selects a preset by name; the table
// travels with the record, copied and freed with it.
#pragma once

#include <map>
#include <string>

namespace NewRelocator {

class NewRelocatorPresetSettings {
public:
    struct Setting {
        std::string extractor;     // a name of Helpers::determineExtractorType
        std::string classifier;    // of Helpers::determineClassifierType
        std::string poseEstimator; // of Helpers::determinePoseEstimatorType
        std::string retriever;     // of Helpers::determineRetrieverType
        bool flag;                 // set by every preset, read by nothing
    };

    NewRelocatorPresetSettings() {
        settings.emplace("CLOUD_CVSIFT", Setting{"SIFT", "CVFLANN", "AGAINSTMAP", "SIMPLE", true});
        settings.emplace("CLOUD_CVSURF", Setting{"SURF", "CVFLANN", "AGAINSTMAP", "SIMPLE", true});
        settings.emplace("CLOUD_CVFREAK", Setting{"DOHFREAK", "CVFLANN", "AGAINSTMAP", "SIMPLE", true});
    }

    // Byte-wise name order.
    std::map<std::string, Setting> settings;
};

} // namespace NewRelocator
