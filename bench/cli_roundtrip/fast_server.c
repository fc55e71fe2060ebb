/* A minimal JSON-RPC-over-HTTP/1.1 server on a Unix socket for timing clients: one connection at
 * a time, fixed replies by method, the connection closed after each reply. Probe connections
 * that send nothing are simply closed. Usage: fast_server SOCKET_PATH (runs until SIGTERM). */
#define _GNU_SOURCE
#include "../common/unix_http_server.h"

static const char* result_for(const char* body) {
  if (strstr(body, "\"method\":\"rpc.health\"")) return "{\"status\":\"ok\"}";
  if (strstr(body, "\"method\":\"server.ping\"")) return "{\"status\":\"ok\",\"version\":\"0.1.3\"}";
  if (strstr(body, "\"method\":\"db.select\"")) return "{\"name\":\"D\",\"selected\":true}";
  if (strstr(body, "\"method\":\"search.query\""))
    return "{\"hits\":[{\"id\":\"1\",\"score\":1.5,\"title\":\"Q\"}],\"total\":1}";
  return "{}";
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  int lfd = listen_unix(argv[1]);
  if (lfd < 0) return 1;
  static char buf[65536];
  static char out[65536];
  for (;;) {
    int fd = accept(lfd, NULL, NULL);
    if (fd < 0) continue;
    size_t len = read_request(fd, buf, sizeof buf);
    if (len > 0) {
      char* body = strstr(buf, "\r\n\r\n") + 4;
      char payload[1024];
      int plen =
          snprintf(payload, sizeof payload, "{\"jsonrpc\":\"2.0\",\"result\":%s,\"id\":1}", result_for(body));
      int olen = snprintf(out, sizeof out,
                          "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s",
                          plen, payload);
      if (write(fd, out, (size_t)olen) < 0) perror("write");
    }
    close(fd);
  }
}
