"""MacPaint pictures in Pillow.

Importing this package registers the format MACPAINT with Pillow, for
Image.open and Image.save, with the extensions .mac, .pntg and .pnt. The
MacPaint filter module reads and writes the files, through the host library's
C face (libmacpaint-host.so, found from this package's own folder); this
package only hands bytes and pixels across.

    import pillow_macpaint
    from PIL import Image
    Image.open("CHRISTIE.MAC").save("christie.png")

A file opens in mode "1" at 576 x 720; info["name"] holds the name its
MacBinary header stores. A damaged file (rows whose runs cross row ends, a file
cut short) fails to load unless ImageFile.LOAD_TRUNCATED_IMAGES is true; then
what can be read is, and info["recovered"] says how it was read. Saving takes
any mode: alpha is composed onto white, a picture that is not the page's size
is scaled down to fit it and centred on white, and grey and colour are
dithered, as mpconv encodes (save options: name=..., dither="atkinson",
"floyd-steinberg" or "none").
"""

import ctypes
import os

from PIL import Image, ImageFile

from . import _location

__all__ = ["FORMAT", "MacPaintImageFile"]

FORMAT = "MACPAINT"
WIDTH, HEIGHT, ROW_BYTES = 576, 720, 72
PROBE_BYTES = 516  # the most bytes the module's probe reads
INPUT_BYTES = 104320  # the most bytes a load reads
DITHERS = {"atkinson": 0, "floyd-steinberg": 1, "none": 2}


# ---- The C face --------------------------------------------------------------


class _Header(ctypes.Structure):
    _fields_ = [
        ("macbinary", ctypes.c_int32),
        ("version", ctypes.c_uint32),
        ("name", ctypes.c_char * 192),
    ]


class _Opened(ctypes.Structure):
    _fields_ = [
        ("reason", ctypes.c_int32),
        ("probe", ctypes.c_int32),
        ("rows", ctypes.c_int32),
        ("recoverable", ctypes.c_uint32),
        ("rows_kept", ctypes.c_int32),
        ("recovered", ctypes.c_int32),
        ("bits", ctypes.POINTER(ctypes.c_uint8)),
        ("reason_name", ctypes.c_char_p),
        ("words", ctypes.c_char_p),
        ("how", ctypes.c_char_p),
        ("header", _Header),
    ]


class _Saved(ctypes.Structure):
    _fields_ = [
        ("reason", ctypes.c_int32),
        ("file", ctypes.POINTER(ctypes.c_uint8)),
        ("size", ctypes.c_size_t),
        ("reason_name", ctypes.c_char_p),
        ("words", ctypes.c_char_p),
    ]


def _load_library():
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.normpath(os.path.join(here, _location.HOST_LIBRARY))
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise ImportError(f"pillow_macpaint: cannot load the MacPaint host library {path}: {e}") from e
    lib.macpaint_probe.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Header)]
    lib.macpaint_probe.restype = ctypes.c_int
    lib.macpaint_open.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64, ctypes.c_int, ctypes.c_int]
    lib.macpaint_open.restype = ctypes.POINTER(_Opened)
    lib.macpaint_opened_free.argtypes = [ctypes.POINTER(_Opened)]
    lib.macpaint_opened_free.restype = None
    lib.macpaint_save.argtypes = [
        ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_size_t,
        ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32,
    ]
    lib.macpaint_save.restype = ctypes.POINTER(_Saved)
    lib.macpaint_saved_free.argtypes = [ctypes.POINTER(_Saved)]
    lib.macpaint_saved_free.restype = None
    return path, lib


library_path, _lib = _load_library()


def _text(value):
    return value.decode("utf-8", "replace") if value else ""


# ---- Open ------------------------------------------------------------------------


def _accept(prefix):
    # Pillow offers the first 16 bytes; the probe may need up to PROBE_BYTES
    # (a MacBinary header keeps its file type at 65), so fewer decide nothing
    # and the opener runs the probe on as many as it needs.
    if len(prefix) < PROBE_BYTES:
        return True
    return _lib.macpaint_probe(bytes(prefix[:PROBE_BYTES]), PROBE_BYTES, None) == 1


class _Reading:
    """What a load found, for load_end to put in info."""

    how = ""


class MacPaintImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "MacPaint"

    def _open(self):
        head = self.fp.read(PROBE_BYTES)
        header = _Header()
        if _lib.macpaint_probe(head, len(head), ctypes.byref(header)) != 1:
            msg = "not a MacPaint file"
            raise SyntaxError(msg)
        # Pillow 10 keeps the mode behind a read-only property.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = "1"
        else:
            self.mode = "1"
        self._size = (WIDTH, HEIGHT)
        if header.macbinary:
            self.info["name"] = _text(header.name)
        self._reading = _Reading()
        self.tile = [(FORMAT, (0, 0, WIDTH, HEIGHT), 0, self._reading)]

    def load_end(self):
        if self._reading.how:
            self.info["recovered"] = self._reading.how


class _Decoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer):
        reading = self.args[0]
        data = self.fd.read(INPUT_BYTES)
        # One byte more tells a file longer than what the loader reads.
        file_size = len(data) + len(self.fd.read(1))
        recover = 1 if ImageFile.LOAD_TRUNCATED_IMAGES else 0
        opened = _lib.macpaint_open(data, len(data), file_size, recover, 0)
        if not opened:
            raise MemoryError("out of memory")
        try:
            o = opened.contents
            if not o.bits:
                msg = _text(o.words)
                if o.recoverable:
                    msg += " (ImageFile.LOAD_TRUNCATED_IMAGES = True reads what can be read)"
                raise OSError(msg)
            self.set_as_raw(ctypes.string_at(o.bits, ROW_BYTES * HEIGHT), "1;I")  # a set bit black
            if o.recovered:
                reading.how = _text(o.how)
        finally:
            _lib.macpaint_opened_free(opened)
        return -1, 0


# ---- Save ----------------------------------------------------------------------------


def _samples(im):
    """The picture as 8-bit samples the C face takes: (image, channels, bilevel)."""
    if im.mode == "La":
        im = im.convert("LA")  # Pillow converts premultiplied grey to nothing else
    mode = im.mode
    transparency = "transparency" in im.info
    if mode in ("LA", "PA", "RGBA", "RGBa") or transparency:
        if mode == "LA" and not transparency:
            return im, 2, False
        return im.convert("RGBA"), 4, False
    if mode == "1":
        return im.convert("L"), 1, True
    if mode == "L":
        return im, 1, False
    if mode.startswith("I;16"):
        # 16-bit grey to 8 bits, rounded, as the readers scale their samples.
        return im.convert("I").point(lambda v: v / 257 + 0.5).convert("L"), 1, False
    if mode in ("I", "F"):
        return im.convert("L"), 1, False
    if mode == "RGB":
        return im, 3, False
    return im.convert("RGB"), 3, False


def _save(im, fp, filename):
    info = im.encoderinfo
    name = info.get("name")
    if name is None:
        name = os.path.basename(os.fsdecode(filename)) if filename else ""
    dither = info.get("dither", "atkinson")
    if dither not in DITHERS:
        msg = f"unknown dither {dither!r}: one of {', '.join(DITHERS)}"
        raise ValueError(msg)
    pixels, channels, bilevel = _samples(im)
    width, height = pixels.size
    data = pixels.tobytes()
    saved = _lib.macpaint_save(
        data, width, height, width * channels, channels, 1 if bilevel else 0,
        str(name).encode("utf-8", "replace"), DITHERS[dither],
    )
    if not saved:
        raise MemoryError("out of memory")
    try:
        s = saved.contents
        if s.reason != 0:
            raise OSError(_text(s.words))
        fp.write(ctypes.string_at(s.file, s.size))
    finally:
        _lib.macpaint_saved_free(saved)


# ---- Registration -----------------------------------------------------------------------

Image.register_open(FORMAT, MacPaintImageFile, _accept)
Image.register_decoder(FORMAT, _Decoder)
Image.register_save(FORMAT, _save)
Image.register_extensions(FORMAT, [".mac", ".pntg", ".pnt"])
Image.register_mime(FORMAT, "image/x-macpaint")
