"""The start of the programs these tests run as processes of their own: two nodes on loopback,
connected and started (`server`, `caller`)."""

PAIR = """
import sys, threading, time
import vyx

PSK = "ab" * 32
server, caller = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
answer = threading.Thread(target=lambda: server.accept(caller.node_id))
answer.start()
caller.connect(server.local_addr, server.public_key, server.node_id)
answer.join(10)
server.start()
caller.start()
"""
