#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zdump {
namespace {

constexpr int OPEN_FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr mode_t FILE_MODE = 0644;
constexpr uint64_t IDLE_STEPS_PER_FSYNC = 100000;

// n bytes of slot s from slot offset at, over partial writes and interruptions; *done
// counts the bytes of the slot that reached the file. A regular file is written at the
// slot's place, a pipe in turn. False after a message.
bool put(const output_file* f, int fd, const file_slot& s, uint32_t at, uint32_t n,
         uint32_t* done) {
  while (n) {
    ssize_t w = f->regular ? pwrite(fd, s.buf + at, n, off_t(f->offset + at))
                           : write(fd, s.buf + at, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      fprintf(stderr, "Error write: %s\n", strerror(errno));
      return false;
    }
    at += uint32_t(w);
    n -= uint32_t(w);
    *done = at;
  }
  return true;
}

// The records whose blocks end at or before slot offset upto are in the file: their
// interfaces' ring positions go to the reader.
void publish(output_file* f, const file_slot& s, uint32_t upto) {
  for (const record_mark& m : s.marks) {
    if (m.end > upto) break;
    if (m.ifid < MARK_INTERFACES && f->ring_pos[m.ifid]) f->ring_pos[m.ifid]->store(m.ring_pos);
    f->records += m.records;
  }
}

// After a failed write: the file cut back to the last whole block that reached it (the
// bytes the slot repeats were whole in the file already), and the ring positions of
// the records before it handed on. The card keeps every record after it.
void cut_back(output_file* f, const file_slot& s, uint32_t done) {
  uint32_t keep = s.lead;
  for (const record_mark& m : s.marks)
    if (m.end <= done && m.end > keep) keep = m.end;
  publish(f, s, keep);
  if (f->regular && ftruncate(f->fd, off_t(f->offset + keep)) != 0)
    fprintf(stderr, "Error cutting the file back to its last whole record: %s\n",
            strerror(errno));
  f->failed = true;
}

bool write_slot(output_file* f, const file_slot& s) {
  const uint32_t main = slot_main_bytes(f, s.len);
  uint32_t done = 0;
  if (!put(f, f->fd, s, 0, main, &done) || !put(f, f->tail_fd, s, main, s.len - main, &done)) {
    cut_back(f, s, done);
    return false;
  }
  publish(f, s, s.len);
  f->offset += main;  // the partial last block is written again with the next slot
  return true;
}

void release_slot(output_file* f) {
  file_slot& s = f->slots[f->next];
  s.len = s.lead = 0;
  s.marks.clear();
  s.full.store(0, std::memory_order_release);
  f->next = (f->next + 1) % SLOT_COUNT;
}

void free_output_file(output_file* f) {
  if (f->fd >= 0) close(f->fd);
  if (f->tail_fd >= 0) close(f->tail_fd);
  for (file_slot& s : f->slots) free(s.buf);
  delete f;
}

}  // namespace

output_file* open_output_file(const char* path, bool unbuffered) {
  auto* f = new output_file;
  f->fd = open(path, OPEN_FLAGS | (unbuffered ? O_SYNC : O_DIRECT), FILE_MODE);
  f->direct = !unbuffered && f->fd >= 0;
  // A pipe would take O_DIRECT as its packet mode: plain writes there.
  struct stat st;
  if (f->direct && fstat(f->fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    fcntl(f->fd, F_SETFL, fcntl(f->fd, F_GETFL) & ~O_DIRECT);
    f->direct = false;
  }
  // File systems without O_DIRECT (ramfs), and pipes, take plain writes.
  if (f->fd < 0) f->fd = open(path, OPEN_FLAGS, FILE_MODE);
  f->regular = f->fd >= 0 && fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode);
  // The partial blocks go through the page cache: a synchronous write for each slot
  // would cost a journal commit; the close syncs the file.
  if (f->fd < 0) {
    fprintf(stderr, "Error opening output file: %s\n", strerror(errno));
  } else if (f->direct && (f->tail_fd = open(path, O_WRONLY | O_CLOEXEC)) < 0) {
    fprintf(stderr, "Error opening output file synced: %s\n", strerror(errno));
  } else {
    int rc = 0;
    for (file_slot& s : f->slots) {
      void* p = nullptr;
      if ((rc = posix_memalign(&p, DIRECT_BLOCK, SLOT_BYTES)) != 0) break;
      s.buf = static_cast<unsigned char*>(p);
    }
    if (rc == 0) return f;
    fprintf(stderr, "Error posix_memalign: %d\n", rc);
    errno = rc;
  }
  int err = errno;
  free_output_file(f);
  errno = err;
  return nullptr;
}

int64_t run_wr_file(output_file* f) {
  if (f->failed) return -1;
  file_slot& s = f->slots[f->next];
  if (s.full.load(std::memory_order_acquire)) {
    uint32_t len = s.len;
    if (!write_slot(f, s)) return -1;
    ++f->idle_steps;
    release_slot(f);
    return len;
  }
  if (f->idle_steps == 0) return 0;
  // Once the data have rested a while, make sure they reach the disk.
  if (++f->idle_steps > IDLE_STEPS_PER_FSYNC) {
    fsync(f->fd);
    f->idle_steps = 0;
  }
  return 0;
}

int close_output_file(output_file* f, uint64_t* records) {
  if (!f) return 0;
  for (int i = 0; i < SLOT_COUNT && !f->failed; ++i) {
    if (!f->slots[f->next].full.load(std::memory_order_acquire)) break;
    if (write_slot(f, f->slots[f->next])) release_slot(f);
  }
  // A pipe cannot be synced; what it took is all it gets.
  fsync(f->fd);
  if (records) *records = f->records;
  const int rc = f->failed ? -1 : 0;
  free_output_file(f);
  return rc;
}

}  // namespace zdump
