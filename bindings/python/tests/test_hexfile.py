"""Intel HEX reading, the flash image and its CRC."""

import unittest

import simulator  # noqa: F401  (puts the package on the path)
from tavix import hexfile


class CrcTest(unittest.TestCase):
    def test_known_values(self):
        for data, crc in [(b"", 0), (b"123456789", 0x31C3), (b"\x01", 0x1021), (b"\x05", 0x50A5)]:
            with self.subTest(data=data):
                self.assertEqual(hexfile.crc16_xmodem(data), crc)


class RecordTest(unittest.TestCase):
    def test_record_text_round_trip(self):
        text = hexfile.record_text(hexfile.DATA, 0x0100, bytes([0x21, 0x46, 0x01]))
        self.assertEqual(text, ":0301000021460194")
        self.assertEqual(hexfile.record_text(hexfile.END_OF_FILE, 0), ":00000001FF")
        (record,) = hexfile.parse("  " + text + "\r\n\n")
        self.assertEqual((record.type, record.address, record.data, record.line_number), (0, 0x100, b"\x21\x46\x01", 1))
        self.assertEqual(record.text, text)
        self.assertEqual(record.binary, bytes.fromhex(text[1:]))

    def test_malformed_lines_name_their_line(self):
        good = ":00000001FF"
        cases = [
            ("no colon", "00000001FF"),
            ("odd digits", ":00000001F"),
            ("not hex", ":0000000XFF"),
            ("too short", ":000001"),
            ("count mismatch", ":01000000FF"),
            ("checksum", ":00000001FE"),
        ]
        for label, bad in cases:
            with self.subTest(label):
                with self.assertRaises(hexfile.HexFileError) as caught:
                    hexfile.parse(good + "\n\n" + bad + "\n")
                self.assertEqual(caught.exception.line_number, 3)


class FlashImageTest(unittest.TestCase):
    def test_addresses_span_and_gaps(self):
        text = "\n".join(
            [
                hexfile.record_text(hexfile.DATA, 0x0010, b"\x01\x02"),
                hexfile.record_text(hexfile.EXTENDED_LINEAR_ADDRESS, 0, b"\x00\x01"),
                hexfile.record_text(hexfile.DATA, 0x0000, b"\xaa"),
                hexfile.record_text(hexfile.EXTENDED_SEGMENT_ADDRESS, 0, b"\x00\x10"),  # base 0x100
                hexfile.record_text(hexfile.DATA, 0x0004, b"\xbb"),
                hexfile.record_text(hexfile.START_LINEAR_ADDRESS, 0, b"\x00\x00\x00\x10"),
                hexfile.record_text(hexfile.END_OF_FILE, 0),
                hexfile.record_text(hexfile.DATA, 0x0000, b"\xcc"),  # after the end: not part of the image
            ]
        )
        image = hexfile.FlashImage(hexfile.parse(text))
        self.assertEqual(image.bytes, {0x10: 1, 0x11: 2, 0x10000: 0xAA, 0x104: 0xBB})
        self.assertEqual(image.span(), (0x10, 0x10000 - 0x10 + 1))
        self.assertEqual(image.contents(0x0F, 4), b"\xff\x01\x02\xff")
        self.assertEqual(hexfile.FlashImage().span(), (0, 0))


if __name__ == "__main__":
    unittest.main()
