/* NAT traversal controls through the C interface: classes and reflexive addresses, the
 * override and its clearing, probes, the counters' structure, and direct connections by node
 * id and key. */
#include "mesh_support.h"

static char* text_of(int32_t (*fn)(VyxMeshHandle*, char**, size_t*), VyxMeshHandle* h) {
  char* out = NULL;
  size_t len = 0;
  if (fn(h, &out, &len) != 0) return NULL;
  CHECK_EQ(len, strlen(out));
  return out;
}

static void expect_text(int32_t (*fn)(VyxMeshHandle*, char**, size_t*), VyxMeshHandle* h, const char* want) {
  char* got = text_of(fn, h);
  CHECK_STR(got, want);
  vyx_free_string(got);
}

static void override(VyxMeshHandle* h) {
  expect_text(vyx_mesh_nat_type, h, "unknown");
  expect_text(vyx_mesh_reflex_addr, h, "");
  CHECK_EQ(vyx_mesh_clear_reflex_override(h), 0); /* none active: nothing changes */
  expect_text(vyx_mesh_nat_type, h, "unknown");

  const char* refused[] = {"203.0.113.5", "example.org:4000", "203.0.113.5:4000 ", " 203.0.113.5:4000", "[::1]", ""};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
    CHECK_EQ(vyx_mesh_set_reflex_override(h, refused[i]), VYX_ERR_MESH_CONFIG);
  }
  CHECK_EQ(vyx_mesh_set_reflex_override(h, "\xff"), VYX_ERR_NOT_UTF8);
  CHECK_EQ(vyx_mesh_set_reflex_override(h, NULL), VYX_ERR_NULL);
  expect_text(vyx_mesh_nat_type, h, "unknown");

  CHECK_EQ(vyx_mesh_set_reflex_override(h, "203.0.113.5:4000"), 0);
  expect_text(vyx_mesh_nat_type, h, "open");
  expect_text(vyx_mesh_reflex_addr, h, "203.0.113.5:4000");
  CHECK_EQ(vyx_mesh_reclassify_nat(h), 0); /* skipped under an override */
  expect_text(vyx_mesh_nat_type, h, "open");
  CHECK_EQ(vyx_mesh_set_reflex_override(h, "[2001:db8::1]:5000"), 0);
  expect_text(vyx_mesh_reflex_addr, h, "[2001:db8::1]:5000");
  CHECK_EQ(vyx_mesh_clear_reflex_override(h), 0);
  expect_text(vyx_mesh_nat_type, h, "unknown");
  expect_text(vyx_mesh_reflex_addr, h, "");

  char* out = (char*)"untouched";
  size_t len = 3;
  CHECK_EQ(vyx_mesh_peer_nat_type(h, 12345, &out, &len), 0);
  CHECK_STR(out, "unknown");
  vyx_free_string(out);
  out = (char*)"untouched";
  CHECK_EQ(vyx_mesh_nat_type(h, NULL, &len), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_reflex_addr(h, &out, NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_probe_reflex(h, 12345, &out, &len), VYX_ERR_PEER_NOT_REACHABLE);
  CHECK_STR(out, "untouched");
}

static void counters(VyxMeshHandle* h) {
  CHECK_EQ(vyx_mesh_traversal_stats(h, NULL, NULL, NULL), 0);
  uint64_t a = 9, s = 9, r = 9;
  CHECK_EQ(vyx_mesh_traversal_stats(h, &a, &s, &r), 0);
  CHECK(a == 0 && s == 0 && r == 0);
  CHECK_EQ(vyx_mesh_traversal_stats(NULL, &a, &s, &r), VYX_ERR_NULL);

  /* Bytes 0 to 152 are written, the trailing padding is left as it was. */
  unsigned char raw[sizeof(VyxTraversalStats)];
  memset(raw, 0xAB, sizeof raw);
  VyxTraversalStats* st = (VyxTraversalStats*)(void*)raw;
  CHECK_EQ(vyx_mesh_traversal_stats_v2(h, st), 0);
  CHECK_EQ(st->punches_failed, 0);
  CHECK_EQ(st->port_mapping_active, 0);
  for (size_t i = 0; i < 64; i++) CHECK_EQ(st->port_mapping_external[i], 0);
  for (size_t i = 153; i < sizeof raw; i++) CHECK_EQ(raw[i], 0xAB);
  CHECK_EQ(vyx_mesh_traversal_stats_v2(h, NULL), VYX_ERR_NULL);
}

static void peers(void) {
  int pa = 0, pb = 0;
  VyxMeshHandle* a = mesh_node(NULL, &pa);
  VyxMeshHandle* b = mesh_node(NULL, &pb);
  CHECK(a && b && mesh_join(a, b, pb));
  const uint64_t ib = vyx_mesh_node_id(b);

  /* The peer reports where this node's datagrams come from. */
  char* seen = NULL;
  size_t len = 0;
  char want[64];
  snprintf(want, sizeof want, "127.0.0.1:%d", pa);
  CHECK_EQ(vyx_mesh_probe_reflex(a, ib, &seen, &len), 0);
  CHECK_STR(seen, want);
  vyx_free_string(seen);
  expect_text(vyx_mesh_reflex_addr, a, ""); /* a probe changes nothing */
  CHECK_EQ(vyx_mesh_reclassify_nat(a), 0); /* one peer: no sweep */
  expect_text(vyx_mesh_nat_type, a, "unknown");

  /* Keys are checked before any node state is read. */
  char* key = NULL;
  CHECK_EQ(vyx_mesh_public_key_hex(b, &key, &len), 0);
  CHECK_EQ(vyx_mesh_connect_direct(a, ib, NULL, 0), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_connect_direct_auto(a, ib, NULL), VYX_ERR_NULL);
  CHECK_EQ(vyx_mesh_connect_direct(a, ib, "abc", 0), VYX_ERR_MESH_CONNECTION);
  CHECK_EQ(vyx_mesh_connect_direct_auto(a, ib, "\xff"), VYX_ERR_NOT_UTF8);

  /* Both classes unknown: the pair connects directly, needs no coordinator, and fails at
   * once without an announced reflexive address for the peer; no rendezvous is counted. */
  VyxTraversalStats before, after;
  CHECK_EQ(vyx_mesh_traversal_stats_v2(a, &before), 0);
  CHECK_EQ(vyx_mesh_connect_direct_auto(a, ib, key), VYX_ERR_PEER_NOT_REACHABLE);
  CHECK_EQ(vyx_mesh_connect_direct(a, ib, key, 0), VYX_ERR_PEER_NOT_REACHABLE);
  CHECK_EQ(vyx_mesh_traversal_stats_v2(a, &after), 0);
  CHECK_EQ(after.rendezvous_no_relay, before.rendezvous_no_relay);
  vyx_free_string(key);

  /* A peer whose loops stopped does not answer: the probe times out, nothing is written. */
  vyx_mesh_shutdown(b);
  seen = (char*)"untouched";
  CHECK_EQ(vyx_mesh_probe_reflex(a, ib, &seen, &len), VYX_ERR_REFLEX_TIMEOUT);
  CHECK_STR(seen, "untouched");

  vyx_mesh_shutdown(a);
  vyx_mesh_free(a);
  vyx_mesh_free(b);
  CHECK_EQ(vyx_mesh_clear_reflex_override(a), VYX_ERR_CLOSING);
  CHECK_EQ(vyx_mesh_traversal_stats(a, NULL, NULL, NULL), VYX_ERR_CLOSING);
}

int main(void) {
  VyxMeshHandle* h = mesh_node(NULL, NULL);
  CHECK(h != NULL);
  if (h) {
    override(h);
    counters(h);
  }
  vyx_mesh_free(h);
  peers();
  return finish("mesh_nat");
}
