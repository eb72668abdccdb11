// SLAM::ConfigSetter: something that fills a SLAM configuration record. The
// owners of a record run ConfigDefault first and then ConfigFromXML, once,
// before any component is built from the record.
#pragma once

namespace SLAM {

struct Config_Vesk;

class ConfigSetter {
public:
    virtual ~ConfigSetter() = default;
    // True when every value it had to write was written.
    virtual bool set(Config_Vesk& config) = 0;
};

} // namespace SLAM
