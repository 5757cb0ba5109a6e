"""zlib peer of the compression tests: reads bytes on stdin, writes bytes on stdout.

Usage: zlib_peer.py inflate WBITS   decode a stream, complete or stopped at a flush point
       zlib_peer.py whole WBITS     decode a complete stream; fails on anything else
       zlib_peer.py deflate WBITS   make a complete stream
"""
import sys
import zlib

mode, wbits = sys.argv[1], int(sys.argv[2])
data = sys.stdin.buffer.read()
if mode == "inflate":
    d = zlib.decompressobj(wbits)
    out = d.decompress(data)
elif mode == "whole":
    out = zlib.decompress(data, wbits)
elif mode == "deflate":
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    out = c.compress(data) + c.flush()
else:
    sys.exit("unknown mode " + mode)
sys.stdout.buffer.write(out)
