#include "host_cache.h"

#include <map>
#include <mutex>

#include "host_watch.h"
#include "process_locks.h"
#include "setup_keep.h"

namespace kvel {
namespace {

// A host has few interfaces, routes and neighbours that its connections use; a program
// that meets more peers starts over rather than grow without bound.
constexpr size_t MOST_ANSWERS = 4096;

// A type of this file's own: the map's code stays inside the library instead of being
// exported with the standard library's types.
struct kept_answer {
  std::string bytes;
};

uint64_t cache_generation = 0;                // under host_cache_lock
// Never destroyed: a connection may be set up or released while the process exits,
// after static destructors have run.
std::map<std::string, kept_answer>& answers =
    *new std::map<std::string, kept_answer>;  // under host_cache_lock, all of cache_generation

}  // namespace

void host_cache_forget() {
  const std::lock_guard<std::mutex> hold(host_cache_lock);
  answers.clear();
  host_watch_close();
}

std::string host_answer(const std::string& key, const std::function<std::string()>& look) {
  const std::lock_guard<std::mutex> hold(host_cache_lock);
  const uint64_t generation = setup_keep_held() ? host_generation() : 0;
  if (generation != cache_generation || answers.size() >= MOST_ANSWERS) {
    answers.clear();
    cache_generation = generation;
  }
  if (generation != 0) {
    const auto found = answers.find(key);
    if (found != answers.end()) return found->second.bytes;
  }
  std::string answer = look();
  if (generation != 0 && !answer.empty()) answers[key] = kept_answer{answer};
  return answer;
}

}  // namespace kvel
