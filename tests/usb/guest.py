# SPDX-License-Identifier: MIT
"""What the USB stage's guest boots: Debian's kernel and the USB serial driver modules from
its package (fetched once into build/usb/kernel/, never installed here), the updater linked
statically, and a busybox initramfs around them."""

import lzma
import os
import re
import shutil
import stat
import subprocess
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CACHE = os.path.join(REPO, "build", "usb")
GUEST_INIT = os.path.join(REPO, "tests", "usb", "guest_init.sh")
BUSYBOX = "/bin/busybox"
QEMU = "qemu-system-x86_64"
# In load order; spcp8x5 drives the other adapter of the scenarios with two.
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio", "spcp8x5"]


class Skip(Exception):
    """The stage cannot run on this machine; the message says why."""


def log(text):
    print(text, flush=True)


def run(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=kwargs.pop("timeout", 600), **kwargs).stdout


def apt_update():
    subprocess.run(["apt-get", "update", "-qq"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=300, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def kernel_package():
    """The package that Debian's current amd64 kernel is in, e.g. linux-image-6.1.0-58-amd64."""
    try:
        found = re.search(r"Depends: (linux-image-[0-9][^\s]*-amd64)\b",
                          run(["apt-cache", "depends", "linux-image-amd64"], timeout=120))
    except (OSError, subprocess.SubprocessError):
        found = None
    return found.group(1) if found else None


def download_kernel_package(directory):
    """Fetches the current kernel package into directory; its name, or None. A package list
    that is missing or names a package the archive no longer has is renewed once."""
    for attempt in range(2):
        package = kernel_package()
        if package is not None:
            try:
                run(["apt-get", "download", package], cwd=directory)
                return package
            except subprocess.CalledProcessError:
                pass
        if attempt == 0:
            apt_update()
    return None


def uncompressed_kernel(bzimage):
    """The ELF kernel inside a bzImage (QEMU boots it by its PVH entry, about twice as fast
    under emulation), or None when its compression is not one we unpack."""
    data = open(bzimage, "rb").read()
    formats = [(b"\xfd7zXZ\x00", lambda d: lzma.LZMADecompressor().decompress(d)),
               (b"\x1f\x8b\x08", lambda d: zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(d))]
    for magic, unpack in formats:
        at = data.find(magic)
        while at >= 0:
            try:
                elf = unpack(data[at:])
                if elf[:4] == b"\x7fELF":
                    return elf
            except (lzma.LZMAError, zlib.error, EOFError):
                pass
            at = data.find(magic, at + 1)
    return None


def unpack_kernel(deb, home):
    """The kernel (uncompressed where we can) and the modules of MODULES out of the package."""
    unpacked = os.path.join(home, "unpacked")
    run(["dpkg-deb", "-x", deb, unpacked])
    boot = os.path.join(unpacked, "boot")
    bzimage = os.path.join(boot, [f for f in os.listdir(boot) if f.startswith("vmlinuz-")][0])
    elf = uncompressed_kernel(bzimage)
    if elf is not None:
        open(os.path.join(home, "vmlinux"), "wb").write(elf)
    else:
        shutil.copy(bzimage, os.path.join(home, "bzImage"))
    os.makedirs(os.path.join(home, "modules"))
    for directory, _, files in os.walk(os.path.join(unpacked, "lib", "modules")):
        for name in files:
            module, compressed = name.removesuffix(".xz").removesuffix(".ko"), name.endswith(".xz")
            if module in MODULES and name.removesuffix(".xz").endswith(".ko"):
                data = open(os.path.join(directory, name), "rb").read()
                open(os.path.join(home, "modules", module + ".ko"), "wb").write(
                    lzma.decompress(data) if compressed else data)
    shutil.rmtree(unpacked)
    return [m for m in MODULES if not os.path.exists(os.path.join(home, "modules", m + ".ko"))]


def guest_kernel():
    """(package, kernel, module directory) from Debian's current kernel package, fetched and
    unpacked once into build/usb/kernel/PACKAGE/ and never installed on this machine. Without
    the archive, the kernel fetched last is used."""
    root = os.path.join(CACHE, "kernel")
    os.makedirs(root, exist_ok=True)
    package = kernel_package()
    if package is None or not os.path.exists(os.path.join(root, package, "complete")) or \
            any(not os.path.exists(os.path.join(root, package, "modules", m + ".ko")) for m in MODULES):
        download = os.path.join(root, "download")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        log("fetching the kernel package (once; kept in build/usb/kernel/)")
        package = download_kernel_package(download)
        if package is not None:
            home = os.path.join(root, package)
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(home)
            deb = [f for f in os.listdir(download) if f.endswith(".deb")][0]
            missing = unpack_kernel(os.path.join(download, deb), home)
            if missing:
                raise Skip(f"{package} has no module {', '.join(missing)}")
            open(os.path.join(home, "complete"), "w").write(package + "\n")
            for other in os.listdir(root):
                if other != package:
                    shutil.rmtree(os.path.join(root, other), ignore_errors=True)
        else:
            cached = sorted(d for d in os.listdir(root) if os.path.exists(os.path.join(root, d, "complete")))
            if not cached:
                raise Skip("Debian's kernel package linux-image-amd64 cannot be fetched, and none is cached")
            package = cached[-1]
    home = os.path.join(root, package)
    kernel = os.path.join(home, "vmlinux")
    return package, kernel if os.path.exists(kernel) else os.path.join(home, "bzImage"), os.path.join(home, "modules")


def configure_static(build, werror=True):
    """Configures the static build of veltrik-update and veltrik-doctor in build."""
    run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=g++",
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DVELTRIK_WERROR={'ON' if werror else 'OFF'}",
         "-DVELTRIK_TESTS=OFF", "-DVELTRIK_BENCHMARKS=OFF", "-DCMAKE_EXE_LINKER_FLAGS=-static"])


def static_programs(work=CACHE):
    """veltrik-update and veltrik-doctor linked statically, so that they run in a guest with no
    C library: their paths. Built in work/static from the tree as it stands (configured there
    first, unless it already is)."""
    build = os.path.join(work, "static")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        configure_static(build)
    run(["cmake", "--build", build, "--target", "veltrik-update", "veltrik-doctor"])
    return os.path.join(build, "veltrik-update"), os.path.join(build, "veltrik-doctor")


def cpio_newc(entries):
    """An initramfs archive of (path, mode, data, device) rows."""
    out = bytearray()
    for number, (path, mode, data, device) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))], 1):
        name = path.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, device[0], device[1], len(name), 0)
        out += b"070701" + "".join(f"{v:08X}" for v in fields).encode() + name
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def make_initramfs(path, modules, programs, update_files):
    directory = stat.S_IFDIR | 0o755
    entries = [("bin", directory, b"", (0, 0)), ("dev", directory, b"", (0, 0)),
               ("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1)), ("lib", directory, b"", (0, 0)),
               ("lib/modules", directory, b"", (0, 0)), ("scenarios", directory, b"", (0, 0))]
    entries.append(("init", stat.S_IFREG | 0o755, open(GUEST_INIT, "rb").read(), (0, 0)))
    entries.append(("bin/busybox", stat.S_IFREG | 0o755, open(BUSYBOX, "rb").read(), (0, 0)))
    for program in programs:
        entries.append((os.path.basename(program), stat.S_IFREG | 0o755, open(program, "rb").read(), (0, 0)))
    for module in MODULES:
        entries.append((f"lib/modules/{module}.ko", stat.S_IFREG | 0o644,
                        open(os.path.join(modules, module + ".ko"), "rb").read(), (0, 0)))
    for name, data in update_files.items():
        entries.append((f"scenarios/{name}", directory, b"", (0, 0)))
        entries.append((f"scenarios/{name}/Veltrik.fwu", stat.S_IFREG | 0o644, data, (0, 0)))
    open(path, "wb").write(cpio_newc(entries))


def why_not_here():
    if shutil.which(QEMU) is None:
        return f"{QEMU} is not installed (Debian package qemu-system-x86)"
    if not os.path.exists(BUSYBOX) or b"ld-linux" in open(BUSYBOX, "rb").read(4096 * 4):
        return f"no static {BUSYBOX} (Debian package busybox-static)"
    try:
        devices = run([QEMU, "-nodefaults", "-machine", "none", "-device", "help"], timeout=60)
    except (OSError, subprocess.SubprocessError) as failure:
        return f"{QEMU} does not run: {failure}"
    for device in ("qemu-xhci", "usb-serial", "isa-debug-exit"):
        if f'"{device}"' not in devices:
            return f"{QEMU} has no {device} device"
    for tool in ("apt-get", "apt-cache", "dpkg-deb", "cmake"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    return None
