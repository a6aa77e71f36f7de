#include "core/util/Id.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "core/util/Error.h"

namespace norl {

void secureRandomBytes(unsigned char* buf, size_t len) {
  while (len > 0) {
    const int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(buf, chunk) != 1) throw NorlError("The system's secure random source failed");
    buf += chunk;
    len -= static_cast<size_t>(chunk);
  }
}

namespace {

// Bumped in a forked child, so that it never hands out ids its parent drew before the fork.
std::atomic<unsigned> forks{0};

// The random bytes of the next few ids, drawn at once: a draw of 16 bytes costs nearly as much as
// one of 512, and a sync makes an id for each message and conversation.
struct IdBytes {
  unsigned char bytes[512];
  size_t used = sizeof bytes;
  unsigned generation = 0;

  void take(unsigned char* out, size_t n) {
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
      return true;
    }();
    (void)registered;
    const unsigned now = forks.load(std::memory_order_relaxed);
    if (generation != now || sizeof bytes - used < n) {
      secureRandomBytes(bytes, sizeof bytes);
      used = 0;
      generation = now;
    }
    std::memcpy(out, bytes + used, n);
    // Bytes handed out are not kept.
    std::memset(bytes + used, 0, n);
    used += n;
  }
};

}  // namespace

std::string newId() {
  thread_local IdBytes pool;
  unsigned char b[16];
  pool.take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace norl
