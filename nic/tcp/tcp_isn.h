// Initial sequence numbers as RFC 6528 chooses them: a clock that ticks every 4 µs
// plus a keyed hash of the connection's addresses and ports. A new connection on the
// 4-tuple of one that ended moments before starts above everything the old one sent,
// so a peer that still holds the old one in TIME_WAIT takes the new SYN; a blind
// attacker who does not know the key cannot guess the number.
//
// That holds across processes only when they hash with one key and count on one clock:
// the key is the host's (tcp_host_isn_key), the clock CLOCK_MONOTONIC, which every
// process of the host reads alike.
#pragma once
#include <cstdint>

namespace vyxtcp {

// Where the host's key lives: 16 random bytes, owned by root, made by zorvnic_daemon
// when it starts and finds none, and readable by root and the daemon's hand-off group:
// the users who may run TCP over the card without being root hash with it too.
constexpr const char* TCP_ISN_KEY_PATH = "/etc/vyx/tcp_isn_key";
// A process that may not read that file hashes with a key made from the host's boot id:
// the same for every process of the host until it restarts, and never on the wire.
constexpr const char* TCP_BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";

// The connection's addresses and ports, in host order.
struct tcp_four_tuple {
  uint32_t local_ip;
  uint32_t remote_ip;
  uint16_t local_port;
  uint16_t remote_port;
};

// The keyed hash (SipHash-2-4 over the 12 bytes of the tuple).
uint64_t tcp_isn_hash(const uint64_t key[2], const tcp_four_tuple& t);

// The ISN for the tuple at `now_ns` (CLOCK_MONOTONIC), with the key.
uint32_t tcp_isn_at(const uint64_t key[2], const tcp_four_tuple& t, int64_t now_ns);

// The host's key from the file at `path`; a file that is not root's, or that others may
// write, is no key. Without one, the key made from the boot id at `boot_id_path`. 0
// with the key, -1 when neither can be had.
int tcp_host_isn_key(const char* path, const char* boot_id_path, uint64_t key[2]);

// Makes the host's key at `path` (and its directory) when there is none; run by root.
// Two processes that make it at once both end with the one made first. The file is
// then root's group `readers`' with mode 0640, or root's alone with mode 0600 where
// readers is negative. 0 when the file holds a key readable so.
int tcp_make_host_isn_key(const char* path, int readers);

// The ISN for the tuple now, with the host's key (read once per process); without one,
// a key of the process's own from the system's random bytes. -1 when not even those can
// be read (nothing is chosen then).
int tcp_choose_isn(const tcp_four_tuple& t, uint32_t* isn);

}  // namespace vyxtcp
