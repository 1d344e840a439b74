#!/usr/bin/env python3
"""Check that argv[1] is a minisign public key in the manifest's Base64 form."""
import base64
import binascii
import re
import sys


def check(text: str) -> str | None:
    if len(text) != 152:
        return f"expected 152 characters, got {len(text)}"
    try:
        raw = base64.b64decode(text, validate=True)
    except binascii.Error as e:
        return f"not Base64: {e}"
    if len(raw) != 114:
        return f"expected 114 decoded bytes, got {len(raw)}"
    lines = raw.split(b"\n")
    if len(lines) != 3 or lines[2] != b"":
        return "expected two lines each ended by a line feed"
    comment, body = lines[0], lines[1]
    if len(comment) != 56 or len(body) != 56:
        return "unexpected line lengths"
    m = re.search(rb"([0-9A-F]{16})$", comment)
    if not m:
        return "comment line does not name a 16-digit key id"
    try:
        key = base64.b64decode(body, validate=True)
    except binascii.Error as e:
        return f"key line not Base64: {e}"
    if len(key) != 42 or key[:2] != b"Ed":
        return "key line is not an Ed25519 minisign key"
    key_id = key[2:10][::-1].hex().upper()
    if key_id.encode() != m.group(1):
        return "key id in the comment does not match the key"
    return None


if __name__ == "__main__":
    err = check(sys.argv[1] if len(sys.argv) > 1 else "")
    if err:
        print(err, file=sys.stderr)
        sys.exit(1)
