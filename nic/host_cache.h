// Answers of the host lookups (interface data, route dumps, neighbours) kept between
// connection set-ups while the host's configuration stays as it was (host_watch.h):
// each answer is kept under the generation it was looked up in and found only while
// that generation lasts. A server that accepts thousands of connections from peers on
// one subnet would otherwise read the same routes, interface data and ARP entries over
// netlink, ioctls and /proc for every one of them.
#pragma once
#include <functional>
#include <string>

namespace kvel {

// The answer kept under `key` in the current generation; otherwise `look` runs and its
// answer is kept, unless it is empty (nothing found: looked up again next time). Any
// thread; `look` runs under the cache's lock. Nothing is kept while the cache is not
// held.
std::string host_answer(const std::string& key, const std::function<std::string()>& look);

// Each handle holds the cache from its acquisition to its release: a process without
// handles keeps no watch descriptor and no answers.
void host_cache_hold();
void host_cache_release();

// A hold for the life of the object.
struct host_cache_user {
  host_cache_user() { host_cache_hold(); }
  ~host_cache_user() { host_cache_release(); }
  host_cache_user(const host_cache_user&) = delete;
  host_cache_user& operator=(const host_cache_user&) = delete;
};

}  // namespace kvel
