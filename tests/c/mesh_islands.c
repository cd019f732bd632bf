/* Islands through the C interface: record and criteria documents, matching and its ranking,
 * reservations, claims on one node, and records and claims meeting across two nodes. */
#include "mesh_support.h"

#include <pthread.h>
#include <time.h>

/* Pairs a JSON text with the return code expected for it. The text goes to the call byte for byte,
   so a row can also hold bytes that are not UTF-8, such as "\xff". */
typedef struct {
  const char* doc;
  int32_t code;
} DocCase;

/* Wall-clock time in microseconds since 1970, the scale on which the deadlines below are given.
   The cast comes before the multiplication so that the product is computed in 64 bits: 2 s and
   5000 ns give 2000005. */
static uint64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

/* An absolute deadline, not a duration: a bare 60000000 would mean one minute after the start of
   1970, long past. */
static uint64_t in_a_minute(void) { return now_us() + 60000000u; }

/* Returns the total number of matches, which can exceed `cap`: five islands against a `cap` of 2
   return 5 with two ids written. A caller may therefore read no more than the smaller of the
   result and `cap`. The 999 set beforehand makes a call that succeeds without storing a count
   stand out. */
static size_t match(VyxMeshHandle* h, const char* criteria, uint64_t* ids, size_t cap) {
  size_t count = 999;
  CHECK_EQ(vyx_mesh_match_islands(h, criteria, ids, cap, &count), 0);
  return count;
}

/* Needs a started node without peers. The accepted rows leave islands 100, 101 and 102 on it, and
   the later call adds 103; the rows cover both the object form and the positional array form. */
static void records(VyxMeshHandle* h) {
  const DocCase cases[] = {
      {"{\"id\":100}", 0},
      {"[101,[3,1,3,2],[\"model:aa\"],0.5,7]", 0},
      {"{\"id\":102,\"load\":1,\"extra\":null}", 0},
      {"{}", VYX_ERR_ISLAND_INPUT},
      {"{\"id\":-1}", VYX_ERR_ISLAND_INPUT},
      {"{\"id\":\"5\"}", VYX_ERR_ISLAND_INPUT},
      {"{\"id\":5,\"load\":null}", VYX_ERR_ISLAND_INPUT},
      {"{\"id\":5,\"units\":null}", VYX_ERR_ISLAND_INPUT},
      {"{\"id\":5,\"units\":[4294967296]}", VYX_ERR_ISLAND_INPUT},
      {"{\"id\":5,\"id\":5}", VYX_ERR_ISLAND_INPUT},
      {"[5,[],[],0,0,1]", VYX_ERR_ISLAND_INPUT},
      {"{\"id\":5} x", VYX_ERR_ISLAND_INPUT},
      /* too large for a float: infinity, refused before anything is signed */
      {"{\"id\":5,\"load\":1e39}", VYX_ERR_ISLAND_INPUT},
      {"\xff", VYX_ERR_NOT_UTF8},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    /* 777 tells "not written" apart from "written as 0": a successful publish must store 0 here, a
       refused one must leave the variable alone. */
    uint64_t sent = 777;
    int32_t rc = vyx_mesh_publish_island_topology(h, cases[i].doc, &sent);
    if (rc != cases[i].code) fprintf(stderr, "record %zu: %s\n", i, cases[i].doc);
    CHECK_EQ(rc, cases[i].code);
    CHECK_EQ(sent, rc == 0 ? 0u : 777u); /* no peers */
  }
  /* The counter of sent copies is optional; the document and the handle are not. */
  CHECK_EQ(vyx_mesh_publish_island_topology(h, "{\"id\":103}", NULL), 0);
  CHECK_EQ(vyx_mesh_publish_island_topology(h, NULL, NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_publish_island_topology(NULL, "{\"id\":1}", NULL), VYX_ERR_NULL);
  /* 5 never reached the fold; the units were sorted and kept once */
  uint64_t ids[8];
  /* Island 101 gave units 3, 1, 3, 2, which count as three, so it just meets the minimum; the
     other records carry no units. */
  CHECK_EQ(match(h, "{\"min_units\":3}", ids, 8), 1u);
  CHECK_EQ(ids[0], 101u);
  CHECK_EQ(match(h, "{\"require_all\":[\"model:aa\"]}", ids, 8), 1u);
}

/* Puts each document through both match and claim, which must agree on its code. Their outputs
   differ on a refused document: match leaves the count as it was, while claim resets both outputs
   to 0. */
static void criteria(VyxMeshHandle* h) {
  const DocCase cases[] = {
      {"{}", 0},
      {"[]", 0},
      {"{\"unknown\":[1]}", 0},
      {"{\"selection\":null,\"region\":null,\"max_load\":null}", 0},
      {"[[],[],[],null,0,1.5,10,[],[],\"pack\",0.2,\"x\"]", 0},
      {"{\"max_p50_latency_us\":4294967295,\"min_units\":18446744073709551615}", 0},
      {"[[],[],[],null,0,1.5,10,[],[],\"pack\",0.2,\"x\",1]", VYX_ERR_ISLAND_INPUT},
      {"{\"selection\":\"PACK\"}", VYX_ERR_ISLAND_INPUT},
      {"{\"selection\":\"\"}", VYX_ERR_ISLAND_INPUT},
      {"{\"min_units\":-1}", VYX_ERR_ISLAND_INPUT},
      {"{\"min_units\":1.5}", VYX_ERR_ISLAND_INPUT},
      {"{\"min_units\":null}", VYX_ERR_ISLAND_INPUT},
      {"{\"max_p50_latency_us\":4294967296}", VYX_ERR_ISLAND_INPUT},
      {"{\"tags_all\":\"gpu\"}", VYX_ERR_ISLAND_INPUT},
      {"{\"tags_all\":null}", VYX_ERR_ISLAND_INPUT},
      {"{\"tag_groups_all\":[\"gpu\"]}", VYX_ERR_ISLAND_INPUT},
      {"{\"max_load\":\"1\"}", VYX_ERR_ISLAND_INPUT},
      {"{\"pack\":1,\"pack\":2,\"selection\":\"a\"}", VYX_ERR_ISLAND_INPUT},
      {"{\"min_units\":1,\"min_units\":1}", VYX_ERR_ISLAND_INPUT},
      {"\"least_loaded\"", VYX_ERR_ISLAND_INPUT},
      {"{} []", VYX_ERR_ISLAND_INPUT},
      {"\xff", VYX_ERR_NOT_UTF8},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    size_t count = 777;
    /* A NULL id array with capacity 0 is a valid way to ask for the count alone. */
    int32_t rc = vyx_mesh_match_islands(h, cases[i].doc, NULL, 0, &count);
    if (rc != cases[i].code) fprintf(stderr, "criteria %zu: %s\n", i, cases[i].doc);
    CHECK_EQ(rc, cases[i].code);
    if (rc != 0) CHECK_EQ(count, 777u);
    int32_t found = 5;
    uint64_t id = 5;
    /* Deadline 0 already lies in the past. For accepted documents only the code is checked, since
       whether an island is found depends on the criteria. */
    CHECK_EQ(vyx_mesh_claim_island(h, cases[i].doc, 0, &found, &id), rc == 0 ? 0 : cases[i].code);
    if (rc != 0) {
      CHECK_EQ(found, 0);
      CHECK_EQ(id, 0u);
    }
  }
  size_t count = 0;
  int32_t found = 5;
  uint64_t id = 5;
  CHECK_EQ(vyx_mesh_match_islands(NULL, "{}", NULL, 0, &count), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_match_islands(h, NULL, NULL, 0, &count), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_match_islands(h, "{}", NULL, 0, NULL), VYX_ERR_NULL);
  /* With one output pointer NULL the call fails before it touches the other, unlike a refused
     document, which zeroes both. */
  CHECK_EQ(vyx_mesh_claim_island(h, "{}", 0, &found, NULL), VYX_ERR_NULL);
  CHECK_EQ(found, 5);
  CHECK_EQ(vyx_mesh_claim_island(h, "{}", 0, NULL, &id), VYX_ERR_NULL);
  CHECK_EQ(id, 5u);
}

/* Islands 1 to 5 with loads 0.5, 0.2, 0.5, 0.9, 0.7; 4 holds "model:x". */
static void ranking(VyxMeshHandle* h) {
  /* Island 3 is published before island 1 although their loads are equal, so the expected orders
     show that ties go to the lower id and not to the earlier arrival. */
  CHECK_EQ(vyx_mesh_publish_island_topology(h, "{\"id\":3,\"load\":0.5}", NULL), 0);
  CHECK_EQ(vyx_mesh_publish_island_topology(h, "{\"id\":1,\"load\":0.5}", NULL), 0);
  CHECK_EQ(vyx_mesh_publish_island_topology(h, "{\"id\":2,\"load\":0.2}", NULL), 0);
  CHECK_EQ(vyx_mesh_publish_island_topology(h, "{\"id\":4,\"load\":0.9,\"capabilities\":[\"model:x\"]}", NULL), 0);
  CHECK_EQ(vyx_mesh_publish_island_topology(h, "{\"id\":5,\"load\":0.7}", NULL), 0);
  /* The default order is by rising load and "pack" by falling load. "load_band" sorts by distance
     from the target: for 0.75 the distances are 0.05 for island 5, 0.15 for 4, 0.25 for 1 and 3,
     and 0.55 for 2, giving 5, 4, 1, 3, 2. A preferred capability moves its holder to the front
     without dropping the others, and "max_load" includes its bound. */
  struct {
    const char* criteria;
    uint64_t order[5];
    size_t n;
  } cases[] = {
      {"{}", {2, 1, 3, 5, 4}, 5},
      {"{\"selection\":\"pack\"}", {4, 5, 1, 3, 2}, 5},
      {"{\"selection\":\"load_band\"}", {1, 3, 5, 2, 4}, 5},
      {"{\"selection\":\"load_band\",\"load_band_target\":0.75}", {5, 4, 1, 3, 2}, 5},
      {"{\"selection\":\"lowest_id\",\"load_band_target\":0.8}", {1, 2, 3, 4, 5}, 5},
      {"{\"prefer_capability\":\"model:x\"}", {4, 2, 1, 3, 5}, 5},
      {"{\"max_load\":0.5}", {2, 1, 3}, 3},
      {"{\"require_any\":[\"model:x\",\"model:y\"]}", {4}, 1},
      {"{\"region\":\"nowhere\"}", {0}, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    uint64_t ids[5] = {0};
    size_t n = match(h, cases[i].criteria, ids, 5);
    if (n != cases[i].n) fprintf(stderr, "ranking %zu: %s\n", i, cases[i].criteria);
    CHECK_EQ(n, cases[i].n);
    for (size_t k = 0; k < n; k++) CHECK_EQ(ids[k], cases[i].order[k]);
  }
  /* The third element lies beyond the capacity passed below, so its 42 must survive even though
     five islands match. */
  uint64_t two[3] = {0, 0, 42};
  CHECK_EQ(match(h, "{}", two, 2), 5u);
  CHECK_EQ(two[0], 2u);
  CHECK_EQ(two[1], 1u);
  CHECK_EQ(two[2], 42u);
}

/* The outcome is separate from the return code: a release that finds no hold still returns 0 and
   reports 1 through `out`. Island 900 ends up released. */
static void reservations(VyxMeshHandle* h) {
  int32_t out = 9;
  CHECK_EQ(vyx_mesh_release_island(h, 900, &out), 0);
  CHECK_EQ(out, 1);
  /* the id names no island record; a second reservation is a renewal */
  for (int i = 0; i < 2; i++) {
    out = 9;
    CHECK_EQ(vyx_mesh_reserve_island(h, 900, in_a_minute(), &out), 0);
    CHECK_EQ(out, 0);
  }
  out = 9;
  CHECK_EQ(vyx_mesh_release_island(h, 900, &out), 0);
  CHECK_EQ(out, 0);
  CHECK_EQ(vyx_mesh_release_island(h, 900, &out), 0);
  CHECK_EQ(out, 1);
  out = 9;
  CHECK_EQ(vyx_mesh_reserve_island(h, 900, 1, NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_reserve_island(NULL, 900, 1, &out), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_release_island(h, 900, NULL), VYX_ERR_NULL);
  CHECK_EQ(out, 9);
}

/* Each thread gets its own job, so no lock is needed; the results may be read once the thread is
   joined. */
typedef struct {
  VyxMeshHandle* h;
  int32_t rc;
  int32_t found;
  uint64_t id;
} ClaimJob;

/* Also called directly, without a thread, for claims that must run one after another. */
static void* claim_job(void* arg) {
  ClaimJob* j = arg;
  j->rc = vyx_mesh_claim_island(j->h, "{\"max_load\":0.5}", in_a_minute(), &j->found, &j->id);
  return NULL;
}

/* Islands 1, 2 and 3 match "max_load 0.5": concurrent claims on one node take different ones,
 * and once all three are held a claim finds none. */
static void claims(VyxMeshHandle* h) {
  /* Relies on the islands that ranking() left on this node and on none of them being held yet. */
  ClaimJob jobs[3];
  pthread_t threads[3];
  for (int i = 0; i < 3; i++) {
    jobs[i] = (ClaimJob){h, -999, 0, 0};
    pthread_create(&threads[i], NULL, claim_job, &jobs[i]);
  }
  for (int i = 0; i < 3; i++) pthread_join(threads[i], NULL);
  /* A bit set of claimed ids: islands 1, 2 and 3 set the values 2, 4 and 8, so a second claim of
     the same island meets a bit already set. */
  uint64_t seen = 0;
  for (int i = 0; i < 3; i++) {
    CHECK_EQ(jobs[i].rc, 0);
    CHECK_EQ(jobs[i].found, 1);
    CHECK(jobs[i].id >= 1 && jobs[i].id <= 3);
    CHECK((seen & (1u << jobs[i].id)) == 0);
    seen |= 1u << jobs[i].id;
  }
  /* Starting from 5 shows that a claim finding nothing writes zeros and still returns 0. */
  ClaimJob last = {h, -999, 5, 5};
  claim_job(&last);
  CHECK_EQ(last.rc, 0);
  CHECK_EQ(last.found, 0);
  CHECK_EQ(last.id, 0u);
  /* a released island is claimed again; an island reserved until a past time is no hold */
  int32_t out = 9;
  CHECK_EQ(vyx_mesh_release_island(h, 3, &out), 0);
  CHECK_EQ(out, 0);
  /* This node already holds island 1, so the call renews that hold with a deadline one microsecond
     into 1970, which ends it. Islands 1 and 3 are now free with equal loads, and the two claims
     below take them in id order while 2 stays held. */
  CHECK_EQ(vyx_mesh_reserve_island(h, 1, 1, &out), 0);
  CHECK_EQ(out, 0);
  last = (ClaimJob){h, -999, 0, 0};
  claim_job(&last);
  CHECK_EQ(last.found, 1);
  CHECK_EQ(last.id, 1u);
  claim_job(&last);
  CHECK_EQ(last.found, 1);
  CHECK_EQ(last.id, 3u);
}

/* Waits until `h` matches `n` islands under `criteria`. */
static int wait_matches(VyxMeshHandle* h, const char* criteria, size_t n) {
  /* Polls for about four seconds at least before giving up. The count must equal `n` exactly, so
     `n` has to be the number the node settles on; a failed call is simply tried again. */
  for (int i = 0; i < 200; i++) {
    size_t count = 0;
    if (vyx_mesh_match_islands(h, criteria, NULL, 0, &count) == 0 && count == n) return 1;
    sleep_ms(20);
  }
  return 0;
}

/* b's island 7 reaches a: a may not publish 7 itself, and a claim on a skips 7 once b holds
 * it and takes a's own island 8. */
static void two_nodes(void) {
  int pa = 0, pb = 0;
  VyxMeshHandle* a = mesh_node(NULL, &pa);
  VyxMeshHandle* b = mesh_node(NULL, &pb);
  CHECK(a != NULL && b != NULL);
  CHECK(mesh_join(a, b, pb));
  CHECK_EQ(vyx_mesh_announce_capabilities(a, "{\"tags\":[\"site\"]}"), 0);
  CHECK_EQ(vyx_mesh_announce_capabilities(b, "{\"tags\":[\"site\"]}"), 0);
  uint64_t sent = 0;
  CHECK_EQ(vyx_mesh_publish_island_topology(b, "{\"id\":7,\"load\":0.1}", &sent), 0);
  /* One copy went out, to the single peer. */
  CHECK_EQ(sent, 1u);
  /* The refusal below depends on a knowing b's record, so the test has to wait for it to arrive
     before a tries to publish the same id. */
  CHECK(wait_matches(a, "{\"selection\":\"lowest_id\"}", 1));
  sent = 777;
  CHECK_EQ(vyx_mesh_publish_island_topology(a, "{\"id\":7}", &sent), VYX_ERR_ISLAND_REFUSED);
  CHECK_EQ(sent, 777u);
  CHECK_EQ(vyx_mesh_publish_island_topology(a, "{\"id\":8,\"load\":0.3}", &sent), 0);
  CHECK_EQ(sent, 1u);
  CHECK(wait_matches(b, "{}", 2));

  int32_t out = 9;
  CHECK_EQ(vyx_mesh_reserve_island(b, 7, in_a_minute(), &out), 0);
  CHECK_EQ(out, 0);
  out = 9;
  CHECK_EQ(vyx_mesh_reserve_island(a, 7, in_a_minute(), &out), 0);
  /* Outcome 1 means the island is held elsewhere; a's release below also reports 1, because the
     hold is b's and not its own. */
  CHECK_EQ(out, 1);
  CHECK_EQ(vyx_mesh_release_island(a, 7, &out), 0);
  CHECK_EQ(out, 1);
  int32_t found = 0;
  uint64_t id = 0;
  /* By load alone island 7 (0.1) would come before island 8 (0.3), so getting 8 shows that the
     held island was passed over. */
  CHECK_EQ(vyx_mesh_claim_island(a, "{}", in_a_minute(), &found, &id), 0);
  CHECK_EQ(found, 1);
  CHECK_EQ(id, 8u);
  vyx_mesh_free(a);
  vyx_mesh_free(b);
}

int main(void) {
  VyxMeshHandle* h = mesh_node(NULL, NULL);
  CHECK(h != NULL);
  CHECK_EQ(vyx_mesh_start(h), 0);
  CHECK_EQ(vyx_mesh_announce_capabilities(h, "{\"tags\":[\"site\"]}"), 0);
  records(h);
  criteria(h);
  vyx_mesh_free(h);

  /* A fresh node, because islands 100 to 103 from records() would otherwise appear in the expected
     rankings. The next three calls share it in a fixed order: claims() needs the islands from
     ranking(). */
  h = mesh_node(NULL, NULL);
  CHECK(h != NULL);
  CHECK_EQ(vyx_mesh_start(h), 0);
  CHECK_EQ(vyx_mesh_announce_capabilities(h, "{\"tags\":[\"site\"]}"), 0);
  ranking(h);
  reservations(h);
  claims(h);
  int32_t out = 0;
  vyx_mesh_free(h);
  /* A freed handle is answered with a code, and the claim below still zeroes its outputs. */
  CHECK_EQ(vyx_mesh_reserve_island(h, 1, 1, &out), VYX_ERR_CLOSING);
  int32_t found = 5;
  uint64_t id = 5;
  CHECK_EQ(vyx_mesh_claim_island(h, "{}", 1, &found, &id), VYX_ERR_CLOSING);
  CHECK_EQ(found, 0);
  CHECK_EQ(id, 0u);
  two_nodes();
  puts("mesh_islands ok");
  return 0;
}
