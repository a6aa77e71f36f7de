// A send under way ends at once when the pass that runs it is stopped (a quit), whether it waits
// on the name's lookup or on a server that stopped answering, instead of waiting out its time-out.

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "core/sync/ProviderError.h"
#include "core/util/StopScope.h"
#include "providers/imap/NetSocket.h"
#include "providers/smtp/FoundationStreamConnection.h"
#include "support/LoopbackPorts.h"

namespace norl::smtp {
namespace {

using Clock = std::chrono::steady_clock;

// Runs f under a stop scope whose stop is asked for from another thread as soon as f starts;
// gives the offline error f ended with and how long it took.
std::pair<std::string, Clock::duration> stoppedWhile(const std::function<void()>& f) {
  std::stop_source source;
  std::string said = "no failure";
  const auto start = Clock::now();
  std::thread stopping([&source] { source.request_stop(); });
  try {
    const StopScope scope(source.get_token());
    f();
  } catch (const ProviderError& e) {
    said = e.what();
  }
  stopping.join();
  return {said, Clock::now() - start};
}

TEST(SMTPStop, AStoppedPassEndsTheLookupAndTheWaitForTheServer) {
  // A server that takes the connection and never greets.
  const test::LoopbackListener silent;
  const auto [readSaid, readTook] = stoppedWhile([&] {
    FoundationStreamConnection connection("127.0.0.1", static_cast<uint16_t>(silent.port()), {},
                                          60);
    (void)connection.readLine();
  });
  EXPECT_EQ(readSaid.rfind("Offline: ", 0), 0u) << readSaid;
  EXPECT_LT(readTook, std::chrono::seconds(10));

  // A name whose lookup never answers.
  std::promise<void> release;
  std::shared_future<void> answer = release.get_future().share();
  imap::NetSocket::resolveWith([answer](const std::string&, uint16_t, auto&) {
    answer.wait();
    return EAI_AGAIN;
  });
  const auto [lookupSaid, lookupTook] =
      stoppedWhile([] { FoundationStreamConnection connection("smtp.example.test", 587, {}, 60); });
  release.set_value();
  imap::NetSocket::resolveWith({});
  EXPECT_EQ(lookupSaid, "Offline: Connecting to smtp.example.test was stopped");
  EXPECT_LT(lookupTook, std::chrono::seconds(10));
}

}  // namespace
}  // namespace norl::smtp
