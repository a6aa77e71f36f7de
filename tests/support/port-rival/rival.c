// Preloaded into a test run, it loses every race a test can lose by choosing a "free" port and
// using it later, as if another program on the computer always got there in between:
// - a bind of a TCP socket to a chosen port (not 0) finds a listener already there;
// - a TCP socket that was only bound (neither listening nor connected) and is closed, which is how
//   a port is "chosen" and given back, has its port taken by a listener at once.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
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

// Listens on the address for the rest of the process, so the port stays taken.
static void takeFirst(const struct sockaddr_in* address) {
  const int saved = errno;
  const int rival = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rival >= 0 && realBind()(rival, (const struct sockaddr*)address, sizeof *address) == 0 &&
      listen(rival, 1) == 0)
    fprintf(stderr, "port-rival: took port %d\n", ntohs(address->sin_port));
  else if (rival >= 0)
    close(rival);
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
