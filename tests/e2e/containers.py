"""Export files as an encoder leaves them when it has finished: the bridge returns an MP4, MOV,
WebM or MXF only once its container is whole, so a test that means "a finished export" wraps
its bytes in the smallest complete container of the name's kind. The payload stands where the
media data would, unchanged, so different payloads still make different files and the same
payload the same file."""

from __future__ import annotations

import struct
from pathlib import PurePath

# The brand box every ISO base media file starts with, and an index holding only its header.
_FTYP = struct.pack(">I", 24) + b"ftypisom" + b"\0\0\2\0" + b"isommp41"
_MOOV = struct.pack(">I", 8 + 8 + 100) + b"moov" + struct.pack(">I", 8 + 100) + b"mvhd" + bytes(100)

# An EBML header naming the "webm" document type.
_EBML = b"\x1A\x45\xDF\xA3" + bytes([0x80 | 7]) + b"\x42\x82\x84webm"
_SEGMENT = b"\x18\x53\x80\x67"

_PARTITION = b"\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02\x01\x01"
_HEADER_PARTITION, _FOOTER_PARTITION = 0x02, 0x04


def kind_of(name) -> str:
    """The lower-case extension of a file name or path: ".mp4", ".webm", ..."""
    return PurePath(str(name)).suffix.lower()


def _partition_pack(kind: int, footer_at: int) -> bytes:
    # MajorVersion, MinorVersion, KAGSize, ThisPartition, PreviousPartition, FooterPartition,
    # HeaderByteCount, IndexByteCount, IndexSID, BodyOffset, BodySID, OperationalPattern, and an
    # empty batch of essence containers.
    value = (struct.pack(">HHIQQQQQIQI", 1, 3, 1, 0, 0, footer_at, 0, 0, 0, 0, 1)
             + b"o" * 16 + struct.pack(">II", 0, 16))
    key = _PARTITION + bytes([kind, 0x04, 0x00])
    return key + b"\x83" + len(value).to_bytes(3, "big") + value


def frame(payload_size: int, kind: str) -> tuple[bytes, bytes]:
    """What goes before and after `payload_size` bytes of media data to make a complete file of
    `kind` (a name or an extension); two empty strings for a kind that has no container. Lets
    a large file be written as head, streamed payload, tail."""
    text = str(kind).lower()
    kind = text if text.startswith(".") and text.count(".") == 1 and "/" not in text \
        else kind_of(text)
    if kind in (".mp4", ".mov"):
        # A 64-bit media box, so that any payload size fits the same head.
        head = _FTYP + struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 16 + payload_size)
        return head, _MOOV
    if kind == ".webm":
        # A Segment whose size is known: eight bytes, the form a finished writer fills in.
        return _EBML + _SEGMENT + b"\x01" + payload_size.to_bytes(7, "big"), b""
    if kind == ".mxf":
        header_length = len(_partition_pack(_HEADER_PARTITION, 0))
        footer_at = header_length + payload_size
        return (_partition_pack(_HEADER_PARTITION, footer_at),
                _partition_pack(_FOOTER_PARTITION, footer_at))
    return b"", b""


def media(payload: bytes, kind) -> bytes:
    """`payload` as the media data of a complete file of `kind` (a name, a path or an
    extension); the payload itself for a kind without a container."""
    head, tail = frame(len(payload), kind)
    return head + payload + tail
