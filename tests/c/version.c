/* The C interface links and answers from a plain C11 program. */
#include <stdio.h>
#include <string.h>

#include "vyx/vyx.h"

int main(void) {
  const char* v = vyx_version();
  if (v == NULL || strchr(v, '.') == NULL) {
    fprintf(stderr, "bad version\n");
    return 1;
  }
  printf("vyx %s\n", v);
  return 0;
}
