#pragma once

// An in-memory byte stream that plays a server's side of a dialogue and checks every byte the
// client writes against the script:
//
//   auto s = ScriptedStream::make({S("* OK ready\r\n"), C("N0001 LOGIN \"a\" \"b\"\r\n"),
//                                  S("N0001 OK done\r\n")});

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/imap/ByteStream.h"
#include "providers/imap/support/SessionTime.h"

namespace norl::test {

struct ScriptStep {
  bool fromClient = false;
  std::string bytes;
  bool silent = false;
};
inline ScriptStep C(std::string bytes) {
  return {true, std::move(bytes)};
}
inline ScriptStep S(std::string bytes) {
  return {false, std::move(bytes)};
}
// The server says nothing more: a read here waits until its time runs out on the stream's clock.
inline ScriptStep Silence() {
  return {false, {}, true};
}

class ScriptedStream : public imap::ByteStream {
 public:
  explicit ScriptedStream(std::vector<ScriptStep> steps);

  void send(std::string_view bytes) override;
  mime::Bytes receive() override;
  void close() override { closed_ = true; }
  void limitTo(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    limit_ = deadline;
  }
  // The clock a silent server's time-out moves on (needed by a script with Silence()).
  std::shared_ptr<SteppedClock> clock;

  // Everything the client wrote, in order.
  [[nodiscard]] const std::string& written() const { return written_; }
  // Script steps not yet played (empty when the dialogue went as written).
  [[nodiscard]] size_t remaining() const { return steps_.size(); }
  [[nodiscard]] bool closed() const { return closed_; }
  // Each send() call's bytes, to check how commands are batched into writes.
  [[nodiscard]] const std::vector<std::string>& sends() const { return sends_; }

 private:
  std::deque<ScriptStep> steps_;
  std::string written_;
  std::string unmatched_;
  std::vector<std::string> sends_;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> limit_;
};

}  // namespace norl::test
