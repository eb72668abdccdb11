/*
 * Reads clock settings from the configuration, checks them and sends them to the DSP power
 * interface as requests built byte by byte. initDCVS fills mConfig, can replace the checked values
 * with turbo ones, and hands over to addDCVSVote, which sends the requests for version 2 or 3 and
 * records that version in mVotedVersion. deinitDCVS goes by this record alone, not by mConfig,
 * when it chooses the requests that end the vote. The vote and its withdrawal both pass the
 * object's address as context, so they must come from the same object.
 */
#include "VIO/DspDCVS.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include "jqa_power.h"

#include <cstring>

namespace VIO {

using AR::Common::ConfigNode;
using AR::Common::ParseResult;

namespace {

bool readOk(const ConfigNode* node, const char* key, bool& value) {
    return node->ifExistsGetDescendentAttribute(key, value, nullptr) != ParseResult::ParseError;
}

bool readOk(const ConfigNode* node, const char* key, int32_t& value) {
    return node->ifExistsGetDescendentAttribute(key, value, nullptr) != ParseResult::ParseError;
}

// One request: zeroed, typed, with the given bytes set.
class Request {
public:
    explicit Request(unsigned char type) {
        std::memset(&mRequest, 0, sizeof mRequest);
        mRequest.bytes[0] = type;
    }
    Request& byte(unsigned offset, unsigned value) {
        mRequest.bytes[offset] = static_cast<unsigned char>(value);
        return *this;
    }
    // Copies four bytes in the machine's own order, so word(12, v) fills bytes 12 to 15 and leaves
    // byte 16 to the next field. memcpy puts no alignment demand on offset.
    Request& word(unsigned offset, int32_t value) {
        std::memcpy(mRequest.bytes + offset, &value, sizeof value);
        return *this;
    }
    // Writes one value to three neighbouring bytes: corner(20, 6) sets bytes 20, 21 and 22 to 6.
    Request& corner(unsigned offset, unsigned value) { return byte(offset, value).byte(offset + 1, value).byte(offset + 2, value); }
    // The SDK's answer is not ours to act on: a refused vote changes nothing here.
    void send(void* context) { (void)JQA_power_set(context, &mRequest); }

private:
    JQA_power_request_t mRequest;
};

// init admits only policies 0 to 2, so the default case stands for 2: it gives 16, the same number
// setTurbo stores in dcvs_option for version 3.
unsigned char optionOfPolicy(int32_t policy) {
    switch (policy) {
    case 0:
        return 4;
    case 1:
        return 1;
    default:
        return 16;
    }
}

} // namespace

bool DspDCVS::DspClocksConfig::init(const ConfigNode& config) {
    // Each initialisation starts from the defaults, not from an earlier configuration.
    *this = DspClocksConfig();
    const ConfigNode* node = config.getChild("DspClocksCfg");
    if (node == nullptr)
        return true;
    if (!readOk(node, "enabled", enabled) || !readOk(node, "version", version) || !readOk(node, "latency", latency))
        return false;
    // A disabled section succeeds before its version is looked at, so an unsupported version is an
    // error only when enabled is true.
    if (!enabled)
        return true;
    if (version == 3) {
        if (!readOk(node, "dcvs_option", dcvs_option) || !readOk(node, "force_dcvs_core_corner", force_dcvs_core_corner) ||
            !readOk(node, "force_dcvs_bus_corner", force_dcvs_bus_corner))
            return false;
        // The unsigned cast lets the upper bound catch negative numbers as well: -1 becomes
        // 4294967295, which is above 32. The corner and policy checks below work the same way, but
        // allow 0.
        const uint32_t option = static_cast<uint32_t>(dcvs_option);
        if (option < 1 || option > 32) {
            AR_LOG_ERROR("%s:%d -- Invalid DspClocksCfg setting - DspClocksCfg.dcvs_option(%d)", __FILE__, __LINE__,
                         dcvs_option);
            return false;
        }
        if (static_cast<uint32_t>(force_dcvs_core_corner) > 7) {
            AR_LOG_ERROR("%s:%d -- Invalid DspClocksCfg setting - DspClocksCfg.force_dcvs_core_corner(%d)", __FILE__,
                         __LINE__, force_dcvs_core_corner);
            return false;
        }
        if (static_cast<uint32_t>(force_dcvs_bus_corner) > 7) {
            AR_LOG_ERROR("%s:%d -- Invalid DspClocksCfg setting - DspClocksCfg.force_dcvs_bus_corner(%d)", __FILE__,
                         __LINE__, force_dcvs_bus_corner);
            return false;
        }
        return true;
    }
    if (version == 2) {
        if (!readOk(node, "dcvs_policy", dcvs_policy) ||
            !readOk(node, "force_dcvs_voltage_corner", force_dcvs_voltage_corner))
            return false;
        if (static_cast<uint32_t>(dcvs_policy) > 2) {
            AR_LOG_ERROR("%s:%d -- Invalid DspClocksCfg setting - DspClocksCfg.dcvs_policy(%d)", __FILE__, __LINE__,
                         dcvs_policy);
            return false;
        }
        if (static_cast<uint32_t>(force_dcvs_voltage_corner) > 7) {
            AR_LOG_ERROR("%s:%d -- Invalid DspClocksCfg setting - DspClocksCfg.force_dcvs_voltage_corner(%d)", __FILE__,
                         __LINE__, force_dcvs_voltage_corner);
            return false;
        }
        return true;
    }
    AR_LOG_ERROR("%s:%d -- Invalid DspClocksCfg setting - DspClocksCfg.version(%d)", __FILE__, __LINE__, version);
    return false;
}

// Sets the fields of both versions, since addDCVSVote picks by version later; version and latency
// keep their configured values. The numbers must stay inside the ranges init enforces, because
// nothing checks them again.
void DspDCVS::DspClocksConfig::setTurbo() {
    dcvs_policy = 2;
    force_dcvs_voltage_corner = 6;
    dcvs_option = 16;
    force_dcvs_core_corner = 7;
    force_dcvs_bus_corner = 7;
}

bool DspDCVS::initDCVS(const ConfigNode& config, bool forceTurboMode) {
    // Runs before turbo is applied, so an invalid corner or policy fails here even when turbo
    // would have overwritten it.
    if (!mConfig.init(config)) {
        AR_ASSERT(false);
        return false;
    }
    if (!mConfig.enabled)
        return true;
    if (forceTurboMode) {
        AR_LOG_WARNING("DspDCVS::initDCVS called with forceTurboMode flag set.  DCVS will be set to turbo mode.");
        mConfig.setTurbo();
    }
    return addDCVSVote();
}

bool DspDCVS::addDCVSVote() {
    const DspClocksConfig& c = mConfig;
    if (c.version == 2) {
        // A request with only its type set goes out under the null context before the full one
        // under this; the version 3 branch keeps the same order.
        Request(JQA_power_set_DCVS_v2).send(nullptr);
        Request(JQA_power_set_DCVS_v2)
            .byte(8, 1)
            .byte(9, optionOfPolicy(c.dcvs_policy))
            .byte(10, 1)
            .word(12, c.latency)
            .byte(16, 1)
            .corner(20, static_cast<unsigned>(c.force_dcvs_voltage_corner))
            .send(this);
        AR_LOG_DEBUG("JQA_power_set  type: JQA_power_set_DCVS_v2  target_corner: %d", c.force_dcvs_voltage_corner);
        Request(JQA_power_set_vector_unit).byte(8, 1).send(this);
    } else if (c.version == 3) {
        Request(JQA_power_set_DCVS_v3).send(nullptr);
        Request(JQA_power_set_DCVS_v3)
            .byte(8, 1)
            .byte(9, 1)
            .byte(10, static_cast<unsigned>(c.dcvs_option))
            .byte(11, 1)
            .word(12, c.latency)
            .byte(16, 1)
            .corner(20, static_cast<unsigned>(c.force_dcvs_core_corner))
            .byte(36, 1)
            .corner(40, static_cast<unsigned>(c.force_dcvs_bus_corner))
            .send(this);
        AR_LOG_DEBUG("JQA_power_set  type: JQA_power_set_DCVS_v3  target_corner: %d %d", c.force_dcvs_core_corner,
                     c.force_dcvs_bus_corner);
    } else {
        AR_LOG_ERROR("Invalid DspClocksCfg setting - DspClocksCfg.version(%d)", c.version);
        return false;
    }
    mVotedVersion = static_cast<uint32_t>(c.version);
    return true;
}

void DspDCVS::deinitDCVS() {
    if (mVotedVersion == 2) {
        // The value -1 fills bytes 12 to 15 with 0xFF. Byte 8, which the vote set to 1, stays 0
        // from the constructor.
        Request(JQA_power_set_DCVS_v2).byte(10, 1).word(12, -1).byte(16, 1).corner(20, 0).send(this);
        AR_LOG_DEBUG("JQA_power_set  type: JQA_power_set_DCVS_v2  target_corner: %d", 0);
        Request(JQA_power_set_vector_unit).byte(8, 0).send(this);
    } else if (mVotedVersion == 3) {
        // Bytes 16 and 36 are set as in the vote, but the corners at 20 and 40 are left out: the
        // zeroed request already holds 0 there.
        Request(JQA_power_set_DCVS_v3).byte(11, 1).word(12, 65535).byte(16, 1).byte(36, 1).send(this);
        AR_LOG_DEBUG("JQA_power_set  type: JQA_power_set_DCVS_v3  target_corner: %d", 0);
    }
    // Makes a repeated call send nothing, which matters because SensorFusionCoreImpl calls this
    // after a failed init and again in its destructor.
    mVotedVersion = 0;
}

bool VoteChangeConfig::init(const ConfigNode& config) {
    // Cleared before reading, so a true from an earlier init cannot survive a configuration that
    // does not set the key.
    enabled = false;
    return config.ifExistsGetDescendentAttribute("VoteChangeConfig.enabled", enabled, nullptr) != ParseResult::ParseError;
}

} // namespace VIO
