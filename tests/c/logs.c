/* The log functions from C: files, appends, range reads, tails with time limits, persistence
 * across a close and reopen, a forked child's refusal, the refusals of the open, a free racing appends, and a free ending
 * a tail's, a watch's or a model's wait inside the handle. */
#include <pthread.h>
#include <stdint.h>

#include "c_support.h"
#include "vyx/vyx.h"

/* Two handles are opened on one channel to show which state they share: appends made through f
   count in g's length, and closing f stops appends through g. Freeing is per handle, so f and g
   each get their own free. */
static void test_files_and_reads(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxRezazFileHandle* f = NULL;
  CHECK_EQ(vyx_rezaz_open_file(rz, "c/logs", NULL, &f), VYX_OK);
  /* The 99 can't be mistaken for a real answer, so the 0 checked after the append must have been
     written by the call. Sequence numbers start at 0 and go up by one for each event, whatever its
     size. */
  uint64_t seq = 99;
  const uint8_t payload[] = {0x00, 0xab};
  CHECK_EQ(vyx_rezaz_file_append(f, payload, 2, &seq), VYX_OK);
  CHECK_EQ(seq, 0);
  CHECK_EQ(vyx_rezaz_file_append(f, (const uint8_t*)"x", 1, &seq), VYX_OK);
  CHECK_EQ(seq, 1);
  /* A NULL payload is refused even with length 0, and the refused call adds no event: the length
     read through g below is still 2. */
  CHECK_EQ(vyx_rezaz_file_append(f, NULL, 0, &seq), VYX_ERR_NULL);
  VyxRezazFileHandle* g = NULL;
  CHECK_EQ(vyx_rezaz_open_file(rz, "c/logs", "{}", &g), VYX_OK);
  CHECK(g != f);
  CHECK_EQ(vyx_rezaz_file_len(g), 2);
  char* json = NULL;
  size_t len = 0;
  /* The range end is exclusive, so 0 to 1 asks for the event with seq 0 alone, and 0 to 0 below
     gives an empty array rather than an error. */
  CHECK_EQ(vyx_rezaz_file_read_range(f, 0, 1, &json, &len), VYX_OK);
  /* The 42 is the length of the whole expected prefix, up to the colon after "checksum". The
     payload bytes 0x00 0xab come back as the hex text 00ab, and the checksum's value is left
     unchecked. */
  CHECK(json != NULL && strncmp(json, "[{\"seq\":0,\"payload_hex\":\"00ab\",\"checksum\":", 42) == 0);
  CHECK_EQ(len, strlen(json));
  vyx_free_string(json);
  CHECK_EQ(vyx_rezaz_file_read_range(f, 0, 0, &json, &len), VYX_OK);
  CHECK_STR(json, "[]");
  vyx_free_string(json);
  CHECK_EQ(vyx_rezaz_file_sync(f), VYX_OK);
  CHECK_EQ(vyx_rezaz_file_close(f), VYX_OK);
  /* Closing twice is allowed, and the second call reports success as well. */
  CHECK_EQ(vyx_rezaz_file_close(f), VYX_OK);
  /* A refused append must leave the caller's seq alone, so 77 has to survive the call on the
     closed log. */
  seq = 77;
  CHECK_EQ(vyx_rezaz_file_append(g, payload, 2, &seq), VYX_ERR_LOG);
  CHECK_EQ(seq, 77);
  CHECK(strstr(vyx_last_error(), "closed") != NULL); /* not a full disk, not a payload too large */
  vyx_rezaz_file_free(f);
  /* The freed pointer is passed on purpose. A call that returns a count has no room for an error
     code, so it answers 0, while calls that return a status answer VYX_ERR_CLOSING. */
  CHECK_EQ(vyx_rezaz_file_len(f), 0);
  CHECK_EQ(vyx_rezaz_file_sync(f), VYX_ERR_CLOSING);
  vyx_rezaz_file_free(f); /* a second free does nothing */
  vyx_rezaz_file_free(g);
  vyx_rezaz_free(rz);
  CHECK_EQ(vyx_rezaz_open_file(rz, "c/x", NULL, &f), VYX_ERR_CLOSING);
}

/* Walks through refused configurations for opening a file and for the greedy, gravity and
   replication switches. The order matters: some calls are refused only because an earlier switch
   is not on yet, and the same calls succeed later in the function. */
static void test_open_refusals(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxRezazFileHandle* f = (VyxRezazFileHandle*)1;
  /* `why`: a part of what vyx_last_error says about a refusal of the log layer. */
  struct {
    const char* channel;
    const char* config;
    int32_t code;
    const char* why;
  } cases[] = {
      {"", NULL, VYX_ERR_LOG, "empty"},
      {"Upper", NULL, VYX_ERR_LOG, "U"},
      {"a", "{\"persistent\":true}", VYX_ERR_LOG, "persist"},
      {"a", "{\"fsync_every_n\":0}", VYX_ERR_LOG, "fsync"},
      {"a", "{\"fsync_interval_ms\":0}", VYX_ERR_LOG, "fsync"},
      {"a", "{\"fsync_every_n\":1,\"fsync_interval_ms\":5}", VYX_ERR_LOG, "fsync"},
      {"a", "{\"retention_max_events\":0}", VYX_ERR_LOG, "\"retention_max_events\" must be above 0"},
      {"a", "{\"persistent\":\"yes\"}", VYX_ERR_INVALID, NULL},
      {"a", "{\"replication\":{\"factor\":300}}", VYX_ERR_INVALID, NULL},
      {"a", "{\"replication\":{\"placement\":\"pinned\"}}", VYX_ERR_LOG, NULL},
      {"a", "{\"replication\":{\"heartbeat_ms\":99}}", VYX_ERR_LOG, NULL},
      {"a", "{\"replication\":{}}", VYX_ERR_LOG, NULL}, /* before vyx_rezaz_enable_replication */
      {"a", "{\"persistent\":false,\"persistent\":false}", VYX_ERR_INVALID, NULL},
      {"a", "\"text\"", VYX_ERR_INVALID, NULL},
      {"a", "\xff", VYX_ERR_NOT_UTF8, NULL},
      {"a", "{\"unknown\":1}", VYX_OK, NULL},
  };
  /* VYX_ERR_INVALID covers text that isn't valid JSON of the expected types, such as "yes" for a
     boolean or 300 for the factor. VYX_ERR_LOG covers values that parse but are refused
     afterwards, such as an fsync interval of 0. An unknown key is ignored, so the last row opens. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    /* The out pointer is set to a non-NULL marker before each row, so that the check below can
       tell a call that wrote NULL on refusal from one that wrote nothing. */
    f = (VyxRezazFileHandle*)1;
    int32_t rc = vyx_rezaz_open_file(rz, cases[i].channel, cases[i].config, &f);
    /* All rows share the same check, so the index is printed to tell which one failed. */
    if (rc != cases[i].code) fprintf(stderr, "case %zu: %d\n", i, rc);
    CHECK_EQ(rc, cases[i].code);
    /* The error text has to be read before the next library call in this thread can replace it.
       Rows with a NULL reason are checked by code alone. */
    if (cases[i].why != NULL && strstr(vyx_last_error(), cases[i].why) == NULL) {
      fprintf(stderr, "case %zu: refused with \"%s\"\n", i, vyx_last_error());
      g_failures++;
    }
    CHECK(rc == VYX_OK ? f != NULL : f == NULL);
    /* The marker 1 is not a real handle, so it is swapped for NULL before the free. Refused rows
       also pass NULL here. */
    vyx_rezaz_file_free(f == (VyxRezazFileHandle*)1 ? NULL : f);
  }
  char* text = NULL;
  /* Each mesh switch takes the node reference cell it is given, in every outcome (a cell left
   * behind would keep the node alive: the leak checker says so). */
  VyxMeshHandle* node = NULL;
  CHECK_EQ(vyx_mesh_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":"
                        "\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\"}",
                        &node),
           VYX_OK);
  /* Gravity works on the greedy cache, so it is refused while that cache is not installed. The
     same call with NULL as its configuration succeeds further down, once greedy is on. */
  CHECK_EQ(vyx_rezaz_enable_gravity_for_greedy(rz, vyx_mesh_arc_clone(node), "{}"), VYX_ERR_LOG); /* no cache */
  static const struct {
    const char* config;
    int32_t code;
  } greedy_refused[] = {
      {"{\"per_channel_cap_bytes\":1000}", VYX_ERR_LOG},
      {"{\"per_channel_cap_bytes\":2097152,\"total_cap_bytes\":1048576}", VYX_ERR_LOG},
      {"{\"bandwidth_budget_fraction\":1.5}", VYX_ERR_LOG},
      {"{\"proximity_max_rtt_ms\":0}", VYX_ERR_LOG},
      {"{\"intent_match\":\"sometimes\"}", VYX_ERR_LOG},
      {"{\"colocation_policy\":\"strict\"}", VYX_ERR_LOG},
      {"{\"scopes\":\"lan\"}", VYX_ERR_INVALID},
      {"{\"total_cap_bytes\":-1}", VYX_ERR_INVALID},
      {"[", VYX_ERR_INVALID},
      {"\xff", VYX_ERR_NOT_UTF8},
  };
  /* The refusals run twice, first with nothing installed and then over the cache that the first
     pass installed at its end. The codes must be the same both times, and the valid call that ends
     each pass shows that enabling again over an installed cache succeeds. */
  for (int installed = 0; installed < 2; installed++) {
    for (size_t i = 0; i < sizeof greedy_refused / sizeof greedy_refused[0]; i++) {
      int32_t rc = vyx_rezaz_enable_greedy_dorozivod(rz, vyx_mesh_arc_clone(node), greedy_refused[i].config);
      if (rc != greedy_refused[i].code) fprintf(stderr, "greedy case %zu: %d\n", i, rc);
      CHECK_EQ(rc, greedy_refused[i].code);
    }
    /* Refused calls must leave no cached channels behind, in either pass. */
    CHECK_EQ(vyx_rezaz_greedy_cached_channel_count(rz), 0);
    CHECK_EQ(vyx_rezaz_enable_greedy_dorozivod(
                 rz, vyx_mesh_arc_clone(node),
                 installed ? NULL
                           : "{\"scopes\":[\"lan\"],\"observer_inflight_cap\":0,\"nic_peak_bytes_per_s\":0,"
                             "\"intent_match\":\"strict\",\"colocation_policy\":\"ignore\"}"),
             VYX_OK);
  }
  /* While the cache is installed the metrics text is not empty. After the disable below, the same
     call gives an empty string, not NULL. */
  text = vyx_rezaz_greedy_prometheus_text(rz);
  CHECK(text != NULL && text[0] != '\0');
  vyx_free_string(text);
  static const char* const gravity_refused[] = {
      "{\"emit_threshold_ratio\":1.0}", "{\"decay_half_life_secs\":0}",
      "{\"normalization_reference_rate\":1.4}", "{\"tick_interval_ms\":0}"};
  /* Greedy is installed by now, so these refusals come from the values themselves and not from a
     missing cache. */
  for (size_t i = 0; i < sizeof gravity_refused / sizeof gravity_refused[0]; i++) {
    CHECK_EQ(vyx_rezaz_enable_gravity_for_greedy(rz, vyx_mesh_arc_clone(node), gravity_refused[i]), VYX_ERR_LOG);
  }
  CHECK_EQ(vyx_rezaz_enable_gravity_for_greedy(rz, vyx_mesh_arc_clone(node), NULL), VYX_OK);
  /* A second enable over a running gravity is accepted, here with another interval and with
     "enabled" set to false. */
  CHECK_EQ(vyx_rezaz_enable_gravity_for_greedy(rz, vyx_mesh_arc_clone(node), "{\"tick_interval_ms\":20,\"enabled\":false}"),
           VYX_OK);
  CHECK_EQ(vyx_rezaz_disable_gravity_for_greedy(rz), VYX_OK);
  CHECK_EQ(vyx_rezaz_disable_greedy_dorozivod(rz), VYX_OK);
  /* The node reference is handed over even though the log handle is NULL, so this call has to
     release it on its error path too. */
  CHECK_EQ(vyx_rezaz_enable_replication(NULL, vyx_mesh_arc_clone(node)), VYX_ERR_NULL);
  CHECK_EQ(vyx_rezaz_enable_replication(rz, vyx_mesh_arc_clone(node)), VYX_OK);
  CHECK_EQ(vyx_rezaz_enable_replication(rz, vyx_mesh_arc_clone(node)), VYX_OK); /* the first node stays */
  f = NULL;
  /* This is the configuration that was refused in the table above. It opens now because
     replication has been enabled on rz in between. */
  CHECK_EQ(vyx_rezaz_open_file(rz, "c/replicated", "{\"replication\":{}}", &f), VYX_OK);
  vyx_rezaz_file_free(f);
  /* The replication state and the wait: a channel without peers reports itself and refuses the
   * wait (nothing ever replicates it); a channel without replication has no state. */
  char* state = NULL;
  size_t state_len = 0;
  CHECK_EQ(vyx_rezaz_replication_state(rz, "c/replicated", &state, &state_len), VYX_OK);
  CHECK_STR(state, "{\"role\":\"idle\",\"next_seq\":0,\"replicated_through\":0,\"diverged_at\":null}");
  CHECK_EQ(state_len, strlen(state));
  vyx_free_string(state);
  /* state still holds the pointer freed just above, so the next check also proves that a refused
     call resets both out values to NULL and 0. */
  CHECK_EQ(vyx_rezaz_replication_state(rz, "c/none", &state, &state_len), VYX_ERR_LOG);
  CHECK(state == NULL && state_len == 0);
  CHECK_EQ(vyx_rezaz_replication_state(rz, NULL, &state, &state_len), VYX_ERR_NULL);
  CHECK_EQ(vyx_rezaz_replication_state(rz, "\xff", &state, &state_len), VYX_ERR_NOT_UTF8);
  /* The answer is a refusal and not VYX_TIMED_OUT, although a limit of 10 is given. */
  CHECK_EQ(vyx_rezaz_wait_replicated(rz, "c/replicated", 0, 10), VYX_ERR_LOG);
  CHECK_EQ(vyx_rezaz_wait_replicated(rz, "c/none", 0, 10), VYX_ERR_LOG);
  CHECK_EQ(vyx_rezaz_wait_replicated(NULL, "c/replicated", 0, 10), VYX_ERR_NULL);
  /* The test gives up its own node reference here, and the calls below show that rz still answers
     afterwards. */
  vyx_mesh_free(node);
  CHECK_EQ(vyx_rezaz_enable_greedy_dorozivod(rz, NULL, NULL), VYX_ERR_NULL);
  /* Both switches are already off, so these calls check that disabling again succeeds, this time
     with greedy before gravity. */
  CHECK_EQ(vyx_rezaz_disable_greedy_dorozivod(rz), VYX_OK);
  CHECK_EQ(vyx_rezaz_disable_gravity_for_greedy(rz), VYX_OK);
  /* The count is still 1 although the file handle was freed earlier: freeing the handle does not
     end the channel's replication. */
  CHECK_EQ(vyx_rezaz_replication_runtime_count(rz), 1); /* the replicated file's (idle: no peers yet) */
  CHECK_EQ(vyx_rezaz_greedy_cached_channel_count(rz), 0);
  text = vyx_rezaz_greedy_prometheus_text(rz);
  CHECK_STR(text, "");
  vyx_free_string(text);
  text = vyx_rezaz_replication_prometheus_text(rz);
  CHECK(text != NULL);
  vyx_free_string(text);
  vyx_rezaz_free(rz);
}

/* Follows one tail through its states: backlog, time limit, a live event, the end of the stream
   and the free. A second tail is then made to fall behind. */
static void test_tails(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  VyxRezazFileHandle* f = NULL;
  CHECK_EQ(vyx_rezaz_open_file(rz, "c/tail", NULL, &f), VYX_OK);
  uint64_t seq;
  for (int i = 0; i < 5; i++) vyx_rezaz_file_append(f, (const uint8_t*)"e", 1, &seq);
  VyxRezazTailHandle* t = NULL;
  /* The tail is opened after the five appends and starts at seq 0, so those events must be
     delivered first, in order. */
  CHECK_EQ(vyx_rezaz_file_tail(f, 0, &t), VYX_OK);
  char* json = NULL;
  size_t len = 0;
  for (int i = 0; i < 5; i++) {
    CHECK_EQ(vyx_rezaz_tail_next(t, 1000, &json, &len), VYX_OK);
    char expect[32];
    /* For i = 3 the expected start is {"seq":3, and the comma matters: without it seq 3 would also
       match 30. */
    snprintf(expect, sizeof expect, "{\"seq\":%d,", i);
    CHECK(json != NULL && strncmp(json, expect, strlen(expect)) == 0);
    vyx_free_string(json);
  }
  /* Nothing is left to deliver, so the call waits out its 50 ms. json still holds a freed pointer
     from the loop, so the check below shows that a timeout clears both out values. */
  CHECK_EQ(vyx_rezaz_tail_next(t, 50, &json, &len), VYX_TIMED_OUT);
  CHECK(json == NULL && len == 0);
  /* A timeout does not end the tail: an event appended afterwards is still delivered. */
  vyx_rezaz_file_append(f, (const uint8_t*)"z", 1, &seq);
  CHECK_EQ(vyx_rezaz_tail_next(t, 1000, &json, &len), VYX_OK);
  vyx_free_string(json);
  CHECK_EQ(vyx_rezaz_file_close(f), VYX_OK);
  /* A limit of 0 means to wait without a limit, so this returns only because the close ended the
     stream. The repeated call shows that the end is lasting and not reported just once. */
  CHECK_EQ(vyx_rezaz_tail_next(t, 0, &json, &len), VYX_STREAM_ENDED);
  CHECK_EQ(vyx_rezaz_tail_next(t, 0, &json, &len), VYX_STREAM_ENDED);
  vyx_rezaz_tail_free(t);
  CHECK_EQ(vyx_rezaz_tail_next(t, 0, &json, &len), VYX_ERR_CLOSING);
  vyx_rezaz_tail_free(t);

  VyxRezazFileHandle* big = NULL;
  CHECK_EQ(vyx_rezaz_open_file(rz, "c/big", NULL, &big), VYX_OK);
  /* A backlog of 1100 events that nobody reads is more than the tail holds for its reader. The
     first call then reports the lag as an error, and later calls see an ended stream. */
  for (int i = 0; i < 1100; i++) vyx_rezaz_file_append(big, (const uint8_t*)"b", 1, &seq);
  CHECK_EQ(vyx_rezaz_file_tail(big, 0, &t), VYX_OK);
  CHECK_EQ(vyx_rezaz_tail_next(t, 100, &json, &len), VYX_ERR_LOG);
  CHECK_STR(vyx_last_error(), "tail subscriber lagged; stream disconnected");
  CHECK_EQ(vyx_rezaz_tail_next(t, 100, &json, &len), VYX_STREAM_ENDED);
  vyx_rezaz_tail_free(t);
  vyx_rezaz_file_free(big);
  vyx_rezaz_file_free(f);
  vyx_rezaz_free(rz);
}

static void test_persistent_reopen(void) {
  /* mkdtemp writes the generated name over the X characters, so this has to be a writable array
     and not a pointer to a literal. */
  char dir[] = "/tmp/vyx-c-logs-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  VyxRezazHandle* rz = vyx_rezaz_new(dir);
  VyxRezazFileHandle* f = NULL;
  CHECK_EQ(vyx_rezaz_open_file(rz, "disk/chan", "{\"persistent\":true,\"fsync_every_n\":1}", &f), VYX_OK);
  uint64_t seq;
  /* The 20 events take seqs 0 to 19, so after the reopen the length must be 20 and the next append
     must get seq 20. */
  for (int i = 0; i < 20; i++) CHECK_EQ(vyx_rezaz_file_append(f, (const uint8_t*)"pp", 2, &seq), VYX_OK);
  CHECK_EQ(vyx_rezaz_file_close(f), VYX_OK);
  vyx_rezaz_file_free(f);
  /* The first handle is released before the second one opens the same directory, so the events
     read afterwards come from the disk and not from shared memory. */
  vyx_rezaz_free(rz);
  rz = vyx_rezaz_new(dir);
  CHECK_EQ(vyx_rezaz_open_file(rz, "disk/chan", "{\"persistent\":true}", &f), VYX_OK);
  CHECK_EQ(vyx_rezaz_file_len(f), 20);
  CHECK_EQ(vyx_rezaz_file_append(f, (const uint8_t*)"n", 1, &seq), VYX_OK);
  CHECK_EQ(seq, 20);
  vyx_rezaz_file_free(f);
  vyx_rezaz_free(rz);
  char cmd[64];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK_EQ(system(cmd), 0);
}

/* A child made by fork() is refused the parent's log and model handles, saying so: a child's
 * task used to take the seq the parent wrote next, and the model's log then failed to open
 * (VYX_ERR_MODEL, with no text). The parent's log and model go on, and read back whole. */
static void test_a_forked_child(void) {
  char dir[] = "/tmp/vyx-c-logs-XXXXXX";
  CHECK(mkdtemp(dir) != NULL);
  VyxRezazHandle* rz = vyx_rezaz_new(dir);
  VyxRezazFileHandle* f = NULL;
  VyxTasksAdapterHandle* tasks = NULL;
  CHECK_EQ(vyx_rezaz_open_file(rz, "fork/chan", "{\"persistent\":true}", &f), VYX_OK);
  CHECK_EQ(vyx_tasks_adapter_open(rz, 3, 1, &tasks), VYX_OK);
  uint64_t seq = 0;
  CHECK_EQ(vyx_rezaz_file_append(f, (const uint8_t*)"p", 1, &seq), VYX_OK);
  CHECK_EQ(vyx_tasks_create(tasks, 1, "parent's", 1, &seq), VYX_OK);
  /* Unwritten stdio output would be copied into the child by fork, so the buffers are emptied
     first. */
  fflush(NULL);
  pid_t pid = fork();
  CHECK(pid >= 0);
  if (pid == 0) {
    uint64_t child_seq = 99;
    char* json = NULL;
    size_t len = 0;
    /* The child can't report through the failure counter, because it would change only its own
       copy. All its checks are joined into one value that becomes the exit status. The error text
       is read straight after the first refusal, and child_seq must still be 99 at the end. */
    const int refused = vyx_tasks_create(tasks, 2, "child's", 2, &child_seq) == VYX_ERR_CLOSING &&
                        strstr(vyx_last_error(), "child made by fork()") != NULL &&
                        vyx_tasks_list(tasks, NULL, &json, &len) == VYX_ERR_CLOSING &&
                        vyx_rezaz_file_append(f, (const uint8_t*)"c", 1, &child_seq) == VYX_ERR_CLOSING &&
                        child_seq == 99;
    /* _exit skips the exit handlers and stdio flushing inherited from the parent, which belong to
       the parent process. */
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  /* Waiting here puts all the child's attempts before the parent's next writes, so any trace the
     child left would show up in the seq below. */
  CHECK(waitpid(pid, &status, 0) == pid);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  /* The parent uses the same id 2 that the child tried. It must succeed and get seq 1, the one
     right after the parent's first task. */
  CHECK_EQ(vyx_tasks_create(tasks, 2, "parent's", 2, &seq), VYX_OK);
  CHECK_EQ(seq, 1);
  CHECK_EQ(vyx_rezaz_file_append(f, (const uint8_t*)"p", 1, &seq), VYX_OK);
  CHECK_EQ(vyx_tasks_adapter_close(tasks), VYX_OK);
  vyx_tasks_adapter_free(tasks);
  vyx_rezaz_file_free(f);
  vyx_rezaz_free(rz);
  rz = vyx_rezaz_new(dir);
  CHECK_EQ(vyx_tasks_adapter_open(rz, 3, 1, &tasks), VYX_OK);
  char* json = NULL;
  size_t len = 0;
  CHECK_EQ(vyx_tasks_list(tasks, NULL, &json, &len), VYX_OK);
  /* The child's task title contains "child" and the parent's titles don't, so finding that word
     would mean the child's write reached the log. */
  CHECK(json != NULL && strstr(json, "child") == NULL && strstr(json, "\"id\":2") != NULL);
  vyx_free_string(json);
  CHECK_EQ(vyx_rezaz_open_file(rz, "fork/chan", "{\"persistent\":true}", &f), VYX_OK);
  /* The two events are the parent's, one from before the fork and one from after it. The child's
     append would make it 3. */
  CHECK_EQ(vyx_rezaz_file_len(f), 2);
  vyx_rezaz_file_free(f);
  vyx_tasks_adapter_free(tasks);
  vyx_rezaz_free(rz);
  char cmd[64];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK_EQ(system(cmd), 0);
}

/* Appenders keep calling while the main thread frees the handle: every call either works or
 * answers VYX_ERR_CLOSING, and nothing is read after it was released. */
static VyxRezazFileHandle* g_racing;
/* The argument is this thread's own counter: 0 before the first full round, then the number of
   rounds, or -1 if an append failed with anything but VYX_ERR_CLOSING. That refusal is the normal
   way out of the loop. */
static void* append_until_refused(void* arg) {
  long* done = arg;
  uint64_t seq;
  for (;;) {
    int32_t rc = vyx_rezaz_file_append(g_racing, (const uint8_t*)"r", 1, &seq);
    if (rc == VYX_ERR_CLOSING) break;
    if (rc != VYX_OK) {
      __atomic_store_n(done, -1, __ATOMIC_RELAXED);
      return NULL;
    }
    char* json = NULL;
    size_t len = 0;
    /* The result is not checked, because the free may land between the append and this read, and
       retention may already have dropped the event. Only a successful read gives a string to
       release. */
    rc = vyx_rezaz_file_read_range(g_racing, seq, seq + 1, &json, &len);
    if (rc == VYX_OK) vyx_free_string(json);
    __atomic_add_fetch(done, 1, __ATOMIC_RELAXED);
  }
  return NULL;
}

static void test_free_racing_calls(void) {
  VyxRezazHandle* rz = vyx_rezaz_new(NULL);
  /* g_racing is set before the threads start and not written again, so they can read it without a
     lock. The retention limit is there while four threads append without pause. */
  CHECK_EQ(vyx_rezaz_open_file(rz, "c/race", "{\"retention_max_events\":100}", &g_racing), VYX_OK);
  pthread_t t[4];
  long done[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; i++) pthread_create(&t[i], NULL, append_until_refused, &done[i]);
  /* Free only once every appender has made a call (a loaded machine may start one late). */
  for (int waited = 0; waited < 10000; waited += 5) {
    int started = 0;
    /* Any value but 0 counts as started, so an appender that stopped with -1 does not hold up the
       loop. With steps of 5 up to 10000 it polls at most 2000 times, about ten seconds of sleep. */
    for (int i = 0; i < 4; i++) started += __atomic_load_n(&done[i], __ATOMIC_RELAXED) != 0;
    if (started == 4) break;
    sleep_ms(5);
  }
  sleep_ms(20);
  /* The free has to come before the joins: the appenders stop only when they are refused, so
     joining first would wait forever. */
  vyx_rezaz_file_free(g_racing);
  vyx_rezaz_free(rz);
  for (int i = 0; i < 4; i++) {
    pthread_join(t[i], NULL);
    /* After the join the counter has no other user, so a plain read is enough. A 0 means the
       thread never finished a round before the free. */
    if (done[i] <= 0) fprintf(stderr, "appender %d: %ld calls (-1: a call failed)\n", i, done[i]);
    CHECK(done[i] > 0);
  }
}

/* A free of a handle while another thread waits in it without a limit (a tail's or watch's
 * next, a model's waits): the wait ends with VYX_ERR_CLOSING at the free, which returns without
 * waiting out its drain limit. */
enum { WAIT_TAIL, WAIT_WATCH, WAIT_SEQ, WAIT_TOKEN };

/* Shared between the main thread, which fills in the first three fields, and the waiting thread,
   which writes the last two. It lives on the main thread's stack, so the thread must be joined
   before it goes out of scope. */
typedef struct {
  int kind;
  void* handle;
  uint32_t timeout_ms;
  int32_t rc;
  /* 0 means the wait has not ended yet. It is written after rc, so a reader that sees another
     value can also read rc. */
  long ended_ms;
} WaitJob;

/* The monotonic clock does not jump when the system time is set, so differences are real
   durations. For example, 12 s and 345678901 ns give 12345. */
static long monotonic_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void* wait_job(void* arg) {
  WaitJob* j = arg;
  char* json = NULL;
  size_t len = 0;
  switch (j->kind) {
    case WAIT_TAIL: j->rc = vyx_rezaz_tail_next(j->handle, j->timeout_ms, &json, &len); break;
    case WAIT_WATCH: j->rc = vyx_tasks_watch_next(j->handle, j->timeout_ms, &json, &len); break;
    /* Nothing is written to the task log before the free, so seq 3 is not reached and the call has
       to block. The same holds for the token wait below. */
    case WAIT_SEQ: j->rc = vyx_tasks_wait_for_seq(j->handle, 3, j->timeout_ms); break;
    default: j->rc = vyx_tasks_wait_for_token(j->handle, 7, 3, j->timeout_ms); break;
  }
  /* json stays NULL for the two waits that give no string, and it is passed on as it is. */
  vyx_free_string(json);
  /* The release store pairs with the acquire loads in the main thread. */
  __atomic_store_n(&j->ended_ms, monotonic_ms(), __ATOMIC_RELEASE);
  return NULL;
}

/* Runs each case with a fresh set of handles: start the wait in a thread, free its handle from
   here, then measure how long the free and the wait took. */
static void test_free_ends_a_wait(void) {
  static const struct {
    int kind;
    uint32_t timeout_ms;
  } cases[] = {{WAIT_TAIL, 0},  {WAIT_TAIL, 60000}, {WAIT_WATCH, 0},     {WAIT_WATCH, 60000},
               {WAIT_SEQ, 0},   {WAIT_SEQ, 60000},  {WAIT_TOKEN, 60000}};
  /* A limit of 0 waits without end, and 60000 ms lies far beyond the 2000 ms allowed below, so a
     wait that ended by its own time limit would fail the check too. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    VyxRezazHandle* rz = vyx_rezaz_new(NULL);
    VyxRezazFileHandle* f = NULL;
    VyxTasksAdapterHandle* tasks = NULL;
    WaitJob job = {cases[i].kind, NULL, cases[i].timeout_ms, -999, 0};
    if (job.kind == WAIT_TAIL) {
      CHECK_EQ(vyx_rezaz_open_file(rz, "c/waiting", NULL, &f), VYX_OK);
      CHECK_EQ(vyx_rezaz_file_tail(f, 0, (VyxRezazTailHandle**)&job.handle), VYX_OK);
    } else {
      CHECK_EQ(vyx_tasks_adapter_open(rz, 7, 0, &tasks), VYX_OK);
      job.handle = tasks;
    }
    if (job.kind == WAIT_WATCH) {
      char* json = NULL;
      size_t len = 0;
      /* This replaces the adapter in job.handle with the watch. The adapter stays in tasks and is
         freed after the join, so the free under test is the watch's alone. */
      CHECK_EQ(vyx_tasks_snapshot_and_watch(tasks, NULL, &json, &len, (VyxWatchHandle**)&job.handle), VYX_OK);
      vyx_free_string(json);
    }
    pthread_t t;
    pthread_create(&t, NULL, wait_job, &job);
    sleep_ms(200); /* waiting by now */
    /* Taken before the free, so that both the free and the end of the wait are measured from the
       same moment. */
    const long freed_at = monotonic_ms();
    switch (job.kind) {
      case WAIT_TAIL: vyx_rezaz_tail_free(job.handle); break;
      case WAIT_WATCH: vyx_tasks_watch_free(job.handle); break;
      default: vyx_tasks_adapter_free(tasks); break;
    }
    const long free_took = monotonic_ms() - freed_at;
    /* Polls for up to about three seconds, longer than the 2000 ms allowed, so a wait that is
       merely slow is still timed and reported. */
    for (int waited = 0; waited < 3000 && __atomic_load_n(&job.ended_ms, __ATOMIC_ACQUIRE) == 0; waited += 10) {
      sleep_ms(10);
    }
    /* Still waiting on the freed handle: what it waits for, written through other handles,
     * ends it, so that the failure is reported. */
    if (__atomic_load_n(&job.ended_ms, __ATOMIC_ACQUIRE) == 0) {
      uint64_t seq = 0;
      if (job.kind == WAIT_TAIL) {
        vyx_rezaz_file_append(f, (const uint8_t*)"w", 1, &seq);
      } else {
        VyxTasksAdapterHandle* other = NULL;
        CHECK_EQ(vyx_tasks_adapter_open(rz, 7, 0, &other), VYX_OK);
        /* Five tasks take seqs 0 to 4, which goes past the 3 that the seq and token waits need. */
        for (uint64_t id = 1; id <= 5; id++) vyx_tasks_create(other, id, "wake", 1, &seq);
        vyx_tasks_adapter_free(other);
      }
    }
    pthread_join(t, NULL);
    /* A free at 5000 with the wait ending at 5003 gives 3 ms and passes. The free's own duration
       is checked apart, since the wait could end quickly while the free still sat out its drain
       limit. */
    if (job.rc != VYX_ERR_CLOSING || free_took > 2000 || job.ended_ms - freed_at > 2000) {
      fprintf(stderr, "case %zu: the wait answered %d %ld ms after the free, which took %ld ms\n", i, job.rc,
              job.ended_ms - freed_at, free_took);
      g_failures++;
    }
    if (job.kind == WAIT_WATCH) vyx_tasks_adapter_free(tasks);
    /* f is set only in the tail cases, and there it outlives the tail that was freed above. */
    if (f != NULL) vyx_rezaz_file_free(f);
    vyx_rezaz_free(rz);
  }
}

/* Each test makes its own handles and, where it needs one, its own temporary directory, so none
   relies on what another left behind. Failures add up, and finish gives the exit status. */
int main(void) {
  test_free_ends_a_wait();
  test_files_and_reads();
  test_open_refusals();
  test_tails();
  test_persistent_reopen();
  test_a_forked_child();
  test_free_racing_calls();
  return finish("logs");
}
