// Preloaded into a test run, it loses every race a test can lose by choosing a "free" port and
// using it later, as if another program on the computer always got there in between:
// - a bind of a TCP socket to a chosen port (not 0) finds a listener already there;
// - a TCP socket that was only bound (neither listening nor connected) and is closed, which is how
//   a port is "chosen" and given back, has its port taken by a listener at once.
// With PORT_RIVAL_LIMIT=N it takes only the first N ports, counted over every process of the run
// (in the file PORT_RIVAL_COUNT names), so a test that tries again on a fresh port can pass.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*BindFn)(int, const struct sockaddr*, socklen_t);
typedef int (*CloseFn)(int);

static BindFn realBind(void) {
  static BindFn real;
  if (!real) real = (BindFn)dlsym(RTLD_NEXT, "bind");
  return real;
}

static int isTcp(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

// The file of the run's takes (one byte each) when their number is limited, else -1.
static int takesFile(long* limit) {
  const char* limitText = getenv("PORT_RIVAL_LIMIT");
  const char* count = getenv("PORT_RIVAL_COUNT");
  if (!limitText || !count) return -1;
  *limit = strtol(limitText, NULL, 10);
  return open(count, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Listens on the address for the rest of the process, so the port stays taken.
static void takeFirst(const struct sockaddr_in* address) {
  const int saved = errno;
  long limit = 0;
  const int takes = takesFile(&limit);
  struct stat taken;
  if (takes >= 0 && (fstat(takes, &taken) != 0 || taken.st_size >= limit)) {
    close(takes);
    errno = saved;
    return;
  }
  const int rival = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rival >= 0 && realBind()(rival, (const struct sockaddr*)address, sizeof *address) == 0 &&
      listen(rival, 1) == 0) {
    fprintf(stderr, "port-rival: took port %d\n", ntohs(address->sin_port));
    if (takes >= 0 && write(takes, "t", 1) != 1) perror("port-rival");
  } else if (rival >= 0) {
    close(rival);
  }
  if (takes >= 0) close(takes);
  errno = saved;
}

int bind(int fd, const struct sockaddr* address, socklen_t length) {
  if (address && address->sa_family == AF_INET && length >= sizeof(struct sockaddr_in) &&
      ((const struct sockaddr_in*)address)->sin_port != 0 && isTcp(fd))
    takeFirst((const struct sockaddr_in*)address);
  return realBind()(fd, address, length);
}

int close(int fd) {
  static CloseFn real;
  if (!real) real = (CloseFn)dlsym(RTLD_NEXT, "close");
  struct sockaddr_in own, peer;
  socklen_t ownSize = sizeof own, peerSize = sizeof peer;
  int listening = 0;
  socklen_t size = sizeof listening;
  const int saved = errno;
  const int onlyBound = isTcp(fd) && getsockname(fd, (struct sockaddr*)&own, &ownSize) == 0 &&
                        own.sin_family == AF_INET && own.sin_port != 0 &&
                        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
                        !listening && getpeername(fd, (struct sockaddr*)&peer, &peerSize) != 0 &&
                        errno == ENOTCONN;
  errno = saved;
  const int result = real(fd);
  if (onlyBound) takeFirst(&own);
  return result;
}
