#!/usr/bin/env python3
# An SFTP server (protocol 3, on standard input and output) whose directory listings never end:
# every READDIR is answered with another thousand names. Everything else gets a plain answer.
# Given a path, it creates that file once the first names have gone out (a listing is running).
import os
import struct
import sys

inp, out = sys.stdin.buffer, sys.stdout.buffer


def read(n):
    data = b''
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


def send(kind, body):
    out.write(struct.pack('>IB', len(body) + 1, kind) + body)
    out.flush()


def string(b):
    return struct.pack('>I', len(b)) + b


counter = 0
while True:
    (length,) = struct.unpack('>I', read(4))
    packet = read(length)
    kind, request = packet[0], packet[1:5]
    if kind == 1:  # INIT
        send(2, struct.pack('>I', 3))
    elif kind == 16:  # REALPATH
        send(104, request + struct.pack('>I', 1) + string(b'/') + string(b'/') + struct.pack('>I', 0))
    elif kind == 11:  # OPENDIR
        send(102, request + string(b'endless'))
    elif kind == 12:  # READDIR
        names = b''
        for _ in range(1000):
            counter += 1
            name = b'file%09d' % counter
            names += string(name) + string(name) + struct.pack('>I', 0)
        send(104, request + struct.pack('>I', 1000) + names)
        if len(sys.argv) > 1 and counter == 1000:
            os.close(os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, 0o600))
    else:  # CLOSE and anything else: OK
        send(101, request + struct.pack('>I', 0) + string(b'') + string(b''))
