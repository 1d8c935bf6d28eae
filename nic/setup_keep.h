// What connection set-ups keep between them (the host lookups' answers and their watch,
// host_cache.h; the ports' pages, ts_adjust.h) lives while a handle does: each handle
// holds it from its acquisition to its release, and a process that has released every
// handle keeps no descriptor or mapping of the library's.
#pragma once

namespace kvel {

void setup_keep_hold();
// The last release has the host cache and the port pages forget what they keep.
void setup_keep_release();
// Whether anything may be kept now.
bool setup_keep_held();

// A hold for the life of the object: a handle's first member.
struct setup_keep_user {
  setup_keep_user() { setup_keep_hold(); }
  ~setup_keep_user() { setup_keep_release(); }
  setup_keep_user(const setup_keep_user&) = delete;
  setup_keep_user& operator=(const setup_keep_user&) = delete;
};

}  // namespace kvel
