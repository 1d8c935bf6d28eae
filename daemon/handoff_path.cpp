#include "handoff_path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tcp/tcp_pkt_sock.h"

namespace zorvd {
namespace {

using kvel::PKT_HANDOFF_PATH;

constexpr int LISTEN_BACKLOG = 16;
// Renames tried while another user keeps putting things back at the path.
constexpr int PLACE_TRIES = 8;

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISREG(mode)) return "file";
  return "special file";
}

// True when a server accepts connections on the socket at the path (also one whose
// backlog is full).
bool answers(const sockaddr_un& addr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                  errno == EAGAIN;
  close(fd);
  return ok;
}

// True when another root process serves the path: a daemon started with -m, whose
// socket must stay. Only a socket that is root's own file counts; a link is never
// followed to one. Says who else held the path.
bool another_root_server(const sockaddr_un& addr) {
  struct stat st;
  if (lstat(PKT_HANDOFF_PATH, &st) != 0) return false;
  const bool served = S_ISSOCK(st.st_mode) && answers(addr);
  if (served && st.st_uid == 0) {
    printf("kvel: Another root process serves %s, leaving it alone\n", PKT_HANDOFF_PATH);
    return true;
  }
  if (served)
    printf("kvel: %s was served by a process that is not root, taking it over\n",
           PKT_HANDOFF_PATH);
  else if (st.st_uid != 0)
    printf("kvel: %s held a %s of uid %u, replacing it\n", PKT_HANDOFF_PATH,
           kind_of(st.st_mode), unsigned(st.st_uid));
  return false;
}

bool failed(const char* what) {
  printf("kvel: Cannot set up the hand-off socket %s: %s: %s\n", PKT_HANDOFF_PATH, what,
         strerror(errno));
  return false;
}

// The permissions keep everybody else from connecting; the credentials checked for each
// client are what decides.
bool restrict(const char* path, const handoff_group& group) {
  if (group.exists && chown(path, 0, group.gid) == 0) return chmod(path, 0660) == 0;
  return chmod(path, 0600) == 0;
}

// A listening socket bound at path; -1 after a message.
int listener_at(const char* path, const handoff_group& group) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failed("socket");
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !restrict(path, group) || listen(fd, LISTEN_BACKLOG) != 0) {
    failed("bind and listen");
    close(fd);
    return -1;
  }
  return fd;
}

// Moves the directory at the path to a new name beside it.
bool move_aside(const std::string& tag) {
  for (int n = 0; n < PLACE_TRIES; ++n) {
    const std::string aside = std::string(PKT_HANDOFF_PATH) + ".moved." + tag + std::to_string(n);
    if (renameat2(AT_FDCWD, PKT_HANDOFF_PATH, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      printf("kvel: Moved the directory at %s to %s\n", PKT_HANDOFF_PATH, aside.c_str());
      return true;
    }
    if (errno == ENOENT) return true;  // gone meanwhile
    if (errno != EEXIST) return false;
  }
  return false;
}

// Renames the socket file at own onto the path, over whatever is there.
bool place(const std::string& own, const std::string& tag) {
  for (int tries = 0; tries < PLACE_TRIES; ++tries) {
    if (rename(own.c_str(), PKT_HANDOFF_PATH) == 0) return true;
    const bool directory = errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST;
    if (!directory || !move_aside(tag)) break;
  }
  return failed("rename");
}

}  // namespace

int claim_handoff_path(const handoff_group& group, handoff_file* made) {
  if (another_root_server(kvel::pkt_handoff_address())) return -1;
  char dir[] = "/tmp/.zorvnic_daemon.XXXXXX";
  if (!mkdtemp(dir)) {
    failed("a directory of its own");
    return -1;
  }
  const std::string own = std::string(dir) + "/handoff";
  const std::string tag = dir + sizeof "/tmp/.zorvnic_daemon." - 1;
  int fd = listener_at(own.c_str(), group);
  struct stat st;
  if (fd >= 0 && lstat(own.c_str(), &st) == 0 && place(own, tag)) {
    made->dev = st.st_dev;
    made->ino = st.st_ino;
  } else if (fd >= 0) {
    unlink(own.c_str());
    close(fd);
    fd = -1;
  }
  rmdir(dir);
  return fd;
}

void release_handoff_path(const handoff_file& made) {
  struct stat st;
  if (lstat(PKT_HANDOFF_PATH, &st) == 0 && st.st_dev == made.dev && st.st_ino == made.ino)
    unlink(PKT_HANDOFF_PATH);
}

}  // namespace zorvd
