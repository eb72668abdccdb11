// Relocator::ConfigSetter: something that fills the relocaliser's record.
// Owners run ConfigDefault, then ConfigFromXML, before they initialise a
// relocaliser from the record.
#pragma once

namespace Relocator {

struct Config_Vesk;

class ConfigSetter {
public:
    virtual bool set(Config_Vesk& config) = 0;
    virtual ~ConfigSetter() = default;
};

} // namespace Relocator
