#!/usr/bin/python3
"""An independent peer for the frame sender's tests: it decrypts frames with
python3-cryptography and builds receiver RTCP with struct, from the wire
layouts alone (no code of ours)."""
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def decrypt(key_hex, mask_hex):
    key = bytes.fromhex(key_hex)
    mask = bytes.fromhex(mask_hex)
    for line in sys.stdin:
        if not line.strip():
            continue
        frame_id, data = line.split()[0], (line.split() + [""])[1]
        block = bytearray(16)
        block[8:12] = struct.pack(">I", int(frame_id) % (1 << 32))
        nonce = bytes(a ^ b for a, b in zip(block, mask))
        dec = Cipher(algorithms.AES(key), modes.CTR(nonce)).decryptor()
        print((dec.update(bytes.fromhex(data)) + dec.finalize()).hex())


def rtcp(first_bits, packet_type, body):
    assert len(body) % 4 == 0
    return struct.pack(">BBH", 0x80 | first_bits, packet_type, len(body) // 4) + body


def build(item):
    kind = item["kind"]
    if kind == "rr":
        blocks = b""
        for b in item.get("blocks", []):
            lost = b.get("lost", 0) & 0xFFFFFF
            blocks += struct.pack(">IIIIII", b["ssrc"], b.get("fraction", 0) << 24 | lost,
                                  b.get("seq", 0), b.get("jitter", 0), b["lsr"], b["dlsr"])
        return rtcp(len(item.get("blocks", [])), 201, struct.pack(">I", item["ssrc"]) + blocks)
    if kind == "xr":
        blocks = b""
        for bt, words in item.get("other_blocks", []):
            blocks += struct.pack(">BBH", bt, 0, words) + b"\0" * (4 * words)
        if "ntp" in item:
            ntp = item["ntp"]
            blocks += struct.pack(">BBHII", 4, 0, 2, ntp >> 32, ntp & 0xFFFFFFFF)
        return rtcp(0, 207, struct.pack(">I", item["ssrc"]) + blocks)
    if kind == "pli":
        return rtcp(1, 206, struct.pack(">II", item["ssrc"], item["media"]))
    if kind == "cast":
        body = struct.pack(">II4sBBH", item["ssrc"], item["media"], b"CAST",
                           item["checkpoint"] & 0xFF, len(item.get("losses", [])),
                           item["delay"])
        for frame, packet, mask in item.get("losses", []):
            body += struct.pack(">BHB", frame & 0xFF, packet, mask)
        if "ack_octets" in item:
            octets = bytes(item["ack_octets"])
            body += b"CST2" + struct.pack(">BB", item.get("count", 0), len(octets)) + octets
            body += b"\0" * (-len(body) % 4)
        return rtcp(15, 206, body)
    if kind == "sdes":
        chunk = struct.pack(">IBB", item["ssrc"], 1, 4) + b"tv.1" + b"\0\0"
        return rtcp(1, 202, chunk)
    if kind == "app_log":
        body = struct.pack(">I4s", item["ssrc"], b"CAST")
        for frame in item["frames"]:
            events = frame["events"]
            body += struct.pack(">IB", frame["rtp"], len(events) - 1)
            body += struct.pack(">I", frame["base"])[1:]
            for field, code, delta in events:
                body += struct.pack(">HH", field & 0xFFFF, code << 12 | delta)
        return rtcp(2, 204, body)
    raise ValueError(kind)


def feedback():
    # One JSON list of items per line in, the hex of one compound per line out.
    for line in sys.stdin:
        if line.strip():
            print(b"".join(build(item) for item in json.loads(line)).hex())


if __name__ == "__main__":
    if sys.argv[1] == "decrypt":
        decrypt(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "feedback":
        feedback()
