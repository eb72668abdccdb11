// keymasterd: the restart watchdog of the secure processor's keymaster.
//
// One handling thread registers "sp_keymaster_ssr" with the secure-processor
// library, waits for a restart notice, clears the keymaster's restart flag and
// registers again; it never ends on its own. The restart callback runs on the
// library's thread. All state is process-wide.
#ifndef KEYMASTER_KEYMASTERD_H
#define KEYMASTER_KEYMASTERD_H

// The program's start-up: runs the handling thread and joins it (0 when it ends).
int keymasterdMain();

// Body of the handling thread.
void SSRHandlingThreadActivity();

// Restart callback handed to the secure-processor library.
void hovl_notify_ssr_cb();

// Test hooks; the program never calls them. Stop ends the handling loop at its
// next wait; Rearm restores the start-up state (run flag set, no registration
// handle, no pending notice) once the thread has ended.
void keymasterdStop();
void keymasterdRearm();

#endif
