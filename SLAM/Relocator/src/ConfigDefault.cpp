/*
 * Resets the relocaliser's section of the configuration to default-constructed values and leaves
 * the rest of it alone.
 */
#include "Relocator/ConfigDefault.h"

#include "Relocator/Config.h"

#include "AR/Common/Logger.h"

namespace Relocator {

bool ConfigDefault::set(Config_Vesk& config) {
    AR_LOG_DEBUG("Relocator::ConfigDefault::set()");
    config.Relocator = Config_Vesk::Config_Relocator();
    return true;
}

} // namespace Relocator
