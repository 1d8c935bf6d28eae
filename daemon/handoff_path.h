// The hand-off socket's place, PKT_HANDOFF_PATH in /tmp, where every user may create
// files. Whatever another user leaves there (a directory, a symbolic link, a file, a
// socket, served or not) must neither keep the daemon from serving nor make it follow a
// link: the listening socket is bound in a directory of the daemon's own, given its
// permissions there, and renamed onto the path. The rename replaces a file, socket or
// link in one step without following it; a directory is moved aside first. Once there,
// the socket is root's in a sticky directory: no other user can move it.
#pragma once
#include <sys/types.h>

#include "handoff_access.h"

namespace zorvd {

// The file the daemon put at the path.
struct handoff_file {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The listening socket at the path, open to root and the group's members (root alone
// when the group does not exist), with the file it is in *made; -1 after a message when
// another root process serves the path (a daemon started with -m) or the set-up failed.
int claim_handoff_path(const handoff_group& group, handoff_file* made);
// Removes the file at the path when it is still the one made: another daemon may have
// put its own there since.
void release_handoff_path(const handoff_file& made);

}  // namespace zorvd
