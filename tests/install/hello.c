/* Built against the installed header and library only: one event through a Redis-backed bus
 * and back. Usage: hello <redis-url>. */
#include <stdio.h>
#include <string.h>
#include <vyx/vyx.h>

/* Exits with 2 for a wrong argument count, 1 for a failed step, and 0 only once the shutdown has
   succeeded too. */
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hello <redis-url>\n");
    return 2;
  }
  char config[512];
  snprintf(config, sizeof config, "{\"num_shards\":2,\"redis\":{\"url\":\"%s\",\"prefix\":\"c-install\"}}", argv[1]);
  VyxBusHandle* bus = vyx_init(config);
  if (bus == NULL) {
    fprintf(stderr, "vyx_init failed\n");
    return 1;
  }
  static const char event[] = "{\"hello\":\"installed\"}";
  /* The size leaves out the string's closing null byte, which is not part of the JSON. The flush
     runs only if the ingest returned 0. */
  if (vyx_ingest_raw(bus, (const uint8_t*)event, sizeof event - 1) != 0 || vyx_flush(bus) != 0) {
    fprintf(stderr, "ingest or flush failed\n");
    return 1;
  }
  /* Static storage starts zeroed, so the failure message can print it even when the poll wrote
     nothing. */
  static char page[65536];
  if (vyx_poll(bus, "{\"limit\":10}", page, sizeof page) < 0 || strstr(page, "installed") == NULL) {
    fprintf(stderr, "the event did not come back: %s\n", page);
    return 1;
  }
  if (vyx_shutdown(bus) != 0) {
    fprintf(stderr, "vyx_shutdown failed\n");
    return 1;
  }
  printf("vyx %s round trip ok\n", vyx_version());
  return 0;
}
