/*
 * dewarpnode's log: every line goes through the PELLIX_DEBUG logger with the
 * process-wide level that the last node creation read from its property.
 */
#ifndef DEWARPNODE_DC_LOG_H
#define DEWARPNODE_DC_LOG_H

#include "pellix/PellixLog.h"

#include <atomic>

namespace dewarpnode {
// 1 until the first node is created. Node creation on one of the stack's threads
// replaces it while others log: atomic, but no lock.
extern std::atomic<int> gLogLevel;
} // namespace dewarpnode

// Logs under the name of the step the line belongs to, for helpers that a step calls.
#define DCC_LOG_STEP(step, level, ...)                                                                                 \
    itg_err_msg(dewarpnode::gLogLevel.load(std::memory_order_relaxed), level, __FILE__, step, __LINE__, __VA_ARGS__)

#define DCC_LOG(level, ...) DCC_LOG_STEP(__func__, level, __VA_ARGS__)

#endif
