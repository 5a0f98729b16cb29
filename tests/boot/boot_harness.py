"""Runs the image under QEMU and reads what reached the serial port.

Every run is `qemu-system-x86_64 -accel tcg` with SeaBIOS, the serial port written to a
file and QEMU's isa-debug-exit device, through which the probe kernel ends the run: exit
code 33 means it reported PASS. A halted image never exits, so runs that are expected to
halt are stopped by the harness once the expected text has been seen (plus a short settle
time that would show anything printed after it), or at their timeout.
"""

import dataclasses
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import time

from gdb_remote import GdbRemote, MachineEnded

PROBE_PASS_EXIT = 33
LOADER_FAIL_EXIT = 65

SOURCE_DIR = pathlib.Path(__file__).resolve().parent
BUILD_DIR = pathlib.Path(os.environ.get("BOOT_TEST_BUILD_DIR", SOURCE_DIR.parents[1] / "build"))
QEMU = os.environ.get("BOOT_TEST_QEMU", "qemu-system-x86_64")
LOG_DIR = pathlib.Path(os.environ.get("BOOT_TEST_LOG_DIR", BUILD_DIR / "tests" / "boot" / "logs"))

LOADER = BUILD_DIR / "tests" / "probe_loader" / "probe_loader.elf"
STUB_IMAGE = BUILD_DIR / "tests" / "boot" / "stub_image.img"
IMAGES = {
    "small": BUILD_DIR / "image" / "probe.img",
    "large": BUILD_DIR / "image" / "probe_large.img",
    # A test build whose main path reads a page whose entry has a reserved bit set.
    "fault": BUILD_DIR / "tests" / "boot" / "probe_fault.img",
}

# The loader's fixed places (tests/probe_loader/loader.cpp).
LOADER_BLOCK = 0x20000
LOADER_CMDLINE = 0x21000

HALT_TRAILER = "\n\n -- System halted"
RFLAGS_IF = 0x200
RFLAGS_DF = 0x400
IMAGE_GDT_LIMIT = 0x2f
OUTPUT_MINIMUM = 0x1000000
PAGE = 0x1000
SERIAL_CONSOLE = "earlyprintk=serial,ttyS0,115200"


def artefact(path):
    """The path of a built file; fails the test with the reason when it is missing."""
    if not path.exists():
        raise AssertionError(f"{path} is not built (build the tree first: scripts/build.sh)")
    return path


@dataclasses.dataclass
class Run:
    name: str
    command: list
    log: str
    exit_code: object  # int, or None when the harness stopped QEMU
    stopped_by_harness: bool
    timed_out: bool
    seconds: float
    stderr: str

    def describe(self):
        state = (f"timed out after {self.seconds:.1f} s" if self.timed_out else
                 f"stopped by the harness after {self.seconds:.1f} s" if self.stopped_by_harness else
                 f"exit code {self.exit_code} after {self.seconds:.1f} s")
        return (f"scenario {self.name}: QEMU {state}\ncommand: {' '.join(map(str, self.command))}\n"
                f"--- serial log ---\n{self.log}\n--- end of serial log ---\n"
                + (f"--- QEMU stderr ---\n{self.stderr}\n" if self.stderr.strip() else ""))

    def lines(self):
        return self.log.splitlines()

    def probe_lines(self):
        return [line for line in self.lines() if line.startswith("probe: ")]

    def loader_lines(self):
        return [line for line in self.lines() if line.startswith("loader: ")]


def run_qemu(name, machine_args, timeout, stop_when=None, settle=1.0, memory="1G", monitor=None, gdb=None):
    """Boots QEMU with `machine_args` (boot source, -cpu ...) and returns the Run.

    `stop_when(log)` returning true starts the settle time, after which QEMU is stopped.
    `monitor` is a list of (when(log), command): each monitor command is sent once, as soon
    as its condition holds. A command may also be a function, which then gets a Monitor to
    send commands and read their output (the screen, for instance).
    `gdb(remote)`, when given, holds the machine at its first instruction under QEMU's
    gdbstub and runs first, with a GdbRemote; the machine runs on detached when it returns.
    The session ends early when the machine ends or does not stop again within `timeout`.
    """
    LOG_DIR.mkdir(parents=True, exist_ok=True)
    log_path = LOG_DIR / f"{name}.log"
    log_path.unlink(missing_ok=True)
    command = [QEMU, "-accel", "tcg", "-display", "none", "-no-reboot", "-nic", "none",
               "-serial", f"file:{log_path}", "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
               "-m", memory] + list(machine_args)
    pending = list(monitor or [])
    monitor_path = LOG_DIR / f"{name}.monitor"
    if pending:
        monitor_path.unlink(missing_ok=True)
        command += ["-monitor", f"unix:{monitor_path},server=on,wait=off"]
    gdb_path = LOG_DIR / f"{name}.gdb"
    if gdb is not None:
        gdb_path.unlink(missing_ok=True)
        command += ["-S", "-gdb", f"unix:{gdb_path},server=on,wait=off"]
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    seen_at = None
    stopped = timed_out = False
    try:
        if gdb is not None:
            # A machine that ends (a reset) or never stops again (a halt) ends the session;
            # the Run tells.
            try:
                with GdbRemote(gdb_path, timeout) as remote:
                    gdb(remote)
                    remote.detach()
            except (MachineEnded, TimeoutError):
                pass
        while process.poll() is None:
            now = time.monotonic()
            if pending and pending[0][0](read_log(log_path)):
                action = pending.pop(0)[1]
                if callable(action):
                    with Monitor(monitor_path) as m:
                        action(m)
                else:
                    send_monitor_command(monitor_path, action)
            if stop_when is not None and seen_at is None and stop_when(read_log(log_path)):
                seen_at = now
            if seen_at is not None and now - seen_at >= settle:
                stopped = True
                break
            if now - start >= timeout:
                timed_out = True
                break
            time.sleep(0.1)
    finally:
        if process.poll() is None:
            process.kill()
        _, stderr = process.communicate()
    return Run(name=name, command=command, log=read_log(log_path),
               exit_code=None if (stopped or timed_out) else process.returncode,
               stopped_by_harness=stopped, timed_out=timed_out,
               seconds=time.monotonic() - start, stderr=stderr.decode(errors="replace"))


def send_monitor_command(path, text):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(path))
        s.sendall(text.encode() + b"\n")
        time.sleep(0.05)


class Monitor:
    """QEMU's human monitor over its unix socket: one command at a time, its output back."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(str(self.path))
        self._read_to_prompt()
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def _read_to_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        out = self._read_to_prompt()
        # Drop the echoed command (with its terminal escapes) and the prompt.
        lines = out.replace("\r", "").split("\n")
        return "\n".join(lines[1:-1])

    def text_screen(self, columns=80, lines=25, base=0xb8000):
        """The characters of VGA text memory, one string per screen line."""
        words = []
        out = self.command(f"xp /{columns * lines}hx {base:#x}")
        for line in out.splitlines():
            _, _, values = line.partition(":")
            words += [int(v, 16) for v in values.split()]
        chars = "".join(chr(w & 0xff) if 0x20 <= (w & 0xff) < 0x7f else " " for w in words)
        return [chars[i:i + columns].rstrip() for i in range(0, len(chars), columns)]


def read_log(path):
    try:
        return path.read_bytes().decode(errors="replace").replace("\r\n", "\n")
    except FileNotFoundError:
        return ""


def loader_args(image, loader_options="", kernel_cmdline=None, initrd=None, cpu=None):
    """QEMU arguments that start `image` through the probe loader.

    `kernel_cmdline` None gives the image no command line at all.
    """
    append = loader_options
    if kernel_cmdline is not None:
        append = f"{append} -- {kernel_cmdline}".lstrip()
    modules = str(artefact(image))
    if initrd is not None:
        modules += f",{initrd}"
    args = ["-kernel", str(artefact(LOADER)), "-initrd", modules, "-append", append]
    if cpu is not None:
        args += ["-cpu", cpu]
    return args


def jump_line(run):
    """The loader's last line, naming the entry it jumped to; None when it never jumped."""
    for line in reversed(run.lines()):
        if line.startswith("loader: jump "):
            return line
    return None


def text_after_jump(run):
    marker = jump_line(run)
    if marker is None:
        return None
    return run.log[run.log.rindex(marker) + len(marker):]


def quoted_cmdline(text):
    """The probe kernel's rendering of a command line on its "cmdline" line."""
    out = []
    for byte in text.encode():
        c = chr(byte)
        if c in "\"\\":
            out.append("\\" + c)
        elif 0x20 <= byte < 0x7f:
            out.append(c)
        else:
            out.append(f"\\x{byte:02x}")
    return '"' + "".join(out) + '"'


def probe_facts(run):
    """The probe kernel's single-valued facts, e.g. {"loadflags": "0x1", "result": "PASS"}."""
    facts = {}
    for line in run.probe_lines():
        words = line[len("probe: "):].split(" ", 1)
        if words[0] == "site" or (words[0] == "e820" and " " in words[1]):
            continue
        facts[words[0]] = words[1] if len(words) > 1 else ""
    return facts


def probe_e820(run):
    """The e820 records the kernel received, as (addr, size, type) tuples."""
    records = []
    for line in run.probe_lines():
        m = re.fullmatch(r"probe: e820 (0x[0-9a-f]+) (0x[0-9a-f]+) (\d+)", line)
        if m:
            records.append((int(m[1], 16), int(m[2], 16), int(m[3])))
    return records


def loader_cpuid(run):
    """The processor the loader saw: max leaf, vendor, signature, EDX of leaves 1 and 0x80000001."""
    for line in run.loader_lines():
        m = re.fullmatch(r"loader: cpuid max (0x[0-9a-f]+) vendor (\S*) signature (0x[0-9a-f]+) "
                         r"edx (0x[0-9a-f]+) extended max (0x[0-9a-f]+) edx (0x[0-9a-f]+)", line)
        if m:
            return {"max": int(m[1], 16), "vendor": m[2], "signature": int(m[3], 16),
                    "edx": int(m[4], 16), "extended_max": int(m[5], 16),
                    "extended_edx": int(m[6], 16)}
    return None


@dataclasses.dataclass
class ImageHeader:
    setup_sects: int
    loadflags: int
    xloadflags: int
    kernel_alignment: int
    init_size: int
    payload_offset: int
    payload_length: int

    @property
    def protected_offset(self):
        return ((self.setup_sects or 4) + 1) * 512

    @property
    def payload_file_offset(self):
        return self.protected_offset + self.payload_offset


def read_header(image_path):
    data = pathlib.Path(image_path).read_bytes()[:0x280]
    u8 = lambda off: data[off]
    u16 = lambda off: struct.unpack_from("<H", data, off)[0]
    u32 = lambda off: struct.unpack_from("<I", data, off)[0]
    if data[0x202:0x206] != b"HdrS":
        raise AssertionError(f"{image_path} has no HdrS setup header")
    return ImageHeader(setup_sects=u8(0x1f1), loadflags=u8(0x211), xloadflags=u16(0x236),
                       kernel_alignment=u32(0x230), init_size=u32(0x260),
                       payload_offset=u32(0x248), payload_length=u32(0x24c))


def spoiled_copy(image_path, name, offset_of, value_of):
    """A copy of the image with one byte changed: at offset_of(header), value_of(old byte)."""
    LOG_DIR.mkdir(parents=True, exist_ok=True)
    copy = LOG_DIR / f"{name}.img"
    data = bytearray(pathlib.Path(artefact(image_path)).read_bytes())
    offset = offset_of(read_header(image_path))
    data[offset] = value_of(data[offset])
    copy.write_bytes(bytes(data))
    return copy


@dataclasses.dataclass
class ImageLayout:
    """Offsets from _head of the protected-mode part, from the ELF file mkimage wrote beside
    the image (`--elf`)."""
    symbols: dict
    init_size: int  # the header's

    def offset(self, name):
        return self.symbols[name] - self.symbols["_head"]

    @property
    def mem_size(self):
        """IMAGE_MEM_SIZE: the image's size in memory from _head to the end of its page tables."""
        return self.offset("_end")


_layouts = {}


def image_layout(image_path):
    elf = pathlib.Path(image_path).with_suffix(".elf")
    if elf not in _layouts:
        out = subprocess.run(["nm", str(artefact(elf))], capture_output=True, text=True, check=True).stdout
        symbols = {}
        for line in out.splitlines():
            fields = line.split()
            if len(fields) == 3:
                symbols[fields[2]] = int(fields[0], 16)
        _layouts[elf] = ImageLayout(symbols, read_header(image_path).init_size)
    return _layouts[elf]


def entry32_return_offset(image_path):
    """Where the 32-bit entry's first call returns to, from _head: the value its one-slot
    stack in the block's scratch field keeps. The call is the first "call next instruction"
    (e8 00 00 00 00) of the protected-mode part."""
    data = pathlib.Path(artefact(image_path)).read_bytes()
    head = read_header(image_path).protected_offset
    at = data.index(b"\xe8\x00\x00\x00\x00", head, head + 0x40)
    return at + 5 - head


def handoff_problems(facts):
    """What is wrong with the machine state the kernel was entered with: the image's
    exception handling gone (IDTR 0:0), interrupts off, direction flag clear."""
    problems = []
    if facts.get("idtr") != "0x0 0x0":
        problems.append(f"idtr {facts.get('idtr')}, not 0x0 0x0")
    if facts.get("if") != "0":
        problems.append(f"if {facts.get('if')}")
    rflags = int(facts.get("rflags", "0x0"), 16)
    if rflags & (RFLAGS_IF | RFLAGS_DF):
        problems.append(f"rflags {rflags:#x} has IF or DF set")
    return problems


def check_pass(run):
    """The probe kernel ran, reported PASS and was handed over as the protocol says; its
    facts."""
    assert run.exit_code == PROBE_PASS_EXIT, run.describe()
    facts = probe_facts(run)
    assert facts.get("result") == "PASS", run.describe()
    check_handoff(run)
    return facts


def check_handoff(run):
    problems = handoff_problems(probe_facts(run))
    assert not problems, f"hand-off state: {problems}\n" + run.describe()


def entry_output(load, kernel_alignment):
    """The output address the entries compute: load rounded up to kernel_alignment (its
    mask taken in 32 bits), at least 16 MiB."""
    mask = (kernel_alignment - 1) & 0xffffffff
    return max((load + mask) & ~mask, OUTPUT_MINIMUM)


def expected_gdtr(layout, output, init_size):
    """The GDT register the kernel sees: the GDT of the running copy, which the head moved
    to the page below output + init_size - IMAGE_MEM_SIZE."""
    move_target = (output + ((init_size - layout.mem_size) & 0xffffffff)) & ~(PAGE - 1)
    return f"{move_target + layout.offset('image_gdt'):#x} {IMAGE_GDT_LIMIT:#x}"


def make_grub_iso(image_path, kernel_cmdline, name, initrd=None, linux_command="linux", initrd_command="initrd",
                  pause=0):
    """A GRUB (i386-pc) rescue ISO whose menu entry boots the image with `linux_command`
    (and `initrd` with `initrd_command`, when one is given), waiting `pause` seconds after
    its "grub: loading" line, or with pause="read" until a line is typed."""
    LOG_DIR.mkdir(parents=True, exist_ok=True)
    iso = LOG_DIR / f"{name}.iso"
    subprocess.run([str(SOURCE_DIR / "make_grub_iso.sh"), str(artefact(image_path)), str(iso),
                    kernel_cmdline] + ([str(initrd)] if initrd else []), check=True, capture_output=True,
                   env=dict(os.environ, GRUB_LINUX_COMMAND=linux_command, GRUB_INITRD_COMMAND=initrd_command,
                            GRUB_PAUSE=str(pause) if pause else ""))
    return iso


def tool_available(name):
    return shutil.which(name) is not None
