#!/usr/bin/env python3
"""Writes the seed archives of fuzz_archive into tests/fuzz/corpus/fuzz_archive/.

Each seed is a small release-like tree or one of the entries the extraction must
refuse. Run again after changing this file; the output is committed (each < 4 KB)."""
import gzip
import io
import os
import tarfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_archive")


def entry(name, kind=tarfile.REGTYPE, data=b"", link="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1765800000
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, data


def tar_bytes(entries):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for info, data in entries:
            tar.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
    raw = buffer.getvalue()
    # The two zero blocks that end an archive are enough; drop the record padding.
    end = len(raw)
    while end >= 1024 and raw[end - 512:end] == bytes(512) and raw[end - 1024:end - 512] == bytes(512):
        end -= 512
    return raw[: end + 512]


def write(name, entries, compress=True):
    raw = tar_bytes(entries)
    data = gzip.compress(raw, compresslevel=9, mtime=0) if compress else raw
    assert len(data) < 4096, name
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    tree = [
        entry("./", tarfile.DIRTYPE, mode=0o755),
        entry("./bin/", tarfile.DIRTYPE, mode=0o755),
        entry("./bin/zelbra-desktop", data=b"\x7fELF fake program\n", mode=0o755),
        entry("./lib/zelbra-desktop/liblivekit_ffi.so", data=b"fake library\n"),
        entry("./share/doc/README", data="Zażółć gęślą jaźń\n".encode()),
        entry("./bin/zelbra", tarfile.SYMTYPE, link="zelbra-desktop"),
        entry("./current", tarfile.SYMTYPE, link="share/doc"),
    ]
    write("release_tree.tar.gz", tree)
    write("release_tree.tar", [tree[1], tree[2], tree[5]], compress=False)
    write("link_outside.tar.gz", [entry("bin/escape", tarfile.SYMTYPE, link="../../etc")])
    write("link_absolute.tar.gz", [entry("escape", tarfile.SYMTYPE, link="/etc/passwd")])
    write("write_through_link.tar.gz",
          [entry("d", tarfile.SYMTYPE, link="sub"), entry("sub/", tarfile.DIRTYPE), entry("d/file", data=b"x")])
    write("dotdot_name.tar.gz", [entry("a/../../outside", data=b"x")])
    write("absolute_name.tar.gz", [entry("/tmp/zelbra-fuzz-outside", data=b"x")])
    write("hard_link.tar.gz", [entry("a", data=b"x"), entry("b", tarfile.LNKTYPE, link="a")])
    write("fifo.tar", [entry("pipe", tarfile.FIFOTYPE)], compress=False)
    write("duplicate.tar", [entry("a", data=b"1"), entry("a", data=b"2")], compress=False)
    write("setuid_mode.tar", [entry("run", data=b"#!/bin/sh\n", mode=0o6777)], compress=False)


if __name__ == "__main__":
    main()
