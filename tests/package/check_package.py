"""Checks the Debian package scripts/package built: lintian finds no error, it holds exactly the
expected files, its unit is the one "hostwarden /INSTALL" writes, and (as root) dpkg installs,
removes and purges it for real in a copy-on-write copy of this machine's root, with the
maintainer scripts doing their part. Prints the unit's systemd-analyze exposure figure.

usage: check_package.py DEB SOURCE_DIR"""

import ctypes
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

PROGRAM_DIR = "/opt/hostwarden"
# The settings: a conffile in /etc, linked from the program directory.
CONFIG = "/etc/hostwarden/config.INI"
UNIT = "usr/lib/systemd/system/hostwarden.service"
EXPECTED_FILES = {
    "opt/hostwarden/hostwarden",
    "opt/hostwarden/config.INI",
    "etc/hostwarden/config.INI",
    "opt/hostwarden/style.xsl",
    "opt/hostwarden/style.css",
    "opt/hostwarden/bar.js",
    UNIT,
    "usr/share/man/man8/hostwarden.8.gz",
    "usr/share/doc/hostwarden/README.md",
    "usr/share/doc/hostwarden/copyright",
    "usr/share/doc/hostwarden/changelog.gz",
    "usr/share/doc/hostwarden/examples/hostwarden.rules.yml",
    "usr/share/lintian/overrides/hostwarden",
}
# Libraries the binary links (found by dpkg-shlibdeps) and what it loads or runs itself.
EXPECTED_DEPENDS = {"libc6", "libstdc++6", "libcurl4", "libpugixml1v5", "libsystemd0",
                    "libpcap0.8", "adduser", "init-system-helpers"}


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def check_equal(got, expected, what):
    if got != expected:
        raise Failure(f"{what}: got {got!r}, expected {expected!r}")


def run(*argv, root=None, **options):
    """Runs argv (inside root by chroot when given); a failure raises with its output."""
    if root is not None:
        argv = ("chroot", str(root), "/usr/bin/env",
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin", *argv)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=300, **options)
    if done.returncode != 0:
        raise Failure(f"{' '.join(argv)} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


def check_lintian(deb):
    done = subprocess.run(["lintian", "--fail-on", "error", "--display-level", ">=info",
                           str(deb)], capture_output=True, text=True, timeout=300)
    report = [line for line in (done.stdout + done.stderr).splitlines()
              if not line.startswith("running with root privileges")]
    print("lintian:", *report, sep="\n  ")
    errors = [line for line in report if line.startswith("E: ")]
    check(not errors and done.returncode == 0,
          f"lintian reports errors (exit status {done.returncode}): {errors}")


def check_contents(deb, source):
    listing = run("dpkg-deb", "--contents", str(deb)).splitlines()
    files = set()
    links = {}
    for line in listing:
        mode, owner, _, _, _, entry = line.split(None, 5)
        path, _, target = entry.removeprefix("./").partition(" -> ")
        check_equal(owner, "root/root", f"owner of {path}")
        if not mode.startswith("d"):
            files.add(path)
        if mode.startswith("l"):
            links[path] = target
    check_equal(links, {"opt/hostwarden/config.INI": CONFIG}, "links")
    check_equal(files, set(EXPECTED_FILES), "files in the package")
    check_equal(run("dpkg-deb", "--info", str(deb), "conffiles").split(),
                [CONFIG], "conffiles")
    depends = run("dpkg-deb", "--field", str(deb), "Depends")
    names = {part.split()[0] for part in depends.replace("|", ",").split(",") if part.strip()}
    check(EXPECTED_DEPENDS <= names, f"Depends lacks {EXPECTED_DEPENDS - names}: {depends}")


def check_unit_is_installs(tree, work):
    """The packaged unit equals what the packaged binary's /INSTALL writes from a directory of
    its own, once that directory reads /opt/hostwarden."""
    program_dir = work / "program"
    program_dir.mkdir()
    shutil.copy2(tree / "opt/hostwarden/hostwarden", program_dir / "hostwarden")
    unit_dir = work / "units"
    unit_dir.mkdir()
    env = dict(os.environ, HOSTWARDEN_UNIT_DIR=str(unit_dir))
    run(str(program_dir / "hostwarden"), "/INSTALL", "/SILENT", env=env, cwd=work)
    written = (unit_dir / "hostwarden.service").read_text()
    check(f'"{program_dir}"' in written, "INSTALL's unit names its program directory")
    check_equal(written.replace(str(program_dir), PROGRAM_DIR), (tree / UNIT).read_text(),
                "the unit INSTALL writes, for /opt/hostwarden")


def print_exposure(tree):
    done = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                           str(tree / UNIT)], capture_output=True, text=True, timeout=60)
    overall = [line for line in done.stdout.splitlines() if "Overall exposure" in line]
    print("systemd-analyze security:", overall[0].lstrip("→ ") if overall else done.stderr)


def owners(path):
    info = os.lstat(path)
    return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)


def overrides(root):
    """The status overrides dpkg-statoverride lists for the package's paths."""
    lines = run("dpkg-statoverride", "--list", root=root).splitlines()
    return sorted(line for line in lines if line.split()[-1].startswith((PROGRAM_DIR, CONFIG)))


def passwd_of(root, name):
    for line in (root / "etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return fields
    return None


def check_planted_links(root, program):
    """The service may rename files in its directory: a reinstall of the same version with
    log.txt swapped for a link to a root-owned file outside, and hostwarden.xml made a second
    name of another, leaves the link a link and both files as they were."""
    victims = {name: root / "var/tmp" / name for name in ("hw-log-victim", "hw-table-victim")}
    for victim in victims.values():
        victim.write_text("root's own\n")
        os.chown(victim, 0, 0)
        victim.chmod(0o600)
    log = program / "log.txt"
    kept = program / "log.txt.kept"
    log.rename(kept)
    log.symlink_to("/var/tmp/hw-log-victim")
    table = program / "hostwarden.xml"
    os.link(victims["hw-table-victim"], table)

    run("dpkg", "-i", "/var/tmp/hostwarden.deb", root=root)
    check(log.is_symlink(), "a link planted at log.txt stays a link")
    check_equal(os.readlink(log), "/var/tmp/hw-log-victim", "the planted link's target")
    for name, victim in victims.items():
        check_equal(owners(victim), (0, 0, 0o600), f"owner, group and mode of {name}")
        check_equal(victim.read_text(), "root's own\n", f"the text of {name}")

    table.unlink()
    log.unlink()
    kept.rename(log)
    for victim in victims.values():
        victim.unlink()


def check_install_remove_purge(deb, work):
    """dpkg -i, a reinstall, -r and -P in a chroot whose root is an overlay of this machine's
    (writes go to a tmpfs), in a mount namespace of this process's own: the real dpkg, adduser
    and deb-systemd-helper run the maintainer scripts, and the machine itself is untouched."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns = 0x00020000
    if libc.unshare(clone_newns) != 0:
        raise Failure(f"unshare: {os.strerror(ctypes.get_errno())}")
    run("mount", "--make-rprivate", "/")
    layers = work / "layers"
    layers.mkdir()
    # The upper layer may not lie on the filesystem of the lower one (/).
    run("mount", "-t", "tmpfs", "tmpfs", str(layers))
    for name in ("upper", "work", "root"):
        (layers / name).mkdir()
    root = layers / "root"
    run("mount", "-t", "overlay", "overlay", "-o",
        f"lowerdir=/,upperdir={layers / 'upper'},workdir={layers / 'work'}", str(root))
    run("mount", "-t", "proc", "proc", str(root / "proc"))
    run("mount", "--bind", "/dev", str(root / "dev"))
    if passwd_of(root, "hostwarden") is not None:
        raise Failure("this machine has a user hostwarden already; the check needs a fresh one")
    shutil.copy2(deb, root / "var/tmp/hostwarden.deb")
    program = root / PROGRAM_DIR.lstrip("/")
    wants = root / "etc/systemd/system/multi-user.target.wants/hostwarden.service"

    run("dpkg", "-i", "/var/tmp/hostwarden.deb", root=root)
    user = passwd_of(root, "hostwarden")
    check(user is not None, "postinst created the user hostwarden")
    check_equal((user[5], user[6]), ("/nonexistent", "/usr/sbin/nologin"), "its home and shell")
    uid, gid = int(user[2]), int(user[3])
    check(uid < 1000, f"hostwarden is a system user (uid {uid})")
    expected = {
        PROGRAM_DIR: (0, gid, 0o1775),
        f"{PROGRAM_DIR}/hostwarden": (0, 0, 0o755),
        f"{PROGRAM_DIR}/style.css": (0, 0, 0o644),
        f"{PROGRAM_DIR}/log.txt": (uid, gid, 0o640),
        CONFIG: (0, gid, 0o640),
    }
    for path, want in expected.items():
        check_equal(owners(root / path.lstrip("/")), want, f"owner, group and mode of {path}")
    # deb-systemd-helper names the unit by its /lib path, the same file on a merged /usr.
    target = os.readlink(wants)
    check(target in ("/" + UNIT, "/" + UNIT.removeprefix("usr/")) and
          (root / target.lstrip("/")).resolve() == (root / UNIT).resolve(),
          f"postinst enabled the unit (link to {target})")
    check_equal(overrides(root), [f"root hostwarden 1775 {PROGRAM_DIR}",
                                  f"root hostwarden 640 {CONFIG}"], "status overrides")

    check_planted_links(root, program)

    # What a run leaves, and an admin's edit of the settings, which an upgrade keeps.
    (program / "hostwarden.xml").write_text("<root/>")
    os.chown(program / "hostwarden.xml", uid, gid)
    log_text = b"1:12/17/26 12:00:00:started\r\n"
    (program / "log.txt").write_bytes(log_text)
    # Not through the link: it names the path inside the root.
    with open(root / CONFIG.lstrip("/"), "a") as config:
        config.write("; edited\n")
    run("dpkg", "-i", "--force-confold", "/var/tmp/hostwarden.deb", root=root)
    check((root / CONFIG.lstrip("/")).read_text().endswith("; edited\n"), "the edit survives")
    check_equal(os.readlink(program / "config.INI"), CONFIG, "the link to the settings")
    check_equal((program / "log.txt").read_bytes(), log_text, "the log after a reinstall")
    check_equal(owners(program), (0, gid, 0o1775), "the directory after a reinstall")

    run("dpkg", "-r", "hostwarden", root=root)
    left = sorted(p.name for p in program.iterdir())
    check_equal(left, ["hostwarden.xml", "log.txt"], "what a remove keeps")
    check((root / CONFIG.lstrip("/")).read_text().endswith("; edited\n"), "a remove keeps " + CONFIG)
    check(passwd_of(root, "hostwarden") is not None, "a remove keeps the user")
    check(not wants.exists(), "a removed unit is not wanted")

    run("dpkg", "-P", "hostwarden", root=root)
    check(not program.exists(), f"a purge removes {PROGRAM_DIR}")
    check(not (root / "etc/hostwarden").exists(), "a purge removes /etc/hostwarden")
    check_equal(overrides(root), [], "status overrides after purge")
    check(not os.path.lexists(root / "etc/systemd/system/hostwarden.service"),
          "no mask is left after purge")
    check(passwd_of(root, "hostwarden") is not None, "a purge keeps the user")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[-1])
    deb, source = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    work = Path(tempfile.mkdtemp(prefix="hw-package-"))
    try:
        tree = work / "tree"
        run("dpkg-deb", "-x", str(deb), str(tree))
        steps = [
            ("lintian", lambda: check_lintian(deb)),
            ("contents", lambda: check_contents(deb, source)),
            ("unit", lambda: check_unit_is_installs(tree, work)),
            ("exposure", lambda: print_exposure(tree)),
        ]
        if os.geteuid() == 0:
            # Last: it moves this process into a mount namespace of its own.
            steps.append(("install", lambda: check_install_remove_purge(deb, work)))
        else:
            print("install, remove, purge: skipped (needs root for a private mount namespace)")
        failed = 0
        for name, step in steps:
            try:
                step()
                print(f"{name}: ok")
            except Failure as failure:
                print(f"{name}: FAILED: {failure}")
                failed += 1
    finally:
        # The namespace's mounts end with this process; the tmpfs holds nothing on disk.
        subprocess.run(["umount", "-R", str(work / "layers")], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
