/* The floor: the socket exchanges of `quon_indexer health` / `search D Q` with nothing else.
 * A probe connect+close, then per call one connection: write the request, read the reply, close.
 * Usage: floor_client SOCKET health | floor_client SOCKET search DB QUERY */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static struct sockaddr_un addr = {.sun_family = AF_UNIX};

static int dial(void) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("connect");
    exit(1);
  }
  return fd;
}

/* One POST to /rpc; the reply body is written to `out` (NUL-terminated). */
static void call(const char* body, char* out, size_t cap) {
  char req[4096];
  int n = snprintf(req, sizeof req,
                   "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\n"
                   "content-length: %zu\r\n\r\n%s",
                   strlen(body), body);
  int fd = dial();
  if (write(fd, req, (size_t)n) != n) exit(1);
  char buf[65536];
  size_t len = 0;
  for (;;) {
    ssize_t r = read(fd, buf + len, sizeof buf - 1 - len);
    if (r <= 0) break;
    len += (size_t)r;
    buf[len] = 0;
    char* end = strstr(buf, "\r\n\r\n");
    if (!end) continue;
    const char* cl = strcasestr(buf, "content-length:");
    size_t want = (size_t)(end - buf) + 4 + (cl ? strtoul(cl + 15, NULL, 10) : 0);
    if (len >= want) break;
  }
  buf[len] = 0;
  close(fd);
  char* b = strstr(buf, "\r\n\r\n");
  snprintf(out, cap, "%s", b ? b + 4 : "");
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s SOCKET health|search DB QUERY\n", argv[0]);
    return 2;
  }
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  close(dial()); /* the probe */
  char reply[65536];
  char body[4096];
  if (strcmp(argv[2], "search") == 0 && argc == 5) {
    snprintf(body, sizeof body,
             "{\"jsonrpc\":\"2.0\",\"method\":\"db.select\",\"params\":{\"name\":\"%s\"},\"id\":1}", argv[3]);
    call(body, reply, sizeof reply);
    snprintf(body, sizeof body,
             "{\"jsonrpc\":\"2.0\",\"method\":\"search.query\",\"params\":{\"query\":{\"match\":\"%s\"},"
             "\"limit\":10},\"id\":2}",
             argv[4]);
  } else {
    snprintf(body, sizeof body, "{\"jsonrpc\":\"2.0\",\"method\":\"rpc.health\",\"params\":{},\"id\":1}");
  }
  call(body, reply, sizeof reply);
  puts(reply);
  return 0;
}
