/* The stream duplicate filter: capacities, test-and-insert, eviction order, clearing, invalid
 * ids, NULL handles and a freed handle. */
#include "c_support.h"

#include "vyx/vyx.h"

int main(void) {
  VyxRedisDedupHandle* h = vyx_redis_dedup_new(0);
  CHECK_EQ(vyx_redis_dedup_capacity(h), 4096); /* 0 means the default here */
  CHECK_EQ(vyx_redis_dedup_is_empty(h), 1);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(h, "n1:0:0:0"), 0);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(h, "n1:0:0:0"), 1);
  CHECK_EQ(vyx_redis_dedup_len(h), 1);
  CHECK_EQ(vyx_redis_dedup_is_empty(h), 0);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(h, "bad \xc3\x28 id"), -2);
  CHECK_EQ(vyx_redis_dedup_len(h), 1);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(h, NULL), -1);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(h, ""), 0); /* the empty id is an id */
  vyx_redis_dedup_clear(h);
  CHECK_EQ(vyx_redis_dedup_len(h), 0);
  CHECK_EQ(vyx_redis_dedup_capacity(h), 4096);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(h, "n1:0:0:0"), 0); /* new again after clearing */

  VyxRedisDedupHandle* big = vyx_redis_dedup_new(20000000);
  CHECK_EQ(vyx_redis_dedup_capacity(big), 16777216);
  vyx_redis_dedup_free(big);

  /* First in, first out: with room for two, a third id evicts the oldest. */
  VyxRedisDedupHandle* two = vyx_redis_dedup_new(2);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(two, "a"), 0);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(two, "b"), 0);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(two, "c"), 0);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(two, "a"), 0); /* evicted, so new (and b goes) */
  CHECK_EQ(vyx_redis_dedup_is_duplicate(two, "c"), 1);
  CHECK_EQ(vyx_redis_dedup_len(two), 2);
  vyx_redis_dedup_free(two);

  /* Every function accepts NULL. */
  CHECK_EQ(vyx_redis_dedup_is_duplicate(NULL, "a"), -1);
  CHECK_EQ(vyx_redis_dedup_len(NULL), 0);
  CHECK_EQ(vyx_redis_dedup_capacity(NULL), 0);
  CHECK_EQ(vyx_redis_dedup_is_empty(NULL), -1);
  vyx_redis_dedup_clear(NULL);
  vyx_redis_dedup_free(NULL);

  /* A freed handle stays a closed shell. */
  vyx_redis_dedup_free(h);
  CHECK_EQ(vyx_redis_dedup_len(h), 0);
  CHECK_EQ(vyx_redis_dedup_capacity(h), 0);
  CHECK_EQ(vyx_redis_dedup_is_empty(h), -1);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(h, "n1:0:0:0"), -1);
  CHECK_EQ(vyx_redis_dedup_is_duplicate(h, "\xff"), -2); /* the id is checked before the handle */
  vyx_redis_dedup_clear(h);
  vyx_redis_dedup_free(h);
  return finish("c_dedup");
}
