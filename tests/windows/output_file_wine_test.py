#!/usr/bin/env python3
"""The Windows backend of the whole-or-nothing output files, run under Wine.

output_smoke.exe (tests/windows/output_smoke.cpp) writes through
platform::OutputFile; each case checks its status, its message and what is
left in its folder: the new file whole, an old file as it was, no temporary
file, a device never replaced.

    output_file_wine_test.py --exe build-windows/bin/output_smoke.exe

As root the cases that need device nodes and a full file system run too: the
script then runs itself again in a private mount namespace with a tmpfs of
64 KiB of its own (the machine's /dev and mounts are never at stake).
"""
import argparse
import os
import shutil
import stat
import subprocess
import sys
import tempfile

DISK_FULL = "Disk full"  # Wine's text for the system's disk-full error


def run(wine, exe, args, cwd, env):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run([wine, exe] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                           timeout=120, check=False)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine", default=shutil.which("wine") or shutil.which("wine64"))
    ap.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if not a.wine:
        sys.exit("output_file_wine_test: wine is not installed (Debian: apt-get install wine64 wine)")
    root_user = os.geteuid() == 0
    if root_user and not a.in_namespace and shutil.which("unshare"):
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                              "--exe", a.exe, "--wine", a.wine, "--in-namespace"])
    exe = os.path.abspath(a.exe)
    root = tempfile.mkdtemp(prefix="output-wine-")
    env = dict(os.environ, WINEPREFIX=os.path.join(root, "prefix"), WINEDEBUG="-all")
    failures = []

    def case(what, args, status, err="", out="", setup=None, check=None, cwd_name=None):
        d = os.path.join(root, cwd_name or "case%02d" % len(results))
        os.makedirs(d, exist_ok=True)
        if setup:
            setup(d)
        got_status, got_out, got_err = run(a.wine, exe, args, d, env)
        problems = []
        if got_status != status:
            problems.append("status %d, expected %d" % (got_status, status))
        if got_err.replace("\r\n", "\n") != err:
            problems.append("stderr %r, expected %r" % (got_err, err))
        if got_out.replace("\r\n", "\n") != out:
            problems.append("stdout %r, expected %r" % (got_out, out))
        if check:
            p = check(d)
            if p:
                problems.append(p)
        leftovers = [n for n in os.listdir(d) if n.startswith(".") and n.endswith(".tmp")]
        if leftovers:
            problems.append("temporary files left: %s" % leftovers)
        results.append(what)
        if problems:
            failures.append("%s: %s" % (what, "; ".join(problems)))

    def holds(name, data):
        def check(d):
            with open(os.path.join(d, name), "rb") as f:
                got = f.read()
            return None if got == data else "%s holds %d bytes, expected %d" % (name, len(got), len(data))
        return check

    def existing(d):
        with open(os.path.join(d, "old.bin"), "wb") as f:
            f.write(b"old")

    results = []
    try:
        run(a.wine, exe, ["--check", "x"], root, env)  # creates the prefix
        case("a new file", ["new.bin", "100000"], 0, check=holds("new.bin", b"m" * 100000))
        case("an existing file is replaced", ["old.bin", "5"], 0, setup=existing, check=holds("old.bin", b"mmmmm"))
        case("the NUL device", ["NUL", "1000"], 0)
        case("a folder is refused", ["sub", "10"], 1, err="Error: sub: is a directory\n",
             setup=lambda d: os.mkdir(os.path.join(d, "sub")))
        case("standard output", ["--stdout", "hello"], 0, out="hello")
        case("the check touches nothing", ["--check", "new.bin"], 0, out="[]\n",
             check=lambda d: "new.bin was made" if os.path.exists(os.path.join(d, "new.bin")) else None)
        case("the check of a folder", ["--check", "."], 0, out="[it is a folder]\n")
        if root_user:
            def full_device(d):
                os.mknod(os.path.join(d, "full.node"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
                os.symlink("full.node", os.path.join(d, "full.bin"))
            case("a full device names the disk-full reason", ["full.bin", "100000"], 1,
                 err="Error: full.bin: %s\n" % DISK_FULL, setup=full_device,
                 check=lambda d: None if stat.S_ISCHR(os.stat(os.path.join(d, "full.node")).st_mode) else "replaced")

            def small_disk(d):
                os.mkdir(os.path.join(d, "small"))
                subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", os.path.join(d, "small")], check=True)
                with open(os.path.join(d, "small", "old.bin"), "wb") as f:
                    f.write(b"old")
            case("a full file system names the disk-full reason and keeps the old file",
                 ["small/old.bin", "1000000"], 1, err="Error: small/old.bin: %s\n" % DISK_FULL, setup=small_disk,
                 check=lambda d: holds("small/old.bin", b"old")(d) or (
                     None if os.listdir(os.path.join(d, "small")) == ["old.bin"] else
                     "left in the file system: %s" % os.listdir(os.path.join(d, "small"))))
        else:
            print("output_file_wine_test: skipping the device and full-disk cases: they need root")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, check=False, stderr=subprocess.DEVNULL)
        for dirpath, _, _ in os.walk(root):
            if os.path.ismount(dirpath):
                subprocess.run(["umount", dirpath], check=False)
        shutil.rmtree(root, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (len(results) - len(failures), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
