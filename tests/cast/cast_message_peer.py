#!/usr/bin/python3
"""An independent CastMessage codec (python3-protobuf) for cross-checking ours.

The schema is built from the field table: 1 protocol version, 2 source id,
3 destination id, 4 namespace, 5 payload type, 6 text payload, 7 binary payload.

stdin, one JSON object per line:
  {"check": "<hex>"}     -> parses our record, answers its fields and its
                             re-serialisation by protobuf
  {"generate": N, "seed": S} -> N records made by protobuf, with their fields
"""
import json
import random
import sys

from google.protobuf import descriptor_pb2, descriptor_pool

try:
    from google.protobuf.message_factory import GetMessageClass
except ImportError:  # older python3-protobuf
    from google.protobuf import message_factory

    def GetMessageClass(descriptor):
        return message_factory.MessageFactory().GetPrototype(descriptor)


def cast_message_class():
    F = descriptor_pb2.FieldDescriptorProto
    file = descriptor_pb2.FileDescriptorProto(name="cast_message_peer.proto", package="peer", syntax="proto2")
    msg = file.message_type.add(name="CastMessage")
    for number, name, kind in [
        (1, "protocol_version", F.TYPE_UINT32),
        (2, "source_id", F.TYPE_STRING),
        (3, "destination_id", F.TYPE_STRING),
        (4, "namespace", F.TYPE_STRING),
        (5, "payload_type", F.TYPE_UINT32),
        (6, "payload_utf8", F.TYPE_STRING),
        (7, "payload_binary", F.TYPE_BYTES),
    ]:
        msg.field.add(name=name, number=number, type=kind, label=F.LABEL_OPTIONAL)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file)
    return GetMessageClass(pool.FindMessageTypeByName("peer.CastMessage"))


CastMessage = cast_message_class()


def describe(m):
    d = {"source": m.source_id, "destination": m.destination_id, "namespace": m.namespace,
         "payload_type": m.payload_type, "version": m.protocol_version}
    if m.HasField("payload_utf8"):
        d["text"] = m.payload_utf8
    if m.HasField("payload_binary"):
        d["binary"] = m.payload_binary.hex()
    return d


def random_text(rng, allow_empty):
    alphabet = "abcXYZ0189:.-_ éàç€😀\"\\{}%@"
    n = rng.randint(0 if allow_empty else 1, 40)
    return "".join(rng.choice(alphabet) for _ in range(n))


for line in sys.stdin:
    request = json.loads(line)
    if "check" in request:
        m = CastMessage()
        m.ParseFromString(bytes.fromhex(request["check"]))
        out = describe(m)
        out["reserialized"] = m.SerializeToString().hex()
        print(json.dumps(out), flush=True)
    else:
        rng = random.Random(request["seed"])
        for _ in range(request["generate"]):
            m = CastMessage(protocol_version=0, source_id=random_text(rng, False),
                            destination_id=random_text(rng, False), namespace=random_text(rng, False))
            if rng.random() < 0.5:
                m.payload_type = 0
                m.payload_utf8 = random_text(rng, True)
            else:
                m.payload_type = 1
                m.payload_binary = bytes(rng.randrange(256) for _ in range(rng.randint(0, 300)))
            out = describe(m)
            out["hex"] = m.SerializeToString().hex()
            print(json.dumps(out), flush=True)
