/*
 * Takes a non-blocking write lock on the whole lock file, kept by the open descriptor, and reports
 * whether it was taken, is held by another process or could not be checked.
 */
#include "instance_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zorvd {
namespace {

instance_lock unavailable(const char* why) {
  printf("kvel: Cannot lock %s (%s), not checking for other instances of zorvnic_daemon\n",
         INSTANCE_LOCK_PATH, why);
  return instance_lock::unavailable;
}

}  // namespace

// The descriptor is left open on success: the lock lives as long as it does.
instance_lock take_instance_lock() {
  const int fd = open(INSTANCE_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return unavailable(strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) {
    close(fd);
    return unavailable("not a file that only root may write");
  }
  // l_start and l_len stay zero, which locks from offset 0 to the end of the file, however long it
  // grows.
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return instance_lock::taken;
  const int err = errno;
  close(fd);
  if (err == EAGAIN || err == EACCES) return instance_lock::held_elsewhere;
  return unavailable(strerror(err));
}

}  // namespace zorvd
