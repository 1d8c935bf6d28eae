// The capture writer: formats pcapng or pcap blocks straight into the output file's
// slots (output_file.h). A block never crosses from one slot into the next: a slot is
// handed over when the next block does not fit, so every slot ends on a whole block.
// Its write, position and flush run on the packet thread; its creation, final flush
// and close on the main thread while the packet thread is not running.
#pragma once
#include <atomic>
#include <cstdint>

#include "dump_backoff.h"
#include "output_file.h"

namespace zdump {

enum capture_format { FORMAT_PCAPNG = 0, FORMAT_PCAP = 1 };

struct capture_writer {
  capture_format format = FORMAT_PCAPNG;
  output_file* file = nullptr;
  int cur = 0;  // the slot being filled
  unsigned char* local = nullptr;  // the header blocks, encoded before they are placed
  // With O_DIRECT: the partial last block of the slot handed over last, which the next
  // slot starts with.
  unsigned char* lead = nullptr;
  uint32_t lead_len = 0;
  uint64_t records = 0;       // records placed in the slots
  int64_t unflushed_ns = 0;   // when the current slot got its first record (0: none)
  backoff wait;
  // Set by the file thread when it has ended and no slot will be freed any more; a
  // writer waiting for a slot then gives up.
  const std::atomic<bool>* file_gone = nullptr;
};

// Writes the file header (and one interface block per name) into the slots; null
// after a message.
capture_writer* create_writer(const char* const* names, int count, capture_format format,
                              output_file* file, const std::atomic<bool>* file_gone);
// One capture record, and its interface's ring position once it is in the file: the
// size of its block, or -1 when no slot became free.
int writer_write(capture_writer* w, uint32_t sec, uint32_t nsec, uint16_t len,
                 const unsigned char* data, uint32_t ifid, uint8_t direction, int64_t ring_pos);
// An interface's ring position once everything placed before is in the file (records
// skipped since its last record); false when no slot became free.
bool writer_position(capture_writer* w, uint32_t ifid, int64_t ring_pos);
// Hands the current slot to the file thread when it holds anything new: its length, or
// 0.
int64_t writer_flush(capture_writer* w);
// Flushes once and frees the writer.
void close_writer(capture_writer* w);

}  // namespace zdump
