// Parsing a received segment once: header fields in host order, the bounded option
// reader, and malformed headers and options.
#include <gtest/gtest.h>

#include <vector>

#include "tcp/tcp_segment.h"
#include "tcp_engine_fixture.h"

namespace {

using vyxtcp::tcp_parse_options;
using vyxtcp::tcp_parse_segment;
using vyxtcp::tcp_segment;
using vyxtcp_test::tcp_bytes;

TEST(tcp_segment, parse_header_fields_host_order) {
  // Flags 0x11 are FIN and ACK; four NOP option bytes make the header 24 bytes, so the data offset
  // is 6 and the 7 payload bytes start at byte 24. The ports come from the fixture's defaults.
  const auto b = tcp_bytes(0x01020304, 0xa0b0c0d0, 0x11, 0x1234, {1, 1, 1, 1}, 7);
  tcp_segment s;
  ASSERT_TRUE(tcp_parse_segment(b.data(), b.size(), &s));
  EXPECT_EQ(s.src_port, 12345);
  EXPECT_EQ(s.dst_port, 8080);
  EXPECT_EQ(s.seq.v, 0x01020304u);
  EXPECT_EQ(s.ack.v, 0xa0b0c0d0u);
  EXPECT_EQ(s.data_offset, 6);
  EXPECT_EQ(s.flags, 0x11);
  EXPECT_EQ(s.window, 0x1234);
  EXPECT_EQ(s.payload_len, 7u);
  EXPECT_EQ(s.payload, b.data() + 24);
  // The FIN's sequence number lies past the payload: 0x01020304 + 7 = 0x0102030b.
  EXPECT_EQ(s.fin_seq().v, 0x0102030bu);
}

TEST(tcp_segment, parse_rejects_malformed_headers) {
  // A bare 20-byte header with no options and no payload, so any data offset above 5 overruns the
  // buffer.
  auto b = tcp_bytes(1, 2, 0x10, 100, {}, 0);
  tcp_segment s;
  EXPECT_FALSE(tcp_parse_segment(b.data(), 19, &s));            // shorter than the base header
  EXPECT_FALSE(tcp_parse_segment(nullptr, 40, &s));
  for (uint8_t off : {0, 1, 4}) {                                // data offset below 5
    // The data offset is the high nibble of byte 12, counted in 32-bit words.
    b[12] = uint8_t(off << 4);
    EXPECT_FALSE(tcp_parse_segment(b.data(), b.size(), &s)) << int(off);
  }
  b[12] = 0x60;                                                  // claims 24 bytes of 20
  EXPECT_FALSE(tcp_parse_segment(b.data(), b.size(), &s));
  // Offset 15 claims 60 bytes, the largest the nibble allows, far past the 20 given.
  b[12] = 0xf0;
  EXPECT_FALSE(tcp_parse_segment(b.data(), b.size(), &s));
}

// One row of expectations for the option reader: mss 0 stands for no usable MSS, and wscale counts
// only when has_wscale is set.
struct option_case {
  const char* name;
  std::vector<uint8_t> bytes;
  uint16_t mss;
  uint8_t has_wscale;
  uint8_t wscale;
};

TEST(tcp_segment, options_table) {
  // MSS is read big-endian (0x0578 = 1400, 0x05b4 = 1460), a scale above 14 is held at 14, and a
  // walk stopped by an end, a bad length or a short buffer keeps what it took before the stop.
  const option_case cases[] = {
      {"none", {}, 0, 0, 0},
      {"mss", {2, 4, 0x05, 0x78}, 1400, 0, 0},
      {"mss zero means the default", {2, 4, 0, 0}, 0, 0, 0},
      {"first mss counts, a zero included", {2, 4, 0, 0, 2, 4, 0x05, 0x78}, 0, 0, 0},
      {"mss and scale", {2, 4, 0x05, 0xb4, 1, 3, 3, 7}, 1460, 1, 7},
      {"scale 14 taken", {3, 3, 14}, 0, 1, 14},
      {"scale 15 clamped", {3, 3, 15}, 0, 1, 14},
      {"scale 255 clamped", {3, 3, 255}, 0, 1, 14},
      {"scale 0 is present", {3, 3, 0}, 0, 1, 0},
      {"timestamp and sack skipped", {4, 2, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 3, 3, 5}, 0, 1, 5},
      {"sack block skipped", {5, 10, 0, 0, 0, 1, 0, 0, 0, 2, 2, 4, 1, 0}, 256, 0, 0},
      {"unknown kind skipped by length", {30, 4, 9, 9, 2, 4, 1, 0}, 256, 0, 0},
      {"end stops the walk", {0, 2, 4, 1, 0}, 0, 0, 0},
      {"length 0 stops the walk", {30, 0, 2, 4, 1, 0}, 0, 0, 0},
      {"length 1 stops the walk", {30, 1, 2, 4, 1, 0}, 0, 0, 0},
      {"mss with the wrong length", {2, 3, 5, 3, 3, 3}, 0, 0, 0},
      {"scale with the wrong length", {3, 4, 7, 0, 2, 4, 1, 0}, 0, 0, 0},
      {"length beyond the end", {1, 2, 4, 5}, 0, 0, 0},
      {"kind as the last byte", {1, 1, 1, 3}, 0, 0, 0},
      {"taken before a bad option", {2, 4, 1, 0, 8, 200}, 256, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = tcp_parse_options(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(o.mss, c.mss);
    EXPECT_EQ(o.has_wscale, c.has_wscale);
    EXPECT_EQ(o.wscale, c.wscale);
  }
}

// MSS and window scale count only on a SYN: on any other segment the options are not
// taken, whatever they say.
TEST(tcp_segment, options_taken_on_syn_only) {
  // MSS 1400 and scale 7, padded with a NOP to a whole 32-bit word.
  const std::vector<uint8_t> opts = {2, 4, 0x05, 0x78, 3, 3, 7, 1};
  const struct {
    uint8_t flags;
    bool taken;
  } cases[] = {{0x02, true}, {0x12, true}, {0x10, false}, {0x18, false}, {0x11, false}, {0x04, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.flags));
    const auto b = tcp_bytes(1, 2, c.flags, 100, opts, 4);
    tcp_segment s;
    ASSERT_TRUE(tcp_parse_segment(b.data(), b.size(), &s));
    EXPECT_EQ(s.opt.mss, c.taken ? 1400 : 0);
    EXPECT_EQ(s.opt.has_wscale, c.taken ? 1 : 0);
    EXPECT_EQ(s.opt.wscale, c.taken ? 7 : 0);
    // The options never shorten the payload, whether or not they are taken.
    EXPECT_EQ(s.payload_len, 4u);
  }
}

// The reader's bound is the header's, not the buffer's: option bytes past the data
// offset are payload.
TEST(tcp_segment, options_end_at_data_offset) {
  // A SYN-ACK, so the options would count, with a 24-byte header of four NOPs and 8 payload bytes.
  auto b = tcp_bytes(1, 2, 0x12, 100, {1, 1, 1, 1}, 8);
  const uint8_t beyond[] = {2, 4, 0x05, 0x78};
  // A whole MSS option written into the payload, just past the data offset.
  std::copy(beyond, beyond + 4, b.begin() + 24);
  tcp_segment s;
  ASSERT_TRUE(tcp_parse_segment(b.data(), b.size(), &s));
  EXPECT_EQ(s.opt.mss, 0);
  b[23] = 2;  // an MSS kind as the last option byte: its length would be payload
  ASSERT_TRUE(tcp_parse_segment(b.data(), b.size(), &s));
  EXPECT_EQ(s.opt.mss, 0);
}

}  // namespace
