"""Reads hex-coded samples (one a line, '-' for empty) and writes, for each,
urllib's percent-encoding of the bytes and the hex of unquote_plus applied to
that encoding, separated by a tab."""
import sys
from urllib.parse import quote_from_bytes, unquote_to_bytes

for line in sys.stdin:
    line = line.strip()
    raw = b"" if line == "-" else bytes.fromhex(line)
    encoded = quote_from_bytes(raw, safe="")
    decoded = unquote_to_bytes(encoded.replace("+", " "))
    print(encoded + "\t" + (decoded.hex() or "-"))
