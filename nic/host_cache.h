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
// thread; `look` runs under the cache's lock. Nothing is kept while no handle lives.
std::string host_answer(const std::string& key, const std::function<std::string()>& look);

// Drops every answer and closes the watch: the last handle has gone (setup_keep.h).
void host_cache_forget();

}  // namespace kvel
