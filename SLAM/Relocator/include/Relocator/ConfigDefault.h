// Relocator::ConfigDefault: writes the built-in defaults into the relocaliser
// section; the record's two trailing fields are left as they are.
#pragma once

#include "Relocator/ConfigSetter.h"

namespace Relocator {

class ConfigDefault : public ConfigSetter {
public:
    // Always true.
    bool set(Config_Vesk& config) override;
};

} // namespace Relocator
