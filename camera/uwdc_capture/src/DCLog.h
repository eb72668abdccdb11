/*
 * dewarpnode's log: every line goes through the PELLIX_DEBUG logger with the
 * process-wide level that the last node creation read from its property.
 */
#ifndef DEWARPNODE_DC_LOG_H
#define DEWARPNODE_DC_LOG_H

#include "pellix/PellixLog.h"

namespace dewarpnode {
// 1 until the first node is created; written without a lock, as the stack expects.
extern int gLogLevel;
} // namespace dewarpnode

#define DCC_LOG(level, ...) itg_err_msg(dewarpnode::gLogLevel, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

#endif
