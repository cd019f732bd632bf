"""The mesh transport against implementations written independently of it.

The handshake runs in both directions against Debian's python3-dissononce; packets are sealed and
opened by a reference written here from the wire description alone (68-byte header, 56 bytes of
associated data, 12-byte nonce, key derivation labels) on python3-cryptography and hashlib.
The C++ side is the line-driven peer program given as the first argument.
"""
import hashlib
import os
import struct
import subprocess
import sys
import unittest

from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.dh.keypair import KeyPair
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.private import PrivateKey
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

PEER = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("VYX_TRANSPORT_PEER")

HEADER_SIZE = 68
TAG_SIZE = 16
MAGIC = 0x5659
FLAG_HANDSHAKE = 0x10


# ----------------------------------------------------------------------------------------------
# The reference, from the wire description.

def derive_key(ikm, label):
    prk = hashlib.blake2s(b"vyx-kdf-v1", key=ikm, digest_size=32).digest()
    return hashlib.blake2s(label, key=prk, digest_size=32).digest()


def header(flags=0, subprotocol=0, hint=0, counter=0, session=0, stream=0, sequence=0, origin=0,
           payload_len=0, events=0, relay_byte=0):
    prefix = (session ^ (session >> 32)) & 0xFFFFFFFF
    return (struct.pack("<HBBHBB", MAGIC, 1, flags, 0, relay_byte, 0)
            + struct.pack("<HHIQQQQQQHH", subprotocol, hint, prefix, counter, session, stream,
                          sequence, origin, 0, payload_len, events))


def associated_data(hdr):
    aad = bytearray(hdr[0:12] + hdr[24:68])
    aad[6] = 0
    return bytes(aad)


def nonce_of(hdr):
    return hdr[12:24]


def frame(events):
    return b"".join(struct.pack("<I", len(e)) + e for e in events)


def ref_seal(key, session, counter, events, **fields):
    plain = frame(events)
    hdr = header(counter=counter, session=session, payload_len=len(plain), events=len(events), **fields)
    sealed = ChaCha20Poly1305(key).encrypt(nonce_of(hdr), plain, associated_data(hdr))
    return hdr + sealed


def ref_open(key, packet):
    hdr = packet[:HEADER_SIZE]
    prefix, counter, session = struct.unpack("<IQQ", hdr[12:32])
    assert prefix == (session ^ (session >> 32)) & 0xFFFFFFFF
    plain = ChaCha20Poly1305(key).decrypt(nonce_of(hdr), packet[HEADER_SIZE:], associated_data(hdr))
    payload_len, count = struct.unpack("<HH", hdr[64:68])
    assert payload_len == len(plain)
    events, pos = [], 0
    for _ in range(count):
        (n,) = struct.unpack("<I", plain[pos:pos + 4])
        events.append(plain[pos + 4:pos + 4 + n])
        pos += 4 + n
    assert pos == len(plain)
    return counter, events


def handshake_packet(message):
    return header(flags=FLAG_HANDSHAKE, payload_len=len(message)) + message


def handshake_message(packet):
    magic, version, flags = struct.unpack("<HBB", packet[:4])
    assert (magic, version, flags) == (MAGIC, 1, FLAG_HANDSHAKE)
    assert packet[4:64] == bytes(60)
    (payload_len,) = struct.unpack("<H", packet[64:66])
    assert payload_len == len(packet) - HEADER_SIZE
    return packet[HEADER_SIZE:]


def dissononce_state(initiator, psk, prologue, responder_static):
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())
    pattern = PSKPatternModifier(0).modify(NKHandshakePattern())
    if initiator:
        state.initialize(pattern, True, prologue, rs=PublicKey(responder_static.public.data), psks=(psk,))
    else:
        state.initialize(pattern, False, prologue, s=responder_static, psks=(psk,))
    return state


def expected_keys(initiator, ciphers, handshake_hash):
    k1, k2 = ciphers[0]._key, ciphers[1]._key
    i_tx, i_rx = derive_key(k1, b"initiator-tx"), derive_key(k2, b"initiator-rx")
    h_tx, h_rx = derive_key(k1, b"route-hop-tx-v1"), derive_key(k2, b"route-hop-rx-v1")
    session = struct.unpack("<Q", handshake_hash[:8])[0]
    if initiator:
        return session, i_tx, i_rx, h_tx, h_rx
    return session, i_rx, i_tx, h_rx, h_tx


def static_keypair():
    private = os.urandom(32)
    return X25519DH().generate_keypair(PrivateKey(private)), private


def h(b):
    return b.hex() if b else "-"


class Peer:
    def __init__(self):
        self.proc = subprocess.Popen([PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("peer ended")
        return line.split()

    def ask(self, line):
        self.send(line)
        return self.read()

    def close(self):
        self.send("quit")
        self.proc.communicate(timeout=10)


class Handshake(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()

    def tearDown(self):
        self.peer.close()

    def check_keys(self, words, initiator_side_is_ours, ciphers, hh, responder_public):
        self.assertEqual(words[0], "keys")
        session, tx, rx, hop_tx, hop_rx = expected_keys(initiator_side_is_ours, ciphers, hh)
        self.assertEqual(int(words[1]), session)
        self.assertEqual(words[2:6], [tx.hex(), rx.hex(), hop_tx.hex(), hop_rx.hex()])
        self.assertEqual(words[6], responder_public.hex() if initiator_side_is_ours else "00" * 32)

    def test_dissononce_initiator_our_responder(self):
        psk, prologue = os.urandom(32), b"vyx-handshake-v1" + os.urandom(16)
        responder, private = static_keypair()
        ours = dissononce_state(True, psk, prologue, responder)
        m1 = bytearray()
        ours.write_message(b"", m1)
        self.peer.send(f"responder {psk.hex()} {private.hex()} {prologue.hex()}")
        reply = self.peer.ask(f"packet {handshake_packet(bytes(m1)).hex()}")
        self.assertEqual(reply[0], "packet")
        packet = bytes.fromhex(reply[1])
        self.assertEqual(len(packet), 116)
        ciphers = ours.read_message(handshake_message(packet), bytearray())
        self.assertIsNotNone(ciphers)
        self.check_keys(self.peer.read(), False, ciphers, ours.symmetricstate.get_handshake_hash(),
                        responder.public.data)

    def test_our_initiator_dissononce_responder(self):
        psk, prologue = os.urandom(32), b""
        responder, _ = static_keypair()
        theirs = dissononce_state(False, psk, prologue, responder)
        first = self.peer.ask(f"initiator {psk.hex()} {responder.public.data.hex()} -")
        self.assertEqual(first[0], "packet")
        packet = bytes.fromhex(first[1])
        self.assertEqual(len(packet), 116)
        theirs.read_message(handshake_message(packet), bytearray())
        m2 = bytearray()
        ciphers = theirs.write_message(b"", m2)
        keys = self.peer.ask(f"packet {handshake_packet(bytes(m2)).hex()}")
        self.check_keys(keys, True, ciphers, theirs.symmetricstate.get_handshake_hash(), responder.public.data)

    def test_wrong_psk_is_refused_by_our_responder(self):
        responder, private = static_keypair()
        theirs = dissononce_state(True, os.urandom(32), b"", responder)
        m1 = bytearray()
        theirs.write_message(b"", m1)
        self.peer.send(f"responder {os.urandom(32).hex()} {private.hex()} -")
        reply = self.peer.ask(f"packet {handshake_packet(bytes(m1)).hex()}")
        self.assertEqual(reply[:3], ["error", "handshake", "error:"])
        self.assertEqual(reply[3:5], ["read_message", "failed:"])


class Sealing(unittest.TestCase):
    KEY = bytes(range(32))
    SESSION = 0x0123456789ABCDEF

    def setUp(self):
        self.peer = Peer()

    def tearDown(self):
        self.peer.close()

    def open(self, packet, key=None, session=None):
        return self.peer.ask(f"open {(key or self.KEY).hex()} {session or self.SESSION} {packet.hex()}")

    def test_reference_opens_what_we_seal(self):
        events = [b"alpha", b"", os.urandom(1400)]
        for i in range(3):
            words = self.peer.ask(f"seal {self.KEY.hex()} {self.SESSION} 9 {100 + i} 1 2560 4660 77 "
                                  + " ".join(h(e) for e in events))
            packet = bytes.fromhex(words[1])
            hdr = packet[:HEADER_SIZE]
            self.assertEqual(struct.unpack("<HBB", hdr[:4]), (MAGIC, 1, 1))
            self.assertEqual(struct.unpack("<HH", hdr[8:12]), (2560, 4660))
            self.assertEqual(struct.unpack("<QQQQ", hdr[24:56]), (self.SESSION, 9, 100 + i, 77))
            counter, opened = ref_open(self.KEY, packet)
            self.assertEqual(counter, i)
            self.assertEqual(opened, events)

    def test_we_open_what_the_reference_seals(self):
        events = [b"one", b"two", os.urandom(900)]
        packet = ref_seal(self.KEY, self.SESSION, 7, events, flags=1, subprotocol=0x0B03, hint=5,
                          stream=3, sequence=4, origin=0xFEED)
        words = self.open(packet)
        self.assertEqual(words[0], "ok", words)
        self.assertEqual(int(words[2]), 8)
        self.assertEqual([bytes.fromhex(w) if w != "-" else b"" for w in words[3:]], events)
        heartbeat = header(flags=0x20, counter=8, session=self.SESSION)
        heartbeat += ChaCha20Poly1305(self.KEY).encrypt(nonce_of(heartbeat), b"", associated_data(heartbeat))
        self.assertEqual(len(heartbeat), 84)
        self.assertEqual(self.open(heartbeat)[0], "ok")

    def test_tampering_is_refused_and_leaves_the_window(self):
        counter, window_next = 0, 0
        for position in list(range(HEADER_SIZE)) + [HEADER_SIZE, HEADER_SIZE + 5, HEADER_SIZE + 10, -1, -16]:
            counter += 1
            good = ref_seal(self.KEY, self.SESSION, counter, [b"hello", b"world"])
            bad = bytearray(good)
            bad[position] ^= 0x04
            words = self.open(bytes(bad))
            unbound = position == 6 or 12 <= position < 16
            if unbound:
                self.assertEqual(words[0], "ok", f"byte {position}")
            else:
                self.assertEqual(words[0], "refused", f"byte {position}")
                self.assertEqual(int(words[2]), window_next, f"window moved by a forgery at byte {position}")
                self.assertEqual(self.open(good)[0], "ok", f"byte {position}: the genuine packet still opens")
            window_next = counter + 1

    def test_replays_and_old_packets_are_refused(self):
        first = ref_seal(self.KEY, self.SESSION, 3000, [b"x"])
        self.assertEqual(self.open(first)[:1], ["ok"])
        self.assertEqual(self.open(first), ["refused", "replay", "3001"])
        # 1977 is 1023 below the highest accepted counter: still inside the window.
        self.assertEqual(self.open(ref_seal(self.KEY, self.SESSION, 1977, [b"x"])), ["ok", "0100000078", "3001", "78"])
        self.assertEqual(self.open(ref_seal(self.KEY, self.SESSION, 1977, [b"x"])), ["refused", "replay", "3001"])
        self.assertEqual(self.open(ref_seal(self.KEY, self.SESSION, 1976, [b"x"])), ["refused", "replay", "3001"])
        other_session = ref_seal(self.KEY, self.SESSION + 1, 3002, [b"x"])
        self.assertEqual(self.open(other_session)[:2], ["refused", "authentication"])
        self.assertEqual(self.open(ref_seal(self.KEY, self.SESSION, 3001, [b"x"]))[2], "3002")


if __name__ == "__main__":
    if not PEER:
        sys.exit("usage: transport_interop.py <transport peer program>")
    unittest.main(verbosity=2)
