// Initial sequence numbers: a 4 us clock plus a keyed hash of the 4-tuple, with a key
// that is the host's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tcp/tcp_isn.h"

namespace {

using vyxtcp::tcp_four_tuple;
using vyxtcp::tcp_isn_at;

constexpr uint64_t KEY[2] = {0x0123456789abcdefull, 0xfedcba9876543210ull};
constexpr uint64_t OTHER_KEY[2] = {0x0123456789abcdefull, 0xfedcba9876543211ull};
constexpr tcp_four_tuple TUPLE{0xc6120001, 0xc6120002, 40000, 80};

TEST(tcp_isn, the_clock_adds_one_per_4_us_and_wraps) {
  const uint32_t at0 = tcp_isn_at(KEY, TUPLE, 0);
  EXPECT_EQ(tcp_isn_at(KEY, TUPLE, 3999), at0);
  EXPECT_EQ(tcp_isn_at(KEY, TUPLE, 4000), at0 + 1);
  EXPECT_EQ(tcp_isn_at(KEY, TUPLE, 1000000000), at0 + 250000);
  // 2^32 ticks later (about 4.8 hours) it has gone round once.
  EXPECT_EQ(tcp_isn_at(KEY, TUPLE, int64_t(4000) << 32), at0);
}

TEST(tcp_isn, each_part_of_the_tuple_and_the_key_changes_the_offset) {
  const uint32_t base = tcp_isn_at(KEY, TUPLE, 0);
  struct variant {
    const char* name;
    tcp_four_tuple t;
    const uint64_t* key;
  } cases[] = {
      {"local ip", {0xc6120003, 0xc6120002, 40000, 80}, KEY},
      {"remote ip", {0xc6120001, 0xc6120004, 40000, 80}, KEY},
      {"local port", {0xc6120001, 0xc6120002, 40001, 80}, KEY},
      {"remote port", {0xc6120001, 0xc6120002, 40000, 81}, KEY},
      {"addresses swapped", {0xc6120002, 0xc6120001, 40000, 80}, KEY},
      {"ports swapped", {0xc6120001, 0xc6120002, 80, 40000}, KEY},
      {"key", TUPLE, OTHER_KEY},
  };
  for (const variant& c : cases) EXPECT_NE(tcp_isn_at(c.key, c.t, 0), base) << c.name;
}

// The SipHash-2-4 of the tuple's 12 bytes (local address, remote address, local port,
// remote port, little-endian), by the reference vectors' key 00 01 .. 0f over the
// message 00 01 .. 0b.
TEST(tcp_isn, the_hash_is_siphash_2_4) {
  const uint64_t key[2] = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  const tcp_four_tuple t{0x03020100, 0x07060504, 0x0908, 0x0b0a};
  EXPECT_EQ(vyxtcp::tcp_isn_hash(key, t), 0x751e8fbc860ee5fbull);
}

TEST(tcp_isn, the_host_key_gives_a_number) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(vyxtcp::tcp_choose_isn(TUPLE, &a), 0);
  ASSERT_EQ(vyxtcp::tcp_choose_isn(TUPLE, &b), 0);
  EXPECT_LT(b - a, 250000u * 10);  // the same key: only the clock moved
}

// A directory of its own under /tmp, removed with what it holds at the end.
struct temp_dir {
  std::string path;
  temp_dir() {
    char name[] = "/tmp/tcp_isn_test.XXXXXX";
    path = mkdtemp(name) ? name : "";
  }
  ~temp_dir() {
    if (!path.empty()) std::system(("rm -rf " + path).c_str());
  }
};

constexpr const char* BOOT_ID = "0123abcd-4567-89ef-fedc-ba9876543210\n";
constexpr uint64_t BOOT_KEY[2] = {0x0123abcd456789efull, 0xfedcba9876543210ull};

std::string write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  chmod(path.c_str(), mode);
  return path;
}

// Root makes the key in a directory it makes, 0600 for root alone; every reading after
// (another process's) finds the same, and making it again keeps it, readable by the
// group named then.
TEST(tcp_isn, root_makes_the_host_key_once_and_later_readers_share_it) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes the key";
  temp_dir d;
  ASSERT_FALSE(d.path.empty());
  const std::string key_path = d.path + "/vyx/tcp_isn_key";
  ASSERT_EQ(vyxtcp::tcp_make_host_isn_key(key_path.c_str(), -1), 0);
  struct stat st{};
  ASSERT_EQ(stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_size, 16);
  uint64_t a[2] = {}, b[2] = {};
  ASSERT_EQ(vyxtcp::tcp_host_isn_key(key_path.c_str(), "/nonexistent", a), 0);
  ASSERT_EQ(vyxtcp::tcp_make_host_isn_key(key_path.c_str(), 100), 0);
  ASSERT_EQ(stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 100u);
  ASSERT_EQ(vyxtcp::tcp_host_isn_key(key_path.c_str(), "/nonexistent", b), 0);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  EXPECT_FALSE(a[0] == 0 && a[1] == 0);
}

// A key file that others may write is no secret: the boot id stands in, as it does
// where the file cannot be had at all.
TEST(tcp_isn, without_a_sound_key_file_the_boot_id_is_the_key) {
  temp_dir d;
  ASSERT_FALSE(d.path.empty());
  const std::string boot_id = write_file(d.path + "/boot_id", BOOT_ID, 0644);
  const std::string writable = write_file(d.path + "/writable", std::string(16, 'k'), 0666);
  const std::string no_dir = d.path + "/not_a_dir/key";
  write_file(d.path + "/not_a_dir", "", 0644);
  for (const std::string& path : {writable, no_dir}) {
    SCOPED_TRACE(path);
    uint64_t key[2] = {};
    ASSERT_EQ(vyxtcp::tcp_host_isn_key(path.c_str(), boot_id.c_str(), key), 0);
    EXPECT_EQ(key[0], BOOT_KEY[0]);
    EXPECT_EQ(key[1], BOOT_KEY[1]);
  }
  uint64_t key[2];
  EXPECT_EQ(vyxtcp::tcp_host_isn_key(no_dir.c_str(), "/nonexistent", key), -1);
}

}  // namespace
