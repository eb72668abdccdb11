// The per-frame JSON log.
#include "VIO/SensorFusionCore.h"

namespace VIO {

void SensorFusionCore::logResultsToJSON(bool) {
    // placeholder: finish
}

} // namespace VIO
