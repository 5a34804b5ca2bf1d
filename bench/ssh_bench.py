#!/usr/bin/env python3
"""SSH sessions against OpenSSH's own client, both to one loopback sshd started here (password login,
the host key already in known_hosts, the same key exchange and cipher):
  1. time from asking for the session to the first byte of the shell prompt: our back end through
     the bridge host (session_open, the password answered as soon as it is asked) against `ssh` in a
     pseudo terminal (the password typed as soon as it is asked); target ratio <= 1.05;
  2. shell output throughput: `cat` of a 100 MB text file in the interactive shell, read from the
     session's byte channel (acknowledged at once) against read from ssh's pseudo terminal;
     target ratio >= 0.9. Beside it, each client's CPU time and the server's sshd's while serving
     each (the server's per-byte cost differs by client), and OpenSSH's `ssh host cat` into a
     pipe with a terminal at the server only (-tt) and with none (-T): the server's terminal is
     what bounds every interactive session.
Rounds alternate the clients; figures are medians of the ratios within each round, with their
spread, or "not measured: <why>" (the FIGURE lines are bench/run's summary). Needs root (it makes the login user, as the tests do).
  bench/ssh_bench.py [build/vrlq-bridge-host] [rounds, default 9] [MB, default 100]
"""
import base64
import json
import os
import pty
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../build/vrlq-bridge-host"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 9
MEGABYTES = int(sys.argv[3]) if len(sys.argv) > 3 else 100
USER = "vrlqtest"
PASSWORD = "Loopback-pass-16"
PROMPT = b"$ "
END = b"END-OF-CAT"
COMMAND = 'cat {}; echo END-OF-""CAT\n'  # the echoed command line does not contain the mark
TIMEOUT = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("sshd did not start")


class Sshd:
    """OpenSSH's server on a free loopback port, a password login for USER, nothing printed at login."""

    def __init__(self, work):
        subprocess.run(
            "id sshd >/dev/null 2>&1 || useradd -r -M -d /run/sshd -s /usr/sbin/nologin sshd; "
            "mkdir -p /run/sshd && chmod 755 /run/sshd; "
            f"id {USER} >/dev/null 2>&1 || useradd -m -s /bin/sh {USER}; "
            f"echo '{USER}:{PASSWORD}' | chpasswd",
            shell=True, check=True)
        self.key = os.path.join(work, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key], check=True)
        self.port = free_port()
        config = os.path.join(work, "sshd_config")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {self.key}\nPidFile none\nUsePAM no\n"
                    "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
                    "PrintMotd no\nPrintLastLog no\nStrictModes no\nLogLevel ERROR\n")
        # Quiet: it reports the probe below, which ends before the greeting, as an error.
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def known_hosts_line(self):
        with open(self.key + ".pub") as f:
            kind, blob = f.read().split()[:2]
        return f"[127.0.0.1]:{self.port} {kind} {blob}\n"

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class BridgeHost:
    """Our back end, driven as the page drives it: JSON lines in, answers, events and channel bytes out."""

    def __init__(self, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        self.proc = subprocess.Popen([HOST], cwd=home, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        self.next_id = 1
        self.session = None
        self.channel = None
        self.sessions = {}  # channel → session id, for the acknowledgements
        self.answers = {}
        self.crypto = None
        self.early = 0

    def send(self, cmd, args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}).encode() + b"\n")
        self.proc.stdin.flush()
        return self.next_id

    def read(self, on_bytes, done):
        """Reads until `done()`; answers the password question, acknowledges every byte, notes the cipher."""
        deadline = time.monotonic() + TIMEOUT
        while not done():
            if time.monotonic() > deadline:
                raise RuntimeError("the bridge host did not get there in time")
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the bridge host ended")
            msg = json.loads(line)
            if "channel" in msg:
                data = base64.b64decode(msg["data"])
                if msg["channel"] in self.sessions:
                    self.send("session_ack", {"id": self.sessions[msg["channel"]], "bytes": len(data)})
                else:  # acknowledged once session_open has answered
                    self.early += len(data)
                if msg["channel"] == self.channel:
                    on_bytes(data)
            elif msg.get("event") == "prompt" and msg["payload"].get("kind") == "password":
                self.send("prompt_respond", {"nonce": msg["payload"]["nonce"],
                                             "response": {"kind": "text", "value": PASSWORD, "remember": False}})
            elif msg.get("event") == "session_crypto":
                self.crypto = msg["payload"]
            elif "id" in msg:
                self.answers[msg["id"]] = msg

    def answer(self, call_id):
        self.read(lambda d: None, lambda: call_id in self.answers)
        msg = self.answers.pop(call_id)
        if "err" in msg:
            raise RuntimeError(f"the bridge host answered: {msg['err']}")
        return msg["ok"]

    def open(self, port, channel):
        """Opens a session; returns the seconds to the first prompt byte."""
        seen = bytearray()
        self.session = None
        self.channel = channel
        self.early = 0
        t0 = time.perf_counter()
        opened = self.send("session_open", {"spec": {"protocol": "ssh", "host": "127.0.0.1", "port": port,
                                                     "username": USER, "cols": 80, "rows": 24},
                                            "channel": f"__CHANNEL__:{channel}"})
        first = []

        def got(data):
            seen.extend(data)
            if not first and PROMPT in seen:
                first.append(time.perf_counter())

        self.read(got, lambda: bool(first) or opened in self.answers)
        self.session = self.answer(opened)
        self.sessions[channel] = self.session
        if self.early:
            self.send("session_ack", {"id": self.session, "bytes": self.early})
        self.read(got, lambda: bool(first))
        return first[0] - t0

    def type(self, text):
        self.send("session_write", {"id": self.session, "data": text})

    def close(self):
        if self.session:
            self.answer(self.send("session_close", {"id": self.session}))
            self.session = None

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()


class OpenSshClient:
    """OpenSSH's `ssh` in a pseudo terminal, the password typed at its question."""

    def __init__(self, port, known_hosts, crypto):
        self.argv = ["ssh", "-F", "/dev/null", "-p", str(port), "-o", f"UserKnownHostsFile={known_hosts}",
                     "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                     "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
                     "-o", "IdentityAgent=none", "-o", f"KexAlgorithms={crypto['kex']}",
                     "-c", crypto["cipher"], f"{USER}@127.0.0.1"]
        self.pid = None

    def read(self, on_bytes, done):
        deadline = time.monotonic() + TIMEOUT
        while not done():
            if time.monotonic() > deadline:
                raise RuntimeError("ssh did not get there in time")
            select.select([self.fd], [], [], 1)
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                raise RuntimeError("ssh ended")
            on_bytes(data)

    def open(self):
        seen = bytearray()
        typed = []
        t0 = time.perf_counter()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp("ssh", self.argv)

        def got(data):
            seen.extend(data)
            if not typed and b"password:" in seen:
                os.write(self.fd, PASSWORD.encode() + b"\n")
                typed.append(len(seen))

        self.read(got, lambda: bool(typed) and PROMPT in seen[typed[0]:])
        return time.perf_counter() - t0

    def type(self, text):
        os.write(self.fd, text.encode())

    def close(self):
        os.write(self.fd, b"\x15exit\n")  # ^U first: a line typed before (the slow-link run's keys) is dropped
        ended = []

        def got(data):
            if not data:
                ended.append(True)

        try:
            self.read(got, lambda: bool(ended))
        except RuntimeError:
            pass  # the pseudo terminal reports its end as an error
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_sessions():
    """The login user's sshd session processes: each moves one connection's bytes."""
    pids = set()
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                if f.read().startswith(f"sshd: {USER}@".encode()):
                    pids.add(int(p))
        except OSError:
            pass  # ended meanwhile
    return pids


def open_noting_server(client, *args):
    """Opens the client's session and notes the server's process serving it (None when that is not
    clear): the server's CPU per byte shows when the server, not the client, bounds a transfer."""
    before = server_sessions()
    client.open(*args)
    new = server_sessions() - before
    client.server_pid = new.pop() if len(new) == 1 else None


def cat_into_pipe(argv, path, askpass, terminal):
    """`ssh host cat file` into a pipe, the password from an askpass program, with a terminal at the
    server's end (-tt) or none (-T): MB/s from the first byte to the last."""
    proc = subprocess.Popen(argv + ["-tt" if terminal else "-T", "cat", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL,
                            env=dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force"))
    count, first = 0, None
    while data := proc.stdout.read1(1 << 20):
        first = first or time.perf_counter()
        count += len(data)
    last = time.perf_counter()
    proc.wait()
    return count / (last - first) / 1e6


def figure(name, ratios, target, why=""):
    """One figure as a person and bench/run's summary read it (see bench/figure.h)."""
    if not ratios:
        text = f"not measured: {why or 'no round ran'}"
        print(f"{name}: {text}; target {target}")
        print(f"FIGURE\t{name}\t{text}\t\t\t{target}", flush=True)
        return
    mid = statistics.median(ratios)
    print(f"{name}: {mid:.2f} ({min(ratios):.2f} to {max(ratios):.2f}, {len(ratios)} rounds); target {target}")
    print(f"FIGURE\t{name}\t{mid:.3f}\t{min(ratios):.3f}\t{max(ratios):.3f}\t{target}", flush=True)


def cat(client, path):
    """Runs `cat` in the client's open shell; returns MB/s up to the end mark, the client's CPU
    seconds per 100 MB and the server's sshd's (NaN when its process is not known)."""
    count = [0]
    tail = bytearray()

    def got(data):
        count[0] += len(data)
        tail[:] = (bytes(tail) + data)[-64:]

    server = getattr(client, "server_pid", None)
    cpu0 = cpu_seconds(client.pid)
    server0 = cpu_seconds(server) if server else 0
    t0 = time.perf_counter()
    client.type(COMMAND.format(path))
    client.read(got, lambda: END in tail)
    mbps = count[0] / (time.perf_counter() - t0) / 1e6
    server_cpu = (cpu_seconds(server) - server0) * 1e8 / count[0] if server else float("nan")
    return mbps, (cpu_seconds(client.pid) - cpu0) * 1e8 / count[0], server_cpu


def main():
    work = tempfile.mkdtemp(prefix="vrlq-ssh-bench-")
    os.chmod(work, 0o755)  # the login user reads the file to cat
    sshd = host = None
    try:
        sshd = Sshd(work)
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
        known_hosts = os.path.join(home, ".ssh", "known_hosts")
        with open(known_hosts, "w") as f:
            f.write(sshd.known_hosts_line())
        big = os.path.join(work, "big.txt")
        with open(big, "wb") as f:
            text = base64.encodebytes(os.urandom(3_000_000))  # lines of 76 characters
            for start in range(0, MEGABYTES * 1_000_000, len(text)):
                f.write(text[:MEGABYTES * 1_000_000 - start])
        os.chmod(big, 0o644)

        host = BridgeHost(home)
        ours_open, theirs_open = [], []
        host.open(sshd.port, 1)  # warms the back end; tells the negotiated algorithms
        host.close()
        crypto = host.crypto
        ssh = OpenSshClient(sshd.port, known_hosts, crypto)
        ssh.open()
        ssh.close()
        for r in range(ROUNDS):
            ours_open.append(host.open(sshd.port, 2 + r))
            host.close()
            theirs_open.append(ssh.open())
            ssh.close()
        ours = statistics.median(ours_open) * 1000
        theirs = statistics.median(theirs_open) * 1000
        print(f"algorithms: {crypto['kex']}, {crypto['cipher']}, {crypto['mac']}, host key {crypto['hostKey']} (both clients)")
        print(f"time to the first prompt byte: ours {ours:.1f} ms (min {min(ours_open) * 1000:.1f}, max {max(ours_open) * 1000:.1f}), "
              f"OpenSSH ssh {theirs:.1f} ms (min {min(theirs_open) * 1000:.1f}, max {max(theirs_open) * 1000:.1f})")
        figure("SSH time to the first prompt byte, against ssh", [a / b for a, b in zip(ours_open, theirs_open)], "<= 1.05")

        askpass = os.path.join(work, "askpass")
        with open(askpass, "w") as f:
            f.write(f"#!/bin/sh\necho '{PASSWORD}'\n")
        os.chmod(askpass, 0o700)
        ours, theirs, server_terminal, no_terminal = [], [], [], []
        failure = ""
        open_noting_server(host, sshd.port, 100)
        open_noting_server(ssh)
        try:
            for _ in range(max(5, ROUNDS // 2)):
                ours.append(cat(host, big))
                theirs.append(cat(ssh, big))
                server_terminal.append((cat_into_pipe(ssh.argv, big, askpass, True), None))
                no_terminal.append((cat_into_pipe(ssh.argv, big, askpass, False), None))
        except Exception as e:  # a round that stalled: the rounds before it still count
            failure = f"a round failed: {e}"
        host.close()
        ssh.close()
        rounds = list(zip(ours, theirs))
        def rate(runs):
            mbps = [r[0] for r in runs]
            return f"{statistics.median(mbps):.1f} MB/s (min {min(mbps):.1f}, max {max(mbps):.1f})" if mbps else "not measured"

        def cpu(runs, which=1):
            return statistics.median(r[which] for r in runs) if runs else float("nan")

        print(f"cat of {MEGABYTES} MB in the shell: ours {rate(ours)}, OpenSSH ssh in a terminal {rate(theirs)}")
        figure(f"SSH cat of {MEGABYTES} MB in the shell, against ssh", [a[0] / b[0] for a, b in rounds], ">= 0.9", failure)
        print(f"  client CPU per 100 MB: ours (bridge host) {cpu(ours):.2f} s, OpenSSH ssh {cpu(theirs):.2f} s")
        print(f"  the server's sshd CPU per 100 MB: serving ours {cpu(ours, 2):.2f} s, serving ssh {cpu(theirs, 2):.2f} s")
        figure("SSH client CPU per 100 MB of cat, against ssh", [a[1] / b[1] for a, b in rounds], "<= 1.3", failure)
        for name, runs in (("with a terminal at the server only (ssh -tt host cat)", server_terminal),
                           ("with no terminal (ssh -T host cat)", no_terminal)):
            if ours and runs:
                print(f"  OpenSSH into a pipe {name}: {rate(runs)}; ours against it "
                      f"{statistics.median(r[0] for r in ours) / statistics.median(r[0] for r in runs):.2f}")
    finally:
        if host:
            host.stop()
        if sshd:
            sshd.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
