#include "providers/google/URLOpening.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/util/Log.h"

extern char** environ;

namespace norl::google {

void XdgOpen::open(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) {
    Log::mail.error("Cannot open the browser: %{public}s", std::strerror(rc));
    return;
  }
  // Reap it off the caller's thread; xdg-open returns once the browser took the page.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace norl::google
