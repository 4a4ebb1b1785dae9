# SPDX-License-Identifier: MIT
"""What the USB stage's guest boots: Debian's kernel and the USB serial driver modules from
its package (fetched once into build/usb/kernel/, never installed here), the updater, and a
busybox initramfs around them. The guest is of one architecture (Arch): amd64, the updater
linked statically; arm64 or armhf, the updater of that architecture's .deb with the shared
libraries it needs, and busybox-static of that architecture fetched from Debian."""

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
HOST_BUSYBOX = "/bin/busybox"  # busybox-static: the amd64 guest's
# In load order; spcp8x5 drives the other adapter of the scenarios with two. A kernel that has
# one of them built in (its modules.builtin) needs no file for it.
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio", "spcp8x5"]


class Arch:
    """What differs between the guests of the architectures the updater is built for: Debian's
    name of the architecture and its kernel flavour, the QEMU that emulates it and its machine,
    the kernel's console, how the guest's terminal and report lines are attached (the PC's own
    serial ports, or 16550s on PCI where the machine has one UART of its own), and whether the
    machine has the debug-exit port through which the guest hands back the updater's status."""

    def __init__(self, name, flavour, qemu, machine, console, pci_serial, debug_exit, multiarch):
        self.name, self.flavour, self.qemu, self.machine = name, flavour, qemu, machine
        self.console, self.pci_serial, self.debug_exit = console, pci_serial, debug_exit
        self.multiarch = multiarch  # where the architecture's libraries lie: /lib/<multiarch>
        self.suffix = "" if name == "amd64" else "-" + name  # of its directories in build/usb/

    def serial_arguments(self, console_log, report_path):
        """QEMU's arguments for the console, the terminal (the chardev "terminal", made by the
        caller) and the report, with the guest's names of the terminal and report lines."""
        if not self.pci_serial:
            return (["-serial", "file:" + console_log, "-serial", "chardev:terminal", "-serial", "file:" + report_path],
                    "ttyS1", "ttyS2")
        return (["-serial", "file:" + console_log, "-device", "pci-serial,chardev=terminal",
                 "-chardev", f"file,id=report,path={report_path}", "-device", "pci-serial,chardev=report"],
                "ttyS0", "ttyS1")


ARCHES = {
    "amd64": Arch("amd64", "amd64", "qemu-system-x86_64", ["-machine", "pc"], "ttyS0", False, True,
                  "x86_64-linux-gnu"),
    "arm64": Arch("arm64", "arm64", "qemu-system-aarch64", ["-machine", "virt", "-cpu", "cortex-a57"], "ttyAMA0",
                  True, False, "aarch64-linux-gnu"),
    # Debian's armmp kernel is built without large physical addresses, so the PCI host's
    # configuration space must lie below 4 GiB (highmem=off), or it finds no PCI devices.
    "armhf": Arch("armhf", "armmp", "qemu-system-arm", ["-machine", "virt,highmem=off", "-cpu", "cortex-a15"],
                  "ttyAMA0", True, False, "arm-linux-gnueabihf"),
}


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


def kernel_package(arch):
    """The package that Debian's current kernel of the architecture is in, e.g.
    linux-image-6.1.0-58-amd64 (of linux-image-amd64) or linux-image-6.1.0-58-armmp."""
    try:
        found = re.search(rf"Depends: (linux-image-[0-9][^\s:]*-{arch.flavour})\b",
                          run(["apt-cache", "depends", f"linux-image-{arch.flavour}:{arch.name}"], timeout=120))
    except (OSError, subprocess.SubprocessError):
        found = None
    return found.group(1) if found else None


def download_package(directory, name):
    """Fetches the package that name() gives into directory; its name, or None. A package
    list that is missing or names a package the archive no longer has is renewed once."""
    for attempt in range(2):
        package = name()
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


def unpack_kernel(deb, home, arch):
    """The kernel (an x86-64 one uncompressed where we can; QEMU boots an ARM kernel's own
    image as it is) and the modules of MODULES out of the package; the modules that are
    neither there nor built in."""
    unpacked = os.path.join(home, "unpacked")
    run(["dpkg-deb", "-x", deb, unpacked])
    boot = os.path.join(unpacked, "boot")
    vmlinuz = os.path.join(boot, [f for f in os.listdir(boot) if f.startswith("vmlinuz-")][0])
    elf = uncompressed_kernel(vmlinuz) if arch.name == "amd64" else None
    if elf is not None:
        open(os.path.join(home, "vmlinux"), "wb").write(elf)
    else:
        shutil.copy(vmlinuz, os.path.join(home, "vmlinuz"))
    os.makedirs(os.path.join(home, "modules"))
    builtin = set()
    for directory, _, files in os.walk(os.path.join(unpacked, "lib", "modules")):
        for name in files:
            if name == "modules.builtin":
                builtin |= {os.path.basename(row.strip()).removesuffix(".ko") for row in
                            open(os.path.join(directory, name))}
            module, compressed = name.removesuffix(".xz").removesuffix(".ko"), name.endswith(".xz")
            if module in MODULES and name.removesuffix(".xz").endswith(".ko"):
                data = open(os.path.join(directory, name), "rb").read()
                open(os.path.join(home, "modules", module + ".ko"), "wb").write(
                    lzma.decompress(data) if compressed else data)
    shutil.rmtree(unpacked)
    open(os.path.join(home, "modules", "builtin"), "w").write(
        "".join(m + "\n" for m in MODULES if m in builtin))
    return module_files_missing(home)


def module_files_missing(home):
    """The modules of MODULES that the kernel in home has neither as a file nor built in."""
    modules = os.path.join(home, "modules")
    builtin = os.path.join(modules, "builtin")
    builtin = open(builtin).read().split() if os.path.exists(builtin) else []
    return [m for m in MODULES if m not in builtin and not os.path.exists(os.path.join(modules, m + ".ko"))]


def guest_kernel(arch):
    """(package, kernel, module directory) from Debian's current kernel package of the
    architecture, fetched and unpacked once into build/usb/kernel/PACKAGE/ (kernel-ARCH/ for
    the ARM ones) and never installed on this machine. Without the archive, the kernel fetched
    last is used."""
    root = os.path.join(CACHE, "kernel" + arch.suffix)
    os.makedirs(root, exist_ok=True)
    package = kernel_package(arch)
    if package is None or not os.path.exists(os.path.join(root, package, "complete")) or \
            module_files_missing(os.path.join(root, package)):
        download = os.path.join(root, "download")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        log(f"fetching the kernel package (once; kept in build/usb/kernel{arch.suffix}/)")
        package = download_package(download, lambda: kernel_package(arch))
        if package is not None:
            home = os.path.join(root, package)
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(home)
            deb = [f for f in os.listdir(download) if f.endswith(".deb")][0]
            missing = unpack_kernel(os.path.join(download, deb), home, arch)
            if missing:
                raise Skip(f"{package} has no module {', '.join(missing)}")
            open(os.path.join(home, "complete"), "w").write(package + "\n")
            for other in os.listdir(root):
                if other != package:
                    shutil.rmtree(os.path.join(root, other), ignore_errors=True)
        else:
            cached = sorted(d for d in os.listdir(root) if os.path.exists(os.path.join(root, d, "complete")))
            if not cached:
                raise Skip(f"Debian's kernel package linux-image-{arch.flavour} cannot be fetched, and none is cached")
            package = cached[-1]
    home = os.path.join(root, package)
    kernel = os.path.join(home, "vmlinux")
    return package, kernel if os.path.exists(kernel) else os.path.join(home, "vmlinuz"), os.path.join(home, "modules")


def guest_busybox(arch):
    """A static busybox for the guest: this machine's own (busybox-static) for amd64, else
    Debian's busybox-static of the architecture, fetched once into build/usb/busybox-ARCH/."""
    if arch.name == "amd64":
        return HOST_BUSYBOX
    home = os.path.join(CACHE, "busybox" + arch.suffix)
    busybox = os.path.join(home, "bin", "busybox")
    if not os.path.exists(busybox):
        shutil.rmtree(home, ignore_errors=True)
        download = os.path.join(home, "download")
        os.makedirs(download)
        log(f"fetching busybox-static:{arch.name} (once; kept in build/usb/busybox{arch.suffix}/)")
        if download_package(download, lambda: f"busybox-static:{arch.name}") is None:
            raise Skip(f"busybox-static:{arch.name} cannot be fetched (is {arch.name} among dpkg's architectures? "
                       f"dpkg --add-architecture {arch.name}; apt-get update)")
        deb = [f for f in os.listdir(download) if f.endswith(".deb")][0]
        run(["dpkg-deb", "-x", os.path.join(download, deb), home])
        shutil.rmtree(download)
    return busybox


def elf_dependencies(program):
    """The program interpreter and the shared libraries that a dynamically linked program
    names, as readelf shows them: (interpreter or None, [soname...])."""
    headers = run(["readelf", "--program-headers", "--dynamic", "--wide", program])
    interpreter = re.search(r"Requesting program interpreter: ([^\]]+)\]", headers)
    return (interpreter.group(1) if interpreter else None, re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                                                                       headers))


def packaged_programs(deb, arch, work):
    """veltrik-update and veltrik-doctor of a .deb of the architecture, unpacked into work, and
    the files they need to run in a guest without any: the program interpreter and the shared
    libraries they name, each taken from this machine's copy of the architecture's Debian
    runtime (dpkg's multiarch: libc6:arm64 and the like), as [(path in the guest, path here)]."""
    unpacked = os.path.join(work, "package")
    run(["dpkg-deb", "-x", deb, unpacked])
    programs = [os.path.join(unpacked, "usr", "bin", name) for name in ("veltrik-update", "veltrik-doctor")]
    files, wanted, seen = [], list(programs), set()
    while wanted:
        interpreter, libraries = elf_dependencies(wanted.pop())
        if interpreter and interpreter not in seen:
            seen.add(interpreter)
            if not os.path.exists(interpreter):
                raise Skip(f"no {interpreter}: the {arch.name} runtime is not installed (libc6:{arch.name})")
            files.append((interpreter.lstrip("/"), os.path.realpath(interpreter)))
        for library in libraries:
            if library in seen:
                continue
            seen.add(library)
            found = [os.path.join(d, library) for d in (f"/lib/{arch.multiarch}", f"/usr/lib/{arch.multiarch}")
                     if os.path.exists(os.path.join(d, library))]
            if not found:
                raise Skip(f"no {library} of {arch.name} in /lib/{arch.multiarch} (Debian's {arch.name} runtime, "
                           f"dpkg's multiarch)")
            files.append((f"lib/{arch.multiarch}/{library}", os.path.realpath(found[0])))
            wanted.append(found[0])
    return programs, files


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


def make_initramfs(path, modules, programs, update_files, busybox, libraries=()):
    """The guest's initramfs: busybox, the init script, the driver modules with the order the
    init loads them in (lib/modules/load-order), the programs with the libraries they need
    ([(path in the guest, path here)]), and each scenario's update file."""
    directory = stat.S_IFDIR | 0o755
    entries = [("bin", directory, b"", (0, 0)), ("dev", directory, b"", (0, 0)),
               ("dev/console", stat.S_IFCHR | 0o600, b"", (5, 1)), ("lib", directory, b"", (0, 0)),
               ("lib/modules", directory, b"", (0, 0)), ("scenarios", directory, b"", (0, 0))]
    entries.append(("init", stat.S_IFREG | 0o755, open(GUEST_INIT, "rb").read(), (0, 0)))
    entries.append(("bin/busybox", stat.S_IFREG | 0o755, open(busybox, "rb").read(), (0, 0)))
    for program in programs:
        entries.append((os.path.basename(program), stat.S_IFREG | 0o755, open(program, "rb").read(), (0, 0)))
    for inside in sorted({os.path.dirname(inside) for inside, _ in libraries} - {"", "lib"}):
        entries.append((inside, directory, b"", (0, 0)))
    for inside, here in libraries:
        entries.append((inside, stat.S_IFREG | 0o755, open(here, "rb").read(), (0, 0)))
    loaded = [m for m in MODULES if os.path.exists(os.path.join(modules, m + ".ko"))]
    for module in loaded:
        entries.append((f"lib/modules/{module}.ko", stat.S_IFREG | 0o644,
                        open(os.path.join(modules, module + ".ko"), "rb").read(), (0, 0)))
    entries.append(("lib/modules/load-order", stat.S_IFREG | 0o644, "".join(m + "\n" for m in loaded).encode(), (0, 0)))
    for name, data in update_files.items():
        entries.append((f"scenarios/{name}", directory, b"", (0, 0)))
        entries.append((f"scenarios/{name}/Veltrik.fwu", stat.S_IFREG | 0o644, data, (0, 0)))
    open(path, "wb").write(cpio_newc(entries))


def why_not_here(arch):
    qemu = arch.qemu
    if shutil.which(qemu) is None:
        package = "qemu-system-x86" if arch.name == "amd64" else "qemu-system-arm"
        return f"{qemu} is not installed (Debian package {package})"
    if arch.name == "amd64" and (not os.path.exists(HOST_BUSYBOX) or
                                 b"ld-linux" in open(HOST_BUSYBOX, "rb").read(4096 * 4)):
        return f"no static {HOST_BUSYBOX} (Debian package busybox-static)"
    try:
        devices = run([qemu, "-nodefaults", "-machine", "none", "-device", "help"], timeout=60)
    except (OSError, subprocess.SubprocessError) as failure:
        return f"{qemu} does not run: {failure}"
    for device in ["qemu-xhci", "usb-serial"] + (["isa-debug-exit"] if arch.debug_exit else []) + \
            (["pci-serial"] if arch.pci_serial else []):
        if f'"{device}"' not in devices:
            return f"{qemu} has no {device} device"
    for tool in ("apt-get", "apt-cache", "dpkg-deb", "cmake", "readelf"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    return None
