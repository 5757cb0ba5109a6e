"""HPACK peer built on python3-hpack, one connection's state for the whole run.

decode: each input line is one hex-coded header block; each output line
lists its fields as hex(name):hex(value) pairs separated by blanks.
encode: each input line lists fields the same way (plus an optional third
':n' part for never-indexed); each output line is the hex-coded block,
Huffman-coded as the encoder sees fit."""
import sys
from hpack import Decoder, Encoder, HeaderTuple, NeverIndexedHeaderTuple


def main():
    mode = sys.argv[1]
    table_size = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
    if mode == "decode":
        d = Decoder()
        d.header_table_size = table_size
        for line in sys.stdin:
            block = bytes.fromhex(line.strip())
            fields = d.decode(block, raw=True)
            print(" ".join(n.hex() + ":" + v.hex() for n, v in fields))
    else:
        e = Encoder()
        for line in sys.stdin:
            fields = []
            for item in line.split():
                parts = item.split(":")
                n, v = bytes.fromhex(parts[0]), bytes.fromhex(parts[1])
                if len(parts) > 2:
                    fields.append(NeverIndexedHeaderTuple(n, v))
                else:
                    fields.append(HeaderTuple(n, v))
            print(e.encode(fields, huffman=True).hex())
    sys.stdout.flush()


main()
