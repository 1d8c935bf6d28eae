#include "record_extract.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture_writer.h"
#include "unaligned.h"

namespace zdump {
namespace {

constexpr size_t REASM_BYTES = 2u << 20;  // a whole stretch and less than a record of carry
constexpr int64_t NS_PER_S = 1000000000;
// A port's records come in the order of their card time, give or take the delays
// between its MAC and the wire, which are far below this. A record older than that
// where the card's writing went round the ring is one of the lap before.
constexpr int64_t STALE_NS = NS_PER_S / 10;
// The longest pause after the last good record in which a record found past bytes that
// are none is still taken for the next one.
constexpr int64_t RESYNC_HORIZON_NS = 86400 * NS_PER_S;

// The bytes at hand: the carry and the stretch after it, and the ring position of
// their first byte (below 0 when the carry came from the ring's end).
struct stretch {
  const unsigned char* buf;
  uint64_t pending;
  int64_t base;
};

int64_t card_ns(const unsigned char* rec) {
  return int64_t(load_u32(rec + 4)) * NS_PER_S + int64_t(load_u32(rec));
}

uint64_t padded(const packet_context* ctx, uint16_t len) {
  return (uint64_t(len) + ctx->align - 1) / ctx->align * ctx->align;
}

unsigned long long ring_offset(const packet_context* ctx, int64_t pos) {
  const int64_t r = int64_t(ctx->ring_size);
  return (unsigned long long)(((pos % r) + r) % r);
}

// The record's card time corrected by its direction's delay, clamped at 0 so that a
// time near 0 does not wrap to the far future.
int64_t record_time(const packet_context* ctx, const unsigned char* rec) {
  int64_t t = card_ns(rec) + (rec[10] ? ctx->tx_corr_ns : ctx->rx_corr_ns);
  return t < 0 ? 0 : t;
}

// What a record at y would be as the next one after bytes that are none.
enum class candidate { no_record, doubtful, trusted };

// A record is one when it holds a frame and comes within a day after the last good
// record; it is trusted when it is whole and so are the records after it (each against
// the one before) up to the end of the bytes at hand, where the last may be incomplete.
candidate judge(const packet_context* ctx, const stretch& st, uint64_t y) {
  int64_t before = ctx->last_card_ns;
  int whole = 0;
  for (uint64_t p = y; st.pending - p >= ctx->align;) {
    const unsigned char* rec = st.buf + p;
    const uint16_t len = load_u16(rec + 8);
    const int64_t t = card_ns(rec);
    if (len > MAX_FRAME_BYTES || (whole == 0 && len == 0) || t < before - STALE_NS ||
        t > before + RESYNC_HORIZON_NS)
      return whole == 0 ? candidate::no_record : candidate::doubtful;
    if (st.pending - p - ctx->align < padded(ctx, len)) break;
    ++whole;
    before = t;
    p += ctx->align + padded(ctx, len);
  }
  return whole > 0 ? candidate::trusted : candidate::doubtful;
}

// The buffer offset of the record after the bytes at o, when the first thing there
// that looks like a record can be trusted; o otherwise, and when no good record came
// before (there is nothing to judge by). Never past a record that may be good.
uint64_t resync(const packet_context* ctx, const stretch& st, uint64_t o) {
  if (ctx->last_card_ns < 0) return o;
  for (uint64_t y = o + ctx->align; st.pending - y >= ctx->align; y += ctx->align) {
    const candidate c = judge(ctx, st, y);
    if (c != candidate::no_record) return c == candidate::trusted ? y : o;
  }
  return o;
}

// A length no frame has at buffer offset o: the interface stops there, and the card is
// handed the position of the next record that can be trusted, or of this one.
int bad_length(packet_context* ctx, capture_writer* w, uint32_t ifid, const stretch& st,
               uint64_t o, uint16_t len) {
  const uint64_t next = resync(ctx, st, o);
  const unsigned long long at = ring_offset(ctx, st.base + int64_t(o));
  if (next > o)
    fprintf(stderr,
            "Capture record at ring offset %llu of %s claims %u bytes, more than any frame: "
            "the bytes up to ring offset %llu are no records and are left behind. Stopping; "
            "the next run goes on from there.\n",
            at, ctx->name, len, ring_offset(ctx, st.base + int64_t(next)));
  else
    fprintf(stderr,
            "Capture record at ring offset %llu of %s claims %u bytes, more than any frame. "
            "Stopping: the card keeps it and everything after it (-r discards them).\n",
            at, ctx->name, len);
  return writer_position(w, ifid, st.base + int64_t(next)) ? RUN_PKT_BAD_BYTES
                                                           : RUN_PKT_FILE_GONE;
}

// Where the reader took the card's write position for one that went round the ring,
// the record there must be newer than the last one read; an older one (or memory never
// written) is what the ring held the lap before: the write position moved back.
bool stale_after_wrap(packet_context* ctx, const stretch& st, uint64_t o) {
  if (ctx->wrap_check_from < 0 || int64_t(o) < ctx->wrap_check_from) return false;
  ctx->wrap_check_from = -1;
  const int64_t t = card_ns(st.buf + o);
  if (ctx->last_card_ns < 0 || t >= ctx->last_card_ns - STALE_NS) return false;
  fprintf(stderr,
          "Capture write position of %s moved back instead of going round the ring: the "
          "record at ring offset %llu (card time %lld.%09lld s) is older than the last one "
          "read (%lld.%09lld s). Stopping: the card keeps everything from there.\n",
          ctx->name, ring_offset(ctx, st.base + int64_t(o)), (long long)(t / NS_PER_S),
          (long long)(t % NS_PER_S), (long long)(ctx->last_card_ns / NS_PER_S),
          (long long)(ctx->last_card_ns % NS_PER_S));
  return true;
}

// Writes the whole records of the bytes at hand: the bytes consumed, or a failure.
int64_t cut_records(packet_context* ctx, capture_writer* w, uint32_t ifid, const stretch& st,
                    int* count) {
  const uint64_t a = ctx->align;
  uint64_t o = 0;
  while (st.pending - o >= a) {
    const unsigned char* rec = st.buf + o;
    const uint16_t len = load_u16(rec + 8);
    if (stale_after_wrap(ctx, st, o))
      return writer_position(w, ifid, st.base + int64_t(o)) ? RUN_PKT_BAD_BYTES
                                                             : RUN_PKT_FILE_GONE;
    if (len > MAX_FRAME_BYTES) return bad_length(ctx, w, ifid, st, o, len);
    const uint64_t size = a + padded(ctx, len);
    if (st.pending - o < size) break;  // the rest comes with the next stretch
    if (len == 0) {  // a record without a frame: nothing a capture file could hold
      ++ctx->empty_records;
      o += size;
      continue;
    }
    const int64_t t = record_time(ctx, rec);
    const int64_t behind = st.base + int64_t(o + size);
    if (writer_write(w, uint32_t(t / NS_PER_S), uint32_t(t % NS_PER_S), len, rec + a, ifid,
                     rec[10], behind) < 0) {
      if (w->file_gone->load()) return RUN_PKT_FILE_GONE;
      fputs("Error writing packet\n", stderr);
      return RUN_PKT_WRITER_FAILED;
    }
    ctx->last_card_ns = card_ns(rec);
    ctx->marked = behind;
    ++*count;
    o += size;
  }
  return int64_t(o);
}

}  // namespace

packet_context* create_packet_context(dump_device* dev, const char* name) {
  if (dev->align < RECORD_HEADER_BYTES) {
    fprintf(stderr, "Record alignment %u of interface %s is below %u, the record header\n",
            dev->align, name, RECORD_HEADER_BYTES);
    return nullptr;
  }
  auto* ctx = new packet_context;
  for (unsigned char*& b : ctx->reasm) {
    b = static_cast<unsigned char*>(aligned_alloc(64, REASM_BYTES));
    if (!b) {
      fputs("Malloc failed for the reassembly buffers\n", stderr);
      free_packet_context(ctx);
      return nullptr;
    }
  }
  ctx->name = name;
  ctx->ch = dev->ch;
  ctx->ring_size = dev->ring_size();
  ctx->align = dev->align;
  return ctx;
}

void free_packet_context(packet_context* ctx) {
  for (unsigned char* b : ctx->reasm) free(b);
  delete ctx;
}

void set_delays(packet_context* ctx, int64_t tx_ps, int64_t rx_ps) {
  ctx->tx_corr_ns = tx_ps / 1000;
  ctx->rx_corr_ns = rx_ps / 1000;
}

bool channels_empty(const packet_context* ctx) {
  return !ctx->ch[0].full.load(std::memory_order_acquire) &&
         !ctx->ch[1].full.load(std::memory_order_acquire);
}

bool report_skipped(const packet_context* ctx) {
  if (ctx->empty_records)
    fprintf(stderr, "Skipped %llu capture records of length 0 on %s\n",
            (unsigned long long)ctx->empty_records, ctx->name);
  if (ctx->carry)
    fprintf(stderr,
            "Left out %u bytes of a capture record on %s that runs past the card's write "
            "position\n",
            ctx->carry, ctx->name);
  return ctx->empty_records || ctx->carry;
}

int run_pkt(packet_context* ctx, capture_writer* writer, uint32_t ifid) {
  dma_channel& ch = ctx->ch[ctx->next];
  if (!ch.full.load(std::memory_order_acquire)) return 0;
  unsigned char* buf = ctx->reasm[ctx->cur];
  const uint32_t carried = ctx->carry;
  memcpy(buf + carried, ch.buf + ch.off, ch.len);
  // Below 0 when the carried bytes came from the end of the ring.
  const stretch st{buf, uint64_t(carried) + ch.len, int64_t(ch.pos) - int64_t(carried)};
  if (ch.behind) ctx->wrap_check_from = carried;
  ch.full.store(0, std::memory_order_release);  // the reader may fill it again
  ctx->next ^= 1;
  int count = 0;
  const int64_t used = cut_records(ctx, writer, ifid, st, &count);
  if (used < 0) {
    ctx->carry = 0;  // what became of these bytes is said
    return int(used);
  }
  // Records skipped at the end: the card gets their room back with what came before.
  if (st.base + used != ctx->marked) {
    if (!writer_position(writer, ifid, st.base + used)) return RUN_PKT_FILE_GONE;
    ctx->marked = st.base + used;
  }
  // A record that begins where the write position went round is judged in the next
  // stretch, whatever part of it this one held.
  if (ctx->wrap_check_from >= 0) ctx->wrap_check_from = 0;
  ctx->carry = uint32_t(st.pending - uint64_t(used));
  ctx->cur ^= 1;
  memcpy(ctx->reasm[ctx->cur], buf + used, ctx->carry);
  return count;
}

}  // namespace zdump
