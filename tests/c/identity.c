/* Identities and permission tokens: handles and their state blob, signing, issuing,
 * delegating, installing and looking up tokens, decoding and checking them, every error code,
 * and a freed handle. */
#include "c_support.h"

#include "vyx/vyx.h"

/* Runs the identity and token calls of the C interface and compares their return codes and outputs
   with fixed expected values, both for good input and for input that must be refused. Small
   helpers build identities from repeated seed bytes, issue tokens through the library, or lay a
   token out by hand and sign it. Each case function makes its own handles and tokens, so the cases
   depend on no state from one another. Within a case the order matters: tokens are altered,
   restored and cached step by step, and later counts and codes build on the earlier steps. */
#define TOKEN_LEN 169
/* Offsets in the token's wire form. */
#define SCOPE_AT 64
/* The eight bytes between the scope, which ends at 68, and the generation at 76 hold the channel
   hash. */
#define GENERATION_AT 76
/* Eight bytes, little-endian, in seconds since the epoch; the start of the window sits in the
   eight bytes before it, at 80. */
#define NOT_AFTER_AT 88
/* The 64-byte signature fills the rest of the token, 105 + 64 = 169, and covers everything before
   it. */
#define SIGNATURE_AT 105

/* Puts the value together byte by byte, so neither the host's byte order nor the alignment of p
   matters: 05 00 00 00 reads as 5. The casts come before the shifts because a top byte of 0x80 or
   more would not fit a signed int when shifted by 24. */
static uint32_t read_u32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Lowest byte first, the counterpart of read_u32 for the two window fields: 0x0102 is stored as 02
   01 and six zero bytes. */
static void write_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

/* A token with any window, signed by `issuer` over its first 105 bytes as a real issuer
 * would: the only way to reach windows that issuing never produces. */
static void craft_token(VyxIdentityHandle* issuer, const uint8_t subject[32], uint32_t scope, uint64_t not_before,
                        uint64_t not_after, uint8_t depth, uint8_t out[TOKEN_LEN]) {
  /* Fields not set below stay zero: the channel hash at 68, the generation at 76 and bytes 97 to
     104. A caller that needs one of them must fill it in and sign again. */
  memset(out, 0, TOKEN_LEN);
  CHECK_EQ(vyx_identity_entity_id(issuer, out), 0);
  memcpy(out + 32, subject, 32);
  for (int i = 0; i < 4; i++) out[SCOPE_AT + i] = (uint8_t)(scope >> (8 * i));
  write_u64(out + 80, not_before);
  write_u64(out + NOT_AFTER_AT, not_after);
  out[96] = depth;
  /* Signing comes last because it covers bytes 0 to 104 as they stand now; the result is written
     directly behind them, so input and output do not overlap. */
  CHECK_EQ(vyx_identity_sign(issuer, out, SIGNATURE_AT, out + SIGNATURE_AT), 0);
}

/* An identity whose seed is seed_byte repeated 32 times, which makes it the same on every run. The
   caller frees the handle. */
static VyxIdentityHandle* new_identity(uint8_t seed_byte) {
  uint8_t seed[32];
  memset(seed, seed_byte, sizeof seed);
  VyxIdentityHandle* h = NULL;
  CHECK_EQ(vyx_identity_from_seed(seed, sizeof seed, &h), 0);
  return h;
}

static void entity_id(VyxIdentityHandle* h, uint8_t out[32]) { CHECK_EQ(vyx_identity_entity_id(h, out), 0); }

/* Issues a token from `issuer` for `subject`; the buffer is the caller's to free. */
static uint8_t* issue(VyxIdentityHandle* issuer, const uint8_t subject[32], const char* scope, const char* channel,
                      uint32_t ttl, uint8_t depth) {
  uint8_t* token = NULL;
  size_t len = 0;
  int rc = vyx_identity_issue_token(issuer, subject, 32, scope, channel, ttl, depth, &token, &len);
  CHECK_EQ(rc, 0);
  /* A failed check is recorded but does not end the run, so the function has to leave by itself
     here. Callers test for NULL for the same reason before they read the token. */
  if (rc != 0) return NULL;
  CHECK_EQ(len, TOKEN_LEN);
  return token;
}

static void handles_and_state(void) {
  VyxIdentityHandle* a = NULL;
  CHECK_EQ(vyx_identity_generate(&a), 0);
  CHECK_EQ(vyx_identity_generate(NULL), -1);
  /* The blob is 1 leading byte, 32 seed bytes and a 4-byte generation: 1 + 32 + 4 = 37. */
  CHECK_EQ(vyx_identity_state_size(), 37);

  VyxIdentityHandle* at5 = NULL;
  /* Raising the generation yields a second handle and leaves the first as it was: below, at5
     reports 5 while a still reports 0. */
  CHECK_EQ(vyx_identity_at_generation(a, 5, &at5), 0);
  VyxIdentityHandle* same = NULL;
  CHECK_EQ(vyx_identity_at_generation(at5, 5, &same), 0); /* equal is accepted */
  VyxIdentityHandle* lower = NULL;
  CHECK_EQ(vyx_identity_at_generation(at5, 4, &lower), -120);
  CHECK(lower == NULL);
  CHECK_EQ(vyx_identity_at_generation(NULL, 5, &lower), -1);
  CHECK_EQ(vyx_identity_generation(at5), 5);
  CHECK_EQ(vyx_identity_generation(a), 0);
  CHECK_EQ(vyx_identity_token_cache_len(at5), 0);

  uint8_t state[37], seed[32], id_a[32], id_restored[32];
  CHECK_EQ(vyx_identity_to_state(at5, state), 0);
  CHECK_EQ(state[0], 1);
  /* The generation follows the leading byte and the seed, so it starts at 1 + 32 = 33. */
  CHECK_EQ(read_u32(state + 33), 5);
  CHECK_EQ(vyx_identity_to_seed(at5, seed), 0);
  CHECK(memcmp(state + 1, seed, 32) == 0);
  VyxIdentityHandle* restored = NULL;
  CHECK_EQ(vyx_identity_from_state(state, sizeof state, &restored), 0);
  entity_id(a, id_a);
  entity_id(restored, id_restored);
  /* The restored handle came from at5, not from a, so this also shows that a change of generation
     leaves the entity id alone. */
  CHECK(memcmp(id_a, id_restored, 32) == 0);
  CHECK_EQ(vyx_identity_generation(restored), 5);
  CHECK_EQ(vyx_identity_node_id(restored), vyx_identity_node_id(a));
  CHECK_EQ(vyx_identity_origin_hash(restored), vyx_identity_origin_hash(a));
  /* Both numbers were compared with their own counterparts above; this makes sure that one is not
     simply returned in place of the other. */
  CHECK(vyx_identity_node_id(a) != vyx_identity_origin_hash(a));

  /* The same seed always gives the same identity. */
  VyxIdentityHandle* from_seed = NULL;
  CHECK_EQ(vyx_identity_from_seed(seed, 32, &from_seed), 0);
  entity_id(from_seed, id_restored);
  CHECK(memcmp(id_a, id_restored, 32) == 0);

  /* The leading byte must be 1. The blob is spoiled only here, after the round trip that needed it
     intact. */
  state[0] = 2;
  CHECK_EQ(vyx_identity_from_state(state, sizeof state, &restored), -120);
  CHECK_EQ(vyx_identity_from_state(state, 36, &restored), -120);
  CHECK_EQ(vyx_identity_from_state(NULL, 37, &restored), -1);
  CHECK_EQ(vyx_identity_from_seed(seed, 31, &restored), -120);
  CHECK_EQ(vyx_identity_from_seed(NULL, 32, &restored), -1);
  CHECK_EQ(vyx_identity_to_state(a, NULL), -1);
  CHECK_EQ(vyx_identity_entity_id(NULL, id_a), -1);

  /* Freeing the handle it came from leaves a shared key pair usable by the other. */
  vyx_identity_free(a);
  uint8_t sig[64];
  CHECK_EQ(vyx_identity_sign(at5, (const uint8_t*)"m", 1, sig), 0);
  vyx_identity_free(at5);
  vyx_identity_free(same);
  vyx_identity_free(restored);
  vyx_identity_free(from_seed);
  vyx_identity_free(NULL);
}

static void signatures(void) {
  VyxIdentityHandle* h = new_identity(1);
  uint8_t id[32], sig[64], empty_sig[64];
  entity_id(h, id);
  /* The array has 8 bytes with its terminator; the calls pass 7 and so sign the text alone. */
  const uint8_t msg[] = "message";
  int32_t valid = -1;
  CHECK_EQ(vyx_identity_sign(h, msg, 7, sig), 0);
  CHECK_EQ(vyx_verify_signature(id, 32, msg, 7, sig, 64, &valid), 0);
  CHECK_EQ(valid, 1);
  sig[0] ^= 1;
  /* A signature that does not match is an answer, not a failure: the call returns 0 and reports
     through valid. As valid was 1 before, the 0 read next must have been written by this call. */
  CHECK_EQ(vyx_verify_signature(id, 32, msg, 7, sig, 64, &valid), 0);
  CHECK_EQ(valid, 0);
  /* The empty message may come as a NULL pointer. */
  CHECK_EQ(vyx_identity_sign(h, NULL, 0, empty_sig), 0);
  CHECK_EQ(vyx_verify_signature(id, 32, NULL, 0, empty_sig, 64, &valid), 0);
  CHECK_EQ(valid, 1);
  /* A key that is not a curve point is a failed verification, not an error. */
  uint8_t not_a_point[32];
  memset(not_a_point, 0xff, sizeof not_a_point);
  CHECK_EQ(vyx_verify_signature(not_a_point, 32, NULL, 0, empty_sig, 64, &valid), 0);
  CHECK_EQ(valid, 0);

  /* NULL is accepted as a message only together with length 0; with length 3 it is an error. */
  CHECK_EQ(vyx_identity_sign(h, NULL, 3, sig), -1);
  CHECK_EQ(vyx_identity_sign(h, msg, 7, NULL), -1);
  /* One more than the largest object size. msg has only 8 bytes, so such a length has to be
     refused before the message is read. */
  CHECK_EQ(vyx_identity_sign(h, msg, (size_t)PTRDIFF_MAX + 1, sig), -3);
  CHECK_EQ(vyx_verify_signature(id, 32, msg, 7, sig, 64, NULL), -1);
  CHECK_EQ(vyx_verify_signature(id, 32, NULL, 7, sig, 64, &valid), -1);
  CHECK_EQ(vyx_verify_signature(id, 32, msg, 7, NULL, 64, &valid), -1);
  CHECK_EQ(vyx_verify_signature(NULL, 32, msg, 7, sig, 64, &valid), -120); /* not -1 */
  CHECK_EQ(vyx_verify_signature(id, 31, msg, 7, sig, 64, &valid), -120);
  CHECK_EQ(vyx_verify_signature(id, 32, msg, 7, sig, 63, &valid), -120);
  CHECK_EQ(vyx_verify_signature(id, 32, msg, (size_t)PTRDIFF_MAX + 1, sig, 64, &valid), -3);
  vyx_identity_free(h);
}

static void issuing(void) {
  VyxIdentityHandle* issuer = NULL;
  VyxIdentityHandle* base = new_identity(2);
  CHECK_EQ(vyx_identity_at_generation(base, 5, &issuer), 0);
  uint8_t subject[32];
  memset(subject, 9, sizeof subject);
  uint8_t* token = NULL;
  size_t len = 0;

  /* The repeated word must not count twice: the scope read back is 1, the publish bit, where
     adding the bit for each mention would give 2. */
  uint8_t* t = issue(issuer, subject, "[\"publish\", \"publish\"]", "chat/room-1", 60, 1);
  if (t != NULL) {
    CHECK_EQ(read_u32(t + SCOPE_AT), 1);
    CHECK_EQ(read_u32(t + GENERATION_AT), 5);
    int32_t flag = -1;
    CHECK_EQ(vyx_verify_token(t, TOKEN_LEN, &flag), 0);
    CHECK_EQ(flag, 1);
    CHECK_EQ(vyx_token_is_expired(t, TOKEN_LEN, &flag), 0);
    CHECK_EQ(flag, 0);
    vyx_free_bytes(t, TOKEN_LEN);
  }
  /* 31536000 seconds is 365 days, the longest lifetime accepted. The calls further down take the
     values just outside the range, 0 and 31536001, and get -121. An empty scope list is valid and
     gives scope 0. */
  t = issue(issuer, subject, "[]", "chat", 31536000, 0);
  if (t != NULL) {
    CHECK_EQ(read_u32(t + SCOPE_AT), 0);
    vyx_free_bytes(t, TOKEN_LEN);
  }
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, "[]", "chat", 0, 0, &token, &len), -121);
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, "[]", "chat", 31536001, 0, &token, &len), -121);
  /* From here each call spoils one argument of an otherwise good request, so the code can be
     traced to that argument. Scope words are case-sensitive, the text must be a JSON array, and
     nothing may follow the array. */
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, "[\"Publish\"]", "chat", 60, 0, &token, &len), -120);
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, "[\"publish\"] x", "chat", 60, 0, &token, &len), -120);
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, "{\"publish\": 1}", "chat", 60, 0, &token, &len), -120);
  /* The byte 0xff never occurs in UTF-8. Text that cannot be decoded gets -2, unlike readable text
     with bad content, which gets -120; a NULL scope or channel counts as undecodable too. */
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, "[\"\xff\"]", "chat", 60, 0, &token, &len), -2);
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, NULL, "chat", 60, 0, &token, &len), -2);
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, "[]", NULL, 60, 0, &token, &len), -2);
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, "[]", "Chat Room", 60, 0, &token, &len), -120);
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, "[]", "", 60, 0, &token, &len), -120);
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 31, "[]", "chat", 60, 0, &token, &len), -120);
  /* A missing subject is reported like one of the wrong length, -120, whereas a missing handle or
     output pointer gives -1. */
  CHECK_EQ(vyx_identity_issue_token(issuer, NULL, 32, "[]", "chat", 60, 0, &token, &len), -120);
  CHECK_EQ(vyx_identity_issue_token(issuer, subject, 32, "[]", "chat", 60, 0, NULL, &len), -1);
  CHECK_EQ(vyx_identity_issue_token(NULL, subject, 32, "[]", "chat", 60, 0, &token, &len), -1);

  /* Decoding: the words of the set bits in their fixed order. */
  t = issue(issuer, subject, "[\"wildcard\", \"delegate\", \"admin\", \"subscribe\", \"publish\"]", "chat", 60, 3);
  if (t != NULL) {
    char* json = NULL;
    size_t json_len = 0;
    CHECK_EQ(vyx_parse_token(t, TOKEN_LEN, &json, &json_len), 0);
    CHECK(json != NULL);
    if (json != NULL) {
      /* The reported length leaves out the terminating zero. */
      CHECK_EQ(json_len, strlen(json));
      CHECK(strncmp(json, "{\"issuer_hex\":\"", 15) == 0);
      /* The request named the words in another order, so this match shows that the output follows
         the bits and not the request. */
      CHECK(strstr(json, "\",\"scope\":[\"publish\",\"subscribe\",\"admin\",\"delegate\",\"wildcard\"],\"channel_hash\":") !=
            NULL);
      CHECK(strstr(json, ",\"delegation_depth\":3,\"issuer_generation\":5,\"nonce\":") != NULL);
      CHECK(strstr(json, ",\"signature_hex\":\"") != NULL);
      vyx_free_string(json);
    }
    /* Bits without a word are not listed. */
    t[SCOPE_AT + 1] = 0x01; /* bit 8 */
    /* Parsing succeeds although the edit above has invalidated the signature: it decodes the
       fields and does not vouch for them. Callers that need authenticity must call
       vyx_verify_token as well. */
    CHECK_EQ(vyx_parse_token(t, TOKEN_LEN, &json, &json_len), 0);
    CHECK(strstr(json, "\"scope\":[\"publish\",\"subscribe\",\"admin\",\"delegate\",\"wildcard\"],") != NULL);
    vyx_free_string(json);
    CHECK_EQ(vyx_parse_token(t, TOKEN_LEN - 1, &json, &json_len), -121);
    CHECK_EQ(vyx_parse_token(t, (size_t)PTRDIFF_MAX + 1, &json, &json_len), -3);
    CHECK_EQ(vyx_parse_token(NULL, TOKEN_LEN, &json, &json_len), -1);
    int32_t flag = -1;
    CHECK_EQ(vyx_verify_token(t, TOKEN_LEN, &flag), 0);
    CHECK_EQ(flag, 0); /* the change broke the signature */
    CHECK_EQ(vyx_verify_token(t, 168, &flag), -121);
    CHECK_EQ(vyx_token_is_expired(t, 170, &flag), -121);
    CHECK_EQ(vyx_token_is_expired(t, TOKEN_LEN, NULL), -1);
    /* At not_after exactly, and past it, the token is expired. */
    memset(t + NOT_AFTER_AT, 0, 8);
    /* A zero not_after lies in 1970. The signature is broken by now, yet the call still answers,
       since it looks at the window and not at the signature. */
    CHECK_EQ(vyx_token_is_expired(t, TOKEN_LEN, &flag), 0);
    CHECK_EQ(flag, 1);
    vyx_free_bytes(t, TOKEN_LEN);
  }
  vyx_identity_free(issuer);
  vyx_identity_free(base);
}

static void delegation(void) {
  VyxIdentityHandle* root = new_identity(3);
  VyxIdentityHandle* middle_base = new_identity(4);
  VyxIdentityHandle* middle = NULL;
  CHECK_EQ(vyx_identity_at_generation(middle_base, 5, &middle), 0);
  uint8_t middle_id[32], leaf[32];
  entity_id(middle, middle_id);
  /* Plain bytes serve as a subject where nobody has to sign as the leaf. leaf_handle and leaf_id
     below are a real identity, needed for the attempt to pass the child on. */
  memset(leaf, 7, sizeof leaf);
  uint8_t* child = NULL;
  size_t len = 0;

  VyxIdentityHandle* leaf_handle = new_identity(7);
  uint8_t leaf_id[32];
  entity_id(leaf_handle, leaf_id);
  uint8_t* parent = issue(root, middle_id, "[\"publish\", \"subscribe\", \"delegate\"]", "chat", 600, 2);
  if (parent == NULL) return;
  /* The request asks for admin, which the parent does not hold. The call does not fail; it leaves
     the word out and grants publish alone. */
  CHECK_EQ(vyx_delegate_token(middle, parent, TOKEN_LEN, leaf_id, 32, "[\"publish\", \"admin\"]", &child, &len), 0);
  if (child != NULL) {
    CHECK_EQ(len, TOKEN_LEN);
    CHECK(memcmp(child, middle_id, 32) == 0); /* the delegating handle issues it */
    CHECK(memcmp(child + 32, leaf_id, 32) == 0);
    CHECK_EQ(read_u32(child + SCOPE_AT), 1);      /* what both the parent and the request hold */
    CHECK_EQ(read_u32(child + GENERATION_AT), 5); /* the delegating handle's generation */
    /* The parent was issued with depth 2, so the child carries 2 - 1 = 1. */
    CHECK_EQ(child[96], 1);                       /* one level less */
    /* The child ends at the same moment as its parent, so delegating cannot prolong a grant. */
    CHECK(memcmp(child + NOT_AFTER_AT, parent + NOT_AFTER_AT, 8) == 0);
    int32_t flag = -1;
    CHECK_EQ(vyx_verify_token(child, TOKEN_LEN, &flag), 0);
    CHECK_EQ(flag, 1);
    /* The child holds no delegate right, so its subject cannot pass it on. */
    uint8_t* grandchild = NULL;
    /* leaf_handle is the child's subject and the child still has depth 1, which leaves the missing
       delegate right as the reason for -126. */
    CHECK_EQ(vyx_delegate_token(leaf_handle, child, TOKEN_LEN, leaf, 32, "[\"publish\"]", &grandchild, &len), -126);
    vyx_free_bytes(child, TOKEN_LEN);
    child = NULL;
  }
  vyx_identity_free(leaf_handle);

  /* Only the parent's subject may delegate it. */
  CHECK_EQ(vyx_delegate_token(root, parent, TOKEN_LEN, leaf, 32, "[\"publish\"]", &child, &len), -127);
  /* The right subject and a depth of 2, but no delegate word: the refusal is about the scope
     alone. */
  uint8_t* no_delegate = issue(root, middle_id, "[\"publish\"]", "chat", 600, 2);
  if (no_delegate != NULL) {
    CHECK_EQ(vyx_delegate_token(middle, no_delegate, TOKEN_LEN, leaf, 32, "[\"publish\"]", &child, &len), -126);
    vyx_free_bytes(no_delegate, TOKEN_LEN);
  }
  /* The reverse case: the delegate right is there but the depth is 0, so no further level may be
     added and the code is -125. */
  uint8_t* exhausted = issue(root, middle_id, "[\"delegate\"]", "chat", 600, 0);
  if (exhausted != NULL) {
    CHECK_EQ(vyx_delegate_token(middle, exhausted, TOKEN_LEN, leaf, 32, "[]", &child, &len), -125);
    vyx_free_bytes(exhausted, TOKEN_LEN);
  }
  parent[SIGNATURE_AT] ^= 1;
  CHECK_EQ(vyx_delegate_token(middle, parent, TOKEN_LEN, leaf, 32, "[]", &child, &len), -122);
  /* The same flip again restores the signature. The calls below need a valid parent, or they could
     be refused for the signature and not for the argument under test. */
  parent[SIGNATURE_AT] ^= 1;
  CHECK_EQ(vyx_delegate_token(middle, parent, TOKEN_LEN, leaf, 31, "[]", &child, &len), -120);
  CHECK_EQ(vyx_delegate_token(middle, parent, 168, leaf, 32, "[]", &child, &len), -121);
  CHECK_EQ(vyx_delegate_token(middle, parent, (size_t)PTRDIFF_MAX + 1, leaf, 32, "[]", &child, &len), -3);
  CHECK_EQ(vyx_delegate_token(middle, parent, TOKEN_LEN, leaf, 32, "[\"root\"]", &child, &len), -120);
  CHECK_EQ(vyx_delegate_token(middle, parent, TOKEN_LEN, leaf, 32, "[\"\xff\"]", &child, &len), -2);
  /* Unlike issuing, which answers a NULL scope with -2, delegating answers it with -1. */
  CHECK_EQ(vyx_delegate_token(middle, parent, TOKEN_LEN, leaf, 32, NULL, &child, &len), -1);
  CHECK_EQ(vyx_delegate_token(middle, parent, TOKEN_LEN, leaf, 32, "[]", NULL, &len), -1);

  /* A parent whose window has passed. */
  uint8_t* short_lived = issue(root, middle_id, "[\"delegate\"]", "chat", 1, 1);
  if (short_lived != NULL) {
    /* Longer than the 1 second lifetime by over a second, so the outcome does not depend on where
       within a clock second the token was issued. */
    sleep_ms(2100);
    CHECK_EQ(vyx_delegate_token(middle, short_lived, TOKEN_LEN, leaf, 32, "[]", &child, &len), -123);
    vyx_free_bytes(short_lived, TOKEN_LEN);
  }
  /* Windows that issuing never produces: one that has not begun, one longer than a year. */
  const uint64_t now = (uint64_t)time(NULL);
  uint8_t crafted[TOKEN_LEN];
  /* The window opens in one hour and closes in two. Scope 8 is the fourth bit, the place of
     delegate in the fixed word order. */
  craft_token(root, middle_id, 8, now + 3600, now + 7200, 1, crafted);
  int32_t flag = -1;
  /* The verification covers the signature only, so a token whose window lies ahead still counts as
     valid here; it is delegating that turns it down, with -124. */
  CHECK_EQ(vyx_verify_token(crafted, TOKEN_LEN, &flag), 0);
  CHECK_EQ(flag, 1);
  CHECK_EQ(vyx_delegate_token(middle, crafted, TOKEN_LEN, leaf, 32, "[]", &child, &len), -124);
  /* This window opened 10 seconds ago and has about two years left, so it is neither early nor
     expired. Its length is what draws -121, the code that issuing gives for a lifetime out of
     range. */
  craft_token(root, middle_id, 8, now - 10, now + 2 * 31536000ull, 1, crafted);
  CHECK_EQ(vyx_delegate_token(middle, crafted, TOKEN_LEN, leaf, 32, "[]", &child, &len), -121);

  vyx_free_bytes(parent, TOKEN_LEN);
  vyx_identity_free(root);
  vyx_identity_free(middle);
  vyx_identity_free(middle_base);
}

static void token_cache(void) {
  VyxIdentityHandle* issuer = new_identity(5);
  VyxIdentityHandle* holder = new_identity(6);
  uint8_t subject[32];
  entity_id(holder, subject);
  /* Values that a miss must overwrite. A lookup that finds nothing still returns 0, so callers
     have to test the pointer and not the code. */
  uint8_t* found = (uint8_t*)1;
  size_t found_len = 99;

  CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, "chat", &found, &found_len), 0);
  CHECK(found == NULL);
  CHECK_EQ(found_len, 0);

  uint8_t* t = issue(issuer, subject, "[\"publish\"]", "chat", 600, 0);
  if (t != NULL) {
    t[SIGNATURE_AT] ^= 1;
    CHECK_EQ(vyx_identity_install_token(holder, t, TOKEN_LEN), -122);
    /* The refused token left nothing behind in the cache. */
    CHECK_EQ(vyx_identity_token_cache_len(holder), 0);
    t[SIGNATURE_AT] ^= 1;
    CHECK_EQ(vyx_identity_install_token(holder, t, TOKEN_LEN), 0);
    CHECK_EQ(vyx_identity_token_cache_len(holder), 1);
    CHECK_EQ(vyx_identity_install_token(holder, t, TOKEN_LEN), 0); /* same scope: replaced */
    CHECK_EQ(vyx_identity_token_cache_len(holder), 1);
    CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, "chat", &found, &found_len), 0);
    CHECK_EQ(found_len, TOKEN_LEN);
    CHECK(found != NULL && memcmp(found, t, TOKEN_LEN) == 0);
    /* The lookup hands out a buffer of its own, which the caller releases separately from t. */
    vyx_free_bytes(found, found_len);
    CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, "other", &found, &found_len), 0);
    CHECK(found == NULL);
    CHECK_EQ(vyx_identity_install_token(holder, t, 168), -121);
    CHECK_EQ(vyx_identity_install_token(holder, t, (size_t)PTRDIFF_MAX + 1), -3);
    CHECK_EQ(vyx_identity_install_token(holder, NULL, TOKEN_LEN), -1);
    vyx_free_bytes(t, TOKEN_LEN);
  }
  /* A wildcard token is held under channel hash 0: not found by its channel's name, but counted. */
  t = issue(issuer, subject, "[\"publish\", \"wildcard\"]", "news", 600, 0);
  if (t != NULL) {
    CHECK_EQ(vyx_identity_install_token(holder, t, TOKEN_LEN), 0);
    /* The chat token and the wildcard token, each an entry of its own. */
    CHECK_EQ(vyx_identity_token_cache_len(holder), 2);
    CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, "news", &found, &found_len), 0);
    CHECK(found == NULL);
    vyx_free_bytes(t, TOKEN_LEN);
  }
  /* An expired token installs (only the signature is checked) but is not handed out. */
  t = issue(issuer, subject, "[\"subscribe\"]", "old", 1, 0);
  if (t != NULL) {
    sleep_ms(2100);
    CHECK_EQ(vyx_identity_install_token(holder, t, TOKEN_LEN), 0);
    /* Expired tokens count as well, so this number says how many tokens are held, not how many are
       usable. */
    CHECK_EQ(vyx_identity_token_cache_len(holder), 3);
    CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, "old", &found, &found_len), 0);
    CHECK(found == NULL);
    vyx_free_bytes(t, TOKEN_LEN);
  }
  /* Nor is one whose window has not begun. */
  uint8_t* model = issue(issuer, subject, "[\"publish\"]", "later", 600, 0);
  if (model != NULL) {
    uint8_t later[TOKEN_LEN];
    const uint64_t now = (uint64_t)time(NULL);
    /* Scope 2 where the model has 1: a token with the same scope under the same key would be
       replaced when the model is installed, as the chat token was, and the choice between two held
       tokens would go untested. */
    craft_token(issuer, subject, 2, now + 3600, now + 7200, 0, later);
    /* Taking the hash from a token the library issued for this channel spares the test from
       computing it. */
    memcpy(later + 68, model + 68, 8); /* the channel hash of "later" */
    /* The copied hash lies in the signed part, so the signature made by craft_token no longer
       fits, and installing would fail with -122. */
    CHECK_EQ(vyx_identity_sign(issuer, later, SIGNATURE_AT, later + SIGNATURE_AT), 0);
    CHECK_EQ(vyx_identity_install_token(holder, later, TOKEN_LEN), 0);
    CHECK_EQ(vyx_identity_token_cache_len(holder), 4);
    CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, "later", &found, &found_len), 0);
    CHECK(found == NULL);
    /* With a valid token under the same key, that one is handed out. */
    CHECK_EQ(vyx_identity_install_token(holder, model, TOKEN_LEN), 0);
    CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, "later", &found, &found_len), 0);
    /* The match is with the model byte for byte, so the token whose window is still ahead was
       passed over and did not hide the usable one. */
    CHECK(found != NULL && memcmp(found, model, TOKEN_LEN) == 0);
    vyx_free_bytes(found, found_len);
    vyx_free_bytes(model, TOKEN_LEN);
  }

  CHECK_EQ(vyx_identity_lookup_token(holder, subject, 31, "chat", &found, &found_len), -120);
  CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, "Bad Name", &found, &found_len), -120);
  CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, "\xff", &found, &found_len), -2);
  CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, NULL, &found, &found_len), -2);
  CHECK_EQ(vyx_identity_lookup_token(holder, subject, 32, "chat", NULL, &found_len), -1);
  vyx_identity_free(issuer);
  vyx_identity_free(holder);
}

static void freed_handle(void) {
  VyxIdentityHandle* h = new_identity(8);
  uint8_t subject[32], buf[64], state[37];
  entity_id(h, subject);
  /* Issued while the handle is alive, because the install and delegate calls below need a
     well-formed token to reach the check of the handle. */
  uint8_t* token = issue(h, subject, "[\"publish\", \"delegate\"]", "chat", 60, 1);
  vyx_identity_free(h);
  uint8_t* out = NULL;
  size_t len = 0;
  VyxIdentityHandle* other = NULL;
  /* The pointer value stays in use after the free on purpose: calls that return a code must answer
     -8. */
  CHECK_EQ(vyx_identity_to_state(h, state), -8);
  CHECK_EQ(vyx_identity_to_seed(h, buf), -8);
  CHECK_EQ(vyx_identity_entity_id(h, buf), -8);
  CHECK_EQ(vyx_identity_sign(h, subject, 32, buf), -8);
  CHECK_EQ(vyx_identity_at_generation(h, 1, &other), -8);
  CHECK_EQ(vyx_identity_issue_token(h, subject, 32, "[]", "chat", 60, 0, &out, &len), -8);
  CHECK_EQ(vyx_identity_lookup_token(h, subject, 32, "chat", &out, &len), -8);
  /* These four return a plain value and have no room for a code, so a freed handle reads as 0. For
     the generation and the cache length a live handle can give 0 too, so callers cannot detect a
     freed handle this way. */
  CHECK_EQ(vyx_identity_generation(h), 0);
  CHECK_EQ(vyx_identity_node_id(h), 0);
  CHECK_EQ(vyx_identity_origin_hash(h), 0);
  CHECK_EQ(vyx_identity_token_cache_len(h), 0);
  if (token != NULL) {
    CHECK_EQ(vyx_identity_install_token(h, token, TOKEN_LEN), -8);
    CHECK_EQ(vyx_delegate_token(h, token, TOKEN_LEN, subject, 32, "[]", &out, &len), -8);
    vyx_free_bytes(token, TOKEN_LEN);
  }
  /* The argument checks still come first. */
  CHECK_EQ(vyx_identity_issue_token(h, subject, 31, "[]", "chat", 60, 0, &out, &len), -120);
  vyx_identity_free(h); /* a second free does nothing */
}

static void static_keypairs(void) {
  char* a = vyx_generate_keypair();
  char* b = vyx_generate_keypair();
  CHECK(a != NULL && b != NULL);
  if (a != NULL && b != NULL) {
    CHECK(strcmp(a, b) != 0);
    /* Two keys of 32 bytes in hex take 2 * 64 = 128 characters, on top of the 33 of the bare
       frame: 161 in all. */
    CHECK_EQ(strlen(a), strlen("{\"public_key\":\"\",\"secret_key\":\"\"}") + 128);
    CHECK(strncmp(a, "{\"public_key\":\"", 15) == 0);
    /* The run of lower-case hex digits ends at the closing quote, so a count of 64 means the key
       is neither shorter nor longer, and upper-case digits would fail. */
    CHECK_EQ(strspn(a + 15, "0123456789abcdef"), 64);
    /* The opening text takes 15 characters and the key 64, so the second name starts at 79; it is
       16 long, which puts the secret key at 95. */
    CHECK(strncmp(a + 79, "\",\"secret_key\":\"", 16) == 0);
    CHECK_EQ(strspn(a + 95, "0123456789abcdef"), 64);
  }
  vyx_free_string(a);
  vyx_free_string(b);
}

int main(void) {
  handles_and_state();
  signatures();
  issuing();
  delegation();
  token_cache();
  freed_handle();
  static_keypairs();
  return finish("c_identity");
}
