/*
 * Builds, fits and maps a session's regions. session_body makes the register page, feedback page
 * and TX window, plus the doorbell for TCP, before the session has a port. session_fit then writes
 * the identity and header-length registers and the retransmission timeouts from that port's
 * configuration. session_map gives each mmap offset its region, sizing the ring and the time-stamp
 * log from the mapping's length. On failure it returns null and puts the error in *err.
 */
#include "sim_session.h"

#include <cerrno>

#include "kvel_ioctl.h"
#include "sim_card.h"
#include "sim_doorbell.h"
#include "sim_session_page.h"

namespace zsim {
namespace {

constexpr uint64_t TS_ENTRY_BYTES = 16;
// At most 0x20000000 entries of 16 bytes each.
constexpr uint64_t TS_LOG_MAX_BYTES = uint64_t(0x20000000) * TS_ENTRY_BYTES;

sim_region* fail(int* err, int e) {
  *err = e;
  return nullptr;
}

sim_region* map_ts_log(sim_session& s, uint64_t len, int* err) {
  // The length must be whole entries: 48 bytes gives 3 entries, while 40 or 0 is EINVAL.
  if (len == 0 || len % TS_ENTRY_BYTES || len > TS_LOG_MAX_BYTES) return fail(err, EINVAL);
  auto log = std::make_unique<sim_region>();
  if (!log->create("zorvnic-tx-timestamps", len, false)) return fail(err, ENOMEM);
  // A new mapping replaces any earlier log, which this assignment frees.
  s.ts_log = std::move(log);
  s.ts_entries = len / TS_ENTRY_BYTES;
  return s.ts_log.get();
}

}  // namespace

std::unique_ptr<sim_session> session_body(char kind) {
  auto s = std::make_unique<sim_session>();
  s->kind = kind;
  const char* regs_name = kind == SESSION_UDP   ? "zorvnic-udp-regs"
                          : kind == SESSION_TCP ? "zorvnic-tcp-regs"
                                                : "zorvnic-eth-regs";
  // Any failure, including the TCP doorbell's, returns null and so destroys the half-made session.
  if (!s->regs.create(regs_name, kvel::KVEL_PAGE_SIZE, false) ||
      !s->feedback.create("zorvnic-tx-feedback", kvel::KVEL_PAGE_SIZE, false) ||
      !s->tx.create("zorvnic-tx-window") || (kind == SESSION_TCP && !doorbell_create(*s)))
    return nullptr;
  return s;
}

void session_fit(sim_session& s, sim_port* port, int index, int slot) {
  s.port = index;
  s.slot = slot;
  s.wire = port;
  // Slot headers never overlap what follows them: UDP's reaches past its addresses.
  uint64_t hdr_len = s.kind == SESSION_UDP ? UDP_SLOT_HDR_LEN : TCP_SLOT_HDR_LEN;
  // One register packs the kind, the header length and the slot bits.
  s.regs.set_reg(REG_IDENTITY / 8, uint64_t(uint8_t(s.kind)) << IDENTITY_KIND_SHIFT |
                                       hdr_len << IDENTITY_HDR_LEN_SHIFT |
                                       identity_slot_bits(uint64_t(slot)));
  s.regs.set_reg(REG_HDR_LEN / 8, hdr_len);
  retx_configure(s.retx, int64_t(port->conf.tcp_give_up_ms) * NS_PER_MS,
                 int64_t(port->conf.tcp_rto_min_ms) * NS_PER_MS);
}

sim_region* session_map(sim_session& s, uint64_t offset, uint64_t len,
                        std::unique_ptr<sim_region> made_ring, int* err) {
  switch (offset) {
    case kvel::KVEL_MMAP_REGS:
      return &s.regs;
    case kvel::KVEL_MMAP_TX_PIO:
      if (len == 0 || len > TXWIN_BYTES) return fail(err, EINVAL);
      s.tx.reset();
      return &s.tx.region();
    case kvel::KVEL_MMAP_RX_RING:
      // Of map's errno, only EINVAL is kept; any other failure is reported as ENOMEM.
      if (!s.rx.map(len, std::move(made_ring))) return fail(err, errno == EINVAL ? EINVAL : ENOMEM);
      // The write pointer register restarts at 0, as the new ring's writer does.
      s.regs.set_reg(REG_RX_WRPTR / 8, 0);
      return s.rx.region();
    case kvel::KVEL_MMAP_TX_FEEDBACK:
      return &s.feedback;
    case kvel::KVEL_MMAP_TX_TIMESTAMPS:
      return map_ts_log(s, len, err);
    default:
      return fail(err, EINVAL);
  }
}

}  // namespace zsim
