#include "record_pool.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <cstdlib>

namespace kvel {

namespace {

constexpr size_t records_per_slab = 128;
constexpr size_t slab_alignment = 4096;

struct free_room {
  free_room* next;
};

pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
free_room* free_rooms = nullptr;  // guarded by pool_lock

// A room on the free list is poisoned for the address sanitizer, so that a use of a
// freed record is still found although its memory stays ours.
void push_room(void* room) {
  auto* f = static_cast<free_room*>(room);
  f->next = free_rooms;
  free_rooms = f;
  ASAN_POISON_MEMORY_REGION(room, sizeof(socket_record));
}

bool add_slab() {
  constexpr size_t bytes = records_per_slab * sizeof(socket_record);
  static_assert(bytes % slab_alignment == 0, "aligned_alloc takes whole alignments");
  auto* slab = static_cast<socket_record*>(aligned_alloc(slab_alignment, bytes));
  if (slab == nullptr) return false;
  for (size_t i = records_per_slab; i-- > 0;) push_room(&slab[i]);
  return true;
}

}  // namespace

socket_record* take_record_room() {
  pthread_mutex_lock(&pool_lock);
  free_room* f = free_rooms != nullptr || add_slab() ? free_rooms : nullptr;
  if (f != nullptr) {
    ASAN_UNPOISON_MEMORY_REGION(f, sizeof(socket_record));
    free_rooms = f->next;
  }
  pthread_mutex_unlock(&pool_lock);
  return reinterpret_cast<socket_record*>(f);
}

void give_record_room(socket_record* record) {
  if (record == nullptr) return;
  pthread_mutex_lock(&pool_lock);
  push_room(record);
  pthread_mutex_unlock(&pool_lock);
}

void reset_record_pool_after_fork() { pthread_mutex_init(&pool_lock, nullptr); }

}  // namespace kvel
