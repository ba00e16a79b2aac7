#!/usr/bin/env python3
"""mot2mob.exe, the Windows build, run as a process under Wine.

Each case runs the program in a fresh directory and checks its exit status,
its messages (the Windows C runtime ends their lines in CR LF), the bytes of
the output against bytes worked out by hand or against the Linux build's
output for the same input, and that a failed run leaves the directory as it
was (no temporary file, an existing output unchanged).

    mot2mob_wine_test.py --exe build-windows/bin/mot2mob.exe --linux build/bin/mot2mob

The console control handler that removes the temporary file on Ctrl-C is not
exercised here: Wine delivers no console control event to a program started
from a Linux shell without a Wine console.

Wine's first start creates its prefix (a private one in a temporary
directory), which takes a few seconds; it is done once per run.
"""
import argparse
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

USAGE = "Read MOT file, output MOB file which is vers,nobj,minfo,NV,NT,Vlist,UVList,RGBList,Tlist(idx)\n"
REMARK = " ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)"


def crlf(text):
    return text.replace("\n", "\r\n")


# ---- expected bytes, from the layout rules ------------------------------------

def name_field(text):
    raw = text.encode()[:15]
    return raw + b"\0" * (16 - len(raw))


def record(name, falloff, flags, positions, faces, uv=None, rgb=None, blend=0.0, texture=""):
    out = name_field(name)
    out += struct.pack("<I", (2 if uv is not None else 0) | (4 if rgb is not None else 0))
    out += struct.pack("<f", falloff)
    if rgb is not None:
        out += struct.pack("<f", blend)
    out += struct.pack("<I", flags)
    if uv is not None:
        out += name_field(texture)
    out += struct.pack("<ii", len(positions), len(faces))
    for p in positions:
        out += struct.pack("<3f", *p)
    if uv is not None:
        for u, v in uv:
            out += struct.pack("<2f", u, 1.0 - v)
    if rgb is not None:
        for c in rgb:
            out += bytes(c)
    for f in faces:
        out += struct.pack("<3i", *f)
    return out


def mob(records, table_entries=None):
    n = len(records) if table_entries is None else table_entries
    out = struct.pack("<II", 0xAA0100AB, len(records))
    offset = 8 + 4 * n
    table = []
    for r in records:
        table.append(offset)
        offset += len(r)
    table += [0] * (n - len(records))
    out += struct.pack("<%dI" % n, *table)
    return out + b"".join(records)


# A relative base name of more than 400 characters.
LONG_DIR = "d" * 200
LONG_BASE = LONG_DIR + "/" + "b" * 200

ONE_MOT = "# Objects: 1\nNodeName: R\nSObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 a\n"
ONE_MOB = mob([record("R", 0.0, 0, [], [])])

# A colour sub-object and a texture-coordinate one of the node Boulder_Large_01x
# (its name cut to 15 bytes).
TWO_MOT = ("# Objects: 2\n"
           "NodeName: Boulder_Large_01x\n"
           "SObj: MID 3, Verts 1, Faces 1\n"
           "Material 0.0000 0 0.5000 30" + REMARK + "\n"
           "\t    0.50     0.50     0.50\tFF8000\n"
           ";MinMax:     0.50     0.50     0.50\t    0.50     0.50     0.50\n"
           "  0   0   0\n"
           "SObj: MID 4, Verts 2, Faces 1\n"
           "Material 0.2500 1 0.0000 1 bark.tga" + REMARK + "\n"
           "\t    1.00    -2.00     3.00\t0.2500 0.7500\n"
           "\t    4.00     5.00    -6.00\t1.0000 0.0000\n"
           "  0   1   1\n")
TWO_MOB = mob([
    record("Boulder_Large_01x", 0.0, 0x30, [(0.5, 0.5, 0.5)], [(0, 0, 0)], rgb=[(0xFF, 0x80, 0x00)], blend=0.5),
    record("Boulder_Large_01x", 0.25, 1, [(1, -2, 3), (4, 5, -6)], [(0, 1, 1)], uv=[(0.25, 0.75), (1, 0)],
           texture="bark.tga"),
])


def generated_text(subobjects):
    """A text of every vertex form, for the comparison with the Linux build."""
    lines = ["# Objects: %d" % subobjects]
    for k in range(subobjects):
        uv, colour = k % 2 == 1, k % 3 == 1
        nv = 3 + k % 7
        lines.append("NodeName: Node_%d" % k)
        lines.append("SObj: MID %d, Verts %d, Faces %d" % (k % 32, nv, nv - 2))
        lines.append("Material %.4f %d %.4f %X tex%d%s" % (k * 0.125, uv, 0.5 if colour else 0.0, k % 64, k, REMARK))
        for v in range(nv):
            line = "\t%8.2f %8.2f %8.2f" % (v * 1.25 - k, k * 0.5 - v, (k * v) % 17 - 8.0)
            if uv:
                line += "\t%6.4f %6.4f" % ((v % 5) / 4.0, (k % 9) / 8.0)
            if colour:
                line += "\t%2.2X%2.2X%2.2X" % (v * 40 % 256, k * 7 % 256, (v + k) % 256)
            lines.append(line)
        for f in range(nv - 2):
            lines.append("%3d %3d %3d" % (0, f + 1, f + 2))
    return "\n".join(lines) + "\n"


# ---- running ---------------------------------------------------------------------

class Runner:
    def __init__(self, wine, exe, linux, prefix):
        self.wine, self.exe, self.linux = wine, exe, linux
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")

    def run(self, args, cwd):
        # Files, not pipes: Wine's helper processes inherit the descriptors and
        # would hold a pipe open for seconds after the program has ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.run([self.wine, self.exe] + args, cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
                               stdout=out, stderr=err, timeout=120, check=False)
            out.seek(0)
            err.seek(0)
            return p.returncode, out.read(), err.read()

    def linux_output(self, text):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "x.mot"), "wb") as f:
                f.write(text)
            subprocess.run([self.linux, os.path.join(d, "x")], check=True, stderr=subprocess.DEVNULL)
            with open(os.path.join(d, "x.mob"), "rb") as f:
                return f.read()


def write(path, data, mode=None):
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def listing(d):
    return sorted(os.listdir(d))


class Case:
    def __init__(self, what, args, status, err=None, out=None, setup=None, check=None, err_prefix=None,
                 unchanged=False):
        self.what, self.args, self.status = what, args, status
        self.err, self.out, self.setup, self.check = err, out, setup, check
        self.err_prefix, self.unchanged = err_prefix, unchanged


def files(**contents):
    def setup(d):
        for name, data in contents.items():
            write(os.path.join(d, name.replace("_dot_", ".")), data)
    return setup


def both(*steps):
    def run(d):
        for s in steps:
            s(d)
    return run


def output_is(name, expected):
    def check(d):
        got = read(os.path.join(d, name))
        return None if got == expected else "%s holds %d bytes %r, expected %d bytes %r" % (
            name, len(got), got[:48], len(expected), expected[:48])
    return check


def is_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", required=True, help="mot2mob.exe of the windows preset")
    ap.add_argument("--linux", required=True, help="mot2mob of a Linux build, for byte comparisons")
    ap.add_argument("--map-smoke", help="map_smoke.exe of the windows preset: the memory library's checks")
    ap.add_argument("--wine", default=shutil.which("wine") or shutil.which("wine64"), help="the wine launcher")
    a = ap.parse_args()
    if not a.wine:
        sys.exit("mot2mob_wine_test: wine is not installed (Debian: apt-get install wine64 wine)")
    exe = os.path.abspath(a.exe)
    linux = os.path.abspath(a.linux)

    root = tempfile.mkdtemp(prefix="mot2mob-wine-")
    runner = Runner(a.wine, exe, linux, os.path.join(root, "prefix"))
    failures = []
    try:
        status, out, _ = runner.run(["--version"], root)  # creates the prefix
        if status != 0:
            sys.exit("mot2mob_wine_test: the first start under wine failed with status %d" % status)

        generated = generated_text(40).encode()
        generated_crlf = generated.replace(b"\n", b"\r\n")
        linux_generated = runner.linux_output(generated)
        examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "rock.mot")
        rock = read(examples)

        def devices(d):
            # Nodes of the test's own: the machine's /dev is never at stake.
            os.mknod(os.path.join(d, "null.node"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            os.mknod(os.path.join(d, "full.node"), 0o666 | stat.S_IFCHR, os.makedev(1, 7))
            os.symlink("null.node", os.path.join(d, "null.mob"))
            os.symlink("full.node", os.path.join(d, "full.mob"))
            write(os.path.join(d, "null.mot"), ONE_MOT)
            write(os.path.join(d, "full.mot"), ONE_MOT)

        def still_devices(d):
            for node in ("null.node", "full.node"):
                if not stat.S_ISCHR(os.stat(os.path.join(d, node)).st_mode):
                    return node + " was replaced"
            return None

        cases = [
            Case("no argument", [], 1, err=USAGE),
            Case("two arguments", ["a", "b"], 1, err=USAGE),
            Case("--help", ["--help"], 0, err="", out="Usage: mot2mob BASE\n\nConverts the object text file"),
            Case("--version", ["--version"], 0, err="", out="mot2mob 1.0.0\n"),
            Case("hand-worked bytes, LF lines", ["two"], 0, err="", setup=files(two_dot_mot=TWO_MOT),
                 check=output_is("two.mob", TWO_MOB)),
            Case("hand-worked bytes, CR LF lines", ["two"], 0, err="", setup=files(two_dot_mot=crlf(TWO_MOT)),
                 check=output_is("two.mob", TWO_MOB)),
            Case("the bundled example as the Linux build converts it", ["rock"], 0, err="",
                 setup=files(rock_dot_mot=rock), check=output_is("rock.mob", runner.linux_output(rock))),
            Case("generated text, CR LF, as the Linux build converts it", ["gen"], 0, err="",
                 setup=files(gen_dot_mot=generated_crlf), check=output_is("gen.mob", linux_generated)),
            Case("an existing output is replaced", ["one"], 0, err="",
                 setup=files(one_dot_mot=ONE_MOT, one_dot_mob="an existing output"), check=output_is("one.mob", ONE_MOB)),
            Case("a link is followed to its target", ["one"], 0, err="",
                 setup=both(files(one_dot_mot=ONE_MOT, real_dot_mob="old"),
                            lambda d: os.symlink("real.mob", os.path.join(d, "one.mob"))),
                 check=lambda d: output_is("real.mob", ONE_MOB)(d) or (
                     None if os.path.islink(os.path.join(d, "one.mob")) else "the link was replaced")),
            Case("a name outside the ANSI code page", ["жук"], 0, err="", setup=files(жук_dot_mot=ONE_MOT),
                 check=output_is("жук.mob", ONE_MOB)),
            Case("a base name far beyond MAX_PATH", [LONG_BASE], 0, err="",
                 setup=both(lambda d: os.mkdir(os.path.join(d, LONG_DIR)), files(**{LONG_BASE + "_dot_mot": ONE_MOT})),
                 check=output_is(LONG_BASE + ".mob", ONE_MOB)),
            Case("a cut file converts with a warning", ["cut"], 0,
                 err="Warning: cut.mot: the header line declares 40 sub-objects but the file holds 1; it may have "
                     "been cut short\n",
                 setup=files(cut_dot_mot=ONE_MOT.replace("Objects: 1", "Objects: 40")), check=output_is("cut.mob", ONE_MOB)),
            Case("no header line", ["none"], 0,
                 err='Warning: none.mot: no "# Objects:" header line, so no object was converted\n',
                 setup=files(none_dot_mot=""), check=output_is("none.mob", mob([]))),
            Case("missing input", ["rock"], 4, err_prefix='Failed to open "rock.mot"\nError: rock.mot: ',
                 setup=files(rock_dot_mob="an existing output"), unchanged=True),
            Case("input that is a directory", ["dir"], 4, err='Failed to open "dir.mot"\nError: dir.mot: is a directory\n',
                 setup=lambda d: os.mkdir(os.path.join(d, "dir.mot")), unchanged=True),
            Case("input that is a FIFO", ["fifo"], 4,
                 err='Failed to open "fifo.mot"\nError: fifo.mot: is a pipe, not a regular file; mot2mob converts '
                     "regular files only\n",
                 setup=lambda d: os.mkfifo(os.path.join(d, "fifo.mot")), unchanged=True),
            Case("the NUL device as input", ["NUL"], 4,
                 err='Failed to open "NUL.mot"\nError: NUL.mot: is a character device, not a regular file; mot2mob '
                     "converts regular files only\n"),
            Case("bad input keeps the old output", ["bad"], 5,
                 err='Error: bad.mot:2: negative face count -2 in the sub-object line\n',
                 setup=files(bad_dot_mot="# Objects: 1\r\nSObj: MID 0, Verts 0, Faces -2\r\n", bad_dot_mob="old"),
                 unchanged=True),
            Case("counts whose arrays cannot be had", ["big"], 5,
                 err="No memory for objp3d (24000000000 bytes)\nError: big.mot:2: Verts 2000000000 needs 24000000000 "
                     "bytes for objp3d, more than the 2147483647 bytes a block may have\n",
                 setup=files(big_dot_mot="# Objects: 1\nSObj: MID 0, Verts 2000000000, Faces 0\nMaterial 0 0 0 0 a\n"),
                 unchanged=True),
            Case("output that is a directory", ["dir"], 3, err="Error creating dir.mob\nError: dir.mob: is a directory\n",
                 setup=both(files(dir_dot_mot=ONE_MOT), lambda d: os.mkdir(os.path.join(d, "dir.mob"))), unchanged=True),
            Case("output in a missing directory", ["nodir/x"], 3, err_prefix="Error creating nodir/x.mob\nError: nodir/x.mob: ",
                 unchanged=True),
            Case("read-only output", ["ro"], 3, err_prefix="Error creating ro.mob\nError: ro.mob: ",
                 setup=lambda d: (write(os.path.join(d, "ro.mot"), ONE_MOT), write(os.path.join(d, "ro.mob"), "old", 0o444)),
                 unchanged=True),
        ]
        if is_root():
            cases += [
                Case("a character device is written into", ["null"], 0, err="", setup=devices, check=still_devices,
                     unchanged=True),
                Case("a full device is a write error", ["full"], 7, err_prefix="Error: writing full.mob: ",
                     setup=devices, check=still_devices, unchanged=True),
            ]
        else:
            print("mot2mob_wine_test: skipping the device cases: making device nodes needs root")

        for n, c in enumerate(cases):
            d = os.path.join(root, "case%02d" % n)
            os.mkdir(d)
            if c.setup:
                c.setup(d)
            before = {name: (read(os.path.join(d, name)) if os.path.isfile(os.path.join(d, name)) else None)
                      for name in listing(d)}
            status, out, err = runner.run(c.args, d)
            out, err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
            problems = []
            if status != c.status:
                problems.append("status %d, expected %d" % (status, c.status))
            if c.err is not None and err != crlf(c.err):
                problems.append("stderr %r, expected %r" % (err, crlf(c.err)))
            if c.err_prefix is not None and (not err.startswith(crlf(c.err_prefix)) or not err.endswith("\r\n")
                                             or len(err) <= len(crlf(c.err_prefix)) + 2):
                problems.append("stderr %r, expected %r and a reason" % (err, crlf(c.err_prefix)))
            if c.out is not None and not out.startswith(crlf(c.out)):
                problems.append("stdout %r, expected it to begin %r" % (out, crlf(c.out)))
            if c.out is None and out != "":
                problems.append("stdout %r, expected nothing" % out)
            after = listing(d)
            if c.unchanged:
                now = {name: (read(os.path.join(d, name)) if os.path.isfile(os.path.join(d, name)) else None)
                       for name in after}
                if now != before:
                    problems.append("the directory changed: %s -> %s" % (sorted(before), after))
            leftovers = [name for name in after if name.startswith(".") and ".mot2mob-" in name and name.endswith(".tmp")]
            if leftovers:
                problems.append("temporary files left: %s" % leftovers)
            if c.check and not problems:
                msg = c.check(d)
                if msg:
                    problems.append(msg)
            print("%-4s %s" % ("ok" if not problems else "FAIL", c.what), flush=True)
            for p in problems:
                print("     " + p)
            if problems:
                failures.append(c.what)

        if a.map_smoke:
            failures += map_smoke(runner, os.path.abspath(a.map_smoke), root)
    finally:
        # Ends the server of this run's own prefix, nothing else.
        server = shutil.which("wineserver")
        if server:
            subprocess.run([server, "-k"], env=runner.env, stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(root, ignore_errors=True)

    if failures:
        print("mot2mob_wine_test: %d case(s) failed" % len(failures))
        return 1
    print("mot2mob_wine_test: all cases passed")
    return 0


def map_smoke(runner, exe, root):
    """The memory library's program: it prints its failed checks and ends
    with a failed precondition reported on standard error."""
    d = os.path.join(root, "map")
    os.mkdir(d)
    saved, runner.exe = runner.exe, exe
    try:
        status, out, err = runner.run([], d)
    finally:
        runner.exe = saved
    problems = []
    if status != 0 or out:
        problems.append("status %d, output %r" % (status, out.decode("utf-8", "replace")))
    want = b"Assertion failed: MemGroup, file source/libs/map/map, line "
    if not (err.startswith(want) and err.endswith(b"\r\n") and err[len(want):-2].isdigit()):
        problems.append("stderr %r, expected %r, a line number and CR LF" % (err, want))
    print("%-4s %s" % ("ok" if not problems else "FAIL", "the memory library (map_smoke.exe)"))
    for p in problems:
        print("     " + p)
    return ["map"] if problems else []


if __name__ == "__main__":
    sys.exit(main())
