#!/usr/bin/env python3
"""Typing over a slow link: our back end against OpenSSH's `ssh`, both through one relay of ours that
delays each direction by 250 ms, to one loopback sshd (password login, the host key known, the
same key exchange and cipher). A key is typed every 150 ms for the given time and the time until
its echo arrives is measured. Printed: each client's median and worst echo, and the ratios
  worst / median of our back end (target <= 1.2: nothing the session does, its latency probe
  included, holds a keystroke back), and
  our median / OpenSSH's median (target <= 1.1).
Needs root (it makes the login user, as the tests do).
  bench/slow_link_bench.py [build/vrlq-bridge-host] [seconds of typing per client, default 120]
"""
import asyncio
import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ssh_bench  # noqa: E402  (the sshd, bridge host and ssh client drivers)

SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 120
DELAY = 0.25
KEY_EVERY = 0.15
LINE_KEYS = 40  # then the line is erased (^U), so that it never wraps


class DelayingRelay:
    """Carries every connection to the server, each direction DELAY seconds late, in order."""

    def __init__(self, target_port):
        self.target = target_port
        self.port = ssh_bench.free_port()
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)

        async def start():
            await asyncio.start_server(self._connection, "127.0.0.1", self.port)
            ready.set()

        self.loop.run_until_complete(start())
        self.loop.run_forever()

    async def _connection(self, client_r, client_w):
        server_r, server_w = await asyncio.open_connection("127.0.0.1", self.target)
        asyncio.ensure_future(self._carry(client_r, server_w))
        asyncio.ensure_future(self._carry(server_r, client_w))

    async def _carry(self, reader, writer):
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                if data is None:
                    writer.close()
                    return
                try:
                    writer.write(data)
                    await writer.drain()
                except ConnectionError:  # the far side went away as its session closed
                    return

        sender = asyncio.ensure_future(deliver())
        while True:
            try:
                data = await reader.read(65536)
            except ConnectionError:  # a reset ends this direction as an end of data would
                data = b""
            queue.put_nowait((time.monotonic() + DELAY, data or None))
            if not data:
                break
        await sender


def echo_times(client, seconds):
    """Types a key every KEY_EVERY seconds; the seconds each took to come back."""
    times = []
    keys = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        slot = time.monotonic()
        if keys and keys % LINE_KEYS == 0:
            erased = bytearray()
            client.type("\x15")
            client.read(erased.extend, lambda: len(erased) > 0)  # the shell redraws the line
            time.sleep(0.3)  # and anything after its first bytes comes now, not with the next key
            slot = time.monotonic()
        key = "abcdefghijklmnopqrstuvwxyz"[keys % 26]
        seen = bytearray()
        t0 = time.perf_counter()
        client.type(key)
        client.read(seen.extend, lambda: key.encode() in seen)
        times.append(time.perf_counter() - t0)
        keys += 1
        rest = slot + KEY_EVERY - time.monotonic()
        if rest > 0:
            time.sleep(rest)
    return times


def main():
    with tempfile.TemporaryDirectory() as work:
        sshd = ssh_bench.Sshd(work)
        relay = DelayingRelay(sshd.port)
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".ssh"))
        known_hosts = os.path.join(home, ".ssh", "known_hosts")
        with open(known_hosts, "w") as f:
            f.write(sshd.known_hosts_line().replace(f"[127.0.0.1]:{sshd.port}", f"[127.0.0.1]:{relay.port}"))
        ours = ssh_bench.BridgeHost(home)
        try:
            ours.open(relay.port, 1)
            ours_times = echo_times(ours, SECONDS)
            crypto = ours.crypto
            ours.close()
        finally:
            ours.stop()
        theirs = ssh_bench.OpenSshClient(relay.port, known_hosts, crypto)
        try:
            theirs.open()
            theirs_times = echo_times(theirs, SECONDS)
        finally:
            theirs.close()
        sshd.stop()

    def line(name, times):
        print(f"{name}: {len(times)} keys, echo median {statistics.median(times) * 1000:.0f} ms, "
              f"worst {max(times) * 1000:.0f} ms")

    line("back end", ours_times)
    line("OpenSSH ssh", theirs_times)
    print(f"back end worst / median: {max(ours_times) / statistics.median(ours_times):.2f} (target <= 1.2)")
    print(f"back end median / OpenSSH median: {statistics.median(ours_times) / statistics.median(theirs_times):.2f} "
          f"(target <= 1.1)")


if __name__ == "__main__":
    main()
