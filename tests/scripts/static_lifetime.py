#!/usr/bin/env python3
"""Names every static of src/ that is destroyed at exit.

A static that a thread may still reach at exit is never destroyed (src/common/never_destroyed.h):
the static destructors run while detached threads may still read it. The compiler knows which
statics have a destructor to run: for each it registers that destructor with __cxa_atexit when
the static is made (at the start for one at namespace scope, at its first use for one inside a
function). This reads the objects the compiler made from src/ (x86-64 ELF, as the test build
makes them) and names the static each such registration destroys, by its symbol; statics of the
standard library and of the libraries (std::, boost::, fmt::) are not ours and are left out.

An array of objects with destructors is destroyed by a function of the compiler's own,
__tcf_<n>, registered without an object: the statics that function destroys are named instead.

  static_lifetime.py OBJECT...   exit 1 and name each static that is destroyed at exit, as
                                 "<source>: <static>"; exit 0 when there is none, 2 when an
                                 object is not there
"""
import os
import struct
import subprocess
import sys

# Relocation types of x86-64 (the ELF psABI): the rip-relative ones, of calls and of addresses.
R_X86_64_PC32 = 2
R_X86_64_PLT32 = 4
PC_RELATIVE = {R_X86_64_PC32, R_X86_64_PLT32}

EM_X86_64 = 62
SHT_SYMTAB = 2
SHT_RELA = 4
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
STT_OBJECT = 1
STT_FUNC = 2
SHN_UNDEF = 0
SHN_LORESERVE = 0xFF00

# The libraries' own statics, by the namespace their symbol is in.
NOT_OURS = ("std::", "boost::", "fmt::", "__gnu_cxx::", "testing::")
# How far before the call the registration's arguments are loaded (a few instructions).
WINDOW = 64


def c_string(data, at):
    return data[at:data.index(b"\0", at)].decode("utf-8", "replace")


class Object:
    """A relocatable x86-64 ELF object: its sections, its symbols and its relocations, each read
    as it is asked for."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = data = f.read()
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1 or data[18] != EM_X86_64:
            raise ValueError(f"{path}: not a 64-bit x86-64 ELF object")
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        # (name, type, flags, address, offset, size, link, info, alignment, entry size)
        headers = data[shoff:shoff + shnum * shentsize]
        self.sections = list(struct.iter_unpack("<IIQQQQIIQQ", headers))
        self.section_names = self.sections[shstrndx][4]
        symtab = next(h for h in self.sections if h[1] == SHT_SYMTAB)
        self.strtab = self.sections[symtab[6]][4]
        # (name, info, other, section, value, size)
        self.symbols = list(struct.iter_unpack("<IBBHQQ", data[symtab[4]:symtab[4] + symtab[5]]))
        # The relocation section of each section that has one.
        self.relas = {h[7]: h for h in self.sections if h[1] == SHT_RELA}
        self.objects = {}
        for name, info, _, section, value, size in self.symbols:
            if info & 0xF == STT_OBJECT and SHN_UNDEF < section < SHN_LORESERVE:
                self.objects.setdefault(section, []).append((value, size, name))

    def name(self, symbol_index):
        return c_string(self.data, self.strtab + self.symbols[symbol_index][0])

    def section_name(self, index):
        return c_string(self.data, self.section_names + self.sections[index][0])

    def relocations(self, section_index, first=0, last=None):
        """The relocations (offset, type, symbol, addend) of a section, from entry `first` to
        `last` (excluded)."""
        header = self.relas.get(section_index)
        if header is None:
            return []
        count = header[5] // 24
        last = count if last is None else min(last, count)
        first = max(first, 0)
        raw = self.data[header[4] + first * 24:header[4] + last * 24]
        return [(offset, info & 0xFFFFFFFF, info >> 32, addend)
                for offset, info, addend in struct.iter_unpack("<QQq", raw)]

    def target(self, kind, symbol_index, addend):
        """Where a relocation points: (section index, offset in it), or None for a symbol defined
        elsewhere."""
        _, _, _, section, value, _ = self.symbols[symbol_index]
        if not SHN_UNDEF < section < SHN_LORESERVE:
            return None
        # A rip-relative operand is followed by the end of the instruction, 4 bytes on.
        return section, value + addend + (4 if kind in PC_RELATIVE else 0)

    def is_data(self, section_index):
        flags = self.sections[section_index][2]
        return flags & SHF_ALLOC and not flags & SHF_EXECINSTR

    def object_at(self, section_index, offset):
        """The symbol of the data object at `offset` (or just past its end) of a section; None
        where no symbol names it (the sanitizers' own data)."""
        found = None
        for value, size, name in self.objects.get(section_index, []):
            if value <= offset < value + max(size, 1):
                return c_string(self.data, self.strtab + name)
            if offset == value + size:
                found = c_string(self.data, self.strtab + name)
        return found

    def calls_to(self, symbol_name):
        """Where the code calls a symbol defined elsewhere: (section index, relocation entry)."""
        indices = [i for i, s in enumerate(self.symbols)
                   if s[3] == SHN_UNDEF and s[0] and self.name(i) == symbol_name]
        for section_index, header in self.relas.items():
            raw = self.data[header[4]:header[4] + header[5]]
            for index in indices:
                for kind in (R_X86_64_PLT32, R_X86_64_PC32):
                    info = struct.pack("<Q", index << 32 | kind)
                    at = raw.find(info)
                    while at >= 0:
                        if at % 24 == 8:
                            yield section_index, at // 24
                        at = raw.find(info, at + 1)

    def destroyed_at_exit(self):
        """The symbols of the statics whose destructors are registered to run at exit."""
        names = []
        for section_index, n in self.calls_to("__cxa_atexit"):
            # The object is the data the registration's arguments point at, just before the call;
            # none when a function of the compiler's own destroys it (below).
            entries = self.relocations(section_index, n - 8, n + 1)
            call = entries[-1][0]
            for offset, kind, symbol_index, addend in reversed(entries[:-1]):
                if offset < call - WINDOW:
                    break
                where = self.target(kind, symbol_index, addend)
                if where and self.is_data(where[0]):
                    section = self.section_name(where[0])
                    names.append(self.object_at(*where) or f"{section}+{where[1]:#x}")
                    break
        for name, info, _, section, value, size in self.symbols:
            if info & 0xF != STT_FUNC or not name:
                continue
            if not self.data.startswith(b"__tcf_", self.strtab + name):
                continue
            for offset, kind, symbol_index, addend in self.relocations(section):
                if not value <= offset < value + size:
                    continue
                where = self.target(kind, symbol_index, addend)
                found = self.object_at(*where) if where and self.is_data(where[0]) else None
                if found and found not in names:
                    names.append(found)
        return names


def demangled(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True,
                         check=True).stdout
    return out.splitlines()


def source_of(path):
    """The source an object was made from, as CMake names the object
    (<folder>/CMakeFiles/<target>.dir/<source>.o), from src/ (or tests/) on."""
    folder, name = os.path.split(os.path.normpath(path))
    parts = folder.split(os.sep)
    if "CMakeFiles" in parts:
        at = parts.index("CMakeFiles")
        parts = parts[:at] + parts[at + 2:]
    parts.append(name[:-2] if name.endswith(".o") else name)
    for at in range(len(parts) - 1, -1, -1):
        if parts[at] in ("src", "tests"):
            return "/".join(parts[at:])
    return parts[-1]


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    missing = [path for path in argv[1:] if not os.path.isfile(path)]
    if missing:
        print(f"not built yet: {', '.join(missing)}", file=sys.stderr)
        return 2
    found = []
    for path in argv[1:]:
        symbols = Object(path).destroyed_at_exit()
        for name in demangled(symbols):
            if not name.startswith(NOT_OURS):
                found.append(f"{source_of(path)}: {name}")
    for line in sorted(set(found)):
        print(line)
    if found:
        print(f"{len(set(found))} statics destroyed at exit: make each with never_destroyed "
              "(src/common/never_destroyed.h), or give it a type without a destructor",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
