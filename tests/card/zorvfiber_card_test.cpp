// The fiber object against the simulator's pages (ports in zorvfiber_card_test.conf):
// the checks of init with their messages, link status, VLAN slots, delays, and the
// daemon-side writers as another process (the simulator's control socket) sees them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fiber_fixture.h"
#include "setup_keep.h"
#include "ts_adjust.h"
#include "zorvfiber.h"

namespace {

const std::string DEV = "/dev/zorvnic_0";
const std::string DEV_ID = "0";
// Register numbers are indices of 64-bit words within a page, as the byte offset 8 * reg in the
// reset test shows.
constexpr int REG_APPLY = 1, REG_MAC = 5, REG_STATUS = 13, REG_IP = 14, REG_MASK = 15;
// The fifteen VLAN slots 0 to 14 are registers 16 to 30. A port's reset register in the global
// page is GLOBAL_RESET0 plus that port's fiber index.
constexpr int REG_VLAN0 = 16, REG_VLAN14 = 30, GLOBAL_RESET0 = 4;

// Puts the VLAN id in the high 32 bits and the IPv4 address in the low 32 bits, so vlan_reg(100,
// 0xC6120001) gives 0x00000064C6120001.
uint64_t vlan_reg(uint64_t vlan, uint32_t ip) { return vlan << 32 | ip; }

// One port's descriptor and a fiber object on it, unmapped at the end.
struct port_fiber {
  zt::port_fd port;
  kvel::zorvfiber f;
  std::string out;  // what init printed

  // port is declared before f, so the descriptor is open before the fiber object is built on
  // port.fd.
  explicit port_fiber(int index) : port(DEV, index), f(port.fd) {}
  int init(bool read_only) {
    testing::internal::CaptureStdout();
    // Stdout is captured around init, and the capture always ends after init returns, so its
    // diagnostics can be compared word for word.
    int r = f.init(port.fiber, read_only);
    out = testing::internal::GetCapturedStdout();
    return r;
  }
  // The destructor body runs before the members are destroyed, so the pages are unmapped while the
  // port's descriptor is still open.
  ~port_fiber() { f.unmap(); }
};

class Fiber : public testing::Test {
 protected:
  void SetUp() override { ZT_REQUIRE_LAUNCHED(); }
};

// A read-only init of port 0 succeeds silently with type 1 and link status. The id matches
// register 0 of port 0's page, and unmap sets both page pointers back to null.
TEST_F(Fiber, InitMapsBothPagesOnce) {
  port_fiber p(0);
  ASSERT_GE(p.port.fiber, 0);
  ASSERT_EQ(p.init(true), 0) << p.out;
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.f.mapped_, 1);
  EXPECT_EQ(p.f.type_, 1);
  EXPECT_EQ(p.f.has_link_status_, 1);
  EXPECT_EQ(p.f.read_id(), zt::fiber_get(0, 0));
  ASSERT_NE(p.f.global_, nullptr);
  auto* conf = p.f.conf_;
  auto* global = p.f.global_;
  // A repeated init returns 0 and keeps the existing mappings.
  EXPECT_EQ(p.init(true), 0);
  EXPECT_EQ(p.f.conf_, conf) << "a second init maps nothing new";
  EXPECT_EQ(p.f.global_, global);
  p.f.unmap();
  EXPECT_EQ(p.f.conf_, nullptr);
  EXPECT_EQ(p.f.global_, nullptr);
  // The probe ioctl still succeeds on the descriptor after unmap, which shows unmap does not close
  // it.
  EXPECT_EQ(kvel::kvel_dev_ioctl(p.port.fd, kvel::KVEL_DEV_PROBE, nullptr), 0)
      << "the descriptor belongs to the builder and stays open";
}

struct init_case {
  int port;
  int result;
  std::string message;  // the diagnostic text after "zorvfiber:init():<line> "
  int type;
  int has_link_status;
};

class FiberInit : public Fiber, public testing::WithParamInterface<init_case> {};

TEST_P(FiberInit, ChecksIdentityAndType) {
  const init_case& c = GetParam();
  port_fiber p(c.port);
  EXPECT_EQ(p.init(true), c.result);
  if (c.message.empty()) {
    EXPECT_EQ(p.out, "");
  } else {
    EXPECT_NE(p.out.find("zorvfiber:init():"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find(" " + c.message), std::string::npos) << p.out;
  }
  // mapped_ follows success alone, so a failed init leaves nothing mapped.
  EXPECT_EQ(p.f.mapped_, c.result == 0 ? 1 : 0);
  if (c.result == 0) {
    EXPECT_EQ(p.f.type_, c.type);
    EXPECT_EQ(p.f.has_link_status_, c.has_link_status);
  }
}

// Port 1 has a wrong identity and port 2 an unknown type 3; both fail. Ports 3 to 6 succeed with
// types 2, 1, 0 and -1, and only port 4 lacks link status.
INSTANTIATE_TEST_SUITE_P(
    Ports, FiberInit,
    testing::Values(init_case{1, -1, "Global fiber register error, id not correct (11000200)\n", 0, 0},
                    init_case{2, -1, "Error unknown fiber type 3\n", 0, 0},
                    init_case{3, 0, "", 2, 1}, init_case{4, 0, "", 1, 0},
                    init_case{5, 0, "", 0, 1}, init_case{6, 0, "", -1, 1}));

// The simulator may publish a forced link on its next pass.
int link_after(kvel::zorvfiber& f, int expected) {
  // Polls up to 200 times at 5 ms, about one second, and returns the last reading, so a timeout
  // shows up as the stale value.
  for (int i = 0; i < 200 && f.link_up() != expected; ++i) usleep(5000);
  return f.link_up();
}

TEST_F(Fiber, LinkFollowsTheCard) {
  port_fiber p(0);
  ASSERT_EQ(p.init(true), 0);
  ASSERT_EQ(zt::sim_ctl("link 0 down").status, 0);
  EXPECT_EQ(link_after(p.f, 0), 0);
  ASSERT_EQ(zt::sim_ctl("link 0 up").status, 0);
  EXPECT_EQ(link_after(p.f, 1), 1);
  // Hands the link back to the simulator so later tests see its own state; the result is not
  // checked.
  zt::sim_ctl("link 0 auto");
}

TEST_F(Fiber, PortWithoutLinkStatusIsAlwaysUp) {
  port_fiber p(4);
  ASSERT_EQ(p.init(true), 0);
  // The status register is cleared, yet link_up reports 1 because this port was set up without
  // link status.
  zt::fiber_set(4, REG_STATUS, 0);
  EXPECT_EQ(p.f.link_up(), 1);
}

TEST_F(Fiber, VlanSlotsOfTheCardsPage) {
  port_fiber p(0);
  ASSERT_EQ(p.init(true), 0);
  zt::fiber_set(0, REG_VLAN14, vlan_reg(100, 0xC6120001));
  // get_vlan_set returns the lowest matching slot plus one, so the VLAN in slot 14 gives 15.
  EXPECT_EQ(p.f.get_vlan_set(100), 15);
  zt::fiber_set(0, REG_VLAN0 + 1, vlan_reg(100, 0));
  zt::fiber_set(0, REG_VLAN0 + 4, vlan_reg(100, 0));
  // Once slots 1 and 4 also hold VLAN 100, the lowest one wins and 2 comes back; a VLAN that is in
  // no slot gives -1.
  EXPECT_EQ(p.f.get_vlan_set(100), 2);
  EXPECT_EQ(p.f.get_vlan_set(101), -1);
  // Clears the slots written here so later tests on port 0 start with them empty.
  for (int r : {REG_VLAN0 + 1, REG_VLAN0 + 4, REG_VLAN14}) zt::fiber_set(0, r, 0);
}

TEST_F(Fiber, DelaysFromThePortNegativeAsZero) {
  port_fiber p(5);
  ASSERT_EQ(p.init(true), 0);
  EXPECT_EQ(p.f.get_pmapcsmac_tx_delay_ps(), 0);  // configured -5
  EXPECT_EQ(p.f.get_pmapcsmac_rx_delay_ps(), 123456);
  int64_t tx = -1, rx = -1;
  // Reading by descriptor and fiber index gives the same numbers as the object's own getters.
  kvel::read_port_delays(p.port.fd, p.port.fiber, &tx, &rx);
  EXPECT_EQ(tx, 0);
  EXPECT_EQ(rx, 123456);
}

// While a handle lives, a port's pages are mapped once for every connection's delays:
// what the port's registers hold at each read is what the read gives, and a port whose
// page fails keeps failing with its diagnostics, not with a page kept from another.
TEST_F(Fiber, KeptPagesFollowThePortsDelays) {
  const kvel::setup_keep_user kept;
  port_fiber five(5);
  const struct {
    uint64_t tx_reg, rx_reg;
    int64_t tx, rx;
  } delays[] = {{uint64_t(-5), 123456, 0, 123456}, {777, 888, 777, 888}, {0, 0x7fffffff, 0, 0x7fffffff}};
  for (const auto& d : delays) {
    zt::fiber_set(5, 43, d.tx_reg);
    zt::fiber_set(5, 44, d.rx_reg);
    // Each row is read twice, so a kept mapping must show the registers' new contents and not an
    // earlier value.
    for (int again = 0; again < 2; ++again) {
      int64_t tx = -1, rx = -1;
      kvel::read_port_delays(five.port.fd, five.port.fiber, &tx, &rx);
      EXPECT_EQ(tx, d.tx) << "register " << int64_t(d.tx_reg) << ", read " << again;
      EXPECT_EQ(rx, d.rx) << "register " << d.rx_reg << ", read " << again;
    }
  }
  // Puts back port 5's configured delays for the tests that follow.
  zt::fiber_set(5, 43, uint64_t(-5));
  zt::fiber_set(5, 44, 123456);
  port_fiber bad(1);  // wrong identity: init fails, every time
  for (int again = 0; again < 2; ++again) {
    int64_t tx = -1, rx = -1;
    testing::internal::CaptureStdout();
    kvel::read_port_delays(bad.port.fd, bad.port.fiber, &tx, &rx);
    const std::string out = testing::internal::GetCapturedStdout();
    // A failed init yields 0 for both delays and prints its diagnostic on each read.
    EXPECT_EQ(tx, 0);
    EXPECT_EQ(rx, 0);
    EXPECT_NE(out.find("id not correct"), std::string::npos) << "read " << again << ": " << out;
  }
}

TEST_F(Fiber, DaemonWritesMacAddressAndMask) {
  port_fiber p(0);
  ASSERT_EQ(p.init(false), 0) << p.out;
  const uint8_t mac[6] = {0x02, 0x5A, 0xAB, 0xCD, 0xEF, 0x01};
  // Apply is cleared first, so a 1 afterwards shows the writer set it.
  zt::fiber_set(0, REG_APPLY, 0);
  testing::internal::CaptureStdout();
  p.f.setup_mac_ip_regs(mac, 0xC6120001, 0xFFFFFF00);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The MAC bytes are packed most significant first: 02 5A AB CD EF 01 becomes 0x025AABCDEF01.
  EXPECT_EQ(zt::fiber_get(0, REG_MAC), 0x025AABCDEF01u);
  EXPECT_EQ(zt::fiber_get(0, REG_IP), 0xC6120001u);
  EXPECT_EQ(zt::fiber_get(0, REG_MASK), 0xFFFFFF00u);
  EXPECT_EQ(zt::fiber_get(0, REG_APPLY), 1u);
}

// Reads the fifteen VLAN slot registers of port k in order, so a whole table can be compared at
// once.
std::vector<uint64_t> vlan_regs(int k) {
  std::vector<uint64_t> v;
  for (int r = REG_VLAN0; r <= REG_VLAN14; ++r) v.push_back(zt::fiber_get(k, r));
  return v;
}

TEST_F(Fiber, DaemonWritesVlanSlots) {
  port_fiber p(0);
  ASSERT_EQ(p.init(false), 0);
  p.f.set_vlan_set(14, 100, 0xC6120A01);
  EXPECT_EQ(zt::fiber_get(0, REG_VLAN14), vlan_reg(100, 0xC6120A01));
  auto before = vlan_regs(0);
  testing::internal::CaptureStdout();
  // Slot 15 lies past the last slot, so the write is refused with a message and the table stays as
  // it was.
  p.f.set_vlan_set(15, 200, 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("zorvfiber:set_vlan_set():"), std::string::npos) << out;
  EXPECT_NE(out.find(" Only 15 VLANs are supported\n"), std::string::npos) << out;
  EXPECT_EQ(vlan_regs(0), before);
  // Writing VLAN 0 with address 0 clears the slot to zero.
  p.f.set_vlan_set(14, 0, 0);
  EXPECT_EQ(zt::fiber_get(0, REG_VLAN14), 0u);
}

// The time port's address goes to the time module by the driver, not into the page.
TEST_F(Fiber, TimePortAddressGoesToTheDriver) {
  port_fiber p(3);
  ASSERT_EQ(p.init(false), 0);
  // Seeds apply, IP and mask with marker values 0x5EED0000 plus the register number, so any write
  // by the daemon side would show.
  for (int r : {REG_APPLY, REG_IP, REG_MASK}) zt::fiber_set(3, r, 0x5EED0000u + r);
  auto vlans = vlan_regs(3);
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  testing::internal::CaptureStdout();
  p.f.setup_mac_ip_regs(mac, 0xC6120301, 0xFFFFFF00);
  p.f.set_vlan_set(0, 100, 0xC6120301);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the driver took the address";
  EXPECT_EQ(zt::fiber_get(3, REG_MAC), 0x021122334455u);
  // The simulator's counters show the MAC and IP that the driver handed to the time module.
  std::string counters = zt::sim_ctl("counters 3").out;
  EXPECT_NE(counters.find("time_mac 0x021122334455\n"), std::string::npos) << counters;
  EXPECT_NE(counters.find("time_ip 0xc6120301"), std::string::npos) << counters;
  for (int r : {REG_APPLY, REG_IP, REG_MASK}) EXPECT_EQ(zt::fiber_get(3, r), 0x5EED0000u + r) << r;
  EXPECT_EQ(vlan_regs(3), vlans);
}

TEST_F(Fiber, RefusedTimeAddressIsReported) {
  port_fiber p(6);  // type -1 counts as no ordinary port, but the driver's port is one
  ASSERT_EQ(p.init(false), 0);
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 6};
  testing::internal::CaptureStdout();
  // The driver refuses address 1 with mask 2, and the writer reports the error text.
  p.f.setup_mac_ip_regs(mac, 1, 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("zorvfiber:setup_mac_ip_regs():"), std::string::npos) << out;
  EXPECT_NE(out.find(" Error setting time module address: Invalid argument\n"), std::string::npos)
      << out;
}

// A second process with its own read-only view of the global page must see the reset
// register at 1 during the pulse.
TEST_F(Fiber, ResetPulseSeenByAnotherProcess) {
  port_fiber p(0);
  ASSERT_EQ(p.init(false), 0);
  const int reg = GLOBAL_RESET0 + p.port.fiber;
  zt::global_set(DEV_ID, reg, 0);
  // The pipe lets the child report that it has mapped the page and is watching, so no pulse
  // happens before anyone can see it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child uses its own descriptor and read-only mapping. It exits 0 on seeing 1, 1 after ten
    // seconds, and 2 or 3 when setup fails.
    kvel::zorvfiber watcher(kvel::kvel_dev_open(DEV.c_str()));
    if (watcher.map_kvel_global(true) != 0) _exit(2);
    if (write(ready[1], "r", 1) != 1) _exit(3);
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      if (kvel::mmio_read64(watcher.global_, 8 * size_t(reg)) == 1) _exit(0);
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 10);
    _exit(1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  int status = 0;
  // Pulses every 0.5 ms until the child exits. WNOHANG returns 0 while the child still runs, and
  // 20000 rounds last at least as long as the child's ten seconds.
  for (int i = 0; i < 20000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    p.f.pulse_reset();
    usleep(500);
  }
  // If the loop ran out, this blocks until the child's own timeout ends it.
  if (waitpid(pid, &status, WNOHANG) == 0) waitpid(pid, &status, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no pulse seen, 2: no global page";
  // After the pulses the register must be back at 0.
  EXPECT_EQ(zt::global_get(DEV_ID, reg), 0u) << "the pulse ends released";
}

}  // namespace
