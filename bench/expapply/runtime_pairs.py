#!/usr/bin/env python3
"""Apply time of tree patches on language runtime pairs, against zstd.

For each pair of library trees (default: the pyenv Python trees of this
machine, 3.11.7 -> 3.12.1 and 3.9.18 -> 3.10.13, without their site-packages;
optionally the Guile pair of release_pair.py) the script builds

  * the patch `zib-release` publishes: `zib-patch create OLD NEW OUT --level 19`
    (format 3, the default);
  * zstd's: `zstd -19 --long=31 --patch-from=old.tar new.tar` over the trees as
    tars (`tar cf --sort=name --owner=0 --group=0`);

and reports patch bytes, create time and peak memory (`/usr/bin/time -v`,
maximum resident set size) of both, then the apply, interleaved run by run:

  * zib-patch: a fresh copy of the old tree (`cp -a`, then `sync`), then
    `zib-patch apply PATCH COPY` (which ends with its own syncs);
  * zstd: an empty folder (after a `sync`; extracting over a copy of the old
    tree would leave the files the new version drops), then
    `zstd -d --long=31 --patch-from=old.tar` to a tar, `tar -xf` of it into the
    folder and `sync -f` of it.

The first applied tree is compared with the new tree (`diff -r`). Medians and
ranges; the load average is printed before and after, since a loaded machine
spreads the times.

    bench/expapply/runtime_pairs.py --zib-patch build/bin/zib-patch [--runs 5]
        [--pairs 3.11.7:3.12.1 3.9.18:3.10.13] [--guile] [--work DIR [--reuse]]
        [--baseline DIR]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PYENV = os.path.expanduser("~/.pyenv/versions")


def python_lib(version):
    major_minor = ".".join(version.split(".")[:2])
    return os.path.join(PYENV, version, "lib", "python" + major_minor)


def tar_of(tree, out, exclude=()):
    cmd = ["tar", "cf", out, "--sort=name", "--owner=0", "--group=0"]
    cmd += ["--exclude=./%s" % e for e in exclude]
    subprocess.run(cmd + ["-C", tree, "."], check=True)


def prepare_tree(src, work, name, exclude=()):
    """A copy of `src` (without `exclude`) at work/name and its tar work/name.tar."""
    tree, tar = os.path.join(work, name), os.path.join(work, name + ".tar")
    if os.path.isdir(tree) and os.path.exists(tar):
        return tree, tar
    shutil.rmtree(tree, ignore_errors=True)
    tmp_tar = tar + ".src"
    tar_of(src, tmp_tar, exclude)
    os.makedirs(tree)
    subprocess.run(["tar", "xf", tmp_tar, "-C", tree], check=True)
    os.remove(tmp_tar)
    # the tar both tools see is made from the copy itself
    tar_of(tree, tar)
    return tree, tar


def timed_rss(cmd):
    """Runs cmd under /usr/bin/time -v; returns (wall seconds, peak RSS MiB)."""
    t = time.perf_counter()
    res = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    secs = time.perf_counter() - t
    if res.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), res.stderr[-2000:]))
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", res.stderr).group(1))
    return secs, kib / 1024.0


def run(cmd, env=None):
    res = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    if res.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), res.stderr[-2000:]))


def fmt(v):
    return "%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v))


def load():
    return " ".join("%.1f" % x for x in os.getloadavg())


def bench_pair(args, label, old, new, old_tar, new_tar, work):
    zp_patch, zstd_patch = os.path.join(work, "tree.zp"), os.path.join(work, "tree.tar.zst")
    creators = [
        ("zib-patch create --level %d" % args.level, zp_patch,
         [args.zib_patch, "create", old, new, zp_patch, "--level", str(args.level)]),
        ("zstd -19 --long=31 --patch-from", zstd_patch,
         ["zstd", "-q", "-f", "-19", "--long=31", "--patch-from=" + old_tar, new_tar, "-o",
          zstd_patch]),
    ]
    create = {name: [] for name, _, _ in creators}
    reuse = args.reuse and all(os.path.exists(path) for _, path, _ in creators)
    for _ in range(0 if reuse else args.create_runs):
        for name, path, cmd in creators:
            if os.path.exists(path):
                os.remove(path)
            create[name].append(timed_rss(cmd))

    target, out_tar = os.path.join(work, "target"), os.path.join(work, "new.out.tar")

    def fresh(copy_old):
        subprocess.run(["rm", "-rf", target], check=True)
        if copy_old:
            subprocess.run(["cp", "-a", old, target], check=True)
        else:
            os.makedirs(target)
        subprocess.run(["sync"], check=True)

    def zib():
        run([args.zib_patch, "apply", zp_patch, target])

    def baseline():
        env = dict(os.environ, LD_LIBRARY_PATH=args.baseline)
        run([os.path.join(args.baseline, "zib-patch"), "apply", zp_patch, target], env)

    def peer():
        run(["zstd", "-q", "-d", "-f", "--long=31", "--patch-from=" + old_tar, zstd_patch, "-o",
             out_tar])
        run(["tar", "-xf", out_tar, "-C", target])
        run(["sync", "-f", target])

    ways = [("zib-patch apply", zib), ("zstd -d + tar -xf + sync -f", peer)]
    if args.baseline:
        ways.insert(1, ("zib-patch apply, baseline build", baseline))
    apply_times = {name: [] for name, _ in ways}
    load_before = load()
    for r in range(args.runs):
        # alternate which tool goes first, so neither always meets the other's writeback
        for name, way in (ways if r % 2 == 0 else ways[::-1]):
            fresh(way is not peer)
            t = time.perf_counter()
            way()
            apply_times[name].append(time.perf_counter() - t)
            if r < 2 and subprocess.run(["diff", "-r", "--no-dereference", "-q", target, new],
                                        stdout=subprocess.DEVNULL).returncode != 0:
                sys.exit("%s: the result differs from the new tree" % name)
            if os.path.exists(out_tar):
                os.remove(out_tar)
    load_after = load()

    files = sum(len(f) for _, _, f in os.walk(new))
    print("\n### %s" % label)
    print("%d files in the new tree; tars %d -> %d bytes" % (
        files, os.path.getsize(old_tar), os.path.getsize(new_tar)))
    print("\n| create | patch bytes | vs zstd | s, median (range) of %d | peak RSS MiB |"
          % args.create_runs)
    print("|---|---:|---:|---:|---:|")
    ref = os.path.getsize(zstd_patch)
    for name, path, _ in creators:
        if reuse:
            print("| %s | %d | %.3fx | (reused) | |" % (name, os.path.getsize(path),
                                                     os.path.getsize(path) / ref))
            continue
        secs = [s for s, _ in create[name]]
        rss = max(m for _, m in create[name])
        print("| %s | %d | %.3fx | %s | %.0f |" % (name, os.path.getsize(path),
                                                  os.path.getsize(path) / ref, fmt(secs), rss))
    ref = statistics.median(apply_times[ways[-1][0]])
    print("\n| apply | s, median (range) of %d | vs zstd |" % args.runs)
    print("|---|---:|---:|")
    for name, _ in ways:
        v = apply_times[name]
        print("| %s | %s | %.2fx |" % (name, fmt(v), statistics.median(v) / ref))
    print("\nload average (1, 5, 15 min) before the applies %s, after %s" % (load_before,
                                                                           load_after))
    sys.stdout.flush()
    subprocess.run(["rm", "-rf", target], check=True)


def guile_trees(work):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from release_pair import unpack  # noqa: E402
    return unpack(work, "guile-2.2-libs", "guile-old"), unpack(work, "guile-3.0-libs", "guile-new")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zib-patch", required=True)
    ap.add_argument("--pairs", nargs="*", default=["3.11.7:3.12.1", "3.9.18:3.10.13"],
                    help="pyenv versions OLD:NEW")
    ap.add_argument("--guile", action="store_true",
                    help="also the Guile pair of release_pair.py (apt-get download)")
    ap.add_argument("--runs", type=int, default=5, help="interleaved apply runs per tool")
    ap.add_argument("--create-runs", type=int, default=1)
    ap.add_argument("--level", type=int, default=19, help="zib-patch level (zib-release: 19)")
    ap.add_argument("--work", default=None, help="scratch folder, kept when given")
    ap.add_argument("--reuse", action="store_true",
                    help="keep the patches a run left in --work (no create figures)")
    ap.add_argument("--baseline", default=None, type=os.path.abspath,
                    help="a folder with zib-patch and libexpapply.so of an earlier build, "
                    "applied in the same rounds")
    args = ap.parse_args()
    args.zib_patch = os.path.abspath(args.zib_patch)
    work = args.work or tempfile.mkdtemp(prefix="zib-runtime-")
    os.makedirs(work, exist_ok=True)
    print("zstd %s; %d cores usable; load average %s" % (
        subprocess.run(["zstd", "-V"], capture_output=True, text=True).stdout.strip(),
        len(os.sched_getaffinity(0)), load()))
    pairs = []
    for pair in args.pairs:
        a, b = pair.split(":")
        pairs.append(("Python %s -> %s, lib/pythonX.Y without site-packages" % (a, b),
                      python_lib(a), python_lib(b), ("site-packages",)))
    for label, a, b, exclude in pairs:
        pw = os.path.join(work, label.split(",")[0].replace(" ", "_").replace(">", ""))
        os.makedirs(pw, exist_ok=True)
        old, old_tar = prepare_tree(a, pw, "old", exclude)
        new, new_tar = prepare_tree(b, pw, "new", exclude)
        bench_pair(args, label, old, new, old_tar, new_tar, pw)
    if args.guile:
        pw = os.path.join(work, "guile")
        os.makedirs(pw, exist_ok=True)
        a, b = guile_trees(pw)
        old, old_tar = prepare_tree(a, pw, "old")
        new, new_tar = prepare_tree(b, pw, "new")
        bench_pair(args, "Guile 2.2 -> 3.0 library trees (Debian 12)", old, new, old_tar, new_tar,
                   pw)
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
