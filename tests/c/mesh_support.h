/* Mesh nodes for the C test programs: free loopback ports, configuration documents, and two
 * nodes joined over loopback the way a host joins them before start (one thread accepts while
 * another connects). */
#ifndef VYX_TESTS_C_MESH_SUPPORT_H
#define VYX_TESTS_C_MESH_SUPPORT_H

#include "c_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>

#include "vyx/vyx.h"

#define MESH_PSK "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"

/* A UDP port on 127.0.0.1 that was free a moment ago. */
static inline int free_udp_port(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

/* A node on a fresh loopback port; `extra` is spliced into the document (NULL: none). */
static inline VyxMeshHandle* mesh_node(const char* extra, int* port_out) {
  char doc[1024];
  int port = free_udp_port();
  snprintf(doc, sizeof doc, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" MESH_PSK "\"%s%s}", port,
           extra ? "," : "", extra ? extra : "");
  VyxMeshHandle* h = NULL;
  const int rc = vyx_mesh_new(doc, &h);
  if (rc != 0) {
    const char* why = vyx_last_error();
    fprintf(stderr, "mesh_node: vyx_mesh_new on port %d: %d (%s)\n", port, rc, why ? why : "no reason given");
    return NULL;
  }
  if (port_out) *port_out = port;
  return h;
}

typedef struct {
  VyxMeshHandle* node;
  uint64_t peer;
  int rc;
  char* addr;
} AcceptJob;

static inline void* accept_job(void* arg) {
  AcceptJob* j = arg;
  size_t len = 0;
  j->rc = vyx_mesh_accept(j->node, j->peer, &j->addr, &len);
  return NULL;
}

/* Connects a to b (b accepting on another thread) before either starts, then starts both. */
static inline int mesh_join(VyxMeshHandle* a, VyxMeshHandle* b, int b_port) {
  AcceptJob job = {b, vyx_mesh_node_id(a), -999, NULL};
  pthread_t t;
  pthread_create(&t, NULL, accept_job, &job);
  sleep_ms(50);
  char* key = NULL;
  size_t key_len = 0;
  char addr[64];
  snprintf(addr, sizeof addr, "127.0.0.1:%d", b_port);
  int rc = vyx_mesh_public_key_hex(b, &key, &key_len);
  if (rc == 0) rc = vyx_mesh_connect(a, addr, key, vyx_mesh_node_id(b));
  pthread_join(t, NULL);
  vyx_free_string(key);
  vyx_free_string(job.addr);
  if (rc != 0 || job.rc != 0) {
    fprintf(stderr, "join: connect %d, accept %d\n", rc, job.rc);
    return 0;
  }
  return vyx_mesh_start(a) == 0 && vyx_mesh_start(b) == 0;
}

/* The peer's side of serving_peer: makes a node from `doc`, prints its key and node id, accepts
 * `other` and starts. The node, or NULL when any step failed. */
static inline VyxMeshHandle* accepting_peer(const char* doc, uint64_t other) {
  VyxMeshHandle* h = NULL;
  char* key = NULL;
  size_t key_len = 0;
  if (vyx_mesh_new(doc, &h) != 0 || vyx_mesh_public_key_hex(h, &key, &key_len) != 0) return NULL;
  printf("%s %llu\n", key, (unsigned long long)vyx_mesh_node_id(h));
  fflush(stdout);
  vyx_free_string(key);
  char* addr = NULL;
  size_t addr_len = 0;
  if (vyx_mesh_accept(h, other, &addr, &addr_len) != 0 || vyx_mesh_start(h) != 0) return NULL;
  vyx_free_string(addr);
  return h;
}

/* A peer in a process of its own: this program run again as `<prog> <role> <node's id> <port>`,
 * its output a pipe to this process (and its input one too when `to` is given). Once it prints
 * its key and node id, `node` connects to it and starts, and the peer's next line must be
 * "serving". The child's pid (-1 when that failed), its id in *peer_id, its output in *from. */
static inline pid_t serving_peer(VyxMeshHandle* node, const char* prog, const char* role, FILE** to, FILE** from,
                                 uint64_t* peer_id) {
  const int port = free_udp_port();
  int in[2] = {-1, -1}, out[2];
  if ((to && pipe(in) != 0) || pipe(out) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL); /* a test that dies leaves no peer holding its output */
    if (to) dup2(in[0], 0);
    dup2(out[1], 1);
    char id[32], p[16];
    snprintf(id, sizeof id, "%llu", (unsigned long long)vyx_mesh_node_id(node));
    snprintf(p, sizeof p, "%d", port);
    execl("/proc/self/exe", prog, role, id, p, (char*)NULL);
    _exit(127);
  }
  if (to) {
    close(in[0]);
    *to = fdopen(in[1], "w");
  }
  close(out[1]);
  *from = fdopen(out[0], "r");
  char key[80], line[32], addr[32];
  unsigned long long id = 0;
  if (fscanf(*from, "%79s %llu", key, &id) != 2) {
    fprintf(stderr, "serving_peer: the peer printed no key and node id (it could not make its node)\n");
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return -1;
  }
  *peer_id = id;
  sleep_ms(50);
  snprintf(addr, sizeof addr, "127.0.0.1:%d", port);
  int rc = vyx_mesh_connect(node, addr, key, id);
  if (rc == VYX_OK) rc = vyx_mesh_start(node);
  if (rc != VYX_OK) {
    /* The peer would wait in its accept for ever, and hold the output this program inherited. */
    const char* why = vyx_last_error();
    fprintf(stderr, "serving_peer: connect or start: %d (%s)\n", rc, why ? why : "no reason given");
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return -1;
  }
  if (fscanf(*from, "%31s", line) != 1 || strcmp(line, "serving") != 0) {
    fprintf(stderr, "serving_peer: the peer did not say it serves (its accept or set-up failed)\n");
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    return -1;
  }
  return child;
}

/* Stops a child with SIGSTOP and returns once it has stopped (the signal alone may land after
 * the child answered what came just before). */
static inline void stop_child(pid_t child) {
  kill(child, SIGSTOP);
  int status = 0;
  waitpid(child, &status, WUNTRACED);
}

#endif /* VYX_TESTS_C_MESH_SUPPORT_H */
