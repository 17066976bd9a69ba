#!/usr/bin/env python3
"""Fails when Doxygen's XML holds a public enumerator without a doc comment.

Doxygen warns of undocumented functions, records, fields and macros by itself (the `docs`
target makes those warnings errors) but says nothing of an enumerator left bare, so this
reads the XML it wrote and reports each one.
Usage: check-undocumented.py XML_DIR
"""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def has_text(node):
    return node is not None and "".join(node.itertext()).strip() != ""


def main():
    xml_dir = Path(sys.argv[1])
    bare = []
    files = sorted(xml_dir.glob("*.xml"))
    for path in files:
        if path.name in ("index.xml", "Doxyfile.xml"):
            continue
        for member in ET.parse(path).getroot().iter("memberdef"):
            if member.get("kind") != "enum":
                continue
            location = member.find("location")
            where = f"{Path(location.get('file')).name}:{location.get('line')}" if location is not None else path.name
            for value in member.iter("enumvalue"):
                if not (has_text(value.find("briefdescription")) or has_text(value.find("detaileddescription"))):
                    bare.append(f"{where}: enumerator {value.findtext('name')} of {member.findtext('name')} is not documented")
    if not files:
        print(f"check-undocumented: no XML in {xml_dir}", file=sys.stderr)
        return 1
    for line in sorted(set(bare)):
        print(line, file=sys.stderr)
    return 1 if bare else 0


if __name__ == "__main__":
    sys.exit(main())
