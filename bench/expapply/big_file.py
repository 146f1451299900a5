#!/usr/bin/env python3
"""Apply time for one large file: zib-patch (libexpapply) against
`zstd -d --patch-from`, several runs each, median and range.

One file of asset bytes (128 MiB by default) and its next version with 20
insertions of 4000 bytes. Every run applies to a fresh copy of the old tree
after `sync`, so neither tool pays for the other's writeback.

    bench/expapply/big_file.py --zib-patch build/bin/zib-patch [--size-mib 128] [--runs 7]

With --scattered N the new version has N edits spread over the file instead
(overwrites, insertions and deletions of 16 to 2048 bytes), and --create-only
compares the patch size and creation time with `zstd --patch-from` and
`xdelta3` instead of the apply time:

    bench/expapply/big_file.py --zib-patch build/bin/zib-patch --size-mib 500 \
        --scattered 200 --create-only --runs 3
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import asset_bytes, run, run_rss, same, write  # noqa: E402


def generate(root, size_mib, seed=7):
    rng = random.Random(seed)
    pool = [rng.randbytes(65536) for _ in range(32)]
    data = bytearray(asset_bytes(rng, size_mib << 20, pool))
    write(os.path.join(root, "old", "big.pak"), bytes(data))
    for _ in range(20):
        pos = rng.randrange(len(data))
        data[pos:pos] = rng.randbytes(4000)
    write(os.path.join(root, "new", "big.pak"), bytes(data))


def generate_scattered(root, size_mib, edits, seed=11):
    rng = random.Random(seed)
    pool = [rng.randbytes(65536) for _ in range(32)]
    data = bytearray(asset_bytes(rng, size_mib << 20, pool))
    write(os.path.join(root, "old", "big.pak"), bytes(data))
    for _ in range(edits):
        pos = rng.randrange(len(data))
        n = rng.randint(16, 2048)
        op = rng.random()
        if op < 0.5:
            data[pos:pos + n] = rng.randbytes(min(n, len(data) - pos))
        elif op < 0.8:
            data[pos:pos] = rng.randbytes(n)
        else:
            del data[pos:pos + n]
    write(os.path.join(root, "new", "big.pak"), bytes(data))


def compare_creation(args, work):
    """Patch size and creation time against zstd (one thread and all cores) and xdelta3,
    interleaved."""
    old, new = os.path.join(work, "old", "big.pak"), os.path.join(work, "new", "big.pak")
    size = os.path.getsize(old)
    window_log = max(20, (max(size, os.path.getsize(new)) - 1).bit_length())
    out = lambda n: os.path.join(work, n)  # noqa: E731
    tools = [
        ("zib-patch create --level %d" % args.level, out("p.zp"),
         [args.zib_patch, "create", os.path.dirname(old), os.path.dirname(new), out("p.zp"),
          "--level", str(args.level)]),
        ("zstd -%d --long=%d --patch-from" % (args.level, window_log), out("p.zst"),
         ["zstd", "-q", "-f", "-%d" % args.level, "--long=%d" % window_log, "--patch-from=" + old, new,
          "-o", out("p.zst")]),
        # the zstd tool on every core (-T0), its fastest mode here
        ("zstd -%d --long=%d -T0 --patch-from" % (args.level, window_log), out("p.mt.zst"),
         ["zstd", "-q", "-f", "-%d" % args.level, "--long=%d" % window_log, "-T0",
          "--patch-from=" + old, new, "-o", out("p.mt.zst")]),
        ("xdelta3 -9 -S djw -B %d" % (1 << window_log), out("p.xd3"),
         ["xdelta3", "-f", "-e", "-9", "-S", "djw", "-B", str(1 << window_log), "-s", old, new,
          out("p.xd3")]),
    ]
    times = {name: [] for name, _, _ in tools}
    peak = {name: 0 for name, _, _ in tools}
    for _ in range(args.runs):
        for name, path, cmd in tools:
            if os.path.exists(path):
                os.remove(path)
            secs, rss = run_rss(cmd)
            times[name].append(secs)
            peak[name] = max(peak[name], rss)
    # the patch must make the new version
    target = os.path.join(work, "t")
    fresh_copy(os.path.dirname(old), target)
    run([args.zib_patch, "apply", out("p.zp"), target])
    if not same(os.path.join(target, "big.pak"), new):
        raise SystemExit("zib-patch result differs")
    shutil.rmtree(target)

    def fmt(v):
        return "%.1f (%.1f-%.1f)" % (statistics.median(v), min(v), max(v))

    xd = os.path.getsize(tools[-1][1])
    print("| tool | patch bytes | vs xdelta3 | create s, median (range) of %d | peak RSS |" % args.runs)
    print("|---|---:|---:|---:|---:|")
    for name, path, _ in tools:
        print("| %s | %d | %.2fx | %s | %.0f MiB |" % (name, os.path.getsize(path), os.path.getsize(path) / xd,
                                                     fmt(times[name]), peak[name] / 1024.0))
    print("load average %s" % " ".join("%.1f" % x for x in os.getloadavg()))


def fresh_copy(old, dst):
    if os.path.exists(dst):
        shutil.rmtree(dst)
    shutil.copytree(old, dst, symlinks=True)
    subprocess.run(["sync"], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zib-patch", required=True)
    ap.add_argument("--size-mib", type=int, default=128)
    ap.add_argument("--level", type=int, default=19)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--work", default=None, help="scratch folder (default: a new one in /tmp)")
    ap.add_argument("--scattered", type=int, default=0, help="this many edits spread over the file")
    ap.add_argument("--create-only", action="store_true", help="compare creation, not apply")
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="zib-big-")
    os.makedirs(work, exist_ok=True)
    old, new = os.path.join(work, "old"), os.path.join(work, "new")
    if not os.path.exists(os.path.join(new, "big.pak")):
        if args.scattered:
            generate_scattered(work, args.size_mib, args.scattered)
        else:
            generate(work, args.size_mib)
    if args.create_only:
        compare_creation(args, work)
        return
    zp, zst = os.path.join(work, "p.zp"), os.path.join(work, "p.zst")
    run([args.zib_patch, "create", old, new, zp, "--level", str(args.level)])
    run(["zstd", "-f", "-%d" % args.level, "--ultra", "--long=28",
         "--patch-from=" + os.path.join(old, "big.pak"), os.path.join(new, "big.pak"), "-o", zst])

    target, out = os.path.join(work, "t"), os.path.join(work, "out.bin")
    zib, cli, zib_rss, cli_rss = [], [], 0, 0
    for _ in range(args.runs):
        fresh_copy(old, target)
        secs, rss = run_rss([args.zib_patch, "apply", zp, target])
        zib.append(secs)
        zib_rss = max(zib_rss, rss)
        if not same(os.path.join(target, "big.pak"), os.path.join(new, "big.pak")):
            raise SystemExit("zib-patch result differs")
        fresh_copy(old, target)
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["sync"], check=True)
        secs, rss = run_rss(["zstd", "-d", "-f", "--long=28",
                             "--patch-from=" + os.path.join(target, "big.pak"), zst, "-o", out])
        cli.append(secs)
        cli_rss = max(cli_rss, rss)
        if not same(out, os.path.join(new, "big.pak")):
            raise SystemExit("zstd result differs")

    def fmt(v):
        return "%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v))

    print("| tool | patch bytes | apply s, median (range) of %d | peak RSS |" % args.runs)
    print("|---|---:|---:|---:|")
    print("| zib-patch | %d | %s | %.0f MiB |" % (os.path.getsize(zp), fmt(zib), zib_rss / 1024.0))
    print("| zstd -%d --patch-from | %d | %s | %.0f MiB |" % (args.level, os.path.getsize(zst), fmt(cli),
                                                             cli_rss / 1024.0))
    print("ratio of medians: %.2fx; load average %s" % (
        statistics.median(zib) / statistics.median(cli), " ".join("%.1f" % x for x in os.getloadavg())))
    if not args.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
