#!/usr/bin/env python3
"""Takes from a verified `livekit` wheel what the build needs: the FFI library, its
header, and the serialized descriptors embedded in livekit/rtc/_proto/*_pb2.py, written
as one FileDescriptorSet (so the descriptors and the library come from one wheel).

Usage: livekit_extract.py WHEEL OUT_DIR

Writes OUT_DIR/liblivekit_ffi.so, OUT_DIR/livekit_ffi.h (when the wheel has it),
OUT_DIR/ffi-descriptors.pb and OUT_DIR/ffi-protos.txt (the .proto names in the set,
dependencies first, one a line). Standard library only: the _pb2.py files are parsed,
never imported or run."""
import ast
import os
import pathlib
import sys
import zipfile

RESOURCES = "livekit/rtc/resources/"
PROTO_DIR = "livekit/rtc/_proto/"


def fail(message: str) -> None:
    sys.exit(f"livekit_extract: {message}")


def varint(data: bytes, pos: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
        shift += 7


def encode_varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def name_and_deps(descriptor: bytes) -> tuple[str, list[str]]:
    """FileDescriptorProto: name = 1, dependency = 3 (both strings); the rest is skipped."""
    name, deps, pos = None, [], 0
    while pos < len(descriptor):
        key, pos = varint(descriptor, pos)
        field, wire = key >> 3, key & 7
        if wire == 0:
            _, pos = varint(descriptor, pos)
        elif wire == 1:
            pos += 8
        elif wire == 5:
            pos += 4
        elif wire == 2:
            length, pos = varint(descriptor, pos)
            value = descriptor[pos:pos + length]
            if len(value) != length:
                raise ValueError("truncated field")
            pos += length
            if field == 1:
                name = value.decode("utf-8")
            elif field == 3:
                deps.append(value.decode("utf-8"))
        else:
            raise ValueError(f"unexpected wire type {wire}")
    if not name:
        raise ValueError("descriptor without a file name")
    return name, deps


def serialized_files(source: str, origin: str) -> list[bytes]:
    """The bytes literal of every `....AddSerializedFile(b'...')` call in the module."""
    found = []
    for node in ast.walk(ast.parse(source, filename=origin)):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr == "AddSerializedFile"):
            if len(node.args) != 1:
                fail(f"{origin}: AddSerializedFile with {len(node.args)} arguments")
            value = ast.literal_eval(node.args[0])
            if not isinstance(value, bytes):
                fail(f"{origin}: AddSerializedFile argument is not a bytes literal")
            found.append(value)
    return found


def write(path: pathlib.Path, data: bytes, mode: int = 0o644) -> None:
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_bytes(data)
    os.chmod(temporary, mode)
    temporary.replace(path)


def main() -> None:
    if len(sys.argv) != 3:
        fail("usage: livekit_extract.py WHEEL OUT_DIR")
    wheel, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        library = RESOURCES + "liblivekit_ffi.so"
        if library not in names:
            fail(f"{wheel.name} has no {library}")
        write(out / "liblivekit_ffi.so", archive.read(library), 0o755)
        if RESOURCES + "livekit_ffi.h" in names:
            write(out / "livekit_ffi.h", archive.read(RESOURCES + "livekit_ffi.h"))

        files: dict[str, tuple[bytes, list[str]]] = {}
        for member in sorted(n for n in names if n.startswith(PROTO_DIR) and n.endswith("_pb2.py")):
            for descriptor in serialized_files(archive.read(member).decode("utf-8"), member):
                try:
                    name, deps = name_and_deps(descriptor)
                except (ValueError, UnicodeDecodeError) as error:
                    fail(f"{member}: unreadable descriptor: {error}")
                if name in files and files[name][0] != descriptor:
                    fail(f"two different descriptors named {name}")
                files[name] = (descriptor, deps)
    if not files:
        fail(f"{wheel.name} embeds no descriptors under {PROTO_DIR}")

    # Dependencies first, as protoc builds its pool file by file.
    ordered: list[str] = []
    visiting: set[str] = set()

    def visit(name: str) -> None:
        if name in ordered:
            return
        if name in visiting:
            fail(f"dependency cycle through {name}")
        if name not in files:
            fail(f"a descriptor depends on {name}, which the wheel does not embed")
        visiting.add(name)
        for dep in files[name][1]:
            visit(dep)
        visiting.discard(name)
        ordered.append(name)

    for name in sorted(files):
        visit(name)

    # FileDescriptorSet: repeated FileDescriptorProto file = 1 (tag 0x0a, length-delimited).
    body = b"".join(b"\x0a" + encode_varint(len(files[n][0])) + files[n][0] for n in ordered)
    write(out / "ffi-descriptors.pb", body)
    write(out / "ffi-protos.txt", "".join(n + "\n" for n in ordered).encode())
    print(f"livekit_extract: {len(ordered)} descriptors: {' '.join(ordered)}")


if __name__ == "__main__":
    main()
