/* Channels through the C interface: name hashes, registration documents, subscription with
 * and without a token at a real publisher, and publishing under each failure mode. */
#define _GNU_SOURCE /* sched_setaffinity */
#include <sched.h>

#include "mesh_support.h"

typedef struct {
  const char* doc;
  int32_t code;
} DocCase;

static void name_hashes(void) {
  /* The hash is the one permission tokens carry for the channel. */
  uint64_t h = 0;
  CHECK_EQ(vyx_channel_hash("fold.query", &h), 0);
  VyxIdentityHandle* id = NULL;
  CHECK_EQ(vyx_identity_generate(&id), 0);
  uint8_t subject[32] = {1};
  uint8_t* token = NULL;
  size_t token_len = 0;
  CHECK_EQ(vyx_identity_issue_token(id, subject, 32, "[\"subscribe\"]", "fold.query", 60, 0, &token, &token_len), 0);
  char* parsed = NULL;
  size_t parsed_len = 0;
  CHECK_EQ(vyx_parse_token(token, token_len, &parsed, &parsed_len), 0);
  char want[64];
  snprintf(want, sizeof want, "\"channel_hash\":%llu,", (unsigned long long)h);
  CHECK(parsed && strstr(parsed, want) != NULL);
  vyx_free_string(parsed);
  vyx_free_bytes(token, token_len);
  vyx_identity_free(id);

  char longest[257];
  memset(longest, 'a', 256);
  longest[255] = 0;
  CHECK_EQ(vyx_channel_hash(longest, &h), 0);
  longest[255] = 'a';
  longest[256] = 0;
  const char* refused[] = {"", longest, "Fold", "/a", "a/", "a//b", "a/../b", "a b"};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    uint64_t untouched = 42;
    CHECK_EQ(vyx_channel_hash(refused[i], &untouched), VYX_ERR_BAD_ARGUMENT);
    CHECK_EQ(untouched, 42);
  }
  CHECK_EQ(vyx_channel_hash("\xff", &h), VYX_ERR_NOT_UTF8);
  CHECK_EQ(vyx_channel_hash(NULL, &h), VYX_ERR_NULL);
  CHECK_EQ(vyx_channel_hash("a", NULL), VYX_ERR_NULL);
}

#define ROOT "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

static void registration_documents(VyxMeshHandle* h) {
  const DocCase cases[] = {
      {"{\"name\":\"fold.query\"}", 0},
      {"{\"name\":\"fold.query\",\"reliability\":1,\"reliability\":2}", 0},
      {"[\"fold.query\",null,null,null,null,null,null,null,null]", 0},
      {"{\"name\":\"a\",\"visibility\":\"subnet-local\",\"reliable\":true,\"token_roots\":[\"" ROOT
       "\",\"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\"],\"priority\":255,\"max_rate_pps\":"
       "4294967295,\"publish_caps\":{\"require_tags\":[\"x\"]},\"subscribe_caps\":{\"require_modalities\":[\"Tool-Use\"]}}",
       0},
      {"{}", VYX_ERR_INVALID},
      {"{\"name\":null}", VYX_ERR_INVALID},
      {"{\"name\":\"a\",\"name\":\"a\"}", VYX_ERR_INVALID},
      {"{\"name\":\"a\",\"priority\":256}", VYX_ERR_INVALID},
      {"{\"name\":\"a\",\"reliable\":1}", VYX_ERR_INVALID},
      {"[\"fold.query\",null,null,null,null,null,null,null]", VYX_ERR_INVALID},
      {"[\"fold.query\",null,null,null,null,null,null,null,null,null]", VYX_ERR_INVALID},
      {"{\"name\":\"a\"} 1", VYX_ERR_INVALID},
      {"{\"name\":\"a\",\"publish_caps\":{\"require_modalities\":[\"smell\"]}}", VYX_ERR_INVALID},
      {"{\"name\":\"a\",\"publish_caps\":{\"min_memory_gb\":-1}}", VYX_ERR_INVALID},
      {"{\"name\":\"Bad\"}", VYX_ERR_CHANNEL},
      {"{\"name\":\"a\",\"visibility\":\"Global\"}", VYX_ERR_CHANNEL},
      {"{\"name\":\"a\",\"token_roots\":[\"" ROOT "0\"]}", VYX_ERR_CHANNEL},
      {"{\"name\":\"a\",\"token_roots\":[\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg\"]}",
       VYX_ERR_CHANNEL},
      /* The name is judged before a filter's modality; a filter's types before the name. */
      {"{\"name\":\"Bad\",\"subscribe_caps\":{\"require_modalities\":[\"smell\"]}}", VYX_ERR_CHANNEL},
      {"{\"name\":\"Bad\",\"subscribe_caps\":{\"require_tags\":null}}", VYX_ERR_INVALID},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    int32_t rc = vyx_mesh_register_channel(h, cases[i].doc);
    if (rc != cases[i].code) fprintf(stderr, "registration %zu: %s\n", i, cases[i].doc);
    CHECK_EQ(rc, cases[i].code);
  }
  CHECK_EQ(vyx_mesh_register_channel(h, "\xff"), VYX_ERR_NOT_UTF8);
  CHECK_EQ(vyx_mesh_register_channel(h, NULL), VYX_ERR_NULL);

  CHECK_EQ(vyx_register_channel(h, "plain", 0), 0);
  CHECK_EQ(vyx_register_channel(h, "plain", 3), 0);
  CHECK_EQ(vyx_register_channel(h, "plain", 4), VYX_REGISTER_CHANNEL_FAILED);
  CHECK_EQ(vyx_register_channel(h, "Plain", 0), VYX_REGISTER_CHANNEL_FAILED);
  CHECK_EQ(vyx_register_channel(h, "\xff", 0), VYX_REGISTER_CHANNEL_FAILED);
  CHECK_EQ(vyx_register_channel(h, NULL, 0), VYX_REGISTER_CHANNEL_FAILED);
  CHECK_EQ(vyx_register_channel(NULL, "plain", 0), VYX_REGISTER_CHANNEL_FAILED);
}

/* Polls every shard of `node` until an event with `b64` as payload arrives (at most 3 s). */
static int received(VyxMeshHandle* node, const char* b64) {
  char want[128];
  snprintf(want, sizeof want, "\"payload_b64\":\"%s\"", b64);
  for (int round = 0; round < 300; round++) {
    for (uint16_t shard = 0; shard < 4; shard++) {
      char* doc = NULL;
      size_t len = 0;
      if (vyx_mesh_recv_shard(node, shard, 100, &doc, &len) != 0) return 0;
      int found = strstr(doc, want) != NULL;
      vyx_free_string(doc);
      if (found) return 1;
    }
    sleep_ms(10);
  }
  return 0;
}

static void publish_report(VyxMeshHandle* p, const char* channel, const char* config, const char* expect) {
  char* report = NULL;
  size_t len = 0;
  const uint8_t payload[] = "hi";
  CHECK_EQ(vyx_mesh_publish(p, channel, payload, 2, config, &report, &len), 0);
  CHECK_STR(report, expect);
  if (report) CHECK_EQ(len, strlen(report));
  vyx_free_string(report);
}

/* Takes events from every shard of `node` until `want` have come or 10 s passed: how many came,
 * and how many of them were not exactly `b64_len` characters of base64. */
static int take_events(VyxMeshHandle* node, int want, size_t b64_len, int* wrong) {
  int got = 0;
  *wrong = 0;
  for (int round = 0; round < 1000 && got < want; round++) {
    for (uint16_t shard = 0; shard < 4; shard++) {
      char* doc = NULL;
      size_t len = 0;
      if (vyx_mesh_recv_shard(node, shard, 64, &doc, &len) != 0) return got;
      for (const char* at = doc; (at = strstr(at, "\"payload_b64\":\"")) != NULL;) {
        at += strlen("\"payload_b64\":\"");
        const char* end = strchr(at, '"');
        if (end == NULL || (size_t)(end - at) != b64_len) (*wrong)++;
        got++;
      }
      vyx_free_string(doc);
    }
    if (got < want) sleep_ms(10);
  }
  return got;
}

/* Publishes back to back, faster than the member's grants come back: a frame of one packet is
 * sent once the member's credit for the frames ahead has returned, never refused for credit on
 * its way back; one byte less and one byte more (in pieces) alike. Each arrives whole, once.
 * Run in a child whose threads share one processor, as on a loaded machine: the publisher's
 * thread runs on while the member's grants wait for their turn. */
static void back_to_back_publishes(void) {
  cpu_set_t all, one;
  CHECK_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  CHECK_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  int pp = 0;
  VyxMeshHandle* s = mesh_node(NULL, NULL);
  VyxMeshHandle* p = mesh_node(NULL, &pp);
  CHECK(s && p && mesh_join(s, p, pp));
  CHECK_EQ(vyx_mesh_register_channel(p, "{\"name\":\"burst\"}"), 0);
  CHECK_EQ(vyx_mesh_subscribe_channel(s, vyx_mesh_node_id(p), "burst"), 0);
  const size_t sizes[] = {8103, 8104, 8105};
  const char* configs[] = {NULL, "{\"reliability\":\"reliable\"}"};
  enum { kCount = 40 }; /* five times the stream's window */
  for (size_t c = 0; c < 2; c++) {
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
      uint8_t* payload = calloc(sizes[i], 1);
      CHECK(payload != NULL);
      int delivered = 0;
      for (int k = 0; k < kCount; k++) {
        char* report = NULL;
        size_t len = 0;
        const int32_t rc = vyx_mesh_publish(p, "burst", payload, sizes[i], configs[c], &report, &len);
        if (rc == 0 && strcmp(report, "{\"attempted\":1,\"delivered\":1,\"errors\":[]}") == 0) {
          delivered++;
        } else if (delivered == k) {
          fprintf(stderr, "publish %d of %zu bytes (%s): %d %s %s\n", k, sizes[i], configs[c] ? configs[c] : "default",
                  rc, report ? report : "", rc ? vyx_last_error() : "");
        }
        vyx_free_string(report);
      }
      CHECK_EQ(delivered, kCount);
      int wrong = 0;
      CHECK_EQ(take_events(s, kCount, 4 * ((sizes[i] + 2) / 3), &wrong), kCount);
      CHECK_EQ(wrong, 0);
      free(payload);
    }
  }
  vyx_mesh_shutdown(s);
  vyx_mesh_shutdown(p);
  vyx_mesh_free(s);
  vyx_mesh_free(p);
}

static void subscribe_and_publish(void) {
  int pp = 0;
  VyxMeshHandle* s = mesh_node(NULL, NULL);
  VyxMeshHandle* p = mesh_node(NULL, &pp);
  CHECK(s && p && mesh_join(s, p, pp));
  const uint64_t pub = vyx_mesh_node_id(p);

  CHECK_EQ(vyx_mesh_register_channel(p, "{\"name\":\"news\"}"), 0);
  CHECK_EQ(vyx_mesh_register_channel(p, "{\"name\":\"secret\",\"token_roots\":[]}"), 0);
  CHECK_EQ(vyx_mesh_register_channel(p, "{\"name\":\"gated\",\"publish_caps\":{\"require_tags\":[\"gpu-farm\"]}}"), 0);

  /* Refused before anything is sent. */
  CHECK_EQ(vyx_mesh_subscribe_channel(s, pub, "Bad"), VYX_ERR_CHANNEL);
  CHECK_EQ(vyx_mesh_subscribe_channel(s, pub, "\xff"), VYX_ERR_NOT_UTF8);
  CHECK_EQ(vyx_mesh_subscribe_channel(s, pub, NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_subscribe_channel(s, pub + 1, "news"), VYX_ERR_CHANNEL); /* no session */
  uint8_t token[170] = {0};
  const struct {
    const uint8_t* token;
    const char* channel;
    size_t len;
    int32_t code;
  } tokens[] = {
      {NULL, "news", 0, VYX_ERR_NULL},
      {token, "news", 0, VYX_ERR_BAD_TOKEN},
      {token, "news", 168, VYX_ERR_BAD_TOKEN},
      {token, "news", 170, VYX_ERR_BAD_TOKEN},
      {token, "news", (size_t)1 << 63, VYX_ERR_INVALID},
      {token, "Bad", 5, VYX_ERR_CHANNEL},
      /* A well-formed token the publisher does not accept: its refusal decides. */
      {token, "secret", 169, VYX_ERR_CHANNEL_UNAUTHORIZED},
  };
  for (size_t i = 0; i < sizeof tokens / sizeof tokens[0]; i++) {
    CHECK_EQ(vyx_mesh_subscribe_channel_with_token(s, pub, tokens[i].channel, tokens[i].token, tokens[i].len),
             tokens[i].code);
  }

  /* A channel demanding tokens with no roots refuses everyone as unauthorized. */
  CHECK_EQ(vyx_mesh_subscribe_channel(s, pub, "secret"), VYX_ERR_CHANNEL_UNAUTHORIZED);

  /* No subscribers yet: an empty report. */
  publish_report(p, "news", NULL, "{\"attempted\":0,\"delivered\":0,\"errors\":[]}");

  CHECK_EQ(vyx_mesh_subscribe_channel(s, pub, "news"), 0);
  publish_report(p, "news", NULL, "{\"attempted\":1,\"delivered\":1,\"errors\":[]}");
  CHECK(received(s, "aGk="));
  const char* modes[] = {"{\"on_failure\":\"best_effort\"}", "{\"on_failure\":\"fail_fast\",\"reliability\":\"reliable\"}",
                         "{\"on_failure\":\"collect\",\"max_inflight\":0}", "[null,null,null]", "{\"other\":1}"};
  for (size_t i = 0; i < sizeof modes / sizeof modes[0]; i++) {
    publish_report(p, "news", modes[i], "{\"attempted\":1,\"delivered\":1,\"errors\":[]}");
    CHECK(received(s, "aGk="));
  }

  /* A payload past the 8 MiB of a message in pieces: refused before anything is sent, the
   * limit named; the channel goes on. */
  {
    uint8_t* big = calloc(8388609, 1);
    CHECK(big != NULL);
    char* over = (char*)"untouched";
    size_t over_len = 9;
    CHECK_EQ(vyx_mesh_publish(p, "news", big, 8388609, NULL, &over, &over_len), VYX_ERR_CHANNEL);
    CHECK_STR(over, "untouched");
    CHECK(strstr(vyx_last_error(), "8388609 bytes exceeds the 8388608-byte limit") != NULL);
    free(big);
    publish_report(p, "news", NULL, "{\"attempted\":1,\"delivered\":1,\"errors\":[]}");
    CHECK(received(s, "aGk="));
  }

  /* Settings and arguments that are refused, with the report untouched. */
  const DocCase settings[] = {
      {"{\"reliability\":\"Reliable\"}", VYX_ERR_CHANNEL},
      {"{\"on_failure\":\"FAIL_FAST\"}", VYX_ERR_CHANNEL},
      {"{\"reliability\":1}", VYX_ERR_INVALID},
      {"{\"max_inflight\":-1}", VYX_ERR_INVALID},
      {"{\"max_inflight\":32.0}", VYX_ERR_INVALID},
      {"{\"max_inflight\":4294967296}", VYX_ERR_INVALID},
      {"[null]", VYX_ERR_INVALID},
      {"null", VYX_ERR_INVALID},
      {"", VYX_ERR_INVALID},
      {" \t\r\n", VYX_ERR_INVALID},
      {"\xff", VYX_ERR_NOT_UTF8},
  };
  for (size_t i = 0; i < sizeof settings / sizeof settings[0]; i++) {
    char* report = (char*)"untouched";
    size_t len = 9;
    CHECK_EQ(vyx_mesh_publish(p, "news", (const uint8_t*)"x", 1, settings[i].doc, &report, &len), settings[i].code);
    CHECK_STR(report, "untouched");
  }
  char* report = (char*)"untouched";
  size_t len = 9;
  CHECK_EQ(vyx_mesh_publish(p, "Bad", NULL, 1, NULL, &report, &len), VYX_ERR_CHANNEL); /* the name first */
  CHECK_EQ(vyx_mesh_publish(p, "news", NULL, 1, NULL, &report, &len), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_publish(p, "news", (const uint8_t*)"x", (size_t)1 << 63, NULL, &report, &len), VYX_ERR_INVALID);
  CHECK_EQ(vyx_mesh_publish(p, "news", NULL, 0, NULL, NULL, &len), VYX_ERR_NULL);
  /* A publisher its own configuration does not admit sends nothing. */
  CHECK_EQ(vyx_mesh_publish(p, "gated", (const uint8_t*)"x", 1, NULL, &report, &len), VYX_ERR_CHANNEL);
  CHECK_STR(report, "untouched");
  /* An empty payload from a NULL pointer. */
  CHECK_EQ(vyx_mesh_publish(p, "news", NULL, 0, NULL, &report, &len), 0);
  CHECK_STR(report, "{\"attempted\":1,\"delivered\":1,\"errors\":[]}");
  vyx_free_string(report);
  CHECK(received(s, ""));

  CHECK_EQ(vyx_mesh_unsubscribe_channel(s, pub, "news"), 0);
  publish_report(p, "news", NULL, "{\"attempted\":0,\"delivered\":0,\"errors\":[]}");

  /* A freed handle is refused before its name is looked at. */
  vyx_mesh_shutdown(s);
  vyx_mesh_free(s);
  CHECK_EQ(vyx_mesh_subscribe_channel(s, pub, "Bad"), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_register_channel(s, "{\"name\":\"news\"}"), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_register_channel(s, "news", 0), VYX_REGISTER_CHANNEL_FAILED);
  CHECK_EQ(vyx_mesh_publish(s, "news", NULL, 0, NULL, &report, &len), VYX_ERR_CLOSING);
  vyx_mesh_shutdown(p);
  vyx_mesh_free(p);
}

int main(void) {
  /* Before any node of this process: the child's runtimes are its own. */
  const pid_t child = fork();
  if (child == 0) {
    back_to_back_publishes();
    const int rc = finish("mesh_channels (back to back)");
    fflush(stdout);
    _exit(rc);
  }
  int status = -1;
  CHECK(child > 0 && waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  name_hashes();
  VyxMeshHandle* h = mesh_node(NULL, NULL);
  CHECK(h != NULL);
  if (h) registration_documents(h);
  vyx_mesh_free(h);
  subscribe_and_publish();
  return finish("mesh_channels");
}
