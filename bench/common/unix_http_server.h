/* The parts the benchmarks' tiny fixed-reply servers share: listening on a Unix socket, reading
 * one HTTP/1.1 request, writing a reply whole. Header-only, so each server stays one `cc` call. */
#ifndef QUON_BENCH_UNIX_HTTP_SERVER_H
#define QUON_BENCH_UNIX_HTTP_SERVER_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* strcasestr */
#endif

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* A listening socket at `path` (a stale one is replaced); -1 after printing why. Writes to a
 * client that went away fail with EPIPE instead of ending the server. */
static inline int listen_unix(const char* path) {
  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  unlink(path);
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 64) != 0) {
    perror("bind/listen");
    return -1;
  }
  return lfd;
}

/* Reads one request (head plus content-length body) into `buf`, NUL-terminated; returns its
 * length, 0 when the client sent nothing before closing. */
static inline size_t read_request(int fd, char* buf, size_t cap) {
  size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, buf + len, cap - 1 - len);
    if (n <= 0) return 0;
    len += (size_t)n;
    buf[len] = 0;
    char* end = strstr(buf, "\r\n\r\n");
    if (!end) continue;
    size_t head = (size_t)(end - buf) + 4;
    const char* cl = strcasestr(buf, "content-length:");
    size_t body = cl ? strtoul(cl + 15, NULL, 10) : 0;
    if (len >= head + body || len >= cap - 1) return len;
  }
}

/* Writes all `n` bytes; -1 on an error. */
static inline int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

#endif
