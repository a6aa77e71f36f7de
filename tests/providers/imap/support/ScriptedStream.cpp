/*
 * Plays the script from the front of one queue: send() uses up client steps byte by byte,
 * receive() hands out one server step whole. A call in the wrong turn records a test failure and
 * throws, so the session under test stops at the first difference.
 */
#include "providers/imap/support/ScriptedStream.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace norl::test {

ScriptedStream::ScriptedStream(std::vector<ScriptStep> steps)
    : steps_(steps.begin(), steps.end()) {}

void ScriptedStream::send(std::string_view bytes) {
  written_ += bytes;
  sends_.emplace_back(bytes);
  unmatched_ += bytes;
  while (!unmatched_.empty()) {
    if (steps_.empty() || !steps_.front().fromClient) {
      ADD_FAILURE() << "client wrote unexpected bytes: " << unmatched_;
      throw std::runtime_error("unexpected client bytes");
    }
    ScriptStep& want = steps_.front();
    // A write may end inside a step or run over several. When the script wants "N0001 LOGIN" and
    // "N0001 " comes, six bytes match and "LOGIN" stays wanted.
    const size_t n = std::min(want.bytes.size(), unmatched_.size());
    if (unmatched_.compare(0, n, want.bytes, 0, n) != 0) {
      ADD_FAILURE() << "client wrote: " << unmatched_ << "\nscript wants: " << want.bytes;
      throw std::runtime_error("client bytes differ from the script");
    }
    unmatched_.erase(0, n);
    want.bytes.erase(0, n);
    if (want.bytes.empty()) steps_.pop_front();
  }
}

mime::Bytes ScriptedStream::receive() {
  if (steps_.empty()) return {};
  if (steps_.front().fromClient) {
    ADD_FAILURE() << "client waits for the server, script wants it to write: "
                  << steps_.front().bytes;
    throw std::runtime_error("client read where the script wants a write");
  }
  if (steps_.front().silent) {
    if (!clock) {
      ADD_FAILURE() << "a silent server needs a clock to time out on";
      throw std::runtime_error("no clock");
    }
    // Removed before the throw, so a later read goes on with the next step.
    steps_.pop_front();
    timeOutRead(*clock, limit_);
  }
  std::string bytes = std::move(steps_.front().bytes);
  steps_.pop_front();
  return bytes;
}

}  // namespace norl::test
