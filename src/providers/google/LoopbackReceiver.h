#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/util/Error.h"

namespace norl::google {

// The wait for the sign-in answer was stopped by its caller.
class SignInCancelled : public NorlError {
 public:
  SignInCancelled() : NorlError("Sign-in was stopped") {}
};

// A one-shot HTTP listener on 127.0.0.1 (a port the system picks) that takes the browser's
// redirect after the consent page. Answers 200 with the success page to a GET of "/" carrying
// code or error, 404 to anything else; the first such request is the outcome, later ones change
// nothing. One per sign-in attempt; the listener closes when the receiver is cancelled or
// destroyed.
class LoopbackReceiver {
 public:
  using Parameters = std::map<std::string, std::string>;

  // Fails with ProviderError.failed "Cannot listen for the sign-in answer". A connection that
  // has not sent its whole request within idleTimeout seconds is closed.
  explicit LoopbackReceiver(double idleTimeout = kIdleTimeout);
  ~LoopbackReceiver();
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

  // Starts listening; the port.
  [[nodiscard]] uint16_t start();
  // The callback's query parameters, or the error that ended the wait: the time-out
  // ("Sign-in timed out after N minutes"), the listener stopping, or SignInCancelled.
  [[nodiscard]] Parameters waitForCallback(double timeout, std::stop_token stop = {});
  // Closes the port; a later connection is refused.
  void cancel();

  // The parameters of a request head when it is a GET of the root path with code or error.
  [[nodiscard]] static std::optional<Parameters> parseCallback(std::string_view requestHead);

  static constexpr std::string_view successPage =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Norl</title></head>\n"
      "<body style=\"font-family:-apple-system,Helvetica,sans-serif;display:flex;height:90vh;"
      "align-items:center;justify-content:center;\">\n"
      "<p style=\"font-size:18px;\">You can go back to Norl.</p></body></html>";
  static constexpr std::string_view notFoundPage = "<html><body>Not found</body></html>";
  static constexpr size_t kMaxHead = 16384;
  static constexpr double kIdleTimeout = 10;
  // Connections served at once; when full, the oldest idle one makes room for the newcomer.
  static constexpr size_t kMaxConnections = 32;

 private:
  void run();
  void finish(std::exception_ptr error, std::optional<Parameters> parameters);

  const double idleTimeout_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the listening thread
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::optional<Parameters> parameters_;
  std::exception_ptr error_;
};

}  // namespace norl::google
