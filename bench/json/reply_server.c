/* Answers every search.query with the bytes of one file and db.select with a small result, over
 * HTTP/1.1 on a Unix socket, one connection at a time, closed after each reply; a probe
 * connection that sends nothing is simply closed. Usage: reply_server SOCKET_PATH REPLY_FILE */
#define _GNU_SOURCE
#include "../common/unix_http_server.h"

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

  int lfd = listen_unix(argv[1]);
  if (lfd < 0) return 1;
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
