/* Answers every search.query with the bytes of one file and db.select with a small result, over
 * HTTP/1.1 on a Unix socket, one connection at a time, closed after each reply; a probe
 * connection that sends nothing is simply closed. Usage: reply_server SOCKET_PATH REPLY_FILE */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static size_t read_request(int fd, char* buf, size_t cap) {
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

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SOCKET_PATH REPLY_FILE\n", argv[0]);
    return 2;
  }
  FILE* f = fopen(argv[2], "rb");
  if (!f) {
    perror(argv[2]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* reply = malloc((size_t)size);
  if (!reply || fread(reply, 1, (size_t)size, f) != (size_t)size) return 1;
  fclose(f);
  const char* selected = "{\"jsonrpc\":\"2.0\",\"result\":{\"name\":\"D\",\"selected\":true},\"id\":1}";

  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  unlink(argv[1]);
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 64) != 0) {
    perror("bind/listen");
    return 1;
  }
  static char buf[65536];
  for (;;) {
    int fd = accept(lfd, NULL, NULL);
    if (fd < 0) continue;
    if (read_request(fd, buf, sizeof buf) > 0) {
      const char* body = strstr(buf, "\"method\":\"search.query\"") ? reply : selected;
      size_t blen = body == reply ? (size_t)size : strlen(selected);
      char head[160];
      int hlen = snprintf(head, sizeof head,
                          "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %zu\r\n\r\n", blen);
      if (write_all(fd, head, (size_t)hlen) != 0 || write_all(fd, body, blen) != 0) perror("write");
    }
    close(fd);
  }
}
