"""The Pillow plug-in from an installed tree that was moved.

tests/moved_prefix.sh installs the build, moves the tree and puts its
dist-packages on PYTHONPATH; Debian's python3 and python3-pil run this with
pytest. Pictures are drawn here, made into MacPaint files by netpbm's
pbmtomacp or by hand, and read back against netpbm's macptopbm; saves are held
to mpconv's encoding of the same picture. Files go to pytest's tmp_path only.
"""

import io
import os
import pathlib
import random
import subprocess

import pytest
from PIL import Image, ImageDraw, ImageFile, UnidentifiedImageError

import pillow_macpaint

PREFIX = pathlib.Path(os.environ["MACPAINT_PREFIX"])
MPCONV = PREFIX / "bin" / "mpconv"
WIDTH, HEIGHT, ROW_BYTES = 576, 720, 72
STREAM = "its rows run across row ends, read as one stream"
FIXED_TIME = "1700000000"


def corpus_directory():
    if "MACPAINT_CORPUS" in os.environ:
        return pathlib.Path(os.environ["MACPAINT_CORPUS"])
    # The samples sit beside the project's root.
    root = os.environ.get("MACPAINT_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[3])
    return pathlib.Path(root) / ".." / "shared" / "corpus"


CORPUS = corpus_directory()
# Its samples, not its notes nor what a program run there may leave for a moment.
CORPUS_FILES = sorted(p.name for p in CORPUS.iterdir() if p.suffix != ".md" and not p.name.startswith(".")) \
    if CORPUS.is_dir() else []
# The two files whose runs cross row ends, which the module refuses.
CROSSING = {"macpaint_png__DonHo_4.mac", "macpaint_png__pixarpict.mac"}


# ---- Pictures and files --------------------------------------------------------


def drawn_page():
    """A page of outlines, fills, a diagonal and strokes, mostly white."""
    im = Image.new("1", (WIDTH, HEIGHT), 1)
    d = ImageDraw.Draw(im)
    d.rectangle((20, 30, 300, 200), outline=0, width=3)
    d.ellipse((320, 40, 560, 300), fill=0)
    d.line((0, 719, 575, 0), fill=0, width=2)
    for y in range(360, 700, 12):
        for x in range(30, 540, 40):
            d.line((x, y, x + 25 + (x * y) % 11, y), fill=0, width=2)
    return im


def mac_bits(page):
    """A mode "1" page as MacPaint's rows: a set bit black."""
    return bytes(b ^ 0xFF for b in page.tobytes())


def page_of(bits):
    return Image.frombytes("1", (WIDTH, HEIGHT), bytes(b ^ 0xFF for b in bits))


def pbmtomacp(page, tmp_path):
    pbm = tmp_path / "page.pbm"
    page.save(pbm)
    return subprocess.run(["pbmtomacp", str(pbm)], check=True, capture_output=True).stdout


def macbinary(data_fork, name):
    """A MacBinary header in front of a data fork, as Macs wrote them."""
    header = bytearray(128)
    header[1] = len(name)
    header[2 : 2 + len(name)] = name
    header[65:69] = b"PNTG"
    header[69:73] = b"MPNT"
    header[83:87] = len(data_fork).to_bytes(4, "big")
    return bytes(header) + data_fork + bytes(-len(data_fork) % 128)


def plain_header(version=2):
    return version.to_bytes(4, "big") + bytes(508)


def literal_rows(bits):
    """Each row as one literal run of 72 bytes."""
    return b"".join(bytes([ROW_BYTES - 1]) + bits[y * ROW_BYTES : (y + 1) * ROW_BYTES] for y in range(HEIGHT))


def stream_rows(bits, length=100):
    """Literal runs of `length` bytes that pay no heed to row ends."""
    return b"".join(bytes([len(bits[i : i + length]) - 1]) + bits[i : i + length] for i in range(0, len(bits), length))


def netpbm_reads(path, tmp_path):
    pbm = tmp_path / "netpbm.pbm"
    with open(pbm, "wb") as out:
        subprocess.run(["macptopbm", str(path)], check=True, stdout=out, stderr=subprocess.DEVNULL)
    with Image.open(pbm) as im:
        return im.convert("1").tobytes()


def mpconv_encode(png, out, *options):
    subprocess.run([str(MPCONV), "encode", "-q", *options, str(png), "-o", str(out)], check=True)
    return out.read_bytes()


@pytest.fixture
def strict(monkeypatch):
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", False)


@pytest.fixture
def truncated_allowed(monkeypatch):
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)


# ---- The plug-in Pillow finds ----------------------------------------------------------


def test_registered_from_the_moved_tree(tmp_path):
    extensions = Image.registered_extensions()
    for suffix in (".mac", ".pntg", ".pnt"):
        assert extensions[suffix] == "MACPAINT"
    assert Image.MIME["MACPAINT"] == "image/x-macpaint"
    assert "MACPAINT" in Image.OPEN and "MACPAINT" in Image.SAVE
    assert pathlib.Path(pillow_macpaint.__file__).resolve().is_relative_to(PREFIX.resolve())
    assert pathlib.Path(pillow_macpaint.library_path).resolve().is_relative_to(PREFIX.resolve())
    # The module is loaded at the first call.
    with Image.open(io.BytesIO(macbinary(pbmtomacp(drawn_page(), tmp_path), b"p"))) as im:
        im.load()
    with open("/proc/self/maps") as maps:
        mapped = {pathlib.Path(line.split()[-1]).name for line in maps if str(PREFIX) in line}
    assert {"libmacpaint-host.so", "mac.so", "krn.so"} <= mapped


# ---- Open -----------------------------------------------------------------------------

OPEN_CASES = ["plain from pbmtomacp", "MacBinary", "MacBinary as .pntg", "no suffix", "a file object", "version 2"]


@pytest.mark.parametrize("case", OPEN_CASES)
def test_opens_as_mode_1_at_576_by_720(case, tmp_path, strict):
    page = drawn_page()
    plain = pbmtomacp(page, tmp_path)
    name = "Drawn p\u00e9 page"
    files = {
        "plain from pbmtomacp": ("page.mac", plain, None),
        "MacBinary": ("page.mac", macbinary(plain, name.encode("mac_roman")), name),
        "MacBinary as .pntg": ("page.pntg", macbinary(plain, b"x"), "x"),
        "no suffix": ("page", plain, None),
        "a file object": (None, macbinary(plain, b"In memory"), "In memory"),
        "version 2": ("page.pnt", plain_header(2) + literal_rows(mac_bits(page)), None),
    }
    file_name, data, stored = files[case]
    if file_name:
        (tmp_path / file_name).write_bytes(data)
        source = tmp_path / file_name
    else:
        source = io.BytesIO(data)
    with Image.open(source) as im:
        assert (im.format, im.mode, im.size) == ("MACPAINT", "1", (WIDTH, HEIGHT))
        assert im.info.get("name") == stored
        assert im.tobytes() == page.tobytes()
        assert "recovered" not in im.info


def corpus_cases():
    if not CORPUS_FILES:
        return [pytest.param(None, marks=pytest.mark.skip(reason=f"no MacPaint corpus at {CORPUS}: skipped"))]
    return CORPUS_FILES


@pytest.mark.parametrize("name", corpus_cases())
def test_corpus_reads_as_netpbm_reads_it(name, tmp_path, monkeypatch):
    want = netpbm_reads(CORPUS / name, tmp_path)
    crossing = name in CROSSING
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", False)
    with Image.open(CORPUS / name) as im:
        assert im.format == "MACPAINT"
        if crossing:
            with pytest.raises(OSError, match="a compressed row is corrupt"):
                im.load()
        else:
            assert im.tobytes() == want
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(CORPUS / name) as im:
        assert im.tobytes() == want
        assert im.info.get("recovered") == (STREAM if crossing else None)


def damaged_files(page):
    bits = mac_bits(page)
    rows = literal_rows(bits)
    # Cut inside row 300: rows 0 to 299 whole, the rest white.
    cut = plain_header() + rows[: 300 * (ROW_BYTES + 1) + 10]
    kept = bits[: 300 * ROW_BYTES] + bytes(len(bits) - 300 * ROW_BYTES)
    return {
        "runs across rows": (macbinary(plain_header() + stream_rows(bits), b"s"), STREAM, bits,
                             "a compressed row is corrupt (its runs add up to more than 72 bytes); "
                             "decoding stopped at row 0 of 720"),
        "cut short in row 300": (cut, "it ends after row 300; the rest is white", kept,
                                 "the file ends before its picture does; decoding stopped at row 300 of 720"),
    }


@pytest.mark.parametrize("case", ["runs across rows", "cut short in row 300"])
def test_damaged_files_fail_unless_truncated_images_are_loaded(case, tmp_path, monkeypatch):
    data, how, bits, words = damaged_files(drawn_page())[case]
    (tmp_path / "damaged.mac").write_bytes(data)
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", False)
    with Image.open(tmp_path / "damaged.mac") as im:
        assert (im.format, im.mode, im.size) == ("MACPAINT", "1", (WIDTH, HEIGHT))
        with pytest.raises(OSError) as failed:
            im.load()
        assert str(failed.value) == words + " (ImageFile.LOAD_TRUNCATED_IMAGES = True reads what can be read)"
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(tmp_path / "damaged.mac") as im:
        im.load()
        assert im.info["recovered"] == how
        assert mac_bits(im) == bits


def test_what_recovery_cannot_read_still_fails(tmp_path, truncated_allowed):
    # The headers alone: the probe takes them, and there is no row to keep.
    (tmp_path / "headers.mac").write_bytes(macbinary(plain_header(), b"h"))
    with Image.open(tmp_path / "headers.mac") as im:
        with pytest.raises(OSError, match="the file ends before its picture does; decoding stopped at row 0 of 720$"):
            im.load()


def not_macpaint_files():
    rng = random.Random(5)
    files = {f"random bytes {n}": bytes(rng.getrandbits(8) for _ in range(n)) for n in (3, 515, 516, 20000)}
    files["text"] = b"a" * 3000
    files["empty"] = b""
    files["600 zero bytes"] = bytes(600)
    files["a version that is not MacPaint's"] = plain_header(0x420002) + literal_rows(mac_bits(drawn_page()))
    return files


@pytest.mark.parametrize("case", list(not_macpaint_files()))
def test_what_is_not_macpaint_is_unidentified(case, tmp_path, truncated_allowed):
    data = not_macpaint_files()[case]
    (tmp_path / "file.mac").write_bytes(data)
    with pytest.raises(UnidentifiedImageError):
        Image.open(tmp_path / "file.mac")
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(data), formats=["MACPAINT"])
    if len(data) >= pillow_macpaint.PROBE_BYTES:
        assert not pillow_macpaint._accept(data)


def other_format_pictures():
    rgb = Image.new("RGB", (40, 30))
    rgb.putdata([(x * 6, y * 8, (x * y) % 256) for y in range(30) for x in range(40)])
    return {"PNG": rgb, "GIF": rgb.convert("P"), "BMP": rgb, "TIFF": rgb, "PPM": rgb, "PNG, 1 bit": drawn_page()}


@pytest.mark.parametrize("case", list(other_format_pictures()))
def test_other_formats_still_open_as_themselves(case, tmp_path):
    picture = other_format_pictures()[case]
    fmt = case.split(",")[0]
    # Named .mac too: Pillow goes by content.
    for name in ("picture", "picture.mac"):
        picture.save(tmp_path / name, format=fmt)
        with Image.open(tmp_path / name) as im:
            assert im.format == fmt
            assert im.convert("RGB").tobytes() == picture.convert("RGB").tobytes()


# ---- Save ---------------------------------------------------------------------------------


def ramp(mode, size, alpha=False):
    im = Image.new("RGBA", size)
    w, h = size
    im.putdata([(x * 255 // w, y * 255 // h, (x * y) % 256, (x + 2 * y) % 256 if alpha else 255)
                for y in range(h) for x in range(w)])
    return im.convert(mode)


def save_cases():
    grey16 = Image.new("I;16", (300, 200))
    grey16.putdata([(x * 65535) // 299 for y in range(200) for x in range(300)])
    palette = ramp("RGB", (120, 90)).quantize(64)
    clear = palette.copy()
    clear.info["transparency"] = 5
    return {
        "1, the page": (drawn_page(), ()),
        "1, another size": (drawn_page().crop((0, 0, 200, 150)), ()),
        "L": (ramp("L", (700, 900)), ()),
        "LA": (ramp("LA", (300, 200), alpha=True), ("--dither", "floyd-steinberg")),
        "RGB": (ramp("RGB", (1000, 300)), ("--dither", "none")),
        "RGBA": (ramp("RGBA", (576, 720), alpha=True), ()),
        "P": (palette, ()),
        "P with a transparent colour": (clear, ()),
        "I;16": (grey16, ()),
    }


@pytest.mark.parametrize("case", list(save_cases()))
def test_saves_any_mode_as_mpconv_encodes_it(case, tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", FIXED_TIME)
    picture, options = save_cases()[case]
    (tmp_path / "ours").mkdir()
    (tmp_path / "theirs").mkdir()
    dither = options[1] if options else "atkinson"
    picture.save(tmp_path / "ours" / "picture.mac", dither=dither)
    # mpconv reads the same picture from a PNG, which holds every sample exactly.
    picture.save(tmp_path / "picture.png")
    want = mpconv_encode(tmp_path / "picture.png", tmp_path / "theirs" / "picture.mac", *options)
    assert (tmp_path / "ours" / "picture.mac").read_bytes() == want
    with Image.open(tmp_path / "ours" / "picture.mac") as back:
        assert (back.mode, back.size, back.info["name"]) == ("1", (WIDTH, HEIGHT), "picture.mac")
        if case == "1, the page":
            assert back.tobytes() == picture.tobytes()


@pytest.mark.parametrize("mode", ["CMYK", "YCbCr", "LAB", "HSV", "RGBX", "I", "F", "La", "RGBa", "PA"])
def test_saves_modes_png_cannot_hold(mode, tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", FIXED_TIME)
    picture = ramp("RGBA", (200, 100), alpha=mode in ("La", "RGBa", "PA"))
    picture = picture.convert("LA").convert(mode) if mode == "La" else picture.convert(mode)
    out = io.BytesIO()
    picture.save(out, format="MACPAINT")
    with Image.open(io.BytesIO(out.getvalue())) as back:
        assert (back.format, back.mode, back.size) == ("MACPAINT", "1", (WIDTH, HEIGHT))
        black = back.histogram()[0]
        assert 0 < black < WIDTH * HEIGHT // 2, "the picture, dithered, on a white page"


def test_save_options(tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", FIXED_TIME)
    picture = ramp("RGB", (160, 120))
    picture.save(tmp_path / "picture.png")
    picture.save(tmp_path / "named.mac", name="Christie Brinkley")
    assert (tmp_path / "named.mac").read_bytes() == mpconv_encode(
        tmp_path / "picture.png", tmp_path / "want.mac", "--name", "Christie Brinkley")
    with Image.open(tmp_path / "named.mac") as back:
        assert back.info["name"] == "Christie Brinkley"
    # A file object without a name stores no name.
    out = io.BytesIO()
    picture.save(out, format="MACPAINT")
    assert out.getvalue()[1] == 0
    with pytest.raises(ValueError, match="unknown dither 'blue-noise'"):
        picture.save(tmp_path / "x.mac", dither="blue-noise")


def test_a_page_saved_opens_to_the_same_pixels(tmp_path):
    page = Image.frombytes("1", (WIDTH, HEIGHT), random.Random(3).randbytes(WIDTH * HEIGHT // 8))
    page.save(tmp_path / "noise.mac")
    with Image.open(tmp_path / "noise.mac") as back:
        assert back.tobytes() == page.tobytes()
    assert netpbm_reads(tmp_path / "noise.mac", tmp_path) == page.tobytes()
