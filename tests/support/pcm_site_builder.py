#!/usr/bin/env python3
"""Builds a small KiCad add-on repository for the add-on verb tests.

usage: pcm_site_builder.py OUT_DIR HTTPS_BASE FOOTPRINT_FILE SCHEMA_FILE

Writes into OUT_DIR (served as HTTPS_BASE/<name>): repository.json and
packages.json (the https repository), bad-repository.json (its packages.json
digest is wrong), file-repository.json with file-packages.json (the same
library over file://), and the package archives. The repository files and
every package's metadata.json are checked against KiCad's own schema.
"""
import hashlib
import json
import pathlib
import struct
import sys
import zipfile

import jsonschema

out, base, footprint_file, schema_file = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
footprint = pathlib.Path(footprint_file).read_text()
schema = json.loads(pathlib.Path(schema_file).read_text())

SYMBOLS = """(kicad_symbol_lib (version 20231120) (generator "pcm_site_builder")
  (symbol "R" (pin_numbers hide) (pin_names (offset 0)) (in_bom yes) (on_board yes)
    (property "Reference" "R" (at 2.032 0 90) (effects (font (size 1.27 1.27))))
    (property "Value" "R" (at 0 0 90) (effects (font (size 1.27 1.27))))
    (symbol "R_0_1"
      (rectangle (start -1.016 -2.54) (end 1.016 2.54) (stroke (width 0.254) (type default)) (fill (type none))))
    (symbol "R_1_1"
      (pin passive line (at 0 3.81 270) (length 1.27)
        (name "~" (effects (font (size 1.27 1.27)))) (number "1" (effects (font (size 1.27 1.27)))))
      (pin passive line (at 0 -3.81 90) (length 1.27)
        (name "~" (effects (font (size 1.27 1.27)))) (number "2" (effects (font (size 1.27 1.27))))))))
"""


def validate(doc, definition):
    jsonschema.validate(doc, {**schema, "$ref": "#/definitions/" + definition})


def package(identifier, versions):
    return {
        "name": identifier.split(".")[-1], "description": "test package", "description_full": "test package",
        "identifier": identifier, "type": "library",
        "author": {"name": "Trelvo Tests", "contact": {"web": "https://127.0.0.1/"}},
        "license": "MIT", "resources": {}, "versions": versions,
    }


def write_zip(name, identifier, version, entries):
    meta = package(identifier, [{"version": version, "status": "stable", "kicad_version": "8.0"}])
    validate(meta, "Package")
    path = out / name
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("metadata.json", json.dumps(meta))
        for entry, text in entries:
            z.writestr(zipfile.ZipInfo(entry), text, zipfile.ZIP_DEFLATED)
    names = zipfile.ZipFile(path).namelist()
    for entry, _ in entries:
        assert entry in names, (entry, names)
    return path.read_bytes()


def version(ver, name, data, **extra):
    v = {"version": ver, "status": "stable", "kicad_version": "8.0", "download_url": base + "/" + name,
         "download_sha256": hashlib.sha256(data).hexdigest(), "download_size": len(data)}
    v.update(extra)
    return v


lib10 = write_zip("lib-1.0.zip", "com.trelvo.testlib", "1.0",
                  [("symbols/TLib.kicad_sym", SYMBOLS), ("footprints/TLib.pretty/R_0603.kicad_mod", footprint)])
lib11 = write_zip("lib-1.1.zip", "com.trelvo.testlib", "1.1",
                  [("symbols/TLib.kicad_sym", SYMBOLS), ("footprints/TLib.pretty/R_0805.kicad_mod", footprint)])
slips = {}
for tag, entry in [("parent", "../x"), ("abs", "/abs"), ("drive", "C:x"), ("climb", "symbols/../../x")]:
    slips[tag] = write_zip("slip-%s.zip" % tag, "com.trelvo.slip" + tag, "1.0",
                           [("footprints/TLib.pretty/R.kicad_mod", footprint), (entry, "escaped")])
truncated = lib10[: len(lib10) // 2]
(out / "truncated.zip").write_bytes(truncated)

# A package whose one entry declares 600 MiB: the declared sizes in the local
# header and the directory are both raised, the stream stays small.
huge = bytearray(write_zip("huge.zip", "com.trelvo.huge", "1.0", [("footprints/H.pretty/zeros.kicad_mod", "0" * 4096)]))
declared = 600 << 20
for sig, size_at in [(b"PK\x03\x04", 22), (b"PK\x01\x02", 24)]:
    at = 0
    while True:
        at = huge.find(sig, at)
        if at < 0:
            break
        name_len = struct.unpack_from("<H", huge, at + (26 if sig == b"PK\x03\x04" else 28))[0]
        name = bytes(huge[at + (30 if sig == b"PK\x03\x04" else 46):][:name_len])
        if name.endswith(b"zeros.kicad_mod"):
            struct.pack_into("<I", huge, at + size_at, declared)
        at += 4
huge = bytes(huge)
(out / "huge.zip").write_bytes(huge)

packages = {"packages": [
    package("com.trelvo.testlib", [
        version("1.0", "lib-1.0.zip", lib10),
        version("1.1", "lib-1.1.zip", lib11),
        # Offered only to a caller who names it: it is for a KiCad nobody runs.
        version("2.0", "slip-climb.zip", slips["climb"], kicad_version="99.0"),
    ]),
    package("com.trelvo.nodigest", [{k: v for k, v in version("1.0", "lib-1.0.zip", lib10).items() if k != "download_sha256"}]),
    package("com.trelvo.wrongdigest", [version("1.0", "lib-1.1.zip", lib11, download_sha256=hashlib.sha256(lib10).hexdigest())]),
    package("com.trelvo.truncated", [version("1.0", "truncated.zip", truncated)]),
    package("com.trelvo.future", [version("1.0", "lib-1.0.zip", lib10, kicad_version="99.0")]),
    package("com.trelvo.huge", [version("1.0", "huge.zip", huge)]),
    package("com.trelvo.plainhttp", [version("1.0", "lib-1.0.zip", lib10, download_url=base.replace("https://", "http://") + "/lib-1.0.zip")]),
] + [package("com.trelvo.slip" + tag, [version("1.0", "slip-%s.zip" % tag, data)]) for tag, data in slips.items()]}
validate(packages, "PackageArray")
# KiCad's schema wants a lower-case digest; this one is upper case on purpose.
packages["packages"].append(package("com.trelvo.upper", [version("1.0", "lib-1.0.zip", lib10)]))
packages["packages"][-1]["versions"][0]["download_sha256"] = hashlib.sha256(lib10).hexdigest().upper()
# A package whose download never ends: 600 MiB without a length, past the cap.
packages["packages"].append(package("com.trelvo.endless", [version("1.0", "lib-1.0.zip", lib10)]))
packages["packages"][-1]["versions"][0]["download_url"] = base.rsplit("/static", 1)[0] + "/nolength?size=" + str(600 << 20)
packages_bytes = json.dumps(packages, indent=1).encode()
(out / "packages.json").write_bytes(packages_bytes)


def repository(name, packages_url, digest):
    repo = {"name": name, "packages": {"url": packages_url, "sha256": digest, "update_timestamp": 1700000000}}
    validate(repo, "Repository")
    return json.dumps(repo).encode()


(out / "repository.json").write_bytes(repository("Trelvo test repository", base + "/packages.json",
                                                 hashlib.sha256(packages_bytes).hexdigest()))
(out / "bad-repository.json").write_bytes(repository("Trelvo bad repository", base + "/packages.json",
                                                     hashlib.sha256(packages_bytes + b" ").hexdigest()))
file_packages = {"packages": [package("com.trelvo.testlib", [
    version("1.0", "lib-1.0.zip", lib10, download_url="file://" + str(out / "lib-1.0.zip"))])]}
validate(file_packages, "PackageArray")
file_bytes = json.dumps(file_packages).encode()
(out / "file-packages.json").write_bytes(file_bytes)
(out / "file-repository.json").write_bytes(repository("Trelvo file repository", "file://" + str(out / "file-packages.json"),
                                                      hashlib.sha256(file_bytes).hexdigest()))
print(hashlib.sha256(lib10).hexdigest())
