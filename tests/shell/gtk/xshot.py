"""Screenshots through the window system: `xwd -root` read as pixels, written as PNG."""
import struct
import subprocess
import zlib


class Shot:
    def __init__(self, width, height, rows):
        self.width = width
        self.height = height
        self.rows = rows  # one bytes object of RGB triples per row

    def pixel(self, x, y):
        r = self.rows[y]
        return tuple(r[3 * x:3 * x + 3])

    def colours(self, x0=0, y0=0, x1=None, y1=None, step=4):
        x1 = self.width if x1 is None else x1
        y1 = self.height if y1 is None else y1
        seen = set()
        for y in range(y0, y1, step):
            for x in range(x0, x1, step):
                seen.add(self.pixel(x, y))
        return seen

    def crop(self, x, y, w, h):
        return Shot(w, h, [row[3 * x:3 * (x + w)] for row in self.rows[y:y + h]])

    def png(self, path):
        raw = b"".join(b"\x00" + row for row in self.rows)

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
            f.write(chunk(b"IEND", b""))


def parse_xwd(data):
    fields = struct.unpack(">25I", data[:100])
    header_size, _version, pixmap_format, _depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    ncolors = fields[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise ValueError("expected a 24- or 32-bit ZPixmap, got format %d, %d bits" % (pixmap_format, bits_per_pixel))
    step = bits_per_pixel // 8
    offset = header_size + 12 * ncolors
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        s = 0
        while mask and not mask & 1:
            mask >>= 1
            s += 1
        return s

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    for y in range(height):
        start = offset + y * bytes_per_line
        line = data[start:start + step * width]
        if step == 4:
            words = struct.unpack(order + "%dI" % width, line)
        else:
            big = byte_order != 0
            words = [int.from_bytes(line[i:i + 3], "big" if big else "little") for i in range(0, len(line), 3)]
        row = bytearray()
        for w in words:
            row += bytes(((w & red_mask) >> rs, (w & green_mask) >> gs, (w & blue_mask) >> bs))
        rows.append(bytes(row))
    return Shot(width, height, rows)


def take(display, window="root"):
    args = ["xwd", "-silent", "-display", display]
    args += ["-root"] if window == "root" else ["-id", str(window)]
    return parse_xwd(subprocess.run(args, check=True, capture_output=True, timeout=30).stdout)
