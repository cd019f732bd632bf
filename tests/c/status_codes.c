/* The result codes are part of the interface: each name keeps its number, and the header
 * compiles as C11 without exporting anything for them. */
#include <stdio.h>

#include "vyx/vyx.h"

#define PIN(name, value) _Static_assert((name) == (value), #name " changed its number")

PIN(VYX_OK, 0);
PIN(VYX_ERR_NULL, -1);
PIN(VYX_ERR_NOT_UTF8, -2);
PIN(VYX_ERR_INVALID, -3);
PIN(VYX_ERR_REFUSED, -5);
PIN(VYX_ERR_POLL_FAILED, -6);
PIN(VYX_ERR_BUFFER_TOO_SMALL, -7);
PIN(VYX_ERR_CLOSING, -8);
PIN(VYX_ERR_TOO_LARGE, -9);
PIN(VYX_ERR_CURSOR_NOT_C_STRING, -11);
PIN(VYX_ERR_INTERNAL, -99);
PIN(VYX_ERR_BAD_ARGUMENT, -120);
PIN(VYX_ERR_BAD_TOKEN, -121);
PIN(VYX_ERR_BAD_SIGNATURE, -122);
PIN(VYX_ERR_TOKEN_EXPIRED, -123);
PIN(VYX_ERR_TOKEN_NOT_YET_VALID, -124);
PIN(VYX_ERR_DELEGATION_EXHAUSTED, -125);
PIN(VYX_ERR_DELEGATION_NOT_ALLOWED, -126);
PIN(VYX_ERR_NOT_AUTHORIZED, -127);
PIN(VYX_ERR_WRONG_NODE, -10);
PIN(VYX_ERR_BAD_SCOPE, -12);
PIN(VYX_ERR_MESH_CONFIG, -110);
PIN(VYX_ERR_MESH_CONNECTION, -111);
PIN(VYX_ERR_BACKPRESSURE, -112);
PIN(VYX_ERR_NOT_CONNECTED, -113);
PIN(VYX_ERR_MESH, -114);
PIN(VYX_ERR_CHANNEL, -115);
PIN(VYX_ERR_CHANNEL_UNAUTHORIZED, -116);
PIN(VYX_ERR_ANNOUNCE, -128);
PIN(VYX_ERR_REFLEX_TIMEOUT, -130);
PIN(VYX_ERR_PEER_NOT_REACHABLE, -131);
PIN(VYX_ERR_TRAVERSAL_TRANSPORT, -132);
PIN(VYX_ERR_RENDEZVOUS_NO_RELAY, -133);
PIN(VYX_ERR_RENDEZVOUS_REJECTED, -134);
PIN(VYX_ERR_PUNCH_FAILED, -135);
PIN(VYX_ERR_PORT_MAP_UNAVAILABLE, -136);
PIN(VYX_ERR_TRAVERSAL_UNSUPPORTED, -137);
PIN(VYX_ERR_ISLAND_INPUT, -140);
PIN(VYX_ERR_ISLAND_REFUSED, -141);
PIN(VYX_REGISTER_CHANNEL_FAILED, 99);
/* The traversal counters' layout: eleven counters, the flag, the address text, padding. */
#include <stddef.h>
_Static_assert(sizeof(VyxTraversalStats) == 160, "VyxTraversalStats is 160 bytes");
_Static_assert(offsetof(VyxTraversalStats, port_mapping_renewals) == 80, "counter offsets");
_Static_assert(offsetof(VyxTraversalStats, port_mapping_active) == 88, "flag offset");
_Static_assert(offsetof(VyxTraversalStats, port_mapping_external) == 89, "address offset");
PIN(VYX_DEDUP_NEW, 0);
PIN(VYX_DEDUP_DUPLICATE, 1);
PIN(VYX_DEDUP_NOT_EMPTY, 0);
PIN(VYX_DEDUP_EMPTY, 1);

/* The checks are the assertions above; the program only has to build. */
int main(void) {
  puts("result codes pinned");
  return 0;
}
