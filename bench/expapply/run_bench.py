#!/usr/bin/env python3
"""Side-by-side comparison of zib-patch / libexpapply with `zstd --patch-from`
and `xdelta3 -9` on two generated versions of an installed tree.

Per file, as the peers work: changed files are deltas against the old file,
added files are compressed (zstd) or encoded without source (xdelta3), removed
and unchanged files cost nothing. zib-patch makes one patch for the whole tree
and applies it in one run (checking every source file and every result with
SHA-256, and syncing the new files before the commit).

    bench/expapply/run_bench.py --zib-patch build/bin/zib-patch [--size-mib 200] [--levels 19]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

WORDS = ("alpha beta gamma delta render mesh texture shader sound level quest npc item "
         "weapon armor spell config value true false null vector matrix frame update "
         "player enemy boss map tile script event trigger").split()


def asset_bytes(rng, size, pool):
    """Game-asset-like bytes: random runs mixed with near-duplicate chunks."""
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.5:
            out += rng.randbytes(rng.randint(1024, 32768))
        else:
            chunk = bytearray(rng.choice(pool))
            for _ in range(rng.randint(0, 16)):
                chunk[rng.randrange(len(chunk))] = rng.randrange(256)
            out += chunk
    return bytes(out[:size])


def text_bytes(rng, size):
    lines = []
    total = 0
    while total < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
        line += " = %d;" % rng.randrange(100000)
        lines.append(line)
        total += len(line) + 1
    return ("\n".join(lines) + "\n").encode()


def edit_binary(rng, data, edits):
    data = bytearray(data)
    for _ in range(edits):
        pos = rng.randrange(max(1, len(data)))
        op = rng.random()
        n = rng.randint(512, 16384)
        if op < 0.4:
            data[pos:pos + n] = rng.randbytes(min(n, len(data) - pos))
        elif op < 0.7:
            data[pos:pos] = rng.randbytes(n)
        else:
            del data[pos:pos + n]
    return bytes(data)


def edit_text(rng, data):
    lines = data.decode().split("\n")
    for _ in range(rng.randint(1, 6)):
        i = rng.randrange(len(lines))
        lines[i] = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
    for _ in range(rng.randint(0, 4)):
        lines.insert(rng.randrange(len(lines)), "added %d" % rng.randrange(10**6))
    return "\n".join(lines).encode()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def generate(root, size_mib, seed=1):
    """Writes root/old and root/new; returns nothing."""
    rng = random.Random(seed)
    pool = [rng.randbytes(65536) for _ in range(32)]
    scale = size_mib / 200.0
    old, new = os.path.join(root, "old"), os.path.join(root, "new")
    n_big, n_mid, n_small = max(1, int(20 * scale)), max(1, int(300 * scale)), max(1, int(2000 * scale))
    for i in range(n_big):  # ~100 MiB of packs
        rel = "data/packs/pack%02d.pak" % i
        data = asset_bytes(rng, rng.randint(4 << 20, 6 << 20), pool)
        write(os.path.join(old, rel), data)
        r = rng.random()
        if r < 0.35:
            data = edit_binary(rng, data, rng.randint(2, 20))
        write(os.path.join(new, rel), data)
    for i in range(n_mid):  # ~60 MiB of assets
        rel = "data/assets/%02d/asset%03d.bin" % (i % 12, i)
        data = asset_bytes(rng, rng.randint(100 << 10, 300 << 10), pool)
        write(os.path.join(old, rel), data)
        r = rng.random()
        if r < 0.03:
            continue  # removed
        if r < 0.06:
            rel = "data/moved/asset%03d.bin" % i  # renamed
        elif r < 0.16:
            data = asset_bytes(rng, len(data), pool)  # rewritten
        elif r < 0.36:
            data = edit_binary(rng, data, rng.randint(1, 4))
        write(os.path.join(new, rel), data)
    for i in range(n_small):  # ~40 MiB of scripts and configs
        rel = "scripts/%02d/file%04d.txt" % (i % 40, i)
        data = text_bytes(rng, rng.randint(8 << 10, 32 << 10))
        write(os.path.join(old, rel), data)
        r = rng.random()
        if r < 0.02:
            continue
        if r < 0.17:
            data = edit_text(rng, data)
        write(os.path.join(new, rel), data)
    for i in range(int(100 * scale) + 1):  # new content
        write(os.path.join(new, "data/new/extra%03d.bin" % i), asset_bytes(rng, rng.randint(20 << 10, 200 << 10), pool))
    exe = rng.randbytes(3 << 20)
    write(os.path.join(old, "bin/game"), exe, 0o755)
    write(os.path.join(new, "bin/game"), edit_binary(rng, exe, 30), 0o755)
    os.makedirs(os.path.join(new, "logs"), exist_ok=True)
    os.symlink("bin/game", os.path.join(new, "game"))


def files_of(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out[os.path.relpath(p, root)] = p
    return out


def tree_size(root):
    return sum(os.path.getsize(p) for p in files_of(root).values())


def run(cmd, **kw):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.perf_counter() - t


def run_rss(cmd):
    """Runs cmd under /usr/bin/time; returns (seconds, peak RSS KiB)."""
    t = time.perf_counter()
    res = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    secs = time.perf_counter() - t
    if res.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(cmd), res.stderr))
    return secs, int(res.stderr.strip().splitlines()[-1])


def same(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def per_file_tool(name, work, old, new, level):
    """Encodes and decodes every changed or added file with one peer tool;
    returns (bytes, encode s, decode s, decode s for files >= 1 MiB, peak KiB)."""
    o, n = files_of(old), files_of(new)
    pdir = os.path.join(work, name + "-patches")
    odir = os.path.join(work, name + "-out")
    shutil.rmtree(pdir, ignore_errors=True)
    shutil.rmtree(odir, ignore_errors=True)
    os.makedirs(pdir)
    os.makedirs(odir)
    jobs = []
    for rel, np in sorted(n.items()):
        op = o.get(rel)
        if op is not None and same(op, np):
            continue
        jobs.append((rel, op, np))
    total = enc = dec = dec_big = 0.0
    changed = 0
    peak = 0
    for i, (rel, op, np) in enumerate(jobs):
        pf, of = os.path.join(pdir, "%d" % i), os.path.join(odir, "%d" % i)
        if name == "zstd":
            src = ["--patch-from=" + op] if op else []
            enc += run(["zstd", "-q", "-f", "-%d" % level, "--ultra"] + src + [np, "-o", pf])
            d, rss = run_rss(["zstd", "-q", "-f", "-d"] + src + [pf, "-o", of])
        else:
            src = ["-s", op] if op else []
            enc += run(["xdelta3", "-9", "-f", "-e"] + src + [np, pf])
            d, rss = run_rss(["xdelta3", "-f", "-d"] + src + [pf, of])
        dec += d
        peak = max(peak, rss)
        if os.path.getsize(np) >= (1 << 20):
            dec_big += d
        total += os.path.getsize(pf)
        if op:
            changed += os.path.getsize(pf)
        if not same(of, np):
            raise SystemExit("%s decoded %s wrongly" % (name, rel))
        os.unlink(of)
    return int(total), changed, enc, dec, dec_big, peak, len(jobs)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zib-patch", required=True)
    ap.add_argument("--size-mib", type=int, default=200)
    ap.add_argument("--levels", default="19")
    ap.add_argument("--work", default=None, help="scratch folder (default: a new one in /tmp)")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="zib-bench-")
    os.makedirs(work, exist_ok=True)
    old, new = os.path.join(work, "old"), os.path.join(work, "new")
    if not os.path.isdir(old):
        generate(work, args.size_mib)
    print("old tree %.1f MiB, new tree %.1f MiB, %d files -> %d files" % (
        tree_size(old) / 2**20, tree_size(new) / 2**20, len(files_of(old)), len(files_of(new))))
    zp = os.path.abspath(args.zib_patch)
    for level in [int(x) for x in args.levels.split(",")]:
        patch = os.path.join(work, "tree.zibpatch")
        enc = run([zp, "create", old, new, patch, "--level", str(level)])
        target = os.path.join(work, "target")
        shutil.rmtree(target, ignore_errors=True)
        subprocess.run(["cp", "-a", old, target], check=True)
        subprocess.run(["sync"], check=True)
        dec, peak = run_rss([zp, "apply", patch, target])
        if subprocess.run(["diff", "-r", "--no-dereference", target, new]).returncode != 0:
            raise SystemExit("zib-patch result differs from the new tree")
        zsize = os.path.getsize(patch)
        info = subprocess.run([zp, "info", patch], check=True, capture_output=True, text=True).stdout
        zchanged = sum(int(line.split(" blob ")[1].split(",")[0]) for line in info.splitlines()
                       if " change file " in line and " blob " in line)
        print("\n#### level %d\n" % level)
        print("| tool | patch bytes | vs zstd | of which changed files | vs zstd | create s | apply s | apply s, files >= 1 MiB | peak RSS apply |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        rows = []
        for name in ("zstd", "xdelta3"):
            size, ch, e, d, dbig, rss, njobs = per_file_tool(name, work, old, new, level)
            rows.append((name, size, ch, e, d, dbig, rss))
        zsize_ref, zch_ref = rows[0][1], rows[0][2]
        pct = lambda a, b: 100.0 * (a - b) / b
        print("| zib-patch (one patch) | %d | %+.2f%% | %d | %+.2f%% | %.1f | %.2f | - | %.0f MiB |" % (
            zsize, pct(zsize, zsize_ref), zchanged, pct(zchanged, zch_ref), enc, dec, peak / 1024.0))
        for name, size, ch, e, d, dbig, rss in rows:
            label = "zstd %s--patch-from, per file" % ("-%d " % level) if name == "zstd" else "xdelta3 -9, per file"
            print("| %s (%d files) | %d | %+.2f%% | %d | %+.2f%% | %.1f | %.2f | %.2f | %.0f MiB (largest run) |" % (
                label, njobs, size, pct(size, zsize_ref), ch, pct(ch, zch_ref), e, d, dbig, rss / 1024.0))
    if not args.keep and not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
