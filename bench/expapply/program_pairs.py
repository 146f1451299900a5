#!/usr/bin/env python3
"""Patch size, creation time and peak memory on native programs: zib-patch
(--format 5, whose difference mode makes a program from runs of its old
version plus a byte difference, and the default format 3) against bsdiff,
`xdelta3 -9 -S djw` and `zstd -19 --long --patch-from`, each over the one
program file. The zib-patch patches are applied to a copy of the old program,
which must come out equal to the new one, and made twice, which must give the
same bytes.

The programs come from npm packs of two versions of a package that ships one
native program (fetched with `npm pack` into the cache folder once):
  esbuild  @esbuild/linux-x64 0.19.0 -> 0.19.12, package/bin/esbuild (9 MB)
  biome    @biomejs/cli-linux-x64 1.9.3 -> 1.9.4, package/biome (29 MB)

    bench/expapply/program_pairs.py --zib-patch build/bin/zib-patch
        [--pairs esbuild biome] [--cache DIR] [--runs 1]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import run_rss, same  # noqa: E402

PAIRS = {
    "esbuild": ("@esbuild/linux-x64", "0.19.0", "0.19.12", "package/bin/esbuild"),
    "biome": ("@biomejs/cli-linux-x64", "1.9.3", "1.9.4", "package/biome"),
}


def fetch(cache, package, version, member):
    """The program of package@version, packed by npm and unpacked once."""
    out = os.path.join(cache, "%s-%s" % (package.replace("/", "+"), version))
    prog = os.path.join(out, "tree", os.path.basename(member))
    if os.path.exists(prog):
        return prog
    os.makedirs(os.path.join(out, "tree"), exist_ok=True)
    res = subprocess.run(["npm", "pack", "%s@%s" % (package, version)], cwd=out, check=True,
                         stdout=subprocess.PIPE, text=True)
    tgz = os.path.join(out, res.stdout.strip().splitlines()[-1])
    with tarfile.open(tgz) as t:
        src = t.extractfile(member)
        with open(prog, "wb") as f:
            shutil.copyfileobj(src, f)
    os.chmod(prog, 0o755)
    return prog


def measure(name, cmd, patch, runs):
    """(bytes, median seconds, peak KiB) of `runs` runs of cmd, which writes patch."""
    times, peaks = [], []
    for _ in range(runs):
        if os.path.exists(patch):
            os.remove(patch)
        secs, kib = run_rss(cmd)
        times.append(secs)
        peaks.append(kib)
    return os.path.getsize(patch), statistics.median(times), max(peaks)


def bench_pair(args, name, work):
    package, v1, v2, member = PAIRS[name]
    old = fetch(args.cache, package, v1, member)
    new = fetch(args.cache, package, v2, member)
    pw = os.path.join(work, name)
    os.makedirs(pw)
    old_dir, new_dir = os.path.join(pw, "old"), os.path.join(pw, "new")
    for d, src in ((old_dir, old), (new_dir, new)):
        os.makedirs(d)
        shutil.copy2(src, os.path.join(d, os.path.basename(member)))
    prog = os.path.basename(member)
    o, n = os.path.join(old_dir, prog), os.path.join(new_dir, prog)
    p = lambda f: os.path.join(pw, f)  # noqa: E731
    tools = [
        ("zib-patch --format 5", [args.zib_patch, "create", old_dir, new_dir, p("z5.zp"),
                                  "--format", "5"], p("z5.zp")),
        ("zib-patch (format 3)", [args.zib_patch, "create", old_dir, new_dir, p("z3.zp")],
         p("z3.zp")),
        ("bsdiff", ["bsdiff", o, n, p("bs.patch")], p("bs.patch")),
        ("xdelta3 -9 -S djw", ["xdelta3", "-e", "-9", "-S", "djw", "-f", "-s", o, n, p("x.vcdiff")],
         p("x.vcdiff")),
        ("zstd -19 --long --patch-from", ["zstd", "-q", "-f", "-19", "--long=31",
                                          "--patch-from=" + o, n, "-o", p("z.zst")], p("z.zst")),
    ]
    old_mb, new_mb = os.path.getsize(o) / 1e6, os.path.getsize(n) / 1e6
    print("\n%s: %s %s -> %s (%.1f MB -> %.1f MB)" % (name, package, v1, v2, old_mb, new_mb))
    print("%-30s %12s %9s %10s" % ("tool", "bytes", "create s", "peak MiB"))
    results = {}
    for label, cmd, patch in tools:
        size, secs, kib = measure(label, cmd, patch, args.runs)
        results[label] = size
        print("%-30s %12d %9.1f %10.0f" % (label, size, secs, kib / 1024))
    bs = results["bsdiff"]
    print("zib-patch --format 5 / bsdiff: %.3f" % (results["zib-patch --format 5"] / bs))
    bound = (4 * max(os.path.getsize(o), os.path.getsize(n)) + (256 << 20)) / 2**20
    print("memory bound of zib-patch create (4 x larger tree + 256 MiB): %.0f MiB" % bound)

    # the patch applies, and a second build gives the same bytes
    target = p("target")
    shutil.copytree(old_dir, target, symlinks=True)
    subprocess.run([args.zib_patch, "apply", p("z5.zp"), target], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not same(os.path.join(target, prog), n):
        raise SystemExit("%s: the applied program differs from the new one" % name)
    subprocess.run([args.zib_patch, "create", old_dir, new_dir, p("again.zp"), "--format", "5",
                    "--threads", "1"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    if not same(p("again.zp"), p("z5.zp")):
        raise SystemExit("%s: two builds of the same pair differ" % name)
    print("applied: equal to the new program; rebuilt with --threads 1: the same bytes")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zib-patch", required=True)
    ap.add_argument("--pairs", nargs="+", default=list(PAIRS), choices=list(PAIRS))
    ap.add_argument("--cache", default=os.path.expanduser("~/.cache/zib-bench/programs"))
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    args.zib_patch = os.path.abspath(args.zib_patch)
    os.makedirs(args.cache, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zib-program-pairs-")
    try:
        for name in args.pairs:
            bench_pair(args, name, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
