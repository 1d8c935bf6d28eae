#include "tcp_isn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "netinfo.h"

namespace vyxtcp {
namespace {

constexpr int64_t ISN_TICK_NS = 4000;
constexpr ssize_t KEY_BYTES = 16;
constexpr int BOOT_ID_DIGITS = 32;

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// The key in the file at path: a regular file of root's that no one else may write.
bool read_key_file(const char* path, uint64_t key[2]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st{};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                  (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && read(fd, key, KEY_BYTES) == KEY_BYTES;
  close(fd);
  return ok;
}

// The 128 bits of the boot id's 32 hexadecimal digits.
bool boot_id_key(const char* path, uint64_t key[2]) {
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char text[64] = {};
  const bool got = fgets(text, sizeof text, f) != nullptr;
  fclose(f);
  key[0] = key[1] = 0;
  int digits = 0;
  for (const char* p = text; got && *p && digits < BOOT_ID_DIGITS; ++p) {
    if (!isxdigit(uint8_t(*p))) continue;
    const uint64_t v = isdigit(uint8_t(*p)) ? uint64_t(*p - '0') : uint64_t(tolower(*p) - 'a' + 10);
    uint64_t& word = key[digits / 16];
    word = word << 4 | v;
    ++digits;
  }
  return digits == BOOT_ID_DIGITS;
}

// Makes the key file at path; 0 when the path holds a sound key afterwards, another
// process's made meanwhile included.
int make_key_file(const char* path) {
  uint64_t key[2];
  const std::string file(path);
  const size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(file.substr(0, slash).c_str(), 0755);
  if (kvel::read_urandom(key, sizeof key) != 0) return -1;
  const std::string part = file + "." + std::to_string(getpid());
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  const bool written = write(fd, key, KEY_BYTES) == KEY_BYTES && fsync(fd) == 0;
  close(fd);
  if (written) link(part.c_str(), path);
  unlink(part.c_str());
  return read_key_file(path, key) ? 0 : -1;
}

// Root's key file at path readable by the group `readers` too (mode 0640), or by root
// alone (0600) where readers is negative.
int let_group_read(const char* path, int readers) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st{};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                  fchown(fd, 0, readers < 0 ? 0 : gid_t(readers)) == 0 &&
                  fchmod(fd, readers < 0 ? 0600 : 0640) == 0;
  close(fd);
  return ok ? 0 : -1;
}

}  // namespace

int tcp_host_isn_key(const char* path, const char* boot_id_path, uint64_t key[2]) {
  if (read_key_file(path, key)) return 0;
  return boot_id_key(boot_id_path, key) ? 0 : -1;
}

// Random bytes into a file of root's own, linked under `path` only once complete, so
// that no process ever reads half a key. When another linked its key first, that
// one stands. Then the readers: root and the group.
int tcp_make_host_isn_key(const char* path, int readers) {
  uint64_t key[2];
  if (!read_key_file(path, key) && make_key_file(path) != 0) return -1;
  return let_group_read(path, readers);
}

uint64_t tcp_isn_hash(const uint64_t key[2], const tcp_four_tuple& t) {
  sip_state s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull,
              key[0] ^ 0x6c7967656e657261ull, key[1] ^ 0x7465646279746573ull};
  // The 12 message bytes as one full word and a last word with the length on top.
  s.compress(uint64_t(t.local_ip) | uint64_t(t.remote_ip) << 32);
  s.compress(uint64_t(t.local_port) | uint64_t(t.remote_port) << 16 | uint64_t(12) << 56);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint32_t tcp_isn_at(const uint64_t key[2], const tcp_four_tuple& t, int64_t now_ns) {
  return uint32_t(uint64_t(now_ns / ISN_TICK_NS) + tcp_isn_hash(key, t));
}

int tcp_choose_isn(const tcp_four_tuple& t, uint32_t* isn) {
  static std::once_flag drawn;
  static uint64_t key[2];
  static bool have_key = false;
  std::call_once(drawn, [] {
    have_key = tcp_host_isn_key(TCP_ISN_KEY_PATH, TCP_BOOT_ID_PATH, key) == 0 ||
               kvel::read_urandom(key, sizeof key) == 0;
  });
  if (!have_key) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  *isn = tcp_isn_at(key, t, int64_t(now.tv_sec) * 1000000000 + now.tv_nsec);
  return 0;
}

}  // namespace vyxtcp
