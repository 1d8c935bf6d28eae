// The single-instance rule of zorvnic_daemon: a write lock on a file in /run, which only
// root can create and open for writing. A process of another user cannot hold it,
// whatever it is called or runs, and the kernel releases it however the daemon ends.
#pragma once

namespace zorvd {

constexpr char INSTANCE_LOCK_PATH[] = "/run/zorvnic_daemon.lock";

enum class instance_lock {
  taken,           // ours for the rest of the process
  held_elsewhere,  // another daemon runs
  unavailable,     // cannot be told (said on standard output): not knowing is no reason
                   // to refuse to start
};

instance_lock take_instance_lock();

}  // namespace zorvd
