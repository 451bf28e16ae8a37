#!/usr/bin/python3
"""Independent checks of the checkpoint tools' outputs, on the generators' own quantiser and
models and the project's own Python safetensors reader.

usage: quant_reference.py twin SRC DST DTYPE
           (a copy of SRC with every float tensor stored as DTYPE: "BF16", "F16" or "F32")
       quant_reference.py compare SRC OUT BITS GROUP
           (OUT against the generator's quantiser of SRC's weights, bit for bit; prints
            "ok <quantised> <copied>")
       quant_reference.py greedy-dense VARIANT VOCAB BITS GROUP N ID...
       quant_reference.py greedy-moe VARIANT VOCAB KEEP N ID...
           (the generator's reference forward over the dequantised weights, or with only the
            experts of the comma list KEEP; prints {"ids", "logprobs", "margin"})
       quant_reference.py aimer DIR N_EXPERTS KEEP   (prints the keep-plan as JSON)
       quant_reference.py bench SRC BITS GROUP   (seconds of the numpy quantiser over SRC)
"""
import json
import os
import shutil
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "win-tarvo-server", "arch", "testdata"))
sys.path.insert(0, os.path.join(ROOT, "win-tarvo-server", "stream", "testdata"))
import make_dense_checkpoint as dense  # noqa: E402
import make_moe_checkpoint as moe  # noqa: E402
import read_group_shards as reader  # noqa: E402


def fail(msg):
    print(msg)
    sys.exit(1)


def values(raw, dtype, shape):
    if dtype == "BF16":
        u = np.frombuffer(raw, "<u2").astype(np.uint32) << 16
        return u.view(np.float32).reshape(shape)
    if dtype == "F16":
        return np.frombuffer(raw, "<f2").astype(np.float32).reshape(shape)
    if dtype == "F32":
        return np.frombuffer(raw, "<f4").reshape(shape)
    if dtype == "U32":
        return np.frombuffer(raw, "<u4").reshape(shape)
    fail("unexpected dtype " + dtype)


def tensors(model_dir):
    """name -> (dtype, shape, raw bytes, file) over every shard the directory's index names."""
    index = os.path.join(model_dir, "model.safetensors.index.json")
    if os.path.exists(index):
        with open(index) as f:
            files = sorted(set(json.load(f)["weight_map"].values()))
    else:
        files = ["model.safetensors"]
    out = {}
    for fn in files:
        data, n, _, header = reader.read(os.path.join(model_dir, fn))
        for name, e in header.items():
            if name == "__metadata__":
                continue
            b, en = e["data_offsets"]
            out[name] = (e["dtype"], tuple(e["shape"]), data[8 + n + b: 8 + n + en], fn)
    return out


def twin(src, dst, dtype):
    os.makedirs(dst, exist_ok=True)
    for fn in os.listdir(src):
        if not fn.endswith(".safetensors"):
            shutil.copyfile(os.path.join(src, fn), os.path.join(dst, fn))
    for fn in sorted(f for f in os.listdir(src) if f.endswith(".safetensors")):
        data, n, _, header = reader.read(os.path.join(src, fn))
        out_header, blobs, off = {}, [], 0
        for name, e in header.items():
            if name == "__metadata__":
                continue
            b, en = e["data_offsets"]
            raw, dt = data[8 + n + b: 8 + n + en], e["dtype"]
            if dt in ("BF16", "F16", "F32"):
                v = values(raw, dt, e["shape"])
                if dtype == "BF16":
                    raw = dense.st_bytes(v, "BF16")
                else:
                    raw = v.astype("<f2" if dtype == "F16" else "<f4").tobytes()
                dt = dtype
            out_header[name] = {"dtype": dt, "shape": e["shape"],
                                "data_offsets": [off, off + len(raw)]}
            blobs.append(raw)
            off += len(raw)
        h = json.dumps(out_header).encode()
        with open(os.path.join(dst, fn), "wb") as f:
            f.write(struct.pack("<Q", len(h)))
            f.write(h)
            for raw in blobs:
                f.write(raw)


def store_for(dtype):
    if dtype == "BF16":
        return dense.bf16
    if dtype == "F16":
        return lambda a: np.asarray(a, np.float32).astype(np.float16).astype(np.float32)
    return lambda a: np.asarray(a, np.float32)


def check_sorted_compact(text):
    if any(c in text for c in " \n\t"):
        fail("config.json is not compact")

    def hook(pairs):
        keys = [k for k, _ in pairs]
        if keys != sorted(keys, key=lambda k: k.encode()):
            fail("config.json members out of order: %s" % keys)
        return dict(pairs)
    return json.loads(text, object_pairs_hook=hook)


def compare(src, out, bits, group):
    a, b = tensors(src), tensors(out)
    quantised = copied = 0
    for name, (dt, shape, raw, _) in sorted(a.items()):
        base = name[: -len(".weight")] if name.endswith(".weight") else None
        if base is not None and base + ".scales" in b:
            w = values(raw, dt, shape).reshape(-1, shape[-1])
            # Codes are chosen against the float32 step, and the scales and biases are rounded
            # to the weight's type only as they are stored, as the array framework quantises.
            words, scales, biases = dense.quantize(w, group, bits, lambda a: a)
            scales, biases = store_for(dt)(scales), store_for(dt)(biases)
            qdt, qshape, qraw, _ = b[name]
            if qdt != "U32" or not np.array_equal(values(qraw, "U32", qshape).reshape(words.shape),
                                                  words):
                fail("packed words differ: " + name)
            for suffix, want in ((".scales", scales), (".biases", biases)):
                sdt, sshape, sraw, _ = b[base + suffix]
                if sdt != dt:
                    fail("%s%s stored as %s over a %s weight" % (base, suffix, sdt, dt))
                got = values(sraw, sdt, sshape).reshape(want.shape)
                if not np.array_equal(got, want.astype(np.float32)):
                    fail("values differ: " + base + suffix)
            quantised += 1
        else:
            if name not in b or b[name][0] != dt or b[name][2] != raw:
                fail("not copied byte for byte: " + name)
            copied += 1
    with open(os.path.join(out, "config.json")) as f:
        text = f.read()
    cfg = check_sorted_compact(text)
    want = {"bits": bits, "group_size": group, "mode": "affine", "quant_method": "mlx"}
    if cfg.get("quantization") != want:
        fail("quantization section: %s" % cfg.get("quantization"))
    print("ok %d %d" % (quantised, copied))


def log_softmax(v):
    v = v.astype(np.float64)
    m = v.max()
    return v - m - np.log(np.exp(v - m).sum())


def greedy(model, n, prompt):
    model.reset()
    logits = model.forward(prompt)[0]
    ids, lps, low = [], [], float("inf")
    for k in range(n):
        lp = log_softmax(logits)
        t = int(np.argmax(lp))
        srt = np.sort(lp)
        low = min(low, float(srt[-1] - srt[-2]))
        ids.append(t)
        lps.append(float(lp[t]))
        if k + 1 < n:
            logits = model.forward([t])[0]
    print(json.dumps({"ids": ids, "logprobs": lps, "margin": low}))


def greedy_dense(variant, vocab, bits, group, n, prompt):
    m = dense.Model(variant, seed=7, shape={"vocab": vocab})
    m.quant = (bits, group)
    for stem in list(m.dense):
        words, scales, biases = dense.quantize(m.dense[stem], group, bits, lambda a: a)
        m.dense[stem] = dense.dequantize(words, m.R(scales), m.R(biases), bits)
    greedy(m, n, prompt)


def greedy_moe(variant, vocab, keep, n, prompt):
    m = moe.MoeModel(variant, seed=sorted(moe.VARIANTS).index(variant) + 31, vocab=vocab)
    for i in range(m.layers):
        if not m.is_expert_layer(i):
            continue
        p = m.moe_prefix(i)
        m.dense[p + "gate"] = m.dense[p + "gate"][keep]
        for stem in list(m.expert_dense):
            if stem.startswith(p):
                m.expert_dense[stem] = m.expert_dense[stem][keep]
    m.experts = len(keep)
    greedy(m, n, prompt)


def aimer(model_dir, n_experts, keep):
    sums = {}
    for fn in sorted(os.listdir(model_dir)):
        if not fn.endswith(".safetensors") or fn.startswith("._"):
            continue
        data, n, _, header = reader.read(os.path.join(model_dir, fn))
        for name, e in header.items():
            if name == "__metadata__" or ".mlp.switch_mlp." not in name:
                continue
            if not name.endswith(".scales") or not e["shape"] or e["shape"][0] != n_experts:
                continue
            layer = int(name.split(".layers.")[1].split(".")[0])
            b, en = e["data_offsets"]
            v = values(data[8 + n + b: 8 + n + en], e["dtype"], e["shape"]).astype(np.float64)
            v = v.reshape(n_experts, -1)
            s = sums.setdefault(layer, [np.zeros(n_experts), np.zeros(n_experts), 0])
            s[0] += np.abs(v).sum(1)
            s[1] += (v * v).sum(1)
            s[2] += v.shape[1]
    plan = {}
    for layer, (ab, sq, count) in sorted(sums.items()):
        rms = np.sqrt(sq / count)
        score = np.where(rms > 0, (ab / count) / np.where(rms > 0, rms, 1), 0.0)
        order = sorted(range(n_experts), key=lambda e: -score[e])
        plan[str(layer)] = sorted(order[:keep])
    print(json.dumps(plan, sort_keys=True))


def bench(src, bits, group):
    """Seconds to read every tensor the checkpoint tool quantises and run the generator's
    quantiser over it (the same selection: matrices ending in ".weight" that are not norms)."""
    import time
    t0 = time.perf_counter()
    for name, (dt, shape, raw, _) in tensors(src).items():
        if not name.endswith(".weight") or len(shape) < 2 or "norm" in name:
            continue
        w = values(raw, dt, shape).reshape(-1, shape[-1])
        for lo in range(0, w.shape[0], 4096):
            dense.quantize(w[lo:lo + 4096], group, bits, lambda a: a)
    print("%.3f" % (time.perf_counter() - t0))


def main():
    cmd = sys.argv[1]
    if cmd == "twin":
        twin(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "compare":
        compare(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif cmd == "greedy-dense":
        a = sys.argv[2:]
        greedy_dense(a[0], int(a[1]), int(a[2]), int(a[3]), int(a[4]), [int(t) for t in a[5:]])
    elif cmd == "greedy-moe":
        a = sys.argv[2:]
        greedy_moe(a[0], int(a[1]), [int(e) for e in a[2].split(",")], int(a[3]),
                   [int(t) for t in a[4:]])
    elif cmd == "bench":
        bench(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "aimer":
        aimer(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        fail("unknown command " + cmd)


if __name__ == "__main__":
    main()
