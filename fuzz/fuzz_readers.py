"""Fuzzes the file readers with atheris: the ASCII table reader (io.read of a
.txt file), the FITS table reader (io.read of a .fits file), the bias-table
reader (io.read_bias_table, FITS or ASCII by the first byte of the input) and
the mask reader (Mask of a FITS file). Run by hand, like bench/, never in CI:

    python -m pip install atheris healpy astropy
    python fuzz/fuzz_readers.py seed CORPUS            # small valid files, as the tests write them
    nice python fuzz/fuzz_readers.py fits CORPUS/fits -max_total_time=600 -timeout=10 -rss_limit_mb=4096

with ascii, fits, bias or mask as the reader. The input is written to a file
that the reader opens (gzip inputs are read by content, as the readers do).
Every other FITS input (by its length) is written under a path longer than
the FITS library takes, which the readers open through its descriptor. A
gzip input that gzip reads is read again as the plain file it inflates to,
and the two reads must agree (the same values, or both refused), however
far the gzip one inflates; a gzip input with a member that zlib finds
corrupt or cut short (among those the readers read, up to what starts no
member) must be refused. A failure is a crash, a run over -timeout
seconds, a disagreement, a corrupt member read, or an exception other than
pravol.Error or MemoryError: libFuzzer stops and writes the input to
crash-<hash> or timeout-<hash>. The FITS inputs are mutated by card as well
as by byte: a card's value, or a whole card, is replaced by one of the
values below, which aim at the library's fixed-size buffers and
conversions, or by a card that the library takes for END; and by member: the
input is packed as gzip members of stored blocks, at times with zeros after
it, and one byte of a member altered, which leaves its deflate data valid
but not its checksum. fuzz/run.sh builds the module with coverage and runs
this; see there.
"""

import atexit
import gzip
import lzma
import os
import pathlib
import random
import shutil
import struct
import sys
import tempfile
import zipfile
import zlib

import atheris
import numpy as np

with atheris.instrument_imports():
    import pravol
    from pravol import io

READERS = ("ascii", "fits", "bias", "mask")
CARD = 80
BLOCK = 2880

VALUES = [
    b"A" * 70, b"'" + b"A" * 68 + b"'", b"'" + b"A" * 69, b"'AAAA", b"''", b"'", b"1" * 30, b"-" + b"9" * 40,
    b"9223372036854775807", b"9223372036854775808", b"-9223372036854775809", b"18446744073709551616",
    b"100000000", b"0", b"-1", b"1E400", b"1E-400", b"1.0000000000000000000000000001E400", b"1D5", b"NaN",
    b"T", b"F", b"(1, 2", b"(1.0, 2.0)", b"'1D      '", b"'1K      '", b"'1J      '", b"'1E      '",
    b"'1A      '", b"'100A    '", b"'1PD(10) '", b"'0D      '", b"'9999999D'", b"'E15.7   '", b"'I10     '",
    b"'(1,2,3) '", b"'NESTED  '", b"'RING    '", b"/ comment", b"", b" " * 70,
]
NAMES = [b"TTYPE1  = ", b"TFORM1  = ", b"TUNIT1  = ", b"TSCAL1  = ", b"TZERO1  = ", b"TNULL1  = ", b"TDIM1   = ",
         b"TBCOL1  = ", b"THEAP   = ", b"NAXIS1  = ", b"NAXIS2  = ", b"PCOUNT  = ", b"TFIELDS = ", b"NSIDE   = ",
         b"ORDERING= ", b"ZIMAGE  = ", b"BITPIX  = ", b"NAXIS   = ", b"GCOUNT  = ", b"BLANK   = ", b"END     ",
         b"CONTINUE  ", b"HIERARCH TTYPE1 = ", b"COMMENT   ", b"        "]
# Whole cards whose name the library reads as END, and a real END card.
END_CARDS = [b"END     / a comment", b"HIERARCH END = 3", b"END= 3", b"END      = 3", b"END=", b"END"]

folder = pathlib.Path(tempfile.mkdtemp(prefix="pravol_fuzz_"))
atexit.register(shutil.rmtree, folder, ignore_errors=True)


def read_ascii(data):
    path = folder / "table.txt"
    path.write_bytes(data)
    io.read(path, ["x", "1"], integer_columns=["n"])
    io.read(path, ["0", "2"])


# Longer than the 1024 bytes of a name that the FITS library takes.
long_folder = folder.joinpath(*["d" * 200] * 6)
long_folder.mkdir(parents=True)


def fits_path(data, name):
    return (long_folder if len(data) % 2 else folder) / name


def outcome(read, path):
    """What read(path) returns, or the kind of error it raises."""
    try:
        return read(path)
    except (pravol.Error, MemoryError) as error:
        return type(error).__name__


def inflated(data):
    """What the gzip members of data that the readers read inflate to, as
    zlib (and gzip -t) finds them, or None when one is corrupt or cut short:
    members follow each other, zero bytes between them, until bytes that
    start no member. (gzip.decompress is laxer: it takes a member whose
    header sets a reserved flag.)"""
    at = 0
    pieces = []
    while data[at:at + 2] == b"\x1f\x8b":
        member = zlib.decompressobj(16 + zlib.MAX_WBITS)
        try:
            pieces.append(member.decompress(data[at:]))
        except zlib.error:
            return None
        if not member.eof:
            return None
        at = len(data) - len(member.unused_data)
        while at < len(data) and data[at] == 0:
            at += 1
    return b"".join(pieces)


def refused_if_corrupt(data, first):
    """Fails when a gzip input with a corrupt member read without an error."""
    if data[:2] == b"\x1f\x8b" and not isinstance(first, str) and inflated(data) is None:
        raise AssertionError(f"a gzip file with a corrupt member reads {first!r:.200}")


def agrees_with_plain(data, read, first):
    """Reads what a gzip input inflates to as a plain file, and fails unless
    that read agrees with first, the gzip read's outcome."""
    plain = inflated(data) if data[:2] == b"\x1f\x8b" else None
    if plain is None:
        return
    path = folder / "inflated.fits"
    path.write_bytes(plain)
    second = outcome(read, path)
    if repr(first) != repr(second) and not (isinstance(first, str) and isinstance(second, str)):
        raise AssertionError(f"the gzip file reads {first!r:.200}, the file it inflates to {second!r:.200}")


def read_table(path):
    return io.read(path, ["x"]).values.tobytes()


def read_fits(data):
    path = fits_path(data, "table.fits")
    path.write_bytes(data)
    first = outcome(read_table, path)
    refused_if_corrupt(data, first)
    agrees_with_plain(data, read_table, first)
    io.read(path, ["x", "j"], integer_columns=["n"])


def read_bias(data):
    path = folder / ("bias.fits" if data[:1] == b"F" else "bias.txt")
    path.write_bytes(data[1:])
    io.read_bias_table(path)


def mask_of(path):
    mask = pravol.Mask(str(path))
    return mask.nside, mask.sky_area_deg2


def read_mask(data):
    path = fits_path(data, "mask.fits")
    path.write_bytes(data)
    first = outcome(mask_of, path)
    refused_if_corrupt(data, first)
    agrees_with_plain(data, mask_of, first)


def one_input(read):
    def run(data):
        try:
            read(data)
        except (pravol.Error, MemoryError):
            pass
    return run


def mutate_card(data, seed):
    """Replaces the value or the whole of one header card of a FITS input."""
    rng = random.Random(seed)
    compressed = data[:2] == b"\x1f\x8b"
    if compressed:
        try:
            data = gzip.decompress(data)
        except Exception:
            return None
    cards = min(len(data), 3 * BLOCK) // CARD
    if cards == 0:
        return None
    at = rng.randrange(cards) * CARD
    if rng.random() < 0.1:
        mutated = data[:at] + rng.choice(END_CARDS).ljust(CARD) + data[at + CARD:]
        return gzip.compress(mutated, mtime=0) if compressed else mutated
    card = bytearray(data[at:at + CARD])
    if rng.random() < 0.3:
        name = rng.choice(NAMES)
        card[:len(name)] = name
    value = rng.choice(VALUES)
    if rng.random() < 0.2:
        value = bytes(rng.choice(b" '/=()0123456789ETFAD.+-\x00\x09\xff") for _ in range(rng.randrange(1, 71)))
    card[10:] = value[:70].ljust(70)
    mutated = data[:at] + bytes(card) + data[at + CARD:]
    return gzip.compress(mutated, mtime=0) if compressed else mutated


def stored_member(data, a, b):
    """One gzip member of data, deflated but for data[a:b], which a stored
    block holds as it is; and where that block's bytes start."""
    head = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" + head.compress(data[:a]) + head.flush(zlib.Z_FULL_FLUSH)
    raw += b"\x00" + struct.pack("<HH", b - a, 0xFFFF ^ (b - a))
    start = len(raw)
    tail = zlib.compressobj(9, zlib.DEFLATED, -15)
    raw += data[a:b] + tail.compress(data[b:]) + tail.flush()
    return raw + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF), start


def mutate_member(data, seed, max_size):
    """Packs a FITS input (a gzip one inflated) as one to three gzip
    members, at times with zeros after it in the last one, a piece of one
    member in a stored block, in which its bytes stand as they are; then
    alters one byte of that member after its gzip header, mostly of the
    stored piece, which leaves its deflate data valid but not its checksum."""
    rng = random.Random(seed)
    if data[:2] == b"\x1f\x8b":
        try:
            data = gzip.decompress(data)
        except Exception:
            return None
    if not data:
        return None
    if rng.random() < 0.5:
        data += bytes(rng.choice([80, 2880, 3 * BLOCK, 100_000]))
    cuts = sorted(rng.randrange(len(data)) for _ in range(rng.randrange(3)))
    bounds = [0, *cuts, len(data)]
    pieces = [data[a:b] for a, b in zip(bounds, bounds[1:])]
    members = [gzip.compress(piece, mtime=0) for piece in pieces]
    k = rng.randrange(len(pieces))
    piece = pieces[k]
    room = max_size - sum(len(m) for m in members) - 40
    if room < 1 or not piece:
        return None
    a = rng.randrange(len(piece))
    b = min(len(piece), a + rng.randrange(1, min(room, 65535) + 1))
    member, start = stored_member(piece, a, b)
    member = bytearray(member)
    at = rng.randrange(start, start + b - a) if rng.random() < 0.8 else rng.randrange(10, len(member))
    member[at] ^= 1 << rng.randrange(8)
    members[k] = bytes(member)
    packed = b"".join(members)
    return packed if len(packed) <= max_size else None


# Starts of compressed files and archives, and near misses of them, that the
# ASCII reader must refuse or read as text.
STARTS = [
    b"\x1f\x8b", b"\x1f\x9d", b"\x1f\xa0", b"BZh9", b"\xfd7zXZ\x00", b"7z\xbc\xaf\x27\x1c", b"PK\x03\x04",
    b"PK\x05\x06", b"PK\x07\x08", b"\x28\xb5\x2f\xfd", b"\x5f\x2a\x4d\x18", b"SIMPLE  =", b"\xef\xbb\xbf",
    b"\xff\xfe", b"\xfe\xff", b"\xff\xfe\x00\x00", b"\x00\x00\xfe\xff",
    b"\x5d\x00\x00\x80\x00" + b"\xff" * 8 + b"\x00", b"\x00\x00\x10\x00\x00" + b"\x00" * 8 + b"\x00",
    b"\xe1\x00\x00\x00\x01" + b"\x00" * 8 + b"\x00", b"\x5d\x00\x00\x80\x00" + b"\x00" * 7 + b"\x40\x00",
    b"\x00", b"\x00\x00\x00", b"1\x00", b"\x00\n",
]


def mutate_start(data, seed):
    """Puts a compressed file's start before the input, or writes the input
    as UTF-16 or UTF-32, with or without a byte-order mark."""
    rng = random.Random(seed)
    if rng.random() < 0.5:
        return rng.choice(STARTS) + data[rng.randrange(2):]
    text = data.decode("latin-1")
    encoding = rng.choice(["utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be", "utf-16", "utf-32"])
    return text.encode(encoding)


def custom_mutator(reader):
    def mutator(data, max_size, seed):
        if reader == "ascii" and random.Random(seed).random() < 0.2:
            mutated = mutate_start(data, seed)
            if len(mutated) <= max_size:
                return mutated
        if reader in ("fits", "mask") and random.Random(seed + 1).random() < 0.1:
            mutated = mutate_member(data, seed, max_size)
            if mutated is not None:
                return mutated
        if reader != "ascii" and random.Random(seed).random() < 0.5:
            prefix = data[:1] if reader == "bias" else b""
            body = data[1:] if reader == "bias" else data
            mutated = mutate_card(body, seed)
            if mutated is not None and len(prefix + mutated) <= max_size:
                return prefix + mutated
        return atheris.Mutate(data, max_size)
    return mutator


def write_seeds(root):
    """Small valid files like those the tests write."""
    import healpy
    from astropy.io import fits

    root = pathlib.Path(root)
    for reader in READERS:
        (root / reader).mkdir(parents=True, exist_ok=True)
    columns = [io.Column("x", [0.5, np.nan, -2.0], description="position", unit="Mpc/h"),
               io.Column("n", [1, -2, 3], type="K"), io.Column("j", [4, 5, 6], type="J", unit="1")]
    keywords = [("NOBJECTS", "3", "rows"), ("VERSION", "0.1.0", ""), ("LONG", "v" * 60 + "''", "")]
    io.write(root / "ascii" / "table.txt", columns, keywords=keywords)
    # Lines ended by a carriage return alone, and Fortran exponents.
    (root / "ascii" / "fortran.txt").write_bytes(b"###   x   1   n\r1.5D3 -2d-1 7\r.5D+1 3 8\r")
    # Compressed text, archives and text without a byte-order mark, which the reader refuses.
    text = (root / "ascii" / "table.txt").read_bytes()
    (root / "ascii" / "table.txt.xz").write_bytes(lzma.compress(text))
    (root / "ascii" / "table.txt.lzma").write_bytes(lzma.compress(text, format=lzma.FORMAT_ALONE, preset=0))
    (root / "ascii" / "table.txt.gz").write_bytes(gzip.compress(text, mtime=0))
    with zipfile.ZipFile(root / "ascii" / "table.zip", "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("table.txt", text)
    (root / "ascii" / "utf16.txt").write_bytes(text.decode().encode("utf-16-le"))
    (root / "ascii" / "utf32.txt").write_bytes(text.decode().encode("utf-32-be"))
    # Lines that begin with NUL bytes, which the reader skips.
    (root / "ascii" / "nul.txt").write_bytes(b"\x00\x00x\n1 2 3\n" + b"\x00" * 64)
    io.write(root / "fits" / "table.fits", columns, keywords=keywords)
    io.write(root / "fits" / "table.fits.gz", columns)
    # Two gzip members, as cat a.gz b.gz makes.
    plain = (root / "fits" / "table.fits").read_bytes()
    (root / "fits" / "members.fits.gz").write_bytes(gzip.compress(plain[:3000], mtime=0) +
                                                     gzip.compress(plain[3000:], mtime=0))
    # Zeros after the table in its member, and an HDU after it.
    (root / "fits" / "zeros.fits.gz").write_bytes(gzip.compress(plain + bytes(100_000), mtime=0))
    with fits.open(root / "fits" / "table.fits") as hdus:
        hdus = [fits.PrimaryHDU(np.arange(60.0).reshape(6, 10)), fits.BinTableHDU(hdus[1].data, hdus[1].header),
                fits.ImageHDU(np.zeros((3, 3)))]
        fits.HDUList(hdus).writeto(folder / "three.fits", overwrite=True)
    (root / "fits" / "three.fits.gz").write_bytes(gzip.compress((folder / "three.fits").read_bytes(), mtime=0))
    io.write(root / "fits" / "empty.fits", [io.Column(c.name, [], type=c.type) for c in columns])
    ascii_hdu = fits.TableHDU.from_columns([fits.Column(name="x", format="E15.7", array=[1.5, 2.0]),
                                            fits.Column(name="n", format="I10", array=[4, 5]),
                                            fits.Column(name="j", format="I10", array=[6, 7])])
    fits.HDUList([fits.PrimaryHDU(), ascii_hdu]).writeto(root / "fits" / "ascii.fits", overwrite=True)
    bias = [io.Column("REDSHIFT", [0.1, 0.5, 1.0]), io.Column("BIAS", [1.2, 1.4, 1.9])]
    io.write(folder / "bias.fits", bias)
    io.write(folder / "bias.txt", bias)
    (root / "bias" / "bias.fits").write_bytes(b"F" + (folder / "bias.fits").read_bytes())
    (root / "bias" / "bias.txt").write_bytes(b"A" + (folder / "bias.txt").read_bytes())
    for nside, nest, name in [(1, False, "ring1.fits"), (2, True, "nest2.fits"), (16, False, "ring16.fits.gz")]:
        values = np.arange(12 * nside * nside, dtype=np.float32) % 3 - 1
        healpy.write_map(str(root / "mask" / name), values, nest=nest, overwrite=True)
    plain = gzip.decompress((root / "mask" / "ring16.fits.gz").read_bytes())
    (root / "mask" / "zeros16.fits.gz").write_bytes(gzip.compress(plain + bytes(100_000), mtime=0))
    (root / "mask" / "members16.fits.gz").write_bytes(gzip.compress(plain[:5000], mtime=0) +
                                                      gzip.compress(plain[5000:], mtime=0))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "seed":
        write_seeds(sys.argv[2])
        return
    if len(sys.argv) < 2 or sys.argv[1] not in READERS:
        sys.exit(f"usage: {sys.argv[0]} seed CORPUS | {{{','.join(READERS)}}} CORPUS_DIR [libFuzzer options]")
    reader = sys.argv.pop(1)
    read = {"ascii": read_ascii, "fits": read_fits, "bias": read_bias, "mask": read_mask}[reader]
    atheris.Setup(sys.argv, one_input(read), custom_mutator=custom_mutator(reader))
    atheris.Fuzz()


if __name__ == "__main__":
    main()
