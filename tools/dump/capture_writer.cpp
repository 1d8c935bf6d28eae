#include "capture_writer.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "capture_blocks.h"

namespace zdump {
namespace {

// Big enough for the largest block of either format.
constexpr size_t LOCAL_BYTES = EPB_MAX_BYTES;
constexpr size_t IDB_NAME_MAX = 255;
constexpr uint8_t NO_INTERFACE = 0xFF;  // a mark for the file header: whole, no record

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool has_news(const file_slot& s) { return s.len > s.lead || !s.marks.empty(); }

// The current slot goes to the file thread; with O_DIRECT its partial last block is
// kept to start the next one.
void hand_over(capture_writer* w) {
  file_slot& s = w->file->slots[w->cur];
  const uint32_t main = slot_main_bytes(w->file, s.len);
  w->lead_len = s.len - main;
  memcpy(w->lead, s.buf + main, w->lead_len);
  s.full.store(1, std::memory_order_release);
  w->cur = (w->cur + 1) % SLOT_COUNT;
  w->unflushed_ns = 0;
}

// The current slot once the file thread has freed it, begun with the partial block
// that the slot before it ended with; null when the file thread has gone.
file_slot* usable_slot(capture_writer* w) {
  file_slot& s = w->file->slots[w->cur];
  backoff_reset(&w->wait);
  while (s.full.load(std::memory_order_acquire)) {
    if (w->file_gone->load()) return nullptr;
    backoff_step(&w->wait);
  }
  if (s.len == 0 && w->lead_len) {
    memcpy(s.buf, w->lead, w->lead_len);
    s.len = s.lead = w->lead_len;
  }
  return &s;
}

struct record_desc {
  uint32_t sec, nsec;
  uint16_t len;
  const unsigned char* data;
  uint32_t ifid;
  uint8_t direction;
};

int64_t encode_record(const capture_writer* w, unsigned char* out, size_t room,
                      const record_desc& r) {
  if (w->format == FORMAT_PCAP) return encode_pcap_record(out, room, r.sec, r.nsec, r.data, r.len);
  const uint32_t flags = epb_direction_flags(r.direction);
  const pcapng_option opts[] = {{EPB_OPT_FLAGS, sizeof flags, &flags}};
  const epb_desc d{r.ifid, uint64_t(r.sec) * 1000000000 + r.nsec, r.len, r.len, r.data, opts, 1};
  return encode_epb(out, room, d);
}

// The size of a record's block: an Enhanced Packet Block with epb_flags (its header,
// value and the end of options), or a pcap record.
size_t record_bytes(capture_format format, uint16_t len) {
  return format == FORMAT_PCAP ? PCAP_RECORD_HEAD_BYTES + len
                               : EPB_FIXED_BYTES + pcapng_padded(len) + 12;
}

// The current slot with room for n more bytes, handing it over when it has not; null
// when no slot became free.
file_slot* room_for(capture_writer* w, size_t n) {
  file_slot* s = usable_slot(w);
  if (s && SLOT_BYTES - s->len < n) {
    hand_over(w);
    s = usable_slot(w);
  }
  return s;
}

bool put_header(capture_writer* w, int64_t n) {
  file_slot* s = n < 0 ? nullptr : room_for(w, size_t(n));
  if (!s) return false;
  memcpy(s->buf + s->len, w->local, size_t(n));
  s->len += uint32_t(n);
  s->marks.push_back({s->len, NO_INTERFACE, 0, 0});
  return true;
}

bool write_file_header(capture_writer* w, const char* const* names, int count) {
  if (w->format == FORMAT_PCAP) return put_header(w, write_pcap_header(w->local, LOCAL_BYTES));
  if (!put_header(w, write_shb(w->local, LOCAL_BYTES, nullptr, 0))) return false;
  for (int i = 0; i < count; ++i) {
    const size_t len = strlen(names[i]);
    const pcapng_option opts[] = {{IDB_OPT_TSRESOL, 1, &TSRESOL_NS},
                                  {IDB_OPT_NAME, uint16_t(len), names[i]}};
    int64_t n = len <= IDB_NAME_MAX ? write_idb(w->local, LOCAL_BYTES, opts, 2) : -1;
    if (n < 0) {
      fprintf(stderr, "Interface name %s too long for the capture file\n", names[i]);
      return false;
    }
    if (!put_header(w, n)) return false;
  }
  return true;
}

void free_writer(capture_writer* w) {
  delete[] w->local;
  delete[] w->lead;
  delete w;
}

// A slot that got news begins its wait for an idle flush.
void got_news(capture_writer* w) {
  if (!w->unflushed_ns) w->unflushed_ns = now_ns();
}

}  // namespace

capture_writer* create_writer(const char* const* names, int count, capture_format format,
                              output_file* file, const std::atomic<bool>* file_gone) {
  auto* w = new capture_writer;
  w->local = new unsigned char[LOCAL_BYTES];
  w->lead = new unsigned char[DIRECT_BLOCK];
  w->format = format;
  w->file = file;
  w->file_gone = file_gone;
  if (write_file_header(w, names, count)) return w;
  free_writer(w);
  return nullptr;
}

int writer_write(capture_writer* w, uint32_t sec, uint32_t nsec, uint16_t len,
                 const unsigned char* data, uint32_t ifid, uint8_t direction, int64_t ring_pos) {
  file_slot* s = room_for(w, record_bytes(w->format, len));
  if (!s) return -1;
  const int64_t n = encode_record(w, s->buf + s->len, SLOT_BYTES - s->len,
                                  {sec, nsec, len, data, ifid, direction});
  if (n < 0) return -1;
  s->len += uint32_t(n);
  s->marks.push_back({s->len, uint8_t(ifid), 1, ring_pos});
  ++w->records;
  got_news(w);
  return int(n);
}

bool writer_position(capture_writer* w, uint32_t ifid, int64_t ring_pos) {
  file_slot* s = usable_slot(w);
  if (!s) return false;
  s->marks.push_back({s->len, uint8_t(ifid), 0, ring_pos});
  got_news(w);
  return true;
}

int64_t writer_flush(capture_writer* w) {
  file_slot& s = w->file->slots[w->cur];
  if (s.full.load(std::memory_order_acquire) || !has_news(s)) return 0;
  const uint32_t len = s.len;
  hand_over(w);
  return len;
}

void close_writer(capture_writer* w) {
  writer_flush(w);
  free_writer(w);
}

}  // namespace zdump
