"""Reading the export and import tables of a PE image (a Windows DLL or
program), with the standard library only."""

import struct


class PeImage:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        data = self.data
        if data[:2] != b"MZ":
            raise ValueError(f"{path}: not a PE image (no MZ header)")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{path}: not a PE image (no PE signature)")
        coff = pe + 4
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
        optional = coff + 20
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic == 0x10B:
            directories = optional + 96
        elif magic == 0x20B:
            directories = optional + 112
        else:
            raise ValueError(f"{path}: unknown optional header magic {magic:#x}")
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(count)]
        table = optional + optional_size
        self.sections = []
        for i in range(sections):
            entry = table + 40 * i
            name = data[entry:entry + 8].rstrip(b"\0").decode("latin-1")
            virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
            self.sections.append((name, virtual_address, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for _, address, size, raw in self.sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError(f"address {rva:#x} is in no section")

    def string(self, rva):
        start = self.offset(rva)
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("latin-1")

    def directory(self, index):
        if index >= len(self.directories):
            return (0, 0)
        return self.directories[index]

    def exports(self):
        """Name of the image and a dict: exported name -> function address."""
        rva, size = self.directory(0)
        if rva == 0 or size == 0:
            return None, {}
        base = self.offset(rva)
        (_, _, _, _, name_rva, _, functions, names, function_table, name_table,
         ordinal_table) = struct.unpack_from("<IIHHIIIIIII", self.data, base)
        addresses = struct.unpack_from(f"<{functions}I", self.data, self.offset(function_table)) if functions else ()
        result = {}
        for i in range(names):
            name_pointer = struct.unpack_from("<I", self.data, self.offset(name_table) + 4 * i)[0]
            ordinal = struct.unpack_from("<H", self.data, self.offset(ordinal_table) + 2 * i)[0]
            result[self.string(name_pointer)] = addresses[ordinal]
        return self.string(name_rva), result

    def imported_dlls(self):
        """Names of the DLLs imported directly or with delayed loading."""
        dlls = []
        rva, _ = self.directory(1)
        if rva:
            entry = self.offset(rva)
            while True:
                fields = struct.unpack_from("<IIIII", self.data, entry)
                if not any(fields):
                    break
                dlls.append(self.string(fields[3]))
                entry += 20
        rva, _ = self.directory(13)
        if rva:
            entry = self.offset(rva)
            while True:
                fields = struct.unpack_from("<IIIIIIII", self.data, entry)
                if not any(fields):
                    break
                dlls.append(self.string(fields[1]))
                entry += 32
        return dlls
