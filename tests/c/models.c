/* The model functions from C: tasks and memories with waits, lists and watches, the database
 * bundle with its snapshot, workflows with shard groups and triggers, and a free racing writes
 * and waits on other threads. */
#include <pthread.h>
#include <stdint.h>
#include <sys/file.h>
#include <time.h>

#include "c_support.h"
#include "vyx/vyx.h"

/* The origin hash that several adapters below are opened with. A token wait has to name the same
   value: in test_tasks 0x1f is answered while 0xab is refused. */
#define ORIGIN 0x1f

/* Takes one tasks adapter through its whole life: create, wait, list, watch, close, free. The
   order matters, because a closed adapter and a freed handle refuse calls with different codes,
   and the last part checks both. */
static void test_tasks(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxTasksAdapterHandle* t = NULL;
  CHECK_EQ(vyx_tasks_adapter_open(rz, ORIGIN, 0, &t), VYX_OK);
  uint64_t seq = 0;
  /* Task 2 is written before task 1, so a snapshot that begins with id 1 further down cannot
     simply be in write order. */
  CHECK_EQ(vyx_tasks_create(t, 2, "walk", 20, &seq), VYX_OK);
  CHECK_EQ(vyx_tasks_create(t, 1, "Buy \"milk\"", 10, &seq), VYX_OK);
  /* A create hands back its sequence number, and the list shows the task once the fold has reached
     that number. Waiting for the second create covers the first as well, since its number is
     lower. */
  CHECK_EQ(vyx_tasks_wait_for_seq(t, seq, 1000), VYX_OK);
  /* A time-out of 0 is enough here: the wait above has already seen this sequence folded. */
  CHECK_EQ(vyx_tasks_wait_for_token(t, ORIGIN, seq, 0), VYX_OK);
  CHECK_EQ(vyx_tasks_wait_for_token(t, 0xab, seq, 1000), VYX_ERR_WRONG_ORIGIN);
  /* Only two tasks have been written, so sequence 100 does not come. A time-out of 0 looks once
     and gives up; the 50 on the next line waits that many milliseconds first. Both answer
     VYX_TIMED_OUT. */
  CHECK_EQ(vyx_tasks_wait_for_token(t, ORIGIN, 100, 0), VYX_TIMED_OUT);
  CHECK_EQ(vyx_tasks_wait_for_seq(t, 100, 50), VYX_TIMED_OUT);
  /* The byte 0xff occurs in no UTF-8 text, so the title is refused before it can become a task. */
  CHECK_EQ(vyx_tasks_create(t, 3, "\xff", 1, &seq), VYX_ERR_NOT_UTF8);
  char* json = NULL;
  size_t len = 0;
  /* The title filter ignores case: MILK finds the title with milk in it and leaves out "walk". The
     quotes inside the title must come back escaped in the JSON. */
  CHECK_EQ(vyx_tasks_list(t, "{\"order_by\":\"id_asc\",\"title_contains\":\"MILK\"}", &json, &len), VYX_OK);
  CHECK_STR(json, "[{\"id\":1,\"title\":\"Buy \\\"milk\\\"\",\"status\":\"pending\",\"created_ns\":10,\"updated_ns\":10}]");
  vyx_free_string(json);

  VyxWatchHandle* w = NULL;
  /* One call gives the current list and a watch that carries on from it, so no change can fall
     between the two. The list is not delivered again through the watch, which is why the first
     next below times out. */
  CHECK_EQ(vyx_tasks_snapshot_and_watch(t, NULL, &json, &len, &w), VYX_OK);
  CHECK(json != NULL && strncmp(json, "[{\"id\":1,", 9) == 0);
  vyx_free_string(json);
  CHECK_EQ(vyx_tasks_watch_next(w, 50, &json, &len), VYX_TIMED_OUT);
  CHECK_EQ(vyx_tasks_complete(t, 2, 30, &seq), VYX_OK);
  CHECK_EQ(vyx_tasks_watch_next(w, 2000, &json, &len), VYX_OK);
  CHECK(json != NULL && strstr(json, "\"completed\"") != NULL);
  vyx_free_string(json);

  /* Closing stops the model but leaves the handle valid: a write now answers VYX_ERR_MODEL and a
     wait VYX_ERR_FOLD_STOPPED. VYX_ERR_CLOSING comes only after the free further down. */
  CHECK_EQ(vyx_tasks_adapter_close(t), VYX_OK);
  CHECK_EQ(vyx_tasks_create(t, 9, "late", 1, &seq), VYX_ERR_MODEL);
  /* Sequence 1000 was never written and the time-out is 0, yet the answer is the stopped fold and
     not VYX_TIMED_OUT, so a caller can tell that waiting longer is pointless. */
  CHECK_EQ(vyx_tasks_wait_for_seq(t, 1000, 0), VYX_ERR_FOLD_STOPPED);
  /* A watch of a closed adapter ends instead of waiting for ever. */
  int32_t rc = vyx_tasks_watch_next(w, 2000, &json, &len);
  /* A list produced before the close may still be waiting in the watch. It is taken and freed, and
     the call after it has to report the end. */
  if (rc == VYX_OK) {
    vyx_free_string(json);
    rc = vyx_tasks_watch_next(w, 2000, &json, &len);
  }
  CHECK_EQ(rc, VYX_STREAM_ENDED);
  vyx_tasks_watch_free(w);
  vyx_tasks_adapter_free(t);
  /* The freed handle is passed on purpose: its shell still answers, with VYX_ERR_CLOSING. */
  CHECK_EQ(vyx_tasks_adapter_close(t), VYX_ERR_CLOSING);
  vyx_rezaz_free(rz);
}

/* Writes a memory through a bundle, moves it to a second manager by snapshot, and then checks what
   still works once the first bundle is closed. */
static void test_memories_and_bundle(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxDbHandle* db = NULL;
  CHECK_EQ(vyx_vyxdb_open(rz, "{\"origin_hash\":5,\"with_tasks\":true,\"with_memories\":true}", &db), VYX_OK);
  VyxMemoriesAdapterHandle* m = NULL;
  CHECK_EQ(vyx_vyxdb_memories(db, &m), VYX_OK);
  uint64_t seq = 0;
  CHECK_EQ(vyx_memories_store(m, "{\"id\":1,\"content\":\"hi\",\"tags\":[\"a\"],\"source\":\"me\",\"now_ns\":1}", &seq),
           VYX_OK);
  /* Only the id is given, so the store is refused. The sequence used afterwards is the one the pin
     returns. */
  CHECK_EQ(vyx_memories_store(m, "{\"id\":1}", &seq), VYX_ERR_INVALID);
  /* Pins memory 1 at time 2, which is where "updated_ns":2 in the expected list comes from, while
     created_ns keeps the 1 of the store. The wait for the pin's sequence also covers the earlier
     store. */
  CHECK_EQ(vyx_memories_pin(m, 1, 2, &seq), VYX_OK);
  CHECK_EQ(vyx_memories_wait_for_seq(m, seq, 2000), VYX_OK);
  char* json = NULL;
  size_t len = 0;
  CHECK_EQ(vyx_memories_list(m, "{\"tag\":\"a\",\"pinned\":true}", &json, &len), VYX_OK);
  CHECK_STR(json, "[{\"id\":1,\"content\":\"hi\",\"tags\":[\"a\"],\"source\":\"me\",\"created_ns\":1,\"updated_ns\":2,"
                  "\"pinned\":true}]");
  vyx_free_string(json);
  uint8_t* bundle = NULL;
  size_t bundle_len = 0;
  CHECK_EQ(vyx_vyxdb_snapshot(db, &bundle, &bundle_len), VYX_OK);
  CHECK(bundle != NULL && bundle_len > 0);

  /* The second manager never saw the writes, so a memory listed from it can only have come out of
     the bundle. */
  VyxRezazHandle* rz2 = vyx_rezaz_new(NULL);
  VyxDbHandle* restored = NULL;
  /* The snapshot was taken with both models open, but this configuration asks for memories alone.
     The restored bundle therefore has no tasks model to hand out, and asking for one answers
     VYX_ERR_VYXDB. */
  CHECK_EQ(vyx_vyxdb_open_from_snapshot(rz2, "{\"origin_hash\":5,\"with_memories\":true}", bundle, bundle_len, &restored),
           VYX_OK);
  VyxTasksAdapterHandle* none = NULL;
  CHECK_EQ(vyx_vyxdb_tasks(restored, &none), VYX_ERR_VYXDB);
  VyxMemoriesAdapterHandle* m2 = NULL;
  CHECK_EQ(vyx_vyxdb_memories(restored, &m2), VYX_OK);
  CHECK_EQ(vyx_memories_list(m2, NULL, &json, &len), VYX_OK);
  CHECK(json != NULL && strstr(json, "\"pinned\":true") != NULL);
  vyx_free_string(json);
  /* The bytes go back through their own function together with their length, not through
     vyx_free_string. */
  vyx_vyxdb_free_bundle(bundle, bundle_len);
  CHECK_EQ(vyx_vyxdb_open(rz2, "{\"with_tasks\":true}", &restored), VYX_ERR_INVALID);

  CHECK_EQ(vyx_vyxdb_close(db), VYX_OK);
  /* Closing again is accepted and answers VYX_OK. The memories handle taken from the bundle shares
     its model, so the pin below fails although that handle itself was never closed. */
  CHECK_EQ(vyx_vyxdb_close(db), VYX_OK);
  CHECK_EQ(vyx_memories_pin(m, 1, 3, &seq), VYX_ERR_MODEL);
  /* A closed bundle can still be snapshotted: the close ends writing, not reading the state out. */
  CHECK_EQ(vyx_vyxdb_snapshot(db, &bundle, &bundle_len), VYX_OK);
  vyx_vyxdb_free_bundle(bundle, bundle_len);
  vyx_memories_adapter_free(m);
  vyx_memories_adapter_free(m2);
  vyx_vyxdb_free(db);
  vyx_rezaz_free(rz);
  vyx_rezaz_free(rz2);
}

/* Every refused filter is VYX_ERR_INVALID, a status or order_by text not accepted included, from
 * the lists and the snapshot-and-watch functions alike; nothing is stored through the outs. */
static void test_refused_filters(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxTasksAdapterHandle* t = NULL;
  VyxMemoriesAdapterHandle* m = NULL;
  CHECK_EQ(vyx_tasks_adapter_open(rz, ORIGIN, 0, &t), VYX_OK);
  CHECK_EQ(vyx_memories_adapter_open(rz, ORIGIN, 0, &m), VYX_OK);
  /* Names are matched by exact case, so "Pending" and "ID_ASC" fail where "pending" and "id_asc"
     pass. 4294967296 is 2 to the 32nd, one more than an unsigned 32-bit limit can hold. The last
     two, a JSON null and an empty text, are not the same as a NULL pointer, which the other tests
     pass for no filter. */
  const char* task_filters[] = {"{\"status\":\"Done\"}", "{\"status\":\"Pending\"}", "{\"order_by\":\"newest\"}",
                                "{\"order_by\":\"ID_ASC\"}", "{\"limit\":4294967296}",  "{\"limit\":-1}",
                                "null",                  ""};
  /* The last filter gives pinned as the number 1 where a boolean is wanted; it is not converted. */
  const char* memory_filters[] = {"{\"order_by\":\"newest\"}", "{\"order_by\":\"Id_Asc\"}", "{\"pinned\":1}"};
  char* json = NULL;
  size_t len = 0;
  VyxWatchHandle* w = NULL;
  /* The outs start as null and zero and are not reset between rounds, so a value stored by a
     refused call would show in the checks of that round. */
  for (size_t i = 0; i < sizeof task_filters / sizeof *task_filters; i++) {
    CHECK_EQ(vyx_tasks_list(t, task_filters[i], &json, &len), VYX_ERR_INVALID);
    CHECK(json == NULL && len == 0);
    CHECK_EQ(vyx_tasks_snapshot_and_watch(t, task_filters[i], &json, &len, &w), VYX_ERR_INVALID);
    CHECK(json == NULL && w == NULL);
  }
  for (size_t i = 0; i < sizeof memory_filters / sizeof *memory_filters; i++) {
    CHECK_EQ(vyx_memories_list(m, memory_filters[i], &json, &len), VYX_ERR_INVALID);
    CHECK(json == NULL && len == 0);
    CHECK_EQ(vyx_memories_snapshot_and_watch(m, memory_filters[i], &json, &len, &w), VYX_ERR_INVALID);
    CHECK(json == NULL && w == NULL);
  }
  /* An accepted status beside an unknown key lists. */
  CHECK_EQ(vyx_tasks_list(t, "{\"status\":\"pending\",\"colour\":[1]}", &json, &len), VYX_OK);
  /* With nothing written, the result is an empty JSON array in an allocated string, which still
     has to be freed. */
  CHECK_STR(json, "[]");
  vyx_free_string(json);
  vyx_tasks_adapter_close(t);
  vyx_memories_adapter_close(m);
  vyx_tasks_adapter_free(t);
  vyx_memories_adapter_free(m);
  vyx_rezaz_free(rz);
}

/* The bundle opens check their arguments in one order: the manager handle and the out address,
 * then null through the out address, then the configuration, then the bundle, and only then
 * count in on the manager (a freed manager shell answers VYX_ERR_CLOSING). A zero-length bundle
 * is no snapshot: the models open fresh and replay their logs. */
static void test_bundle_open_checks(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxRezazHandle* freed = vyx_rezaz_new(NULL);
  /* Freed before any use, so that the cases below can tell which checks come before the manager is
     asked: a bad configuration on it must still answer VYX_ERR_INVALID and not VYX_ERR_CLOSING. */
  vyx_rezaz_free(freed);
  VyxTasksAdapterHandle* t = NULL;
  uint64_t seq = 0;
  CHECK_EQ(vyx_tasks_adapter_open(rz, ORIGIN, 0, &t), VYX_OK);
  /* Written by a separate adapter under ORIGIN. The bundles below open with origin 5 and must
     still list this task, because their tasks model replays the same log of the same manager. */
  CHECK_EQ(vyx_tasks_create(t, 1, "logged", 1, &seq), VYX_OK);
  CHECK_EQ(vyx_tasks_wait_for_seq(t, seq, 2000), VYX_OK);

  const char* tasks_only = "{\"origin_hash\":5,\"with_tasks\":true}";
  /* The two ways to pass no bundle: a null pointer, and a valid address with length 0. */
  const uint8_t* no_bytes[] = {NULL, (const uint8_t*)""};
  for (int i = 0; i < 2; i++) {
    VyxDbHandle* db = NULL;
    CHECK_EQ(vyx_vyxdb_open_from_snapshot(rz, tasks_only, no_bytes[i], 0, &db), VYX_OK);
    VyxTasksAdapterHandle* h = NULL;
    CHECK_EQ(vyx_vyxdb_tasks(db, &h), VYX_OK);
    char* json = NULL;
    size_t len = 0;
    /* There is no wait between the open and this list, so the open has to return with the log
       already replayed. */
    CHECK_EQ(vyx_tasks_list(h, NULL, &json, &len), VYX_OK);
    CHECK(json != NULL && strstr(json, "\"logged\"") != NULL);
    vyx_free_string(json);
    vyx_vyxdb_close(db);
    vyx_tasks_adapter_free(h);
    vyx_vyxdb_free(db);
  }

  /* One byte that does not decode as a bundle. Some cases pass it with a length of SIZE_MAX, which
     must be refused from the number alone, before anything past this byte is read. */
  const uint8_t* truncated = (const uint8_t*)"\x01";
  /* Several rows are wrong in two ways, and the expected code shows which check comes first. For
     example, a configuration of "\xff" with a length of SIZE_MAX has to answer VYX_ERR_NOT_UTF8,
     so the configuration is looked at before the length. */
  struct {
    const char* name;
    VyxRezazHandle* rz;
    const char* config;
    const uint8_t* bundle;
    size_t len;
    int32_t code;
    /* 1 when the call gets far enough to store null through the out address before refusing. It is
       0 only for the two rows with a null manager, where the out must be left as it was. */
    int stores_null;
  } cases[] = {
      {"null manager", NULL, tasks_only, NULL, 5, VYX_ERR_NULL, 0},
      {"null manager before the length", NULL, tasks_only, truncated, SIZE_MAX, VYX_ERR_NULL, 0},
      {"null bundle with a length", rz, tasks_only, NULL, 5, VYX_ERR_NULL, 1},
      {"null configuration", rz, NULL, truncated, 1, VYX_ERR_NULL, 1},
      {"configuration before the length", rz, NULL, truncated, SIZE_MAX, VYX_ERR_NULL, 1},
      {"configuration not UTF-8", rz, "\xff", truncated, SIZE_MAX, VYX_ERR_NOT_UTF8, 1},
      {"length above the largest signed size", rz, tasks_only, truncated, SIZE_MAX, VYX_ERR_INVALID, 1},
      {"undecodable bundle", rz, tasks_only, truncated, 1, VYX_ERR_VYXDB, 1},
      {"configuration before counting in", freed, "{\"with_tasks\":true}", NULL, 0, VYX_ERR_INVALID, 1},
      {"bundle before counting in", freed, tasks_only, truncated, 1, VYX_ERR_VYXDB, 1},
      {"closing manager", freed, tasks_only, NULL, 0, VYX_ERR_CLOSING, 1},
  };
  /* Any non-null address would do: it is compared and never followed. It makes an out that was set
     to null distinguishable from one that was not touched. */
  VyxDbHandle* sentinel = (VyxDbHandle*)&cases;
  for (size_t i = 0; i < sizeof cases / sizeof *cases; i++) {
    VyxDbHandle* out = sentinel;
    int32_t rc = vyx_vyxdb_open_from_snapshot(cases[i].rz, cases[i].config, cases[i].bundle, cases[i].len, &out);
    /* The checks are the same lines for each row, so the name is printed to show which case went
       wrong. */
    if (rc != cases[i].code) fprintf(stderr, "case: %s\n", cases[i].name);
    CHECK_EQ(rc, cases[i].code);
    CHECK(out == (cases[i].stores_null ? NULL : sentinel));
  }
  VyxDbHandle* out = sentinel;
  /* The plain open keeps the same order: the out is cleared before the null configuration is
     refused, and a configuration without its fields is reported even on the freed manager. */
  CHECK_EQ(vyx_vyxdb_open(rz, NULL, &out), VYX_ERR_NULL);
  CHECK(out == NULL);
  CHECK_EQ(vyx_vyxdb_open(freed, "{}", &out), VYX_ERR_INVALID);
  CHECK_EQ(vyx_vyxdb_open(freed, tasks_only, &out), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_vyxdb_open(NULL, tasks_only, NULL), VYX_ERR_NULL);

  vyx_tasks_adapter_close(t);
  vyx_tasks_adapter_free(t);
  vyx_rezaz_free(rz);
}

/* Freeing the last handle of a tasks or memories adapter without closing it leaves its fold
 * task folding: a watch made through it goes on seeing what other adapters write. */
static void test_free_without_close_keeps_folding(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  char* json = NULL;
  size_t len = 0;
  uint64_t seq = 0;
  VyxWatchHandle* tw = NULL;
  VyxWatchHandle* mw = NULL;
  VyxTasksAdapterHandle* t = NULL;
  VyxMemoriesAdapterHandle* m = NULL;
  CHECK_EQ(vyx_tasks_adapter_open(rz, ORIGIN, 0, &t), VYX_OK);
  CHECK_EQ(vyx_tasks_snapshot_and_watch(t, NULL, &json, &len, &tw), VYX_OK);
  vyx_free_string(json);
  CHECK_EQ(vyx_memories_adapter_open(rz, ORIGIN, 0, &m), VYX_OK);
  CHECK_EQ(vyx_memories_snapshot_and_watch(m, NULL, &json, &len, &mw), VYX_OK);
  vyx_free_string(json);
  /* These are the only handles of the two adapters, and neither was closed. From here on the
     watches alone are left to show whether the folds still run. */
  vyx_tasks_adapter_free(t);
  vyx_memories_adapter_free(m);

  VyxTasksAdapterHandle* tasks_writer = NULL;
  VyxMemoriesAdapterHandle* memories_writer = NULL;
  /* The writers use origin 2 and not ORIGIN, so the watches have to pick up entries of another
     origin from the shared log. */
  CHECK_EQ(vyx_tasks_adapter_open(rz, 2, 0, &tasks_writer), VYX_OK);
  CHECK_EQ(vyx_memories_adapter_open(rz, 2, 0, &memories_writer), VYX_OK);
  CHECK_EQ(vyx_tasks_create(tasks_writer, 1, "later", 1, &seq), VYX_OK);
  CHECK_EQ(vyx_memories_store(memories_writer,
                              "{\"id\":4,\"content\":\"later\",\"tags\":[],\"source\":\"s\",\"now_ns\":1}", &seq),
           VYX_OK);
  CHECK_EQ(vyx_tasks_watch_next(tw, 2000, &json, &len), VYX_OK);
  CHECK(json != NULL && strstr(json, "\"later\"") != NULL);
  vyx_free_string(json);
  CHECK_EQ(vyx_memories_watch_next(mw, 2000, &json, &len), VYX_OK);
  CHECK(json != NULL && strstr(json, "\"later\"") != NULL);
  vyx_free_string(json);

  vyx_tasks_watch_free(tw);
  vyx_memories_watch_free(mw);
  vyx_tasks_adapter_close(tasks_writer);
  vyx_memories_adapter_close(memories_writer);
  vyx_tasks_adapter_free(tasks_writer);
  vyx_memories_adapter_free(memories_writer);
  vyx_rezaz_free(rz);
}

/* Runs shards 1 and 2 through fan-out, completion and join into task 10, with triggers armed
   beside them, then moves the state to a second manager by snapshot. */
static void test_workflows(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxWorkflowAdapterHandle* wf = NULL;
  CHECK_EQ(vyx_workflow_adapter_open(rz, 7, 0, &wf), VYX_OK);
  const uint64_t shards[] = {1, 2};
  VyxShardGroupHandle* g = NULL;
  /* An empty group needs no array, so null with a count of 0 is accepted. Null with a count of 3
     is refused on the next call. */
  CHECK_EQ(vyx_shard_group_new(NULL, 0, 10, &g), VYX_OK);
  vyx_shard_group_free(g);
  CHECK_EQ(vyx_shard_group_new(NULL, 3, 10, &g), VYX_ERR_NULL);
  CHECK_EQ(vyx_shard_group_new(shards, 2, 10, &g), VYX_OK);
  uint64_t seq = 0;
  CHECK_EQ(vyx_workflow_fan_out(wf, g, &seq), VYX_OK);
  VyxTriggerEngineHandle* e = NULL;
  CHECK_EQ(vyx_trigger_engine_new(wf, &e), VYX_OK);
  /* The last two numbers are the kind and the id that come back when the trigger fires: 0 and 50
     here, 1 and 60 for the tick below. Kind 2 is refused, and the armed count of 0 further down
     shows that it left nothing armed. */
  CHECK_EQ(vyx_trigger_arm_after_task(e, 1, 0, 50), VYX_OK);
  CHECK_EQ(vyx_trigger_arm_after_task(e, 1, 2, 50), VYX_ERR_MODEL);
  CHECK_EQ(vyx_trigger_arm_at_tick(e, 5, 1, 60), VYX_OK);
  vyx_workflow_complete(wf, 1, &seq);
  CHECK_EQ(vyx_workflow_complete(wf, 2, &seq), VYX_OK);
  CHECK_EQ(vyx_workflow_wait_for_seq(wf, seq, 2000), VYX_OK);
  /* The outs start at values the call must not leave behind, so the zeroes and the status checked
     below are known to have been stored by it. */
  int found = 0, status = -1;
  uint32_t step = 9, attempts = 9;
  CHECK_EQ(vyx_workflow_get(wf, 1, &found, &step, &status, &attempts), VYX_OK);
  CHECK(found == 1 && status == 4 && step == 0 && attempts == 0);
  uint32_t kinds[4];
  uint64_t ids[4];
  size_t count = 0;
  /* Reports what fires for task 1 into arrays with room for 4; count says how many entries were
     filled. A trigger that has fired is no longer armed. */
  CHECK_EQ(vyx_trigger_on_task_change(e, 1, 0, kinds, ids, 4, &count), VYX_OK);
  CHECK(count == 1 && kinds[0] == 0 && ids[0] == 50);
  CHECK_EQ(vyx_trigger_on_tick(e, 5, kinds, ids, 4, &count), VYX_OK);
  CHECK(count == 1 && kinds[0] == 1 && ids[0] == 60);
  CHECK_EQ(vyx_trigger_armed_count(e, &count), VYX_OK);
  CHECK_EQ(count, 0);
  int kind = -1;
  uint64_t failed[2];
  /* With both shards complete, the first join answers kind 0 and a sequence. Once that is folded,
     the same call answers kind 1. The one submitted task counted below is the join target, 10. */
  CHECK_EQ(vyx_workflow_try_join(wf, g, &kind, &seq, failed, 2, &count), VYX_OK);
  CHECK_EQ(kind, 0);
  CHECK_EQ(vyx_workflow_wait_for_seq(wf, seq, 2000), VYX_OK);
  CHECK_EQ(vyx_workflow_try_join(wf, g, &kind, &seq, failed, 2, &count), VYX_OK);
  CHECK_EQ(kind, 1);
  VyxWorkflowStatusCounts counts;
  CHECK_EQ(vyx_workflow_status_counts(wf, &counts), VYX_OK);
  CHECK(counts.done == 2 && counts.submitted == 1);
  vyx_workflow_link(wf, 1, 2, &seq);
  /* Task 2 is already complete; the request is still accepted and kept as a flag that can be read
     back. */
  CHECK_EQ(vyx_workflow_request_cancel(wf, 2, &seq), VYX_OK);
  CHECK_EQ(vyx_workflow_wait_for_seq(wf, seq, 2000), VYX_OK);
  int flag = 0;
  CHECK_EQ(vyx_workflow_is_cancel_requested(wf, 2, &flag), VYX_OK);
  CHECK_EQ(flag, 1);
  uint64_t tree[4];
  /* The link made above puts 2 below 1, so the subtree holds the root first and then its child. */
  CHECK_EQ(vyx_workflow_subtree(wf, 1, tree, 4, &count), VYX_OK);
  CHECK(count == 2 && tree[0] == 1 && tree[1] == 2);
  size_t state_len = 0;
  uint64_t last = 0;
  int has_last = 0;
  /* Asks for the size first, with no buffer, and then fills one of that size. Nothing may write to
     the workflow between the two calls, or the length could be out of date. */
  CHECK_EQ(vyx_workflow_snapshot(wf, NULL, 0, &state_len, &last, &has_last), VYX_OK);
  uint8_t* state = malloc(state_len);
  CHECK_EQ(vyx_workflow_snapshot(wf, state, state_len, &state_len, &last, &has_last), VYX_OK);
  CHECK_EQ(has_last, 1);
  VyxRezazHandle* rz2 = vyx_rezaz_new(NULL);
  VyxWorkflowAdapterHandle* back = NULL;
  CHECK_EQ(vyx_workflow_open_from_snapshot(rz2, 7, 0, state, state_len, last, 1, &back), VYX_OK);
  CHECK_EQ(vyx_workflow_get(back, 10, &found, &step, &status, &attempts), VYX_OK);
  CHECK(found == 1 && status == 0);
  /* The same state cut to its first byte must be refused, not opened as an empty workflow. */
  CHECK_EQ(vyx_workflow_open_from_snapshot(rz2, 7, 0, state, 1, 0, 0, &back), VYX_ERR_MODEL);
  free(state);
  vyx_workflow_adapter_free(back);
  vyx_rezaz_free(rz2);
  vyx_trigger_engine_free(e);
  vyx_shard_group_free(g);
  vyx_workflow_adapter_free(wf);
  CHECK_EQ(vyx_trigger_engine_new(wf, &e), VYX_ERR_CLOSING);
  vyx_rezaz_free(rz);
}

/* The calls that worked on each worker thread of free_beside_workers, behind one lock: the
 * handle is freed once every worker is under way (on a loaded machine a thread may not have
 * run at all in a fixed time). A worker that failed counts -1. */
static pthread_mutex_t g_workers_mu = PTHREAD_MUTEX_INITIALIZER;
/* Signalled on each counted call. The waiting thread rechecks all three counters every time it
   wakes. */
static pthread_cond_t g_workers_cv = PTHREAD_COND_INITIALIZER;

/* Adds one for a call that worked, or sets -1 for a failure. A worker returns right after
   reporting a failure, so -1 is not counted up again; being non-zero, it also ends the wait in
   free_beside_workers instead of leaving it hanging. */
static void count_call(long* n, int worked) {
  pthread_mutex_lock(&g_workers_mu);
  *n = worked ? *n + 1 : -1;
  pthread_cond_broadcast(&g_workers_cv);
  pthread_mutex_unlock(&g_workers_mu);
}

/* Writers and waiters on other threads while the adapter handle is freed: each call works or
 * answers VYX_ERR_CLOSING. */
static VyxTasksAdapterHandle* g_tasks;
/* Creates a task and waits for it in a loop until the handle is freed. Each thread counts its ids
   from 0, so the three write the same ids beside each other, and those creates must work too. */
static void* write_until_refused(void* arg) {
  long* n = arg;
  uint64_t seq;
  for (uint64_t id = 0;; id++) {
    int32_t rc = vyx_tasks_create(g_tasks, id, "t", id, &seq);
    if (rc == VYX_ERR_CLOSING) break;
    if (rc != VYX_OK) {
      count_call(n, 0);
      return NULL;
    }
    /* The free may land between the create and this wait, so VYX_ERR_CLOSING is no failure here.
       The round still counts, because its create worked, and the next create then ends the loop. */
    rc = vyx_tasks_wait_for_seq(g_tasks, seq, 1000);
    if (rc != VYX_OK && rc != VYX_ERR_CLOSING) {
      count_call(n, 0);
      return NULL;
    }
    count_call(n, 1);
  }
  return NULL;
}

/* Three threads run `worker` until their handle refuses it; `release` frees it once each has
 * made a call that worked (or failed), while they go on calling. Each thread must have made
 * calls that worked and seen no other failure. */
static void free_beside_workers(void* (*worker)(void*), void (*release)(void)) {
  pthread_t t[3];
  /* Each thread gets its own counter; 0 means that it has not finished a call yet. */
  long n[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) pthread_create(&t[i], NULL, worker, &n[i]);
  pthread_mutex_lock(&g_workers_mu);
  while (n[0] == 0 || n[1] == 0 || n[2] == 0) pthread_cond_wait(&g_workers_cv, &g_workers_mu);
  /* The lock is let go before the release, as otherwise the workers would be held up in count_call
     and the free would not meet them in the middle of their calls. */
  pthread_mutex_unlock(&g_workers_mu);
  release();
  for (int i = 0; i < 3; i++) {
    pthread_join(t[i], NULL);
    CHECK(n[i] > 0);
  }
}

/* Gives the free the plain signature that free_beside_workers takes; the handle comes from the
   global the workers use. */
static void free_tasks(void) { vyx_tasks_adapter_free(g_tasks); }

static void test_free_racing_calls(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  /* The global is set before any worker is created, so each thread starts with the finished
     handle. */
  CHECK_EQ(vyx_tasks_adapter_open(rz, ORIGIN, 0, &g_tasks), VYX_OK);
  free_beside_workers(write_until_refused, free_tasks);
  vyx_rezaz_free(rz);
}

/* Trigger engines and shard groups are shells like every other handle: freed (twice, too) they
 * refuse every call with VYX_ERR_CLOSING, and a free racing arming threads leaves each call
 * working or refused. */
static VyxTriggerEngineHandle* g_engine;
/* Arms a trigger on task i and then fires it, until the engine is freed. The threads go through
   the same numbers and one may collect what another armed, so the count of fired triggers is not
   checked. */
static void* arm_until_refused(void* arg) {
  long* n = arg;
  for (uint64_t i = 0;; i++) {
    int32_t rc = vyx_trigger_arm_after_task(g_engine, i, 0, i);
    if (rc == VYX_ERR_CLOSING) break;
    size_t count = 0;
    uint32_t kinds[2];
    uint64_t ids[2];
    if (rc == VYX_OK) rc = vyx_trigger_on_task_change(g_engine, i, 0, kinds, ids, 2, &count);
    if (rc == VYX_ERR_CLOSING) break;
    if (rc != VYX_OK) {
      count_call(n, 0);
      return NULL;
    }
    count_call(n, 1);
  }
  return NULL;
}

static void free_engine(void) { vyx_trigger_engine_free(g_engine); }

static void test_freed_triggers_and_groups(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxWorkflowAdapterHandle* wf = NULL;
  CHECK_EQ(vyx_workflow_adapter_open(rz, 8, 0, &wf), VYX_OK);
  const uint64_t shards[] = {1, 2};
  VyxShardGroupHandle* g = NULL;
  CHECK_EQ(vyx_shard_group_new(shards, SIZE_MAX, 10, &g), VYX_ERR_INVALID);
  /* The smallest count whose 8-byte ids exceed the largest signed size. With a 64-bit size_t that
     is (2^63 - 1) / 8 + 1 = 2^60 ids, or 2^63 bytes. The array holds two ids, so the refusal has
     to come from the count, without reading it. */
  CHECK_EQ(vyx_shard_group_new(shards, (SIZE_MAX >> 1) / 8 + 1, 10, &g), VYX_ERR_INVALID);
  CHECK(g == NULL);
  CHECK_EQ(vyx_shard_group_new(shards, 2, 10, &g), VYX_OK);
  vyx_shard_group_free(g);
  vyx_shard_group_free(g);
  uint64_t seq = 0;
  /* The workflow adapter is still open here; the refusal comes from the freed group. */
  CHECK_EQ(vyx_workflow_fan_out(wf, g, &seq), VYX_ERR_CLOSING);
  int kind = -1;
  size_t count = 0;
  CHECK_EQ(vyx_workflow_try_join(wf, g, &kind, &seq, NULL, 0, &count), VYX_ERR_CLOSING);

  VyxTriggerEngineHandle* e = NULL;
  CHECK_EQ(vyx_trigger_engine_new(wf, &e), VYX_OK);
  vyx_trigger_engine_free(e);
  vyx_trigger_engine_free(e);
  uint32_t kinds[2];
  uint64_t ids[2];
  CHECK_EQ(vyx_trigger_arm_after_task(e, 1, 0, 5), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_trigger_arm_after_terminal(e, 1, 0, 5), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_trigger_arm_at_tick(e, 1, 0, 5), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_trigger_arm_if_result(e, 1, "k", "v", 0, 5), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_trigger_record_result(e, 1, "k", "v"), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_trigger_armed_count(e, &count), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_trigger_on_task_change(e, 1, 0, kinds, ids, 2, &count), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_trigger_on_tick(e, 1, kinds, ids, 2, &count), VYX_ERR_CLOSING);

  /* A fresh engine for the race. Its workflow adapter is freed only after the workers have been
     joined. */
  CHECK_EQ(vyx_trigger_engine_new(wf, &g_engine), VYX_OK);
  free_beside_workers(arm_until_refused, free_engine);
  vyx_workflow_adapter_free(wf);
  vyx_rezaz_free(rz);
}

/* Every model opens over a channel its manager already replicates, under that channel's own
 * replication (heartbeats of 200 ms here, not the default), and so does the bundle; without
 * peers the channels keep their appends local, so the models write and fold them. */
static void test_models_over_replicated_channels(void) {
  VyxMeshHandle* node = NULL;
  CHECK_EQ(vyx_mesh_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":"
                        "\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\"}",
                        &node),
           VYX_OK);
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  /* The manager is given a clone, and the node itself stays with this test, which frees it last,
     after the manager. */
  CHECK_EQ(vyx_rezaz_enable_replication(rz, vyx_mesh_arc_clone(node)), VYX_OK);
  /* These must be the very channel names the models open. With other names the models would open
     channels of their own, and the checks below would say nothing about shared replication. */
  static const char* const channels[] = {"zuzove/tasks", "zuzove/memories", "zuzove/workflow"};
  for (size_t i = 0; i < 3; i++) {
    VyxRezazFileHandle* f = NULL;
    CHECK_EQ(vyx_rezaz_open_file(rz, channels[i], "{\"replication\":{\"heartbeat_ms\":200}}", &f), VYX_OK);
    /* Only the handle goes; the channel and its replication stay with the manager, as the count of
       3 near the end shows. */
    vyx_rezaz_file_free(f);
  }
  VyxTasksAdapterHandle* t = NULL;
  CHECK_EQ(vyx_tasks_adapter_open(rz, ORIGIN, 0, &t), VYX_OK);
  uint64_t seq = 0;
  CHECK_EQ(vyx_tasks_create(t, 1, "kept", 10, &seq), VYX_OK);
  CHECK_EQ(vyx_tasks_wait_for_token(t, ORIGIN, seq, 2000), VYX_OK);
  VyxMemoriesAdapterHandle* m = NULL;
  CHECK_EQ(vyx_memories_adapter_open(rz, ORIGIN, 0, &m), VYX_OK);
  CHECK_EQ(vyx_memories_store(m, "{\"id\":1,\"content\":\"hi\",\"tags\":[],\"source\":\"me\",\"now_ns\":1}", &seq),
           VYX_OK);
  CHECK_EQ(vyx_memories_wait_for_seq(m, seq, 2000), VYX_OK);
  VyxWorkflowAdapterHandle* wf = NULL;
  CHECK_EQ(vyx_workflow_adapter_open(rz, ORIGIN, 0, &wf), VYX_OK);
  CHECK_EQ(vyx_workflow_submit(wf, 4, &seq), VYX_OK);
  CHECK_EQ(vyx_workflow_wait_for_seq(wf, seq, 2000), VYX_OK);
  VyxDbHandle* db = NULL;
  CHECK_EQ(vyx_vyxdb_open(rz, "{\"origin_hash\":5,\"with_tasks\":true,\"with_memories\":true}", &db), VYX_OK);
  VyxTasksAdapterHandle* dbt = NULL;
  CHECK_EQ(vyx_vyxdb_tasks(db, &dbt), VYX_OK);
  char* json = NULL;
  size_t len = 0;
  /* The bundle's tasks model is separate from the adapter above but reads the same channel, so it
     lists the task written there. */
  CHECK_EQ(vyx_tasks_list(dbt, NULL, &json, &len), VYX_OK);
  CHECK_STR(json, "[{\"id\":1,\"title\":\"kept\",\"status\":\"pending\",\"created_ns\":10,\"updated_ns\":10}]");
  vyx_free_string(json);
  CHECK_EQ(vyx_rezaz_replication_runtime_count(rz), 3); /* the files' own, none started again */
  CHECK_EQ(vyx_vyxdb_close(db), VYX_OK);
  vyx_tasks_adapter_free(dbt);
  vyx_vyxdb_free(db);
  CHECK_EQ(vyx_tasks_adapter_close(t), VYX_OK);
  vyx_tasks_adapter_free(t);
  CHECK_EQ(vyx_memories_adapter_close(m), VYX_OK);
  vyx_memories_adapter_free(m);
  vyx_workflow_adapter_free(wf);
  vyx_rezaz_free(rz);
  vyx_mesh_free(node);
}

/* Whether an opener outside the library (another open of the directory, as another process
 * makes) could take the lock of the model log below `dir` now. */
static int log_is_free(const char* dir, const char* model) {
  char path[128];
  snprintf(path, sizeof path, "%s/zuzove/%s", dir, model);
  /* The lock is taken on the model's directory itself, so that is what is opened. */
  int fd = open(path, O_RDONLY | O_DIRECTORY);
  /* A directory that does not exist counts as not free, so the tests that expect a free log also
     need it to be there. */
  if (fd < 0) return 0;
  /* A flock lock belongs to the open file description, so this new open conflicts with a lock held
     through another one even within the same process. LOCK_NB makes it answer at once instead of
     waiting. */
  int taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
  /* Closing also drops a lock just taken, so asking does not itself keep the log busy. */
  close(fd);
  return taken;
}

/* Closing the bundle and then its manager gives the logs back at once, while every handle is
 * still alive: they used to stay held until the closed models' fold tasks had wound down after
 * the last free. A second close changes nothing, and the closed manager opens nothing more. */
static void test_close_gives_the_logs_back(void) {
  /* An array and not a pointer to the literal, because mkdtemp writes the final name over the X's. */
  char dir[] = "/tmp/vyx-c-models-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  VyxRezazHandle* rz = vyx_rezaz_new(dir);
  VyxDbHandle* db = NULL;
  CHECK_EQ(vyx_vyxdb_open(rz, "{\"origin_hash\":5,\"persistent\":true,\"with_tasks\":true,\"with_memories\":true}", &db),
           VYX_OK);
  VyxTasksAdapterHandle* t = NULL;
  CHECK_EQ(vyx_vyxdb_tasks(db, &t), VYX_OK);
  uint64_t seq = 0;
  CHECK_EQ(vyx_tasks_create(t, 1, "kept", 1, &seq), VYX_OK);
  CHECK_EQ(vyx_vyxdb_close(db), VYX_OK);
  CHECK(!log_is_free(dir, "tasks")); /* the manager still has it */
  CHECK_EQ(vyx_rezaz_close(rz), VYX_OK);
  CHECK(log_is_free(dir, "tasks"));
  CHECK(log_is_free(dir, "memories"));
  CHECK_EQ(vyx_rezaz_close(rz), VYX_OK);
  VyxRezazFileHandle* f = NULL;
  CHECK_EQ(vyx_rezaz_open_file(rz, "other", NULL, &f), VYX_ERR_LOG);
  CHECK_EQ(vyx_tasks_create(t, 2, "late", 1, &seq), VYX_ERR_MODEL);
  vyx_tasks_adapter_free(t);
  vyx_vyxdb_free(db);
  vyx_rezaz_free(rz);

  /* A new manager on the same directory: the task listed below can only have been read back from
     the log on disk. */
  rz = vyx_rezaz_new(dir);
  CHECK_EQ(vyx_vyxdb_open(rz, "{\"origin_hash\":5,\"persistent\":true,\"with_tasks\":true}", &db), VYX_OK);
  CHECK_EQ(vyx_vyxdb_tasks(db, &t), VYX_OK);
  char* json = NULL;
  size_t len = 0;
  CHECK_EQ(vyx_tasks_list(t, NULL, &json, &len), VYX_OK);
  CHECK(json != NULL && strstr(json, "\"kept\"") != NULL);
  vyx_free_string(json);
  vyx_tasks_adapter_free(t);
  CHECK_EQ(vyx_vyxdb_close(db), VYX_OK);
  vyx_vyxdb_free(db);
  CHECK_EQ(vyx_rezaz_close(rz), VYX_OK);
  vyx_rezaz_free(rz);
  char cmd[64];
  /* The directory name is 24 characters, so the command takes 31 and fits the buffer. */
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK_EQ(system(cmd), 0);
}

/* A bundle closed and every handle freed without vyx_rezaz_close leaves the logs free as the
 * last free returns: the closed models' fold tasks held the files a moment longer, so another
 * process opening the directory right then was refused as if it were still open. */
static void test_frees_after_a_close_give_the_logs_back(void) {
  char dir[] = "/tmp/vyx-c-models-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  /* The rounds share one directory, so each open also depends on the round before having let go of
     the logs. A late release is a matter of timing, and repeating gives it more chances to show. */
  for (int i = 0; i < 5; i++) {
    VyxRezazHandle* rz = vyx_rezaz_new(dir);
    VyxDbHandle* db = NULL;
    CHECK_EQ(vyx_vyxdb_open(rz, "{\"origin_hash\":5,\"persistent\":true,\"with_tasks\":true,\"with_memories\":true}",
                            &db),
             VYX_OK);
    VyxTasksAdapterHandle* t = NULL;
    CHECK_EQ(vyx_vyxdb_tasks(db, &t), VYX_OK);
    uint64_t seq = 0;
    CHECK_EQ(vyx_tasks_create(t, (uint64_t)i + 1, "kept", 1, &seq), VYX_OK);
    CHECK_EQ(vyx_vyxdb_close(db), VYX_OK);
    vyx_tasks_adapter_free(t);
    vyx_vyxdb_free(db);
    vyx_rezaz_free(rz);
    /* Asked right after the last free with no pause, since a pause would hide a log that is
       released a little late. */
    CHECK(log_is_free(dir, "tasks"));
    CHECK(log_is_free(dir, "memories"));
  }
  /* A model of its own, closed and freed, with its manager. */
  VyxRezazHandle* rz = vyx_rezaz_new(dir);
  VyxTasksAdapterHandle* t = NULL;
  CHECK_EQ(vyx_tasks_adapter_open(rz, 5, 1, &t), VYX_OK);
  CHECK_EQ(vyx_tasks_adapter_close(t), VYX_OK);
  vyx_tasks_adapter_free(t);
  vyx_rezaz_free(rz);
  CHECK(log_is_free(dir, "tasks"));
  char cmd[64];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK_EQ(system(cmd), 0);
}

/* A watch of memories of 1 MiB: the next list carries the memory whole. A next waiting on another
 * thread when the adapter closes ends then, VYX_STREAM_ENDED, long before its 10 s time-out. */
struct pending_next {
  /* Borrowed from the test, which frees it after joining the thread. */
  VyxWatchHandle* w;
  /* The code of the last next. It starts at -1, so a thread that stored nothing cannot pass for an
     ended stream. */
  int32_t rc;
  double took_s;
};

/* The monotonic clock is used because setting the system time does not make it jump, which would
   spoil a measured duration. */
static double monotonic_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Takes and frees lists until a next answers anything but VYX_OK. A time-out ends the loop too,
   and then fails the test's check for VYX_STREAM_ENDED. */
static void* next_until_end(void* arg) {
  struct pending_next* p = arg;
  const double began = monotonic_s();
  char* json = NULL;
  size_t len = 0;
  do {
    p->rc = vyx_memories_watch_next(p->w, 10000, &json, &len);
    if (p->rc == VYX_OK) vyx_free_string(json);
  } while (p->rc == VYX_OK);
  p->took_s = monotonic_s() - began;
  return NULL;
}

static void test_watch_of_large_memories_and_a_close_under_it(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxMemoriesAdapterHandle* m = NULL;
  CHECK_EQ(vyx_memories_adapter_open(rz, 12, 0, &m), VYX_OK);
  char* json = NULL;
  size_t len = 0;
  VyxWatchHandle* w = NULL;
  CHECK_EQ(vyx_memories_snapshot_and_watch(m, NULL, &json, &len, &w), VYX_OK);
  CHECK_STR(json, "[]");
  vyx_free_string(json);

  const size_t big = (size_t)1 << 20;
  /* The text around the content is 19 characters before it and 37 after it, plus the terminator:
     57 bytes of the 128 added. */
  char* input = malloc(big + 128);
  CHECK(input != NULL);
  /* Returns 19, the length without the terminator, so the fill begins where the terminator stood
     and the tail written after it supplies a new one. */
  int at = snprintf(input, 128, "{\"id\":7,\"content\":\"");
  memset(input + at, 'q', big);
  snprintf(input + at + big, 128, "z\",\"tags\":[],\"source\":\"s\",\"now_ns\":1}");
  uint64_t seq = 0;
  CHECK_EQ(vyx_memories_store(m, input, &seq), VYX_OK);
  free(input);
  CHECK_EQ(vyx_memories_watch_next(w, 5000, &json, &len), VYX_OK);
  /* Points into json, which is therefore freed only after the content has been examined. */
  const char* content = json ? strstr(json, "\"content\":\"") : NULL;
  CHECK(content != NULL && len > big);
  if (content != NULL) {
    content += strlen("\"content\":\"");
    size_t q = 0;
    while (content[q] == 'q') q++;
    /* A run of exactly 1048576 q's, then the z and the closing quote, shows that the content was
       neither shortened nor cut at its end. */
    CHECK_EQ(q, big);
    CHECK(content[q] == 'z' && content[q + 1] == '"');
  }
  vyx_free_string(json);

  struct pending_next p = {w, -1, 0};
  pthread_t t;
  pthread_create(&t, NULL, next_until_end, &p);
  /* Gives the thread 200 ms to get into its next, so that the close finds it waiting there. */
  struct timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, NULL);
  CHECK_EQ(vyx_memories_adapter_close(m), VYX_OK);
  pthread_join(t, NULL);
  CHECK_EQ(p.rc, VYX_STREAM_ENDED);
  /* Far more than the 200 ms pause and half of the 10 s time-out, so a slow machine passes but a
     next that sat out its time does not. */
  CHECK(p.took_s < 5.0);
  vyx_memories_watch_free(w);
  vyx_memories_adapter_free(m);
  vyx_rezaz_free(rz);
}

/* Each test makes its own managers and, where it needs one, its own directory, so no test relies
   on what an earlier one left. */
int main(void) {
  test_tasks();
  test_memories_and_bundle();
  test_refused_filters();
  test_bundle_open_checks();
  test_close_gives_the_logs_back();
  test_frees_after_a_close_give_the_logs_back();
  test_free_without_close_keeps_folding();
  test_workflows();
  test_free_racing_calls();
  test_freed_triggers_and_groups();
  test_models_over_replicated_channels();
  test_watch_of_large_memories_and_a_close_under_it();
  return finish("models");
}
