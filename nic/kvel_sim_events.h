// The queue that carries a page's write-event register writes from the device-access
// layer to the card simulator, in memory the two share (a memfd passed with the page's
// mmap reply, beside the simulator's wake eventfd). A write on a card is one posted
// store; here it is one slot of this queue, written with plain stores and published by
// a release store of its lane's tail, so that a write costs about what a card's does:
// no locked instruction, no fence, no system call.
//
// Any thread of any process that maps the page may write, so the queue has lanes: a
// thread claims one the first time it writes (one compare-and-swap) and keeps it until
// it ends; a thread that finds every lane taken writes through the shared lane, under
// its lock. Each lane has one writer at a time, so its writes stay in the order written.
// Across lanes the simulator keeps the order that the threads themselves see: a write
// records how far every lane had been published when it was made (`after`), and the
// simulator takes those writes first. Writes that no thread has ordered (two threads
// writing at once) have no order on a card either.
//
// The simulator polls the tails with its adaptive back-off, whose longest sleep is
// bounded while it has sessions: a write never has to wake it. Only a writer that finds
// its lane full signals the wake eventfd. A zero-filled queue is empty and ready.
//
// A write loads no line that the simulator reads after the writer stored to it: a line
// that one processor changed and another then read is gone from the first one's cache
// (measured here: loading it back costs about 70 ns, where the store cost nothing that
// the writer waits for). So each lane's tail has a line of its own, which its writer
// only stores to, keeping its count in the holder's line; and the lanes' holders, which
// every write looks at, share a line that changes only when a lane is claimed or given
// back. A writer loads another lane's tail only for `after`, and pays for the transfer
// only when that lane was written since.
#pragma once
#include <atomic>
#include <cstdint>

#include "kvel_sim_proto.h"

namespace kvel {

constexpr uint32_t SIM_EVENT_LANES = 4;
constexpr uint32_t SIM_EVENT_SHARED_LANE = 0;  // never claimed: writers without a lane
constexpr uint64_t SIM_EVENT_SLOTS = 256;      // per lane; a power of two

struct alignas(32) sim_event_slot {
  uint64_t value;
  uint32_t offset;  // of the register within its page
  // Each lane's tail (low 32 bits) as the writer saw it before it wrote: the writes it
  // may have seen the effects of, which the simulator takes before this one.
  uint32_t after[SIM_EVENT_LANES];
};

// A lane's holder's line, which no other thread and not the simulator touches: the
// writes made on the lane (what it published as the tail), and its last look at the
// simulator's head. Handed on with the claim or the lock.
struct alignas(64) sim_event_lane {
  uint64_t written;
  uint64_t head_seen;
};

// A lane's tail, alone on its line: the writes published on the lane. Stored by the
// lane's writer (release), read by the simulator and by the other lanes' writers
// (`after`).
struct alignas(64) sim_event_tail {
  std::atomic<uint64_t> published;
};

struct sim_event_queue {
  // The lanes' holders: the claiming thread's id, 0 while free (claimed and given back
  // with a compare-and-swap); the shared lane's stays 0. Read by every writer at every
  // write.
  alignas(64) std::atomic<uint32_t> owner[SIM_EVENT_LANES];
  // The shared lane's: 1 while a writer holds it. Off the holders' line, which the
  // lane-less writers' turns would otherwise take from every holder's cache.
  alignas(64) std::atomic<uint32_t> shared_lock;
  sim_event_lane lanes[SIM_EVENT_LANES];
  sim_event_tail tail[SIM_EVENT_LANES];
  // Writes taken per lane: stored by the simulator (release) once taken; read by a
  // writer whose lane looks full.
  alignas(64) std::atomic<uint64_t> head[SIM_EVENT_LANES];
  // Written by the lane's writer before it publishes the tail over them; read by the
  // simulator after it sees the tail.
  sim_event_slot slots[SIM_EVENT_LANES][SIM_EVENT_SLOTS];
};

static_assert(sizeof(sim_event_slot) == 32, "a slot is half a line");
static_assert(sizeof(sim_event_lane) == 64 && sizeof(sim_event_tail) == 64,
              "a holder's line and a tail's line hold nothing else");
static_assert(sizeof(sim_event_queue) <= SIM_EVENT_QUEUE_BYTES, "the queue fits its memfd");
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
              "the queue's words are shared between processes");

// ---- The writer's part -----------------------------------------------------------------

// The lane that thread `tid` (nonzero) holds in q, else 0.
inline uint32_t sim_event_held_lane(const sim_event_queue* q, uint32_t tid) {
  for (uint32_t lane = 1; lane < SIM_EVENT_LANES; ++lane)
    if (q->owner[lane].load(std::memory_order_relaxed) == tid) return lane;
  return 0;
}

// Claims a free lane for thread `tid`; 0 (the shared lane) when none is free.
inline uint32_t sim_event_claim_lane(sim_event_queue* q, uint32_t tid) {
  for (uint32_t lane = 1; lane < SIM_EVENT_LANES; ++lane) {
    uint32_t free = 0;
    if (q->owner[lane].load(std::memory_order_relaxed) == 0 &&
        q->owner[lane].compare_exchange_strong(free, tid, std::memory_order_acquire,
                                              std::memory_order_relaxed))
      return lane;
  }
  return SIM_EVENT_SHARED_LANE;
}

// Thread `tid` writes no more: the lanes it holds in q are free again.
inline void sim_event_give_back(sim_event_queue* q, uint32_t tid) {
  for (uint32_t lane = 1; lane < SIM_EVENT_LANES; ++lane) {
    uint32_t held = tid;
    q->owner[lane].compare_exchange_strong(held, 0, std::memory_order_release,
                                          std::memory_order_relaxed);
  }
}

inline bool sim_event_try_lock_shared(sim_event_queue* q) {
  uint32_t free = 0;
  return q->shared_lock.compare_exchange_weak(free, 1, std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

inline void sim_event_unlock_shared(sim_event_queue* q) {
  q->shared_lock.store(0, std::memory_order_release);
}

// Publishes one write on `lane`, which the caller holds; false, with nothing written,
// while the lane is full (the simulator has not yet taken the write a lap ago).
inline bool sim_event_put(sim_event_queue* q, uint32_t lane, uint32_t offset, uint64_t value) {
  sim_event_lane& own = q->lanes[lane];
  const uint64_t pos = own.written;
  if (pos - own.head_seen >= SIM_EVENT_SLOTS) {
    own.head_seen = q->head[lane].load(std::memory_order_acquire);
    if (pos - own.head_seen >= SIM_EVENT_SLOTS) return false;
  }
  sim_event_slot& slot = q->slots[lane][pos % SIM_EVENT_SLOTS];
  slot.value = value;
  slot.offset = offset;
  // The lane's own tail is pos, which its line is not loaded for.
#pragma GCC unroll 4
  for (uint32_t i = 0; i < SIM_EVENT_LANES; ++i)
    slot.after[i] =
        uint32_t(i == lane ? pos : q->tail[i].published.load(std::memory_order_acquire));
  own.written = pos + 1;
  q->tail[lane].published.store(pos + 1, std::memory_order_release);
  return true;
}

// ---- The simulator's part --------------------------------------------------------------

namespace sim_event_detail {

// The simulator's view of one drain: per lane the next write to take and the end of
// what it has seen published; whether the last look at the lanes found any end further.
struct cursor {
  uint64_t pos[SIM_EVENT_LANES];
  uint64_t end[SIM_EVENT_LANES];
  bool moved;
};

// Lane's next write may be taken: every write its writer had seen published is taken.
// A lane that write waits for has published it (before the writer read its tail, which
// the acquire of this lane's tail makes visible): its end is looked at again when it
// seems short.
inline bool ready(const sim_event_queue* q, cursor& c, uint32_t lane) {
  const sim_event_slot& slot = q->slots[lane][c.pos[lane] % SIM_EVENT_SLOTS];
  for (uint32_t i = 0; i < SIM_EVENT_LANES; ++i) {
    if (int32_t(slot.after[i] - uint32_t(c.pos[i])) <= 0) continue;
    if (int32_t(slot.after[i] - uint32_t(c.end[i])) > 0) {
      const uint64_t end = q->tail[i].published.load(std::memory_order_acquire);
      c.moved = c.moved || end != c.end[i];
      c.end[i] = end;
    }
    return false;
  }
  return true;
}

// The lane whose next write may be taken now; SIM_EVENT_LANES when nothing waits. A look
// that finds an end further looks again, as a lane passed over as empty may now hold
// the write that another waits for. Should no waiting write be ready all the same (a
// writer's `after` from a lap of 2^32 writes ago), the first one is taken: a write is
// never held back for good.
inline uint32_t next_lane(const sim_event_queue* q, cursor& c) {
  for (;;) {
    c.moved = false;
    uint32_t first = SIM_EVENT_LANES;
    for (uint32_t lane = 0; lane < SIM_EVENT_LANES; ++lane) {
      if (c.pos[lane] == c.end[lane]) continue;
      if (ready(q, c, lane)) return lane;
      if (first == SIM_EVENT_LANES) first = lane;
    }
    if (!c.moved) return first;
  }
}

}  // namespace sim_event_detail

// Takes every write published in q so far, calling take(offset, value) for each in an
// order that keeps every lane's order and the order its writers saw; the number taken.
// One thread at a time drains a queue.
template <typename Take>
int sim_event_drain(sim_event_queue* q, Take take) {
  sim_event_detail::cursor c;
  for (uint32_t lane = 0; lane < SIM_EVENT_LANES; ++lane) {
    c.pos[lane] = q->head[lane].load(std::memory_order_relaxed);
    c.end[lane] = q->tail[lane].published.load(std::memory_order_acquire);
  }
  int taken = 0;
  for (uint32_t lane; (lane = sim_event_detail::next_lane(q, c)) < SIM_EVENT_LANES; ++taken) {
    const sim_event_slot& slot = q->slots[lane][c.pos[lane] % SIM_EVENT_SLOTS];
    take(slot.offset, slot.value);
    ++c.pos[lane];
  }
  for (uint32_t lane = 0; lane < SIM_EVENT_LANES; ++lane)
    if (c.pos[lane] != q->head[lane].load(std::memory_order_relaxed))
      q->head[lane].store(c.pos[lane], std::memory_order_release);
  return taken;
}

}  // namespace kvel
