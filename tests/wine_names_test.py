#!/usr/bin/env python3
"""varnel.exe and varnel-check.exe on the host's files, as Wine shows them.

A folder reached through two drive letters (subst, a mapped network drive
and its UNC path) has other names and another drive number under each, and is
still one folder. Wine maps a drive letter through a symbolic link in its
prefix's dosdevices folder; each case maps a free letter to a scratch folder
that Wine also shows under Z:, names one file both ways, and checks that the
programs refuse to write the file they read.

Wine's files are the host's, with Unix permission bits and Unix links, which
a Windows program does not see as such: a replaced file's bits are never
widened, and a link that leads nowhere is not replaced by a file. A folder
link turned while a program sends its output to the disk (stopped there by
strace) does not move the output, nor make a file put in the other folder
its output; a link to the old file put at its name then is not renamed
over. Links and other users' files in a folder that all may write to
(/tmp) are not used; /dev/stdout and the like, which Wine's server would
open in its own place, are refused; and a link to a file whose path is
longer than MAX_PATH stays a link.

    wine_names_test.py --wine WINE --varnel VARNEL.EXE --check CHECK.EXE CASE

A case that cannot be staged here exits with status 77 (skipped), and says
why.
"""

import argparse
import contextlib
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading

BANNER = "Quenlo to Halvory Converter 0.9a by Orvek"
BLOCK = 8192


def fail(message):
    print("FAILED:", message, file=sys.stderr)
    sys.exit(1)


SKIPPED = 77


def skip(case, reason):
    """Ends the case as skipped (ctest's SKIP_RETURN_CODE), with its reason
    where tools/run-tests.sh finds those of GoogleTest."""
    print(f"wine_names_test.py: Skipped\n{reason}\n[  SKIPPED ] {case}")
    sys.exit(SKIPPED)


def prefix():
    return os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")


@contextlib.contextmanager
def drive_letter_for(folder):
    """A drive letter that no other mapping of the prefix uses, mapped to
    `folder` for as long as the block runs: its name, such as "Q:"."""
    devices = os.path.join(prefix(), "dosdevices")
    for letter in "qrstuvwxy":
        link = os.path.join(devices, letter + ":")
        try:
            os.symlink(folder, link)
        except FileExistsError:
            continue  # taken, by the prefix or another test
        try:
            yield letter.upper() + ":"
        finally:
            os.unlink(link)
        return
    fail(f"no free drive letter in {devices}")


def z_name(path):
    """How a program under Wine names a file of the host: through Z:."""
    return "Z:" + path.replace("/", "\\")


def run(options, program, arguments, directory):
    """Runs PROGRAM under Wine in `directory`, its output read through
    pipes: its status, standard output and standard error."""
    environment = dict(os.environ, WINEDEBUG="-all", LC_ALL="C.UTF-8")
    done = subprocess.run([options.wine, program, *arguments], cwd=directory,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          env=environment, timeout=120, check=False)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def expect(what, got, wanted):
    print(f"{what}: {got!r}")
    if got != wanted:
        fail(f"{what}: expected {wanted!r}")


def numbered_image(blocks):
    """Blocks of the bytes 0 to 255 over and over."""
    return bytes(range(256)) * (blocks * BLOCK // 256)


def drive_letters_varnel(options, directory):
    """The image by a mapped letter, the record file by Z: and the same
    name: refused, the image untouched. Through the letter alone, the
    conversion works."""
    image = numbered_image(2)
    with open(os.path.join(directory, "src2.fls"), "wb") as file:
        file.write(image)
    with drive_letter_for(directory) as letter:
        source = letter + "\\src2.fls"
        same = z_name(os.path.join(directory, "src2.fls"))
        status, out, err = run(options, options.varnel, ["0", source, same],
                               directory)
        expect("the message", out,
               f"{BANNER}\r\n\r\nCannot create destination file "
               f"\"{same}\": it is the source file.\r\n\r\n")
        expect("standard error", err, "")
        expect("the status", status, 0)
        with open(os.path.join(directory, "src2.fls"), "rb") as file:
            if file.read() != image:
                fail("the image changed")

        status, out, _ = run(options, options.varnel,
                             ["0", source, letter + "\\out.hy"], directory)
        expect("a conversion through the letter", out,
               f"{BANNER}\r\n\r\nOutput written to \"{letter}\\out.hy\"."
               "\r\n\r\n")
        if os.path.getsize(os.path.join(directory, "out.hy")) != 2 * (BLOCK + 9):
            fail("no record file of two records")


def drive_letters_check(options, directory):
    """The record file by a mapped letter, the image by Z: and the same
    name: refused with status 2, the record file untouched."""
    with open(os.path.join(directory, "in.fls"), "wb") as file:
        file.write(numbered_image(2))
    status, _, _ = run(options, options.varnel, ["0", "in.fls", "r1.hy"],
                       directory)
    with open(os.path.join(directory, "r1.hy"), "rb") as file:
        records = file.read()
    if status != 0 or len(records) != 2 * (BLOCK + 9):
        fail(f"no record file to start from (status {status})")
    with drive_letter_for(directory) as letter:
        same = z_name(os.path.join(directory, "r1.hy"))
        status, out, err = run(options, options.check,
                               ["-o", same, letter + "\\r1.hy"], directory)
        # varnel-check writes each backslash of a name as two.
        escaped = same.replace("\\", "\\\\")
        expect("standard error", err,
               f"varnel-check: \"{escaped}\" is the record file itself\r\n")
        expect("standard output", out, "")
        expect("the status", status, 2)
        with open(os.path.join(directory, "r1.hy"), "rb") as file:
            if file.read() != records:
                fail("the record file changed")


# A block of 0x01 at address 0 and its record: 8192 ones sum to 0 modulo
# 256, so the header is the all-zero block's, 0B 00 00 00 00 00 20 00 DF.
ONES = b"\x01" * BLOCK
ONES_RECORD = bytes([0x0B, 0, 0, 0, 0, 0, 0x20, 0, 0xDF]) + ONES
# The worked record of the format: a block of zeros at address 0.
ZERO_RECORD = bytes([0x0B, 0, 0, 0, 0, 0, 0x20, 0, 0xDF]) + bytes(BLOCK)


def write(path, data, mode=None):
    with open(path, "wb") as file:
        file.write(data)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def replace_under(options, directory, program):
    """The command of `program` that replaces out in the folder sub: its
    words, the output's name, the old file and the new one."""
    write(os.path.join(directory, "in.fls"), ONES)
    write(os.path.join(directory, "rec.hy"), ONES_RECORD)
    if program == "varnel":
        return ([options.varnel, "0", "in.fls", "sub/out.hy"], "out.hy",
                ZERO_RECORD, ONES_RECORD)
    # The old image holds data: --force lets it be replaced.
    return ([options.check, "-q", "--force", "-o", "sub/out.fls", "rec.hy"],
            "out.fls", b"o" * 100, ONES)


def never_widened(options, directory, program):
    """A replaced file keeps no more than its Unix permission bits gave, in a
    folder that others may read or write to as in a private one: Wine would
    turn the old file's ACL, given to the new one, into wider bits."""
    words, output, old, new = replace_under(options, directory, program)
    folder = os.path.join(directory, "sub")
    os.mkdir(folder)
    # Where nothing was, the new file has what any new file has: read and
    # write for all, less the umask.
    umask = os.umask(0)
    os.umask(umask)
    status, _, _ = run(options, words[0], words[1:], directory)
    path = os.path.join(folder, output)
    expect("the status", status, 0)
    expect("the mode of a new file", f"{stat.S_IMODE(os.stat(path).st_mode):o}",
           f"{0o666 & ~umask:o}")
    for folder_mode in (0o755, 0o777, 0o700):
        for old_mode in (0o600, 0o640, 0o644):
            print(f"folder {folder_mode:o}, old file {old_mode:o}")
            os.chmod(folder, folder_mode)
            os.remove(path)
            write(path, old, old_mode)
            status, _, err = run(options, words[0], words[1:], directory)
            expect("standard error", err, "")
            expect("the status", status, 0)
            if read(path) != new:
                fail("not the new file")
            mode = stat.S_IMODE(os.stat(path).st_mode)
            print(f"mode: {mode:o}")
            if mode & ~old_mode:
                fail(f"{mode:o} is wider than {old_mode:o}")
            expect("the folder", sorted(os.listdir(folder)), [output])


def never_widened_varnel(options, directory):
    never_widened(options, directory, "varnel")


def never_widened_check(options, directory):
    never_widened(options, directory, "check")


def dangling_link(options, directory, program):
    """A Unix link that leads nowhere, at the output's name: Wine shows it
    as no file at all. It stays the link it was, and nothing is made where
    it leads: a Windows program cannot tell where that is."""
    words, output, _, _ = replace_under(options, directory, program)
    folder = os.path.join(directory, "sub")
    os.mkdir(folder)
    path = os.path.join(folder, output)
    os.symlink("nowhere", path)
    status, out, err = run(options, words[0], words[1:], directory)
    if program == "varnel":
        expect("the message", out,
               f"{BANNER}\r\n\r\nError writing destination file "
               f"\"sub/{output}\".\r\n\r\n")
        expect("the status", status, 0)
    else:
        expect("standard error", err,
               f"varnel-check: error writing \"sub/{output}\": File exists"
               "\r\n")
        expect("the status", status, 2)
    if not os.path.islink(path) or os.readlink(path) != "nowhere":
        fail("the link was replaced")
    expect("the folder", sorted(os.listdir(folder)), [output])


def dangling_link_varnel(options, directory):
    dangling_link(options, directory, "varnel")


def dangling_link_check(options, directory):
    dangling_link(options, directory, "check")


# What each program makes at OUTPUT from the inputs written here: its words,
# what it replaces (varnel a record file, varnel-check another file) and
# the new file.
def command_for(options, directory, program, output):
    write(os.path.join(directory, "in.fls"), ONES)
    write(os.path.join(directory, "rec.hy"), ONES_RECORD)
    if program == "varnel":
        return ([options.varnel, "0", "in.fls", output], ZERO_RECORD,
                ONES_RECORD)
    return [options.check, "-q", "--force", "-o", output, "rec.hy"], b"o" * 100, ONES


def output_name(program):
    return "out.hy" if program == "varnel" else "out.fls"


def expect_written(program, name, status, out, err):
    if program == "varnel":
        expect("the message", out,
               f"{BANNER}\r\n\r\nOutput written to \"{name}\".\r\n\r\n")
    else:
        expect("standard output", out, "")
    expect("standard error", err, "")
    expect("the status", status, 0)


def expect_refused(program, name, reason, status, out, err):
    """The message of a destination that cannot be made, and for
    varnel-check its reason: varnel says why only on a console."""
    if program == "varnel":
        expect("the message", out,
               f"{BANNER}\r\n\r\nCannot create destination file "
               f"\"{name}\".\r\n\r\n")
        expect("the status", status, 0)
    else:
        expect("standard error", err,
               f"varnel-check: cannot create \"{name}\": {reason}\r\n")
        expect("the status", status, 2)


def stopped_at_sync(options, words, directory, case):
    """Starts `words` under Wine and strace, which stops the program with
    SIGSTOP at its one fsync (FlushFileBuffers, sending the output to the
    disk), before it names its output: the process, and the process id to
    send SIGCONT to. Whichever runs first, the case acts only once strace
    has seen the program stopped."""
    strace = shutil.which("strace")
    if strace is None:
        skip(case, "no strace, which stops the program at the moment to stage")
    tried = subprocess.run([strace, "-o", "/dev/null", "true"], check=False,
                           capture_output=True)
    if tried.returncode != 0:
        skip(case, "strace cannot trace here: " + tried.stderr.decode().strip())
    read_end, write_end = os.pipe()
    environment = dict(os.environ, WINEDEBUG="-all", LC_ALL="C.UTF-8")
    process = subprocess.Popen(
        [strace, "-f", "-qq", "-e", "trace=fsync",
         "-e", "inject=fsync:signal=SIGSTOP:when=1",
         "-o", f"/dev/fd/{write_end}", options.wine, *words],
        cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, env=environment, pass_fds=(write_end,))
    os.close(write_end)
    trace = os.fdopen(read_end)
    stopped = None
    for line in trace:
        print("strace:", line.rstrip())
        if line.rstrip().endswith("--- stopped by SIGSTOP ---"):
            stopped = int(line.split()[0])
            break
    # The rest of the trace is read to its end: strace never waits to
    # write it.
    threading.Thread(target=trace.read, daemon=True).start()
    if stopped is None:
        out, err = process.communicate(timeout=120)
        fail(f"the program ended without its sync: status "
             f"{process.returncode}, {out!r}, {err!r}")
    return process, stopped


def staged_at_sync(options, words, directory, case, stage):
    """Runs `words`, and while the program is stopped at its sync calls
    `stage`: its status, standard output and standard error."""
    process, stopped = stopped_at_sync(options, words, directory, case)
    stage()
    os.kill(stopped, signal.SIGCONT)
    out, err = process.communicate(timeout=120)
    return process.returncode, out.decode(), err.decode()


def turned_link(options, directory, program):
    """A new output reached through a folder link, the link turned to
    another folder while the program sends the output to the disk, and in
    the other folder a file put at the temporary file's name, or none: the
    output takes its name in the folder the link led to at the start, whole,
    and nothing else changes."""
    case = f"turned-link-{program}"
    output = output_name(program)
    planted_bytes = b"planted"
    for planted in (False, True):
        print(f"a file put at the temporary file's name: {planted}")
        work = os.path.join(directory, "planted" if planted else "none")
        os.mkdir(work)
        first, other = os.path.join(work, "a"), os.path.join(work, "b")
        os.mkdir(first)
        os.mkdir(other)
        link = os.path.join(work, "cur")
        os.symlink("a", link)
        words, _, new = command_for(options, work, program, "cur/" + output)
        temporaries = []

        def turn():
            temporaries.extend(name for name in os.listdir(first)
                               if name.startswith(output + ".partial-"))
            expect("the temporary files where the link led",
                   len(temporaries), 1)
            os.symlink("b", link + ".new")
            os.replace(link + ".new", link)
            if planted:
                write(os.path.join(other, temporaries[0]), planted_bytes)

        status, out, err = staged_at_sync(options, words, work, case, turn)
        expect_written(program, "cur/" + output, status, out, err)
        expect("the folder the link led to", sorted(os.listdir(first)),
               [output])
        if read(os.path.join(first, output)) != new:
            fail("not the new file")
        expect("the other folder", sorted(os.listdir(other)),
               temporaries if planted else [])
        if planted and read(os.path.join(other, temporaries[0])) != planted_bytes:
            fail("the file put in the other folder changed")


def link_swapped_in(options, directory, program):
    """The old file moved to another folder while the program sends its
    output to the disk, and a link to it put at its name: the name holds
    another file than the one found (a link, even to that file), so nothing
    is renamed over it. The write error; the link and the file stay."""
    case = f"link-swapped-in-{program}"
    output = output_name(program)
    os.mkdir(os.path.join(directory, "away"))
    words, old, _ = command_for(options, directory, program, output)
    path = os.path.join(directory, output)
    write(path, old)

    def swap():
        os.rename(path, os.path.join(directory, "away", output))
        os.symlink(os.path.join("away", output), path)

    status, out, err = staged_at_sync(options, words, directory, case, swap)
    if program == "varnel":
        expect("the message", out,
               f"{BANNER}\r\n\r\nError writing destination file "
               f"\"{output}\".\r\n\r\n")
        expect("the status", status, 0)
    else:
        expect("standard error", err,
               f"varnel-check: error writing \"{output}\": File exists\r\n")
        expect("the status", status, 2)
    if not os.path.islink(path):
        fail("the link was renamed over")
    if read(os.path.join(directory, "away", output)) != old:
        fail("the old file changed")
    expect("the folder", sorted(os.listdir(directory)),
           ["away", "in.fls", output, "rec.hy"])


def link_swapped_in_varnel(options, directory):
    link_swapped_in(options, directory, "varnel")


def link_swapped_in_check(options, directory):
    link_swapped_in(options, directory, "check")


def turned_link_varnel(options, directory):
    turned_link(options, directory, "varnel")


def turned_link_check(options, directory):
    turned_link(options, directory, "check")


def shared_folder(options, directory, program):
    """In a folder that all may write to and only owners delete from
    (/tmp), another user's link is not followed, nor another user's file
    replaced, as the Linux build has it; under Wine, which shows no link's
    owner, no link there is followed. A link in a folder only its owner may
    write to is followed, and the file it leads to replaced."""
    case = f"shared-folder-{program}"
    if os.geteuid() != 0:
        skip(case, "another user's links and files are made by root (lchown)")
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        skip(case, "no user nobody to own the links and files of another")
    output = output_name(program)
    shared = os.path.join(directory, "shared")
    private = os.path.join(directory, "private")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    os.mkdir(private)
    words, old, new = command_for(options, directory, program, output)
    target = os.path.join(private, "target")
    write(target, old)

    def theirs(path):
        os.lchown(path, nobody.pw_uid, nobody.pw_gid)

    os.symlink("../private/target", os.path.join(shared, "link"))
    theirs(os.path.join(shared, "link"))
    os.symlink("../private", os.path.join(shared, "folder"))
    theirs(os.path.join(shared, "folder"))
    os.symlink("../private/target", os.path.join(shared, "mine"))
    write(os.path.join(shared, "theirs"), old)
    theirs(os.path.join(shared, "theirs"))
    os.symlink("target", os.path.join(private, "link"))
    shared_names = sorted(os.listdir(shared))
    for why, name in (("another user's link to a file", "shared/link"),
                      ("another user's link to a folder",
                       "shared/folder/" + output),
                      ("this user's own link", "shared/mine"),
                      ("another user's file", "shared/theirs")):
        print(why)
        words[-1 if program == "varnel" else -2] = name
        status, out, err = run(options, words[0], words[1:], directory)
        expect_refused(program, name, "Permission denied", status, out, err)
        expect("the shared folder", sorted(os.listdir(shared)), shared_names)
        expect("the private folder", sorted(os.listdir(private)),
               ["link", "target"])
        if read(target) != old or read(os.path.join(shared, "theirs")) != old:
            fail("a file changed")
    print("a link in a folder only its owner may write to")
    words[-1 if program == "varnel" else -2] = "private/link"
    status, out, err = run(options, words[0], words[1:], directory)
    expect_written(program, "private/link", status, out, err)
    if read(target) != new or os.readlink(os.path.join(private, "link")) != "target":
        fail("not the file the link leads to replaced, the link kept")


def shared_folder_varnel(options, directory):
    shared_folder(options, directory, "varnel")


def shared_folder_check(options, directory):
    shared_folder(options, directory, "check")


def wine_server():
    """The process id of the Wine server of the prefix, which works in a
    folder named after the prefix's device and inode; nothing if none."""
    info = os.stat(prefix())
    folder = f"server-{info.st_dev:x}-{info.st_ino:x}"
    for entry in os.listdir("/proc"):
        try:
            if (entry.isdigit() and
                    os.path.basename(os.readlink(f"/proc/{entry}/cwd")) == folder):
                return int(entry)
        except OSError:
            continue
    return None


def descriptor_names(options, directory, program):
    """/dev/stdout, /dev/fd/1 and /proc/self/fd/1 name, under Wine, what its
    server has open, not the program: refused, whatever that is, and the
    links stay. /dev/null, a device by its own name, is written by varnel
    (varnel-check writes an image to a regular file only)."""
    case = f"descriptor-names-{program}"
    server = wine_server()
    if server is None:
        skip(case, "no Wine server of this prefix found among the processes")
    if stat.S_ISREG(os.stat(f"/proc/{server}/fd/1").st_mode):
        skip(case, "the Wine server's standard output is a file, which a "
                   "build that followed /dev/stdout would replace")
    words, _, _ = command_for(options, directory, program, output_name(program))
    before = {name: os.readlink(name) for name in ("/dev/stdout", "/dev/fd")}
    for name in ("/dev/stdout", "/dev/stderr", "/dev/fd/1", "/proc/self/fd/1"):
        print(name)
        words[-1 if program == "varnel" else -2] = name
        status, out, err = run(options, words[0], words[1:], directory)
        expect_refused(program, name, "Bad file descriptor", status, out, err)
    expect("the links", {name: os.readlink(name) for name in before}, before)
    if program == "varnel":
        words[-1] = "/dev/null"
        status, out, err = run(options, words[0], words[1:], directory)
        expect_written(program, "/dev/null", status, out, err)


def descriptor_names_varnel(options, directory):
    descriptor_names(options, directory, "varnel")


def descriptor_names_check(options, directory):
    descriptor_names(options, directory, "check")


def long_link(options, directory, program):
    """A link to a file whose path is longer than MAX_PATH (260), which
    Wine's GetFinalPathNameByHandleW cannot give: the file is replaced,
    where its server says it is, and the link stays."""
    output = output_name(program)
    words, old, new = command_for(options, directory, program, output)
    deep = os.path.join(directory, *(letter * 100 for letter in "abc"))
    os.makedirs(deep)
    target = os.path.join(deep, "target")
    write(target, old)
    os.symlink(target, os.path.join(directory, output))
    status, out, err = run(options, words[0], words[1:], directory)
    expect_written(program, output, status, out, err)
    if not os.path.islink(os.path.join(directory, output)):
        fail("the link was replaced")
    if read(target) != new:
        fail("not the file the link leads to replaced")
    expect("the deep folder", sorted(os.listdir(deep)), ["target"])


def long_link_varnel(options, directory):
    long_link(options, directory, "varnel")


def long_link_check(options, directory):
    long_link(options, directory, "check")


CASES = {
    "drive-letters-varnel": drive_letters_varnel,
    "drive-letters-check": drive_letters_check,
    "never-widened-varnel": never_widened_varnel,
    "never-widened-check": never_widened_check,
    "dangling-link-varnel": dangling_link_varnel,
    "dangling-link-check": dangling_link_check,
    "turned-link-varnel": turned_link_varnel,
    "turned-link-check": turned_link_check,
    "link-swapped-in-varnel": link_swapped_in_varnel,
    "link-swapped-in-check": link_swapped_in_check,
    "shared-folder-varnel": shared_folder_varnel,
    "shared-folder-check": shared_folder_check,
    "descriptor-names-varnel": descriptor_names_varnel,
    "descriptor-names-check": descriptor_names_check,
    "long-link-varnel": long_link_varnel,
    "long-link-check": long_link_check,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine", required=True)
    parser.add_argument("--varnel", required=True)
    parser.add_argument("--check", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()
    options.varnel = os.path.abspath(options.varnel)
    options.check = os.path.abspath(options.check)
    with tempfile.TemporaryDirectory() as directory:
        CASES[options.case](options, os.path.realpath(directory))
    print("passed")


if __name__ == "__main__":
    main()
