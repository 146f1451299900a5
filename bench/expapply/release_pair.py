#!/usr/bin/env python3
"""Patch size and creation time on a real release pair of a library tree:
zib-patch (--format 4, the default format 3, --format 2 and --format 1)
against `zstd --patch-from` and `xdelta3` over the two trees as tar files, runs
interleaved, median and range. Then the apply: the format 4 and format 3
patches applied to a copy of the old tree (which must come out equal to the
new one) against `zstd -d --patch-from` of the new tar, `tar -xf` of it into a
copy of the old tree and `sync -f`, interleaved, after a `sync` each.

The trees are two Debian packages fetched with `apt-get download` and
unpacked with `dpkg-deb -x` (default: guile-2.2-libs and guile-3.0-libs, the
Guile runtime's library trees, where every path moves from 2.2/ to 3.0/).

    bench/expapply/release_pair.py --zib-patch build/bin/zib-patch [--runs 3]
        [--apply-runs 5] [--packages guile-2.2-libs guile-3.0-libs] [--work DIR]
"""
import argparse
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import run  # noqa: E402


def unpack(work, package, name):
    """The package's tree in work/name, fetched and unpacked once."""
    tree = os.path.join(work, name)
    if os.path.isdir(tree):
        return tree
    debs = os.path.join(work, "debs")
    os.makedirs(debs, exist_ok=True)
    spec = package.split("=")
    pattern = os.path.join(debs, "%s_%s_*.deb" % (spec[0], spec[1].replace(":", "%3a") if len(spec) > 1 else "*"))
    if not glob.glob(pattern):
        subprocess.run(["apt-get", "download", package], cwd=debs, check=True)
    subprocess.run(["dpkg-deb", "-x", sorted(glob.glob(pattern))[-1], tree], check=True)
    return tree


def tar(tree, out):
    if not os.path.exists(out):
        subprocess.run(["tar", "cf", out, "--sort=name", "--owner=0", "--group=0", "-C", tree, "."],
                       check=True)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zib-patch", required=True)
    ap.add_argument("--packages", nargs=2, default=["guile-2.2-libs", "guile-3.0-libs"])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--apply-runs", type=int, default=5)
    ap.add_argument("--work", default=None, help="scratch folder, kept between runs when given")
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="zib-pair-")
    os.makedirs(work, exist_ok=True)
    old = unpack(work, args.packages[0], "old")
    new = unpack(work, args.packages[1], "new")
    old_tar, new_tar = tar(old, os.path.join(work, "old.tar")), tar(new, os.path.join(work, "new.tar"))
    window = 1 << max(20, (os.path.getsize(old_tar) - 1).bit_length())
    out = lambda n: os.path.join(work, n)  # noqa: E731
    tools = [
        ("zib-patch create --format 4", out("p4.zp"),
         [args.zib_patch, "create", old, new, out("p4.zp"), "--format", "4"]),
        ("zib-patch create (format 3)", out("p3.zp"),
         [args.zib_patch, "create", old, new, out("p3.zp")]),
        ("zstd -19 --long=31 --patch-from, tars", out("p.tar.zst"),
         ["zstd", "-q", "-f", "-19", "--long=31", "--patch-from=" + old_tar, new_tar, "-o", out("p.tar.zst")]),
        ("zib-patch create --format 2", out("p2.zp"),
         [args.zib_patch, "create", old, new, out("p2.zp"), "--format", "2"]),
        ("zib-patch create --format 1", out("p1.zp"),
         [args.zib_patch, "create", old, new, out("p1.zp"), "--format", "1"]),
        ("xdelta3 -9 -S djw -B %d, tars" % window, out("p.xd3"),
         ["xdelta3", "-f", "-e", "-9", "-S", "djw", "-B", str(window), "-s", old_tar, new_tar, out("p.xd3")]),
    ]
    times = {name: [] for name, _, _ in tools}
    for _ in range(args.runs):
        for name, path, cmd in tools:
            if os.path.exists(path):
                os.remove(path)
            times[name].append(run(cmd))
    sizes = {name: os.path.getsize(path) for name, path, _ in tools}
    ref = sizes[tools[2][0]]

    def fmt(v):
        return "%.1f (%.1f-%.1f)" % (statistics.median(v), min(v), max(v))

    files = sum(len(f) for _, _, f in os.walk(new))
    print("%s -> %s: %d files, %d -> %d bytes as tar" % (
        args.packages[0], args.packages[1], files, os.path.getsize(old_tar), os.path.getsize(new_tar)))
    print("| tool | patch bytes | vs zstd | create s, median (range) of %d |" % args.runs)
    print("|---|---:|---:|---:|")
    for name, _, _ in tools:
        print("| %s | %d | %+.2f%% | %s |" % (name, sizes[name], 100.0 * (sizes[name] - ref) / ref, fmt(times[name])))
    print("load average %s" % " ".join("%.1f" % x for x in os.getloadavg()))
    compare_apply(args, old, new, out)


def compare_apply(args, old, new, out):
    """Apply time from a synced copy of the old tree to the new tree on disk."""
    target = out("applied")

    def fresh():
        subprocess.run(["rm", "-rf", target], check=True)
        subprocess.run(["cp", "-a", old, target], check=True)
        subprocess.run(["sync"], check=True)

    def peer():
        subprocess.run(["zstd", "-q", "-d", "-f", "--long=31", "--patch-from=" + out("old.tar"),
                        out("p.tar.zst"), "-o", out("new.out.tar")], check=True)
        subprocess.run(["tar", "-xf", out("new.out.tar"), "-C", target], check=True)
        subprocess.run(["sync", "-f", target], check=True)

    ways = [
        ("zib-patch apply, format 4", lambda: run([args.zib_patch, "apply", out("p4.zp"), target])),
        ("zib-patch apply, format 3", lambda: run([args.zib_patch, "apply", out("p3.zp"), target])),
        ("zstd -d --patch-from + tar -xf + sync -f", None),
    ]
    times = {name: [] for name, _ in ways}
    for _ in range(args.apply_runs):
        for name, way in ways:
            fresh()
            if way is None:
                t = time.perf_counter()
                peer()
                times[name].append(time.perf_counter() - t)
                continue
            times[name].append(way())
            same = subprocess.run(["diff", "-r", "--no-dereference", target, new]).returncode == 0
            if not same:
                sys.exit("%s: RESULT DIFFERS from the new tree" % name)
    ref = statistics.median(times[ways[-1][0]])
    print("| apply | s, median (range) of %d | vs zstd + tar + sync |" % args.apply_runs)
    print("|---|---:|---:|")
    for name, _ in ways:
        v = times[name]
        print("| %s | %.2f (%.2f-%.2f) | %.2fx |" % (name, statistics.median(v), min(v), max(v),
                                                    statistics.median(v) / ref))
    print("both patches applied: results equal the new tree")
    os.remove(out("new.out.tar"))


if __name__ == "__main__":
    main()
