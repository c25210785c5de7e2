#!/usr/bin/env python3
"""An independent reader of KiCad's XML netlists for tests: prints, for each
file named on the command line, its components and nets as JSON (one object
per file, in argument order), read with Python's own ElementTree."""
import json
import sys
import xml.etree.ElementTree as ET


def text(element, exact=False):
    # Everything inside the element, as a streaming reader collects it; a
    # field's text exactly as KiCad wrote it (spaces at its ends are its own).
    if element is None:
        return ""
    inside = "".join(element.itertext())
    return inside if exact else inside.strip()


def read(path):
    root = ET.parse(path).getroot()
    components, order = {}, []
    for comp in root.iter("comp"):
        ref = comp.get("ref", "")
        lib = comp.find("libsource")
        libsource = ""
        if lib is not None and lib.get("lib") and lib.get("part"):
            libsource = lib.get("lib") + ":" + lib.get("part")
        description = text(comp.find("description")) or (lib.get("description", "").strip() if lib is not None else "")
        sheet = comp.find("sheetpath")
        fields = comp.find("fields")
        record = {
            "ref": ref,
            "value": text(comp.find("value")),
            "footprint": text(comp.find("footprint")),
            "libsource": libsource,
            "description": description,
            "tstamps": text(comp.find("tstamps")),
            "sheetpath": sheet.get("tstamps", "") if sheet is not None else "",
            "fields": [[f.get("name", ""), text(f, exact=True)] for f in (fields.findall("field") if fields is not None else [])],
            "properties": [[p.get("name", ""), p.get("value", "")] for p in comp.findall("property")],
        }
        if ref not in components:
            order.append(ref)
        components[ref] = record
    nets = []
    for net in root.iter("net"):
        nets.append({
            "name": net.get("name", ""),
            "code": net.get("code", ""),
            "nodes": [[n.get("ref", ""), n.get("pin", ""), n.get("pinfunction", ""), n.get("pintype", "")]
                      for n in net.findall("node")],
        })
    return {"components": [components[r] for r in order], "nets": nets}


print(json.dumps([read(p) for p in sys.argv[1:]]))
