// The DSP clock and power vote of the tracker: the settings of "DspClocksCfg",
// the vote cast through JQA_power_set while the tracker runs, and its
// withdrawal. Not locked: its owner serialises init, votes and withdrawals.
#pragma once

#include <cstdint>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace VIO {

class DspDCVS {
public:
    struct DspClocksConfig {
        bool enabled = true;
        int32_t version = 2;
        int32_t latency = 100;
        int32_t dcvs_policy = 2;               // version 2
        int32_t force_dcvs_voltage_corner = 4; // version 2
        int32_t dcvs_option = 16;              // version 3
        int32_t force_dcvs_core_corner = 4;    // version 3
        int32_t force_dcvs_bus_corner = 4;     // version 3

        // Reads the child "DspClocksCfg" of config; false (with an ERROR line
        // for a value out of range) when a setting is unusable.
        bool init(const AR::Common::ConfigNode& config);
        // The values of a turbo vote; enabled, version and latency stay.
        void setTurbo();
    };

    DspDCVS() = default;
    DspDCVS(const DspDCVS&) = delete;
    DspDCVS& operator=(const DspDCVS&) = delete;

    // Reads the settings and, when enabled, casts the vote.
    bool initDCVS(const AR::Common::ConfigNode& config, bool forceTurboMode);
    bool addDCVSVote();
    // Withdraws the vote held, if any.
    void deinitDCVS();

    // 0 without a vote, else the request version of the vote held.
    uint32_t getVotedVersion() const { return mVotedVersion; }
    const DspClocksConfig& getConfig() const { return mConfig; }
    DspClocksConfig& getConfig() { return mConfig; }

private:
    uint32_t mVotedVersion = 0;
    DspClocksConfig mConfig;
};

// Whether suspending and resuming tracking withdraw and re-cast the vote.
struct VoteChangeConfig {
    bool enabled = false;
    // False only when "VoteChangeConfig.enabled" is present and does not parse.
    bool init(const AR::Common::ConfigNode& config);
};

} // namespace VIO
