/*
 * Creating a task resets the KPI part of its event's counter.
 */
#include "SLAM/Mapper/SynchronousTask.h"

namespace SLAM {
namespace Mapper {

SynchronousTask::SynchronousTask() { syncEvent.counting.kpiReset(); }

SynchronousTask::~SynchronousTask() = default;

} // namespace Mapper
} // namespace SLAM
