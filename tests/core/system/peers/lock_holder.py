"""Holds a whole-file write lock on a pid file until its standard input closes.

Usage: lock_holder.py PID_FILE
Writes its own pid into the file, takes the lock with fcntl.lockf, prints
"locked", then waits for end of input.
"""
import fcntl
import os
import sys


def main():
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
    os.ftruncate(fd, 0)
    os.write(fd, str(os.getpid()).encode())
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("locked", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
