// The capture file, written through a ring of eight 4 MiB slots: the capture writer
// fills them on the packet thread, the file thread writes each one it is handed with a
// single call. By default the file bypasses the page cache (O_DIRECT), which needs whole
// 4096-byte blocks from aligned buffers: the last, partial block of a slot goes through
// a second descriptor, and the writer starts the next slot with a copy of it, so that
// slot is written from the block's aligned start. With -U (unbuffered) the file is
// O_SYNC and slots of any length are written as they come.
//
// Every slot ends on a whole block of the capture format, so the file ends on a whole
// record after every slot written. Each record's block carries a mark with its
// interface's ring position behind it; once the block is in the file, that position is
// handed to the card's reader (capture_reader.h), and the card may reuse the memory.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

namespace zdump {

constexpr uint32_t SLOT_BYTES = 4u << 20;
constexpr int SLOT_COUNT = 8;
constexpr uint32_t DIRECT_BLOCK = 4096;
constexpr int MARK_INTERFACES = 8;

// Where a block ends in its slot, and the ring position of its interface after it: the
// first byte the card must still keep once the slot is in the file up to `end`.
struct record_mark {
  uint32_t end;
  uint8_t ifid;
  uint8_t records;   // 1 for a record's block, 0 for a position alone (skipped bytes)
  int64_t ring_pos;  // below 0 while a record carried from the ring's end is pending
};

struct file_slot {
  unsigned char* buf = nullptr;  // SLOT_BYTES, aligned to DIRECT_BLOCK
  // Owned by the writer while full is clear, by the file side while it is set.
  uint32_t len = 0;
  uint32_t lead = 0;  // bytes at buf's start that repeat the file's partial last block
  std::vector<record_mark> marks;  // in the order of their blocks
  // Hand-over: set by the writer (release) after the bytes, len and marks, cleared by
  // the file side (release) after writing them and resetting them; both read it acquire.
  std::atomic<uint8_t> full{0};
};

struct output_file {
  int fd = -1;
  bool direct = false;   // fd has O_DIRECT
  bool regular = false;  // a regular file: it can be cut back to a whole record
  int tail_fd = -1;      // a slot's unaligned last block (with O_DIRECT only)
  // Set before the threads start: where each interface's ring position goes once its
  // records are in the file (null: nowhere).
  std::atomic<int64_t>* ring_pos[MARK_INTERFACES] = {};
  // The file side's (file thread, then the closing main thread).
  int next = 0;             // the next slot to write
  uint64_t offset = 0;      // where buf[0] of the next slot goes in the file
  uint64_t idle_steps = 0;  // writes and idle steps since the last fsync
  uint64_t records = 0;     // records in the file
  bool failed = false;      // a write failed: nothing more is written
  file_slot slots[SLOT_COUNT];
};

// How many bytes of a slot of len bytes go out by the main descriptor; the rest is the
// partial block that the next slot repeats.
inline uint32_t slot_main_bytes(const output_file* f, uint32_t len) {
  return f->direct ? len / DIRECT_BLOCK * DIRECT_BLOCK : len;
}

// Opens (and truncates) the file; null after a message with errno set.
output_file* open_output_file(const char* path, bool unbuffered);
// One step of the file thread: the bytes written, 0 when nothing was, -1 after a
// message on a write error (the file then ends on the last whole record it got).
int64_t run_wr_file(output_file* f);
// Writes every slot still handed over, in order, and closes the file. -1 after a
// message when a write failed (now or before). *records: the records in the file. Null
// allowed.
int close_output_file(output_file* f, uint64_t* records);

}  // namespace zdump
