// The device-access layer's side of the simulator protocol, against a small fake
// simulator whose answers each test scripts: argument encoding, side-effect and
// write-event registers (with the simulator's side of the event queue), late and
// malformed replies.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "kvel_dev.h"
#include "kvel_ioctl.h"
#include "kvel_mmio_registry.h"
#include "kvel_sim_events.h"
#include "kvel_sim_proto.h"

namespace {

using namespace kvel;

struct request {
  sim_request head;
  std::vector<unsigned char> data;
};

// Sends one reply with count descriptors passed; data is optional.
void send_reply_fds(int fd, const sim_reply& rep, const void* data, size_t len, const int* fds,
                    int count) {
  iovec iov[2] = {{const_cast<sim_reply*>(&rep), sizeof rep}, {const_cast<void*>(data), len}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = len ? 2 : 1;
  alignas(cmsghdr) char control[CMSG_SPACE(SIM_MAX_PASSED_FDS * sizeof(int))];
  if (count) {
    size_t bytes = size_t(count) * sizeof(int);
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_len = CMSG_LEN(bytes);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(c), fds, bytes);
  }
  ASSERT_GE(sendmsg(fd, &msg, MSG_NOSIGNAL), 0);
}

// Sends one reply; data and a descriptor to pass are optional.
void send_reply(int fd, const sim_reply& rep, const void* data = nullptr, size_t len = 0,
                int pass_fd = -1) {
  send_reply_fds(fd, rep, data, len, &pass_fd, pass_fd >= 0 ? 1 : 0);
}

sim_reply answer(const request& req, int64_t result, int err = 0, uint64_t value = 0,
                 uint32_t len = 0) {
  return {SIM_PROTO_MAGIC, err, req.head.seq, result, value, len, 0};
}

// A fake simulator node: every connection gets a thread that hands each request to
// the test's script, which answers (or not) as it likes.
class fake_sim {
 public:
  using script = std::function<void(int fd, const request& req)>;

  explicit fake_sim(script s) : script_(std::move(s)) {
    static std::atomic<int> serial{0};
    path_ = "/tmp/kvel_fake_sim_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path_.c_str());
    unlink(path_.c_str());
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 16), 0);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~fake_sim() {
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : servers_) t.join();
    for (int fd : conns_) close(fd);
    close(listen_fd_);
    unlink(path_.c_str());
  }

  const char* path() const { return path_.c_str(); }
  // Waits until the script has finished with n requests in all.
  void wait_handled(int n) const {
    while (handled_ < n) std::this_thread::yield();
  }

 private:
  void accept_loop() {
    for (int fd; (fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::lock_guard<std::mutex> lock(mutex_);
      conns_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    for (;;) {
      request req;
      req.data.resize(sizeof(sim_request) + SIM_MAX_DATA);
      ssize_t n = recv(fd, req.data.data(), req.data.size(), 0);
      if (n < ssize_t(sizeof req.head)) return;
      memcpy(&req.head, req.data.data(), sizeof req.head);
      req.data.erase(req.data.begin(), req.data.begin() + sizeof req.head);
      req.data.resize(size_t(n) - sizeof req.head);
      script_(fd, req);
      ++handled_;
    }
  }

  script script_;
  std::string path_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> servers_;
  std::atomic<int> handled_{0};
};

// Descriptors of this process that refer to memfds: the fake closes its own copies
// once a request is handled, so any left after that were leaked by the layer.
int memfd_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          strncmp(target, "/memfd:", 7) == 0)
        ++n;
    }
    closedir(d);
  }
  return n;
}

// A memfd page whose words hold 0x1000 + their offset.
int patterned_page() {
  int fd = memfd_create("fake-page", MFD_CLOEXEC);
  EXPECT_EQ(ftruncate(fd, 4096), 0);
  uint64_t words[512];
  for (unsigned i = 0; i < 512; ++i) words[i] = 0x1000 + 8 * i;
  EXPECT_EQ(pwrite(fd, words, sizeof words, 0), ssize_t(sizeof words));
  return fd;
}

// The ioctl's direction and size decide which bytes travel each way.
TEST(KvelDevProtocol, IoctlCarriesTheBytesItsEncodingNames) {
  std::mutex m;
  std::vector<request> seen;
  fake_sim sim([&](int fd, const request& req) {
    {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(req);
    }
    unsigned size = ioc_size(req.head.arg0);
    std::vector<unsigned char> out(ioc_dir(req.head.arg0) & IOC_DIR_READ ? size : 0, 0x5A);
    send_reply(fd, answer(req, 7, 0, 0, uint32_t(out.size())), out.data(), out.size());
  });
  struct case_t {
    unsigned long cmd;
    size_t sent, received;
  } cases[] = {
      {KVEL_DEV_PROBE, 0, 0},       {KVEL_ALLOC_BLOCK, 4, 0},        {KVEL_TSC_KHZ, 0, 4},
      {KVEL_DEV_PORT_NAME, 64, 64}, {KVEL_TCP_SESSION_SETUP, 44, 0},
  };
  int fd = kvel_dev_open(sim.path());
  ASSERT_GE(fd, 0);
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.cmd);
    unsigned char pattern[64], arg[64];
    for (unsigned i = 0; i < sizeof arg; ++i) pattern[i] = arg[i] = uint8_t(i);
    EXPECT_EQ(kvel_dev_ioctl(fd, c.cmd, arg), 7);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_FALSE(seen.empty());
    const request& req = seen.back();
    EXPECT_EQ(req.head.op, SIM_OP_IOCTL);
    EXPECT_EQ(req.head.arg0, c.cmd);
    EXPECT_EQ(req.data, std::vector<unsigned char>(pattern, pattern + c.sent)) << "input bytes";
    for (size_t i = 0; i < sizeof arg; ++i)
      EXPECT_EQ(arg[i], i < c.received ? 0x5A : uint8_t(i)) << "byte " << i;
  }
  errno = 0;
  EXPECT_EQ(kvel_dev_ioctl(fd, KVEL_ALLOC_BLOCK, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  kvel_dev_close(fd);
}

// A mapping whose reply lists side-effect registers turns accesses to exactly those
// registers into requests; the rest stays shared memory.
TEST(KvelDevProtocol, SideEffectRegistersBecomeRequests) {
  constexpr uint64_t TOKEN = 77;
  std::mutex m;
  std::vector<std::pair<uint64_t, uint64_t>> writes;  // (offset, value)
  std::atomic<uint64_t> reads{0};
  fake_sim sim([&](int fd, const request& req) {
    switch (req.head.op) {
      case SIM_OP_MMAP: {
        uint32_t offsets[] = {0x10, 0x18};
        int page = patterned_page();
        send_reply(fd, answer(req, 0, 0, TOKEN, sizeof offsets), offsets, sizeof offsets, page);
        close(page);
        return;
      }
      case SIM_OP_REG_READ:
        EXPECT_EQ(req.head.arg0, TOKEN);
        return send_reply(fd, answer(req, 0, 0, 0xABC000 + req.head.arg1 + reads++));
      case SIM_OP_REG_WRITE: {
        EXPECT_EQ(req.head.arg0, TOKEN);
        std::lock_guard<std::mutex> lock(m);
        writes.push_back({req.head.arg1, req.head.arg2});
        return send_reply(fd, answer(req, 0));
      }
    }
    send_reply(fd, answer(req, -1, EINVAL));
  });
  int fd = kvel_dev_open(sim.path());
  ASSERT_GE(fd, 0);
  void* page = kvel_dev_mmap(fd, 4096, PROT_READ | PROT_WRITE, KVEL_MMAP_BLOCK_REGS);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EQ(mmio_side_effect_maps.load(), 1);

  EXPECT_EQ(mmio_read64(page, 0x08), 0x1008u);
  EXPECT_EQ(mmio_read64(page, 0x10), 0xABC010u);
  EXPECT_EQ(mmio_read64(page, 0x10), 0xABC011u) << "each read is a request of its own";
  mmio_write64(page, 0x18, 5);
  mmio_write64(page, 0x20, 6);
  EXPECT_EQ(static_cast<volatile uint64_t*>(page)[3], 0x1018u)
      << "side-effect write reached memory";
  EXPECT_EQ(static_cast<volatile uint64_t*>(page)[4], 6u);
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], std::make_pair(uint64_t(0x18), uint64_t(5)));
  }

  // Once the descriptor is closed the registers read as a vanished device's would.
  kvel_dev_close(fd);
  uint64_t before = reads;
  EXPECT_EQ(mmio_read64(page, 0x10), ~0ull);
  EXPECT_EQ(reads, before);
  mmio_write64(page, 0x18, 9);
  EXPECT_EQ(writes.size(), 1u);

  EXPECT_EQ(kvel_dev_munmap(page, 4096), 0);
  EXPECT_EQ(mmio_side_effect_maps.load(), 0);
}

// The simulator's half of a write-event page: the queue it passes with the mapping and
// a thread that takes the writes as the simulator's datapath does, dozing on the wake
// eventfd in growing waits (bounded, as the datapath's are) whenever it has nothing.
// Writers wake it only when their lane is full. It stops once it has taken the writes
// expected, or when nothing more came for a long while (a write lost). With a longest
// wait of 0 it never dozes: it looks at the lanes while the writers write.
class event_taker {
 public:
  event_taker(int expected, int longest_wait_ms) : expected_(expected), longest_wait_ms_(longest_wait_ms) {
    queue_fd_ = memfd_create("fake-events", MFD_CLOEXEC);
    EXPECT_EQ(ftruncate(queue_fd_, SIM_EVENT_QUEUE_BYTES), 0);
    void* q = mmap(nullptr, SIM_EVENT_QUEUE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, queue_fd_, 0);
    EXPECT_NE(q, MAP_FAILED);
    queue_ = static_cast<sim_event_queue*>(q);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~event_taker() {
    if (thread_.joinable()) thread_.join();
    munmap(queue_, SIM_EVENT_QUEUE_BYTES);
    close(queue_fd_);
    close(wake_fd_);
  }
  // The page, the queue and the wake descriptor, as an mmap reply passes them.
  void reply(int fd, const request& req, uint64_t token, const uint32_t* offsets, size_t len) {
    int page = patterned_page();
    int fds[] = {page, queue_fd_, wake_fd_};
    send_reply_fds(fd, answer(req, 0, 0, token, uint32_t(len)), offsets, len, fds, 3);
    close(page);
  }
  // Waits until the expected writes were taken or the taker gave up on the rest.
  void join() { thread_.join(); }
  const sim_event_queue& queue() const { return *queue_; }
  std::vector<std::pair<uint32_t, uint64_t>> taken;  // (offset, value); the taker's until join
  int sleeps = 0;                                     // the taker's until join

 private:
  void run() {
    constexpr auto GIVE_UP = std::chrono::seconds(10);
    auto last_taken = std::chrono::steady_clock::now();
    int wait_ms = 0;
    while (int(taken.size()) < expected_ && std::chrono::steady_clock::now() - last_taken < GIVE_UP) {
      if (sim_event_drain(queue_, [this](uint32_t o, uint64_t v) { taken.push_back({o, v}); })) {
        wait_ms = 0;
        last_taken = std::chrono::steady_clock::now();
        continue;
      }
      wait_ms = std::min(wait_ms + 1, longest_wait_ms_);
      if (wait_ms == 0) continue;
      pollfd p{wake_fd_, POLLIN, 0};
      ++sleeps;
      poll(&p, 1, wait_ms);
      eventfd_t n;
      eventfd_read(wake_fd_, &n);
    }
  }

  int expected_, longest_wait_ms_;
  int queue_fd_ = -1, wake_fd_ = -1;
  sim_event_queue* queue_ = nullptr;
  std::thread thread_;
};

constexpr uint64_t EVENT_TOKEN = 78;
constexpr uint32_t DOORBELL = 0x60, SIDE = 0x10;

// A simulator whose register page has a side-effect register (SIDE, reads 0xF00D) and
// a write-event register (DOORBELL) whose writes the taker takes, its ioctl answering
// v * 3 + 1; and that page mapped on a descriptor of it. Requests the simulator does not
// expect are counted in `misrouted`.
struct event_card {
  event_card(int expected, int longest_wait_ms)
      : taker(expected, longest_wait_ms), sim([this](int fd, const request& req) { serve(fd, req); }) {
    fd = kvel_dev_open(sim.path());
    if (fd >= 0) page = kvel_dev_mmap(fd, 4096, PROT_READ | PROT_WRITE, KVEL_MMAP_REGS);
  }

  void serve(int fd, const request& req) {
    switch (req.head.op) {
      case SIM_OP_MMAP: {
        uint32_t offsets[] = {SIDE, DOORBELL | SIM_REG_WRITE_EVENT};
        return taker.reply(fd, req, EVENT_TOKEN, offsets, sizeof offsets);
      }
      case SIM_OP_REG_READ:
        return send_reply(fd, answer(req, 0, 0, 0xF00D));
      case SIM_OP_IOCTL: {
        int v;
        memcpy(&v, req.data.data(), sizeof v);
        v = v * 3 + 1;
        return send_reply(fd, answer(req, 0, 0, 0, sizeof v), &v, sizeof v);
      }
    }
    ++misrouted;
    send_reply(fd, answer(req, -1, EINVAL));
  }

  event_taker taker;
  std::atomic<int> misrouted{0};
  fake_sim sim;
  int fd = -1;
  void* page = MAP_FAILED;
};

// Writers write `value` = writer << 32 | i for i = 0, 1, ...: every writer's writes came,
// each once, in its order.
void expect_each_writer_in_order(const std::vector<std::pair<uint32_t, uint64_t>>& taken,
                                 int writers, int writes) {
  ASSERT_EQ(taken.size(), size_t(writers * writes)) << "every write is an event of its own";
  std::vector<int> next(size_t(writers), 0);
  for (const auto& [offset, value] : taken) {
    EXPECT_EQ(offset, DOORBELL);
    const int w = int(value >> 32);
    ASSERT_LT(w, writers);
    EXPECT_EQ(uint32_t(value), uint32_t(next[size_t(w)]++)) << "writer " << w << " out of order";
  }
}

// Every lane that a thread claimed went back when the thread ended, and no writer holds
// the shared lane.
void expect_lanes_free(const sim_event_queue& q) {
  for (uint32_t lane = 0; lane < SIM_EVENT_LANES; ++lane)
    EXPECT_EQ(q.owner[lane].load(), 0u) << "lane " << lane << " still held";
  EXPECT_EQ(q.shared_lock.load(), 0u) << "the shared lane still held";
}

// A write-event register: every write reaches the simulator through the mapping's
// event queue, in the order each thread wrote, none missed: with more writing threads
// than the queue has lanes (some share one), writers that fill their lane faster than
// it is taken, and a simulator that dozes in between. Requests on the same descriptor
// from another thread keep their answers; the register's page is never written and
// reads as plain memory; the lanes go back as their threads end.
TEST(KvelDevProtocol, WriteEventRegistersGoThroughTheQueueInOrder) {
  constexpr int WRITERS = SIM_EVENT_LANES + 4, WRITES = 3000, CALLS = 200;
  event_card card(WRITERS * WRITES, 4);
  auto& [taker, misrouted, sim, fd, page] = card;
  ASSERT_GE(fd, 0);
  ASSERT_NE(page, MAP_FAILED);

  std::atomic<int> wrong{0};
  std::thread calls([&] {
    for (int i = 0; i < CALLS; ++i) {
      int v = i;
      if (kvel_dev_ioctl(fd, KVEL_GET_FIBER, &v) != 0 || v != i * 3 + 1) ++wrong;
      if (i % 10 == 0 && mmio_read64(page, SIDE) != 0xF00D) ++wrong;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < WRITES; ++i) {
        mmio_write64(page, DOORBELL, uint64_t(w) << 32 | uint64_t(i));
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  for (std::thread& t : writers) t.join();
  calls.join();
  taker.join();
  EXPECT_EQ(wrong, 0) << "a call lost its reply beside the write events";
  EXPECT_EQ(misrouted, 0);
  EXPECT_GT(taker.sleeps, 0) << "the taker never dozed: the test shows nothing of waking";
  expect_each_writer_in_order(taker.taken, WRITERS, WRITES);
  expect_lanes_free(taker.queue());
  EXPECT_EQ(static_cast<volatile uint64_t*>(page)[DOORBELL / 8], 0x1000u + DOORBELL)
      << "a write event reached the page";
  EXPECT_EQ(mmio_read64(page, DOORBELL), 0x1000u + DOORBELL) << "a read is plain memory";

  // Once the descriptor is closed, writes go nowhere (nothing would take them).
  kvel_dev_close(fd);
  mmio_write64(page, DOORBELL, 1);
  EXPECT_EQ(kvel_dev_munmap(page, 4096), 0);
}

// Writes that threads order among themselves reach the simulator in that order, though
// each thread writes through a lane of its own (or the shared one): the threads pass a
// baton, and each writes the baton's count before it passes it on, as an application
// whose threads take turns on one connection rings its doorbell. Threads come and go
// in waves, so lanes are given back and claimed again in between. The simulator looks
// at the lanes all the while, so it often sees a write before one that it follows.
TEST(KvelDevProtocol, WritesKeepTheOrderTheThreadsGaveThem) {
  constexpr int WAVES = 3, THREADS = SIM_EVENT_LANES + 1, TURNS = 1500;
  event_card card(WAVES * TURNS, 0);
  auto& [taker, misrouted, sim, fd, page] = card;
  ASSERT_GE(fd, 0);
  ASSERT_NE(page, MAP_FAILED);

  std::atomic<int> baton{0};
  for (int wave = 0; wave < WAVES; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, wave, t] {
        const int first = wave * TURNS, end = first + TURNS;
        for (int turn = first + t; turn < end; turn += THREADS) {
          while (baton.load(std::memory_order_acquire) != turn) std::this_thread::yield();
          mmio_write64(page, DOORBELL, uint64_t(turn));
          baton.store(turn + 1, std::memory_order_release);
        }
      });
    for (std::thread& t : threads) t.join();
  }
  taker.join();
  EXPECT_EQ(misrouted, 0);
  ASSERT_EQ(taker.taken.size(), size_t(WAVES * TURNS));
  for (size_t i = 0; i < taker.taken.size(); ++i)
    ASSERT_EQ(taker.taken[i].second, i) << "a write came before one its thread had seen made";
  expect_lanes_free(taker.queue());
  kvel_dev_close(fd);
  EXPECT_EQ(kvel_dev_munmap(page, 4096), 0);
}

// The child's exit status, or -1 when it has not ended within `limit` (it is killed).
int child_status(pid_t child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked child's thread is another writer than the parent's that forked it, though it
// starts as a copy of it: it writes through a lane of its own while the parent, at the
// same time, goes on writing through the parent's, and no write of either is lost or
// taken twice.
TEST(KvelDevProtocol, ForkedChildWritesThroughALaneOfItsOwn) {
  constexpr int WRITES = 20000;
  event_card card(2 * WRITES, 4);
  auto& [taker, misrouted, sim, fd, page] = card;
  ASSERT_GE(fd, 0);
  ASSERT_NE(page, MAP_FAILED);
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* started = new (shared) std::atomic<int>(0);  // both write once both have started
  mmio_write64(page, DOORBELL, 0);  // the parent's thread holds its lane from here on
  const auto write_from = [page = page, started](uint64_t writer, int first) {
    started->fetch_add(1);
    while (started->load() < 2) {
    }
    for (int i = first; i < WRITES; ++i) mmio_write64(page, DOORBELL, writer << 32 | uint64_t(i));
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_from(1, 0);
    _exit(0);
  }
  write_from(0, 1);
  EXPECT_EQ(child_status(child, std::chrono::seconds(60)), 0);
  taker.join();
  EXPECT_EQ(misrouted, 0);
  expect_each_writer_in_order(taker.taken, 2, WRITES);
  munmap(shared, sizeof(std::atomic<int>));
  kvel_dev_close(fd);
  EXPECT_EQ(kvel_dev_munmap(page, 4096), 0);
}

TEST(KvelDevProtocol, PlainMappingIsNotRegistered) {
  fake_sim sim([](int fd, const request& req) {
    int page = patterned_page();
    send_reply(fd, answer(req, 0), nullptr, 0, page);
    close(page);
  });
  int fd = kvel_dev_open(sim.path());
  ASSERT_GE(fd, 0);
  void* page = kvel_dev_mmap(fd, 4096, PROT_READ, KVEL_MMAP_FIBER_CONF);
  ASSERT_NE(page, MAP_FAILED);
  EXPECT_EQ(mmio_side_effect_maps.load(), 0);
  EXPECT_EQ(mmio_read64(page, 0x10), 0x1010u);
  EXPECT_EQ(kvel_dev_munmap(page, 4096), 0);
  kvel_dev_close(fd);
}

// A reply that comes after its caller gave up must not be taken for the answer to
// the next call: here the fake sends an outdated reply (with a descriptor) first.
TEST(KvelDevProtocol, OutdatedReplyIsDropped) {
  fake_sim sim([](int fd, const request& req) {
    sim_reply late = answer(req, 0, 0, 0, 4);
    late.seq -= 1;
    int stray = memfd_create("stray", MFD_CLOEXEC);
    uint32_t word = 0xDEAD;
    send_reply(fd, late, &word, sizeof word, stray);
    close(stray);
    int value = 1234;
    send_reply(fd, answer(req, 0, 0, 0, sizeof value), &value, sizeof value);
  });
  int fd = kvel_dev_open(sim.path());
  ASSERT_GE(fd, 0);
  int khz = 0;
  EXPECT_EQ(kvel_dev_ioctl(fd, KVEL_TSC_KHZ, &khz), 0);
  EXPECT_EQ(khz, 1234);
  sim.wait_handled(1);
  EXPECT_EQ(memfd_count(), 0) << "the outdated reply's descriptor leaked";
  kvel_dev_close(fd);
}

// Replies that break the format fail the call with EPROTO (or ENODEV for a hang-up),
// leak nothing, and leave the descriptor usable for the next call.
TEST(KvelDevProtocol, MalformedRepliesAreRefused) {
  enum fault {
    BAD_MAGIC,
    LEN_MISMATCH,
    SHORT_OUTPUT,
    EXTRA_OUTPUT,
    STRAY_FD,
    MAP_WITHOUT_FD,
    HANG_UP
  };
  std::atomic<int> current{BAD_MAGIC};
  fake_sim sim([&](int fd, const request& req) {
    int value = 99;
    if (req.head.arg0 == KVEL_DEV_PROBE) return send_reply(fd, answer(req, 0));  // the health check
    sim_reply rep = answer(req, 0, 0, 0, sizeof value);
    switch (current.load()) {
      case BAD_MAGIC:
        rep.magic = 0;
        return send_reply(fd, rep, &value, sizeof value);
      case LEN_MISMATCH:
        rep.len = 2;
        return send_reply(fd, rep, &value, sizeof value);
      case SHORT_OUTPUT:
        rep.len = 2;
        return send_reply(fd, rep, &value, 2);
      case EXTRA_OUTPUT: {
        unsigned char big[64] = {};
        rep.len = sizeof big;
        return send_reply(fd, rep, big, sizeof big);
      }
      case STRAY_FD: {
        int stray = memfd_create("stray", MFD_CLOEXEC);
        send_reply(fd, rep, &value, sizeof value, stray);
        close(stray);
        return;
      }
      case MAP_WITHOUT_FD:
        return send_reply(fd, answer(req, 0));
      case HANG_UP:
        shutdown(fd, SHUT_RDWR);
        return;
    }
  });
  struct case_t {
    fault f;
    int err;
  } cases[] = {{BAD_MAGIC, EPROTO},    {LEN_MISMATCH, EPROTO}, {SHORT_OUTPUT, EPROTO},
               {EXTRA_OUTPUT, EPROTO}, {STRAY_FD, EPROTO},     {MAP_WITHOUT_FD, EPROTO},
               {HANG_UP, ENODEV}};
  int requests = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.f);
    current = c.f;
    int fd = kvel_dev_open(sim.path());
    ASSERT_GE(fd, 0);
    errno = 0;
    if (c.f == MAP_WITHOUT_FD) {
      EXPECT_EQ(kvel_dev_mmap(fd, 4096, PROT_READ, KVEL_MMAP_FIBER_CONF), MAP_FAILED);
    } else {
      int khz = 0;
      EXPECT_EQ(kvel_dev_ioctl(fd, KVEL_TSC_KHZ, &khz), -1);
    }
    EXPECT_EQ(errno, c.err);
    sim.wait_handled(++requests);
    EXPECT_EQ(memfd_count(), 0) << "a passed descriptor leaked";
    if (c.f != HANG_UP) {
      EXPECT_EQ(kvel_dev_ioctl(fd, KVEL_DEV_PROBE, nullptr), 0) << "descriptor unusable";
      ++requests;
    }
    kvel_dev_close(fd);
  }
}

// Several threads, each with its own descriptor, get their own answers.
TEST(KvelDevProtocol, ConcurrentDescriptorsKeepTheirAnswers) {
  fake_sim sim([](int fd, const request& req) {
    int v;
    memcpy(&v, req.data.data(), sizeof v);
    v = v * 3 + 1;
    send_reply(fd, answer(req, 0, 0, 0, sizeof v), &v, sizeof v);
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      int fd = kvel_dev_open(sim.path());
      for (int i = 0; i < 200; ++i) {
        int v = t * 1000 + i;
        if (kvel_dev_ioctl(fd, KVEL_GET_FIBER, &v) != 0 || v != (t * 1000 + i) * 3 + 1) ++wrong;
      }
      kvel_dev_close(fd);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// A descriptor whose reply is late holds up no other descriptor's exchange: the other
// connection's set-up goes on, and the late reply still reaches its caller.
TEST(KvelDevProtocol, LateReplyHoldsUpNoOtherDescriptor) {
  std::atomic<bool> slow_arrived{false}, other_done{false};
  fake_sim sim([&](int fd, const request& req) {
    int v;
    memcpy(&v, req.data.data(), sizeof v);
    if (v == 1) {
      slow_arrived = true;
      // Answered once the other exchange is over; bounded, so that a layer that makes
      // the other wait for this one fails the test instead of hanging it.
      for (int i = 0; i < 10000 && !other_done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    v = v * 3 + 1;
    send_reply(fd, answer(req, 0, 0, 0, sizeof v), &v, sizeof v);
  });
  const int slow_fd = kvel_dev_open(sim.path());
  const int other_fd = kvel_dev_open(sim.path());
  ASSERT_GE(slow_fd, 0);
  ASSERT_GE(other_fd, 0);
  int slow_v = 1, slow_rc = -1;
  std::thread slow([&] { slow_rc = kvel_dev_ioctl(slow_fd, KVEL_GET_FIBER, &slow_v); });
  while (!slow_arrived) std::this_thread::yield();
  int v = 2;
  EXPECT_EQ(kvel_dev_ioctl(other_fd, KVEL_GET_FIBER, &v), 0);
  EXPECT_EQ(v, 7);
  other_done = true;
  slow.join();
  EXPECT_EQ(slow_rc, 0) << "the late reply timed out: the other exchange waited for it";
  EXPECT_EQ(slow_v, 4);
  kvel_dev_close(slow_fd);
  kvel_dev_close(other_fd);
}

}  // namespace

// An exchange on a descriptor that forked processes share is one call, as a driver's read
// or ioctl is: each process gets the answers to its own requests, never another's, while
// all of them ask at once (a prefork server's children accepting on one listener).
TEST(KvelDevProtocol, ProcessesSharingADescriptorKeepTheirAnswers) {
  constexpr int PROCESSES = 4, CALLS = 300;
  fake_sim sim([](int fd, const request& req) {
    int v;
    memcpy(&v, req.data.data(), sizeof v);
    v = v * 3 + 1;
    if (v % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    send_reply(fd, answer(req, 0, 0, 0, sizeof v), &v, sizeof v);
  });
  const int fd = kvel_dev_open(sim.path());
  ASSERT_GE(fd, 0);
  // 0, or 1 at a process's first call that failed or came back with another's answer
  // (a call whose answer went elsewhere waits out the layer's time limit).
  const auto ask = [fd](int who) {
    for (int i = 0; i < CALLS; ++i) {
      int v = who * 100000 + i;
      if (kvel_dev_ioctl(fd, KVEL_GET_FIBER, &v) != 0 || v != (who * 100000 + i) * 3 + 1) return 1;
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (int who = 1; who < PROCESSES; ++who) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ask(who));
    children.push_back(child);
  }
  EXPECT_EQ(ask(0), 0);
  for (pid_t child : children) EXPECT_EQ(child_status(child, std::chrono::seconds(120)), 0);
  kvel_dev_close(fd);
}

// A process that dies in the middle of an exchange on a shared descriptor hands its turn
// on: the next caller's exchange goes through with its own answer, and the dead one's
// late reply is not taken for it.
TEST(KvelDevProtocol, ProcessDyingInAnExchangeHoldsUpNoOther) {
  std::atomic<bool> stuck_arrived{false};
  request stuck;  // the fake's own
  fake_sim sim([&](int fd, const request& req) {
    int v;
    memcpy(&v, req.data.data(), sizeof v);
    if (v == 1) {  // the child's: answered only once the next request came
      stuck = req;
      stuck_arrived = true;
      return;
    }
    int late = 1 * 3 + 1;
    send_reply(fd, answer(stuck, 0, 0, 0, sizeof late), &late, sizeof late);
    v = v * 3 + 1;
    send_reply(fd, answer(req, 0, 0, 0, sizeof v), &v, sizeof v);
  });
  const int fd = kvel_dev_open(sim.path());
  ASSERT_GE(fd, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int v = 1;
    kvel_dev_ioctl(fd, KVEL_GET_FIBER, &v);
    _exit(0);
  }
  while (!stuck_arrived) std::this_thread::yield();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  int v = 2;
  EXPECT_EQ(kvel_dev_ioctl(fd, KVEL_GET_FIBER, &v), 0);
  EXPECT_EQ(v, 7);
  kvel_dev_close(fd);
}
