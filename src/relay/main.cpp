// norl-mcp-relay: carries MCP messages between standard input and output and Norl's agent server.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <map>
#include <string>

#include "relay/Relay.h"

extern char** environ;

namespace {

// One write of the whole text (a short write is continued, never interleaved with another line).
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

int main() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string item(*entry);
    const size_t equals = item.find('=');
    if (equals != std::string::npos) env.emplace(item.substr(0, equals), item.substr(equals + 1));
  }
  std::ios::sync_with_stdio(false);
  const norl::relay::RelayOutput output{
      [](std::string_view text) { writeAll(STDOUT_FILENO, text); },
      [](std::string_view text) { writeAll(STDERR_FILENO, text); },
      // The reading end of standard output closed: the client is gone.
      [] {
        pollfd out{STDOUT_FILENO, 0, 0};
        return ::poll(&out, 1, 0) > 0 && (out.revents & (POLLERR | POLLHUP)) != 0;
      },
  };
  return norl::relay::runRelay(env, std::cin, output);
}
