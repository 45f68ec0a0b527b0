"""Intel HEX firmware files: records, the flash image they describe, and its CRC.

A firmware update sends the file to the instrument's bootloader record by
record, as text; the image built here is what the flash should hold
afterwards, which the bootloader's CRC confirms.
"""

import os
import string
from dataclasses import dataclass
from typing import Dict, Iterable, Iterator, List, Tuple, Union

DATA = 0x00
END_OF_FILE = 0x01
EXTENDED_SEGMENT_ADDRESS = 0x02
START_SEGMENT_ADDRESS = 0x03
EXTENDED_LINEAR_ADDRESS = 0x04
START_LINEAR_ADDRESS = 0x05

ERASED = 0xFF  # value of flash bytes no record writes


class HexFileError(ValueError):
    """A line of a HEX file is not a well-formed record."""

    def __init__(self, line_number: int, message: str) -> None:
        self.line_number = line_number
        super().__init__("line %d: %s" % (line_number, message))


@dataclass(frozen=True)
class HexRecord:
    """One record, as read from its text line."""

    text: str  # the line without its line end, starting with ':'
    type: int
    address: int  # the record's 16-bit address field
    data: bytes
    line_number: int

    @property
    def binary(self) -> bytes:
        """The record in binary form: count, address, type, data, checksum."""
        return bytes.fromhex(self.text[1:])


def record_text(record_type: int, address: int, data: bytes = b"") -> str:
    """Formats one record (":LLAAAATT...CC") with its checksum."""
    if len(data) > 255 or not 0 <= address <= 0xFFFF:
        raise ValueError("record too long or address out of range")
    body = bytes([len(data), address >> 8, address & 0xFF, record_type]) + bytes(data)
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper()


def parse(text: str) -> List[HexRecord]:
    """Reads the records of a HEX file's text; blank lines are skipped.

    Raises ``HexFileError`` for a line that is not a record: no ':', odd or
    non-hexadecimal digits, a byte count that does not match, a wrong checksum.
    """
    records = []
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.strip()
        if not line:
            continue
        if not line.startswith(":"):
            raise HexFileError(number, "record does not start with ':'")
        digits = line[1:]
        if not digits or any(c not in string.hexdigits for c in digits) or len(digits) % 2:
            raise HexFileError(number, "not an even number of hexadecimal digits")
        body = bytes.fromhex(digits)
        if len(body) < 5:
            raise HexFileError(number, "record too short")
        if body[0] != len(body) - 5:
            raise HexFileError(number, "byte count %d does not match the record" % body[0])
        if sum(body) & 0xFF:
            raise HexFileError(number, "checksum mismatch")
        records.append(
            HexRecord(text=line, type=body[3], address=(body[1] << 8) | body[2], data=body[4:-1], line_number=number)
        )
    return records


def read(path: Union[str, "os.PathLike[str]"]) -> List[HexRecord]:
    """Reads the records of a HEX file."""
    with open(path, "r", encoding="ascii") as stream:
        return parse(stream.read())


def data_addresses(records: Iterable[HexRecord]) -> Iterator[Tuple[HexRecord, List[int]]]:
    """Each data record with the absolute address of each of its bytes, in file order, up to end of file."""
    base = 0
    for record in records:
        if record.type == DATA:
            yield record, [base + ((record.address + offset) & 0xFFFF) for offset in range(len(record.data))]
        elif record.type == EXTENDED_LINEAR_ADDRESS and len(record.data) == 2:
            base = int.from_bytes(record.data, "big") << 16
        elif record.type == EXTENDED_SEGMENT_ADDRESS and len(record.data) == 2:
            base = int.from_bytes(record.data, "big") << 4
        elif record.type == END_OF_FILE:
            break


class FlashImage:
    """The bytes that data records write, by absolute address."""

    def __init__(self, records: Iterable[HexRecord] = ()) -> None:
        self.bytes: Dict[int, int] = {}
        for record, addresses in data_addresses(records):
            for address, value in zip(addresses, record.data):
                self.bytes[address] = value

    def data_bytes(self) -> int:
        """Number of distinct bytes the image writes."""
        return len(self.bytes)

    def span(self) -> Tuple[int, int]:
        """(start address, length in bytes) from the lowest to the highest written byte; (0, 0) when empty."""
        if not self.bytes:
            return 0, 0
        start = min(self.bytes)
        return start, max(self.bytes) - start + 1

    def contents(self, start: int, length: int) -> bytes:
        """The image's bytes over a range, unwritten bytes as erased flash (0xFF)."""
        return bytes(self.bytes.get(address, ERASED) for address in range(start, start + length))


def _crc_table() -> List[int]:
    table = []
    for byte in range(256):
        crc = byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
        table.append(crc & 0xFFFF)
    return table


_CRC_TABLE = _crc_table()


def crc16_xmodem(data: bytes, crc: int = 0) -> int:
    """CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR); ``crc`` continues a previous one."""
    table = _CRC_TABLE
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ table[(crc >> 8) ^ byte]
    return crc
