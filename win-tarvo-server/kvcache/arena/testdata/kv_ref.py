"""Independent reference for the attention-state cache's byte formats.

  kv_ref.py golden                 hex lines: page, envelope, slot, manifest (struct-built)
  kv_ref.py half IN OUT            float32 values in IN -> float16 bytes (numpy) in OUT
  kv_ref.py bf16 IN OUT            float32 values in IN -> bfloat16 bytes (torch) in OUT
  kv_ref.py fp8decode IN OUT LEN   an fp8-encoded page (no envelope) -> decoded page bytes

Written from the formats' descriptions only, with numpy and torch doing every float conversion.
"""
import struct
import sys

import numpy as np
import torch


def page(code, shape, k_bytes, v_bytes):
    assert len(k_bytes) == len(v_bytes)
    return struct.pack("<I4iIQ", code, *shape, 0, len(k_bytes)) + k_bytes + v_bytes


def golden():
    k = np.arange(8, dtype=np.float16) / 4
    v = -np.arange(8, dtype=np.float16) / 8
    p = page(9, (1, 2, 2, 2), k.tobytes(), v.tobytes())
    env = b"QETASQ1\0" + struct.pack("<IIQ", 1, 0, 1234) + b"\xab\xcd"
    slot = b"QETAKV1\0" + struct.pack("<QQ", 0x1122334455667788, 3) + b"xyz"
    man = b"QETAKVM\0" + struct.pack("<IIQIIII", 1, 0, 0xE71FA2190541574B, 1, 256, 28, 0)
    for b in (p, env, slot, man):
        print(b.hex())


def e4m3(code):
    e, m = (code >> 3) & 15, code & 7
    if code & 0x7F == 0x7F:
        v = 0.0
    elif e == 0:
        v = m * 2.0 ** -9
    else:
        v = (1 + m / 8) * 2.0 ** (e - 7)
    return -v if code & 0x80 else v


def fp8decode(data, length):
    code = struct.unpack_from("<I", data, 0)[0]
    es = {9: 2, 10: 4, 12: 2}[code]
    n = (length - 32) // es
    g = (n + 63) // 64
    scales = np.frombuffer(data, dtype="<f4", count=g, offset=40)
    codes = np.frombuffer(data, dtype=np.uint8, count=n, offset=40 + 4 * g)
    table = np.array([e4m3(c) for c in range(256)], dtype=np.float32)
    vals = (scales[np.arange(n) // 64] * table[codes]).astype(np.float32)
    if code == 10:
        body = vals.astype("<f4").tobytes()
    elif code == 9:
        body = vals.astype("<f2").tobytes()
    else:
        body = torch.from_numpy(vals).to(torch.bfloat16).view(torch.int16).numpy().tobytes()
    return data[:32] + body


def main():
    mode = sys.argv[1]
    if mode == "golden":
        golden()
        return
    data = open(sys.argv[2], "rb").read()
    if mode == "half":
        out = np.frombuffer(data, dtype="<f4").astype("<f2").tobytes()
    elif mode == "bf16":
        t = torch.from_numpy(np.frombuffer(data, dtype="<f4").copy())
        out = t.to(torch.bfloat16).view(torch.int16).numpy().tobytes()
    elif mode == "fp8decode":
        out = fp8decode(data, int(sys.argv[4]))
    else:
        raise SystemExit("unknown mode " + mode)
    open(sys.argv[3], "wb").write(out)


if __name__ == "__main__":
    main()
