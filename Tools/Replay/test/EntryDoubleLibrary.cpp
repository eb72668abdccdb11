// The dispatchers and the entry functions' recording double as one loadable
// library. The table names the two dispatchers the driver looks up, so that
// the linker takes them (and what they call) out of the archives.
#include "mapsvcCmd.h"
#include "tracker_6dof.h"

using Dispatcher = int (*)(remote_handle64, uint32_t, remote_arg*);
extern "C" __attribute__((visibility("default"))) const Dispatcher replay_entry_double_dispatchers[] = {
    tracker_6dof_skel_handle_invoke, mapsvcCmd_skel_handle_invoke};
