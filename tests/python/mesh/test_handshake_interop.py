"""The node's direct handshake against Debian's python3-dissononce, an independent Noise
implementation, with the prologue built here from the wire description alone: "vyx-handshake-v1",
then the initiator's and the responder's node ids, each cut to its low 32 bits, u64 little-endian.
Node ids with bits above 31 show that both ends cut them the same way."""
import os
import socket
import struct
import threading

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

from mesh_helpers import PSK, mesh

HEADER_SIZE = 68
FLAG_HANDSHAKE = 0x10
OUTSIDER_ID = 0xDEAD_BEEF_0000_0005  # bits above 31 set


def prologue(initiator_id, responder_id):
    low = 0xFFFF_FFFF
    return b"vyx-handshake-v1" + struct.pack("<QQ", initiator_id & low, responder_id & low)


def handshake_packet(message):
    # magic, version 1, flags; every other header field is zero but the payload length.
    return (struct.pack("<HBB", 0x5659, 1, FLAG_HANDSHAKE) + bytes(60)
            + struct.pack("<HH", len(message), 0) + message)


def handshake_message(packet):
    assert packet[3] & FLAG_HANDSHAKE
    return packet[HEADER_SIZE:]


def noise_state(initiator, bound, responder_public=None, responder_pair=None):
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())
    pattern = PSKPatternModifier(0).modify(NKHandshakePattern())
    psk = bytes.fromhex(PSK)
    if initiator:
        state.initialize(pattern, True, bound, rs=PublicKey(responder_public), psks=(psk,))
    else:
        state.initialize(pattern, False, bound, s=responder_pair, psks=(psk,))
    return state


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(5)
    return s


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def test_an_independent_initiator_completes_a_handshake_with_accept():
    with mesh() as node:
        assert node.node_id >> 32, "the node's id has bits above 31"
        accepted = {}
        t = threading.Thread(target=lambda: accepted.update(addr=node.accept(OUTSIDER_ID)))
        t.start()
        ours = noise_state(True, prologue(OUTSIDER_ID, node.node_id),
                           responder_public=bytes.fromhex(node.public_key))
        m1 = bytearray()
        ours.write_message(b"", m1)
        s = udp()
        s.sendto(handshake_packet(bytes(m1)), address(node.local_addr))
        reply, _ = s.recvfrom(2048)
        # The reply decrypts and verifies only if both ends bound the same prologue.
        assert ours.read_message(handshake_message(reply), bytearray()) is not None
        t.join(10)
        assert accepted["addr"] == "127.0.0.1:%d" % s.getsockname()[1]
        assert node.peer_count() == 1
        s.close()


def test_connect_completes_a_handshake_with_an_independent_responder():
    with mesh() as node:
        pair = X25519DH().generate_keypair(PrivateKey(os.urandom(32)))
        s = udp()
        theirs = noise_state(False, prologue(node.node_id, OUTSIDER_ID), responder_pair=pair)

        def respond():
            packet, source = s.recvfrom(2048)
            theirs.read_message(handshake_message(packet), bytearray())
            m2 = bytearray()
            theirs.write_message(b"", m2)
            s.sendto(handshake_packet(bytes(m2)), source)

        t = threading.Thread(target=respond)
        t.start()
        node.connect("127.0.0.1:%d" % s.getsockname()[1], pair.public.data.hex(), OUTSIDER_ID)
        t.join(10)
        assert node.peer_count() == 1
        s.close()
