#!/usr/bin/env python3
# An SFTP server (protocol 3, on standard input and output) for what no real server shows, or not
# cheaply:
#   endless [MARK]  never ends a listing: every READDIR is answered with another thousand names;
#            given MARK, it creates that file once the first names have gone out (a listing runs).
#   names    lists names a POSIX server can never produce (one holding NUL, one holding "/") beside
#            "." and ".."; any file opened reads as "server bytes\n".
#   wide     never ends a listing, and every name is 4,000 control bytes (six bytes each once
#            escaped as JSON).
#   many N   lists N short names ("file000000001" on), then ends the listing.
#   refuse   refuses every request with a message that holds terminal controls.
import struct
import sys

inp, out = sys.stdin.buffer, sys.stdout.buffer
mode = sys.argv[1] if len(sys.argv) > 1 else 'names'

CONTENT = b'server bytes\n'
HOSTILE = [b'.', b'..', b'.bash_login\0 (copy).txt', b'sub/evil', b'plain.txt']
REFUSAL = b'no \x1b[31mway\x1b[0m\r\nfake prompt$ \x9b2J'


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


def status(request, code, message=b''):
    send(101, request + struct.pack('>I', code) + string(message) + string(b''))


def names(request, entries, attrs=True):
    flags = struct.pack('>II', 0x4, 0o100644) if attrs else struct.pack('>I', 0)
    body = b''.join(string(n) + string(n) + flags for n in entries)
    send(104, request + struct.pack('>I', len(entries)) + body)


listed = set()
listed_count = {}
counter = 0
handles = 0
while True:
    (length,) = struct.unpack('>I', read(4))
    packet = read(length)
    kind, request, rest = packet[0], packet[1:5], packet[5:]
    if kind == 1:  # INIT
        send(2, struct.pack('>I', 3))
    elif mode == 'refuse':
        status(request, 3, REFUSAL)
    elif kind == 16:  # REALPATH
        names(request, [b'/'])
    elif kind == 11:  # OPENDIR: a new handle for each listing
        handles += 1
        send(102, request + string(b'dir%d' % handles))
    elif kind == 12:  # READDIR
        (hlen,) = struct.unpack('>I', rest[:4])
        handle = rest[4:4 + hlen]
        if mode == 'endless':
            batch = []
            for _ in range(1000):
                counter += 1
                batch.append(b'file%09d' % counter)
            names(request, batch, attrs=False)
            if len(sys.argv) > 2 and counter == 1000:
                open(sys.argv[2], 'a').close()
        elif mode == 'wide':
            batch = []
            for _ in range(30):  # long name given twice: 240 KB, within a packet
                counter += 1
                batch.append(b'%09d' % counter + b'\x01' * 3991)
            names(request, batch)
        elif mode == 'many':
            first = listed_count.get(handle, 0)
            count = min(1000, int(sys.argv[2]) - first)
            if count <= 0:
                status(request, 1)  # EOF
            else:
                listed_count[handle] = first + count
                names(request, [b'file%09d' % (first + k + 1) for k in range(count)])
        elif handle in listed:
            status(request, 1)  # EOF
        else:
            listed.add(handle)
            names(request, HOSTILE)
    elif kind == 17:  # STAT
        send(105, request + struct.pack('>IQ', 0x1, len(CONTENT)))
    elif kind == 3:  # OPEN
        send(102, request + string(b'file'))
    elif kind == 5:  # READ
        (hlen,) = struct.unpack('>I', rest[:4])
        (offset,) = struct.unpack('>Q', rest[4 + hlen:12 + hlen])
        if offset >= len(CONTENT):
            status(request, 1)
        else:
            send(103, request + string(CONTENT[offset:]))
    else:  # CLOSE and anything else: OK
        status(request, 0)
