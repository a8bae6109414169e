#!/usr/bin/env bash
# The benchmark data sets, shared by bench/e2e.sh and bench/peers.sh:
#
#   bash bench/data.sh DIR      # makes DIR/mixed and DIR/tree unless DIR/.complete says they exist
#
# "mixed": 20 000 small files of mixed sizes (about 1 GiB, half random, half text-like) and four
# 512 MiB files (two random, two compressible); "tree": 100 000 files of 0 to 199 bytes.
# VEXO_BENCH_SCALE (default 1) scales file counts and sizes for quick runs (0.05: about 160 MB).
set -euo pipefail
data=${1:?usage: bench/data.sh DIR}
scale=${VEXO_BENCH_SCALE:-1}
mkdir -p "$data"
# (An empty marker is an earlier run's, at scale 1.)
if [ -f "$data/.complete" ]; then
  made=$(cat "$data/.complete")
  if [ "${made:-scale 1}" = "scale $scale" ]; then exit 0; fi
fi
echo "generating the data sets in $data (scale $scale, once)"
rm -rf "$data/mixed" "$data/tree" "$data/.complete"
python3 - "$data" "$scale" <<'PY'
import os, random, sys
root, scale = sys.argv[1], float(sys.argv[2])
rnd = random.Random(42)
mixed = os.path.join(root, "mixed")
# Small files, about 1 GiB at scale 1: mostly a few kB, some hundreds of kB, a few MB; half of
# them compressible text-like content.
count = max(10, int(20000 * scale))
sizes = []
for i in range(count):
    r = rnd.random()
    if r < 0.70: sizes.append(rnd.randint(100, 16_000))
    elif r < 0.97: sizes.append(rnd.randint(16_000, 120_000))
    else: sizes.append(rnd.randint(1_000_000, 5_000_000))
factor = (1 << 30) * scale / sum(sizes)
words = b"backup chunk catalog server restore vexo archive stream metadata file "
for i, s in enumerate(sizes):
    d = os.path.join(mixed, "small", "d%03d" % (i // 200))
    os.makedirs(d, exist_ok=True)
    n = max(1, int(s * factor))
    if i % 2:
        body = os.urandom(n)
    else:
        body = (words * (n // len(words) + 1))[:n]
    with open(os.path.join(d, "f%05d.dat" % i), "wb") as f:
        f.write(body)
big = os.path.join(mixed, "big")
os.makedirs(big, exist_ok=True)
# Big files stay above the agent's 10 MiB big-file threshold whatever the scale.
mib = max(16, int(512 * scale))
for k in range(4):
    with open(os.path.join(big, "big%d.bin" % k), "wb") as f:
        for _ in range(mib):
            if k < 2:
                f.write(os.urandom(1 << 20))
            else:
                block = bytearray(rnd.getrandbits(8) for _ in range(4096)) * 256  # repetitive, 1 MiB
                f.write(block[: 1 << 20])
tree = os.path.join(root, "tree")
for i in range(max(100, int(100000 * scale))):
    d = os.path.join(tree, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "t%06d.txt" % i), "wb") as f:
        f.write(b"x" * (i % 200))
PY
echo "scale $scale" >"$data/.complete"
