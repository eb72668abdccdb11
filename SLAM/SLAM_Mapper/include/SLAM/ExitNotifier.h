// SLAM::ExitNotifier: tells a long wait or loop on a mapper thread that its
// owner is shutting down. The mapper implements it; the map command manager
// asks it between the rounds of its command wait.
#pragma once

namespace SLAM {

class ExitNotifier {
public:
    // True once the owner asked its thread to leave; any thread may ask.
    virtual bool shallExitASAP() const = 0;

protected:
    ~ExitNotifier() = default;
};

} // namespace SLAM
