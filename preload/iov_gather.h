// The caller's iovec arrays as the data paths see them: their checked total, and a
// cursor that fills them from a received segment or hands out the pieces of a send,
// pointing into the caller's memory where a piece lies within one entry and gathering it
// into the caller's scratch buffer where it spans several.
#pragma once
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <sys/types.h>
#include <sys/uio.h>

namespace kvel {

inline constexpr int iov_max_entries = 1024;  // the kernel's limit on one call's iovecs

// The sum of the entries' lengths; -EINVAL for a count outside 0..1024 or a sum beyond
// what a result can report (a wrapped sum would let a copy run past its buffer),
// -EFAULT for a null array or a null base under a length. Inline: a call with one
// buffer pays for one entry's checks only.
inline ssize_t iov_total(const iovec* iov, long count) {
  if (count < 0 || count > iov_max_entries) return -EINVAL;
  if (iov == nullptr && count > 0) return -EFAULT;
  size_t total = 0;
  for (long i = 0; i < count; ++i) {
    const size_t len = iov[i].iov_len;
    if (iov[i].iov_base == nullptr && len > 0) return -EFAULT;
    if (len > size_t(SSIZE_MAX) - total) return -EINVAL;
    total += len;
  }
  return ssize_t(total);
}

struct iov_cursor {
  const iovec* iov;  // the entry the cursor stands in
  long count;        // entries from iov on
  size_t offset;     // bytes of iov[0] already used
  size_t left;       // bytes from the cursor to the end of the last entry

  // A cursor at the start of count entries totalling total bytes (iov_total's result).
  static iov_cursor over(const iovec* entries, long count, size_t total) {
    return {entries, count, 0, total};
  }
  // Copies n bytes (at most `left`) from src into the entries and moves past them.
  void put(const void* src, size_t n) {
    if (!within_entry(n)) return put_across(src, n);
    memcpy(static_cast<char*>(iov->iov_base) + offset, src, n);
    move_within(n);
  }
  // Moves past n bytes (at most `left`).
  void skip(size_t n) {
    if (!within_entry(n)) return skip_across(n);
    move_within(n);
  }
  // The next piece of up to max bytes, without moving: a pointer into the entry when
  // the piece lies within it, else the bytes gathered into scratch (max bytes of room).
  const void* piece(size_t max, void* scratch, size_t* len) const {
    *len = max < left ? max : left;
    if (count > 0 && iov->iov_len - offset >= *len)
      return static_cast<const char*>(iov->iov_base) + offset;
    return gather(scratch, *len);
  }

 private:
  // The calls on one buffer (send, recv, read, write) stay inside its entry and take the
  // inline paths above; the walks over several entries are out of line. within_entry: n
  // bytes lie in the current entry and leave the cursor where it may stand, inside the
  // entry or past the last one (never on an entry it would have to pass).
  bool within_entry(size_t n) const {
    if (count <= 0 || n == 0) return false;  // an empty entry's base may be null
    const size_t rest = iov->iov_len - offset;
    return n < rest || (n == rest && count == 1);
  }
  void move_within(size_t n) {
    offset += n;
    left -= n;
    if (offset == iov->iov_len) {
      ++iov;
      --count;
      offset = 0;
    }
  }
  void put_across(const void* src, size_t n);
  void skip_across(size_t n);
  const void* gather(void* scratch, size_t n) const;
};

}  // namespace kvel
