"""A misbehaving upstream for the end-to-end tests: one UDP and one TCP
socket on the same free 127.0.0.1 port, answering every query in threads of
this test process. How it misbehaves is chosen by the query name: the first
label after the leftmost one names the fault (q1.silence.fault. is met with
silence). Names without a fault word get a plain answer (A 192.0.2.1), so
the daemon's health probes and control queries succeed.

Faults:
  silence        no answer at all, over UDP or TCP
  garbage        UDP: random bytes; TCP: a frame with the query's id and
                 random bytes that are no response
  wrongid        a correct answer under another message id
  wrongq         an answer with another question
  liarshort      TCP: the length prefix announces 5 bytes, the whole answer
                 follows, the connection stays open (UDP: a plain answer)
  liarlong       TCP: the prefix announces 200 bytes more than are sent, the
                 connection stays open (UDP: a plain answer)
  tc             UDP: an empty answer with TC set; TCP: the plain answer
  resettc        UDP: TC set; TCP: the connection is reset at once
  huge           UDP: 300 A records in one datagram whatever the query's
                 payload size; TCP: the same 300 records
  slow           the answer comes 3 s late
  lag            the answer comes 0.3 s late
"""

from __future__ import annotations

import os
import random
import socket
import struct
import threading
import time

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset

from tarnlib import LOCALHOST, free_port, recv_exact

FAULTS = ("silence", "garbage", "wrongid", "wrongq", "liarshort", "liarlong", "tc", "resettc", "huge",
          "slow", "lag")
DELAYS = {"slow": 3.0, "lag": 0.3}


def fault_of(qname: dns.name.Name) -> str | None:
    labels = [l.decode(errors="replace").lower() for l in qname.labels]
    return labels[1] if len(labels) > 2 and labels[1] in FAULTS else None


def plain_answer(query: dns.message.Message, count: int = 1) -> dns.message.Message:
    r = dns.message.make_response(query)
    q = query.question[0]
    if q.rdtype == dns.rdatatype.A:
        rrset = dns.rrset.from_text_list(q.name, 60, "IN", "A",
                                         [f"192.0.{2 + i // 250}.{1 + i % 250}" for i in range(count)])
        r.answer.append(rrset)
    return r


class FaultyUpstream:
    def __init__(self):
        self.port = 0
        self.udp: socket.socket | None = None
        self.tcp: socket.socket | None = None
        self.threads: list[threading.Thread] = []
        self.connections: list[socket.socket] = []
        self.lock = threading.Lock()
        # (transport, query name, TCP connection number or 0) in arrival order
        self.seen: list[tuple[str, str, int]] = []
        self.accepted = 0  # TCP connections accepted so far
        self.stopping = False

    # -- life --------------------------------------------------------------

    def start(self) -> "FaultyUpstream":
        self.port = free_port()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((LOCALHOST, self.port))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((LOCALHOST, self.port))
        self.tcp.listen(64)
        for target in (self._udp_loop, self._accept_loop):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def stop(self):
        self.stopping = True
        for s in [self.udp, self.tcp]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        with self.lock:
            for c in self.connections:
                try:
                    c.close()
                except OSError:
                    pass
        for t in self.threads:
            t.join(timeout=5)

    def names_seen(self, transport: str) -> list[str]:
        with self.lock:
            return [name for t, name, _ in self.seen if t == transport]

    def connections_of(self, name: str) -> list[int]:
        """The numbers (from 1) of the TCP connections that carried `name`."""
        with self.lock:
            return [number for t, n, number in self.seen if t == "tcp" and n == name]

    def _note(self, transport: str, query: dns.message.Message, connection: int = 0):
        with self.lock:
            self.seen.append((transport, query.question[0].name.to_text().lower(), connection))

    # -- UDP ---------------------------------------------------------------

    def _udp_loop(self):
        while not self.stopping:
            try:
                wire, peer = self.udp.recvfrom(65535)
            except OSError:
                return
            try:
                query = dns.message.from_wire(wire)
            except Exception:
                continue
            self._note("udp", query)
            reply = self._udp_reply(query, wire)
            if reply is None:
                continue
            delay = DELAYS.get(fault_of(query.question[0].name), 0)
            if delay:
                threading.Timer(delay, self._udp_send, (reply, peer)).start()
            else:
                self._udp_send(reply, peer)

    def _udp_send(self, reply: bytes, peer):
        try:
            self.udp.sendto(reply, peer)
        except OSError:
            pass

    def _udp_reply(self, query: dns.message.Message, wire: bytes) -> bytes | None:
        fault = fault_of(query.question[0].name)
        if fault == "silence":
            return None
        if fault == "garbage":
            return os.urandom(random.randint(1, 64))
        if fault == "wrongid":
            r = plain_answer(query)
            r.id = query.id ^ 0x5A5A
            return r.to_wire()
        if fault == "wrongq":
            other = dns.message.make_query("elsewhere.example.", "A")
            other.id = query.id
            return plain_answer(other).to_wire()
        if fault in ("tc", "resettc"):
            r = dns.message.make_response(query)
            r.flags |= dns.flags.TC
            return r.to_wire()
        if fault == "huge":
            return plain_answer(query, 300).to_wire(max_size=65535)
        return plain_answer(query).to_wire()

    # -- TCP ---------------------------------------------------------------

    def _accept_loop(self):
        while not self.stopping:
            try:
                conn, _ = self.tcp.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(conn)
                self.accepted += 1
                number = self.accepted
            t = threading.Thread(target=self._serve_connection, args=(conn, number), daemon=True)
            t.start()

    def _serve_connection(self, conn: socket.socket, number: int):
        # Each query is answered by its own thread, so a slow answer does not
        # hold up the ones behind it on the same connection.
        send_lock = threading.Lock()
        try:
            while not self.stopping:
                head = recv_exact(conn, 2)
                if head is None:
                    return
                wire = recv_exact(conn, struct.unpack("!H", head)[0])
                if wire is None:
                    return
                try:
                    query = dns.message.from_wire(wire)
                except Exception:
                    return
                self._note("tcp", query, number)
                fault = fault_of(query.question[0].name)
                if fault == "resettc":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    conn.close()
                    return
                if fault == "silence":
                    continue
                threading.Thread(target=self._tcp_answer, args=(conn, send_lock, query, fault),
                                 daemon=True).start()
        except OSError:
            return

    def _tcp_answer(self, conn: socket.socket, send_lock: threading.Lock, query: dns.message.Message,
                    fault: str | None):
        if fault in DELAYS:
            time.sleep(DELAYS[fault])
        if fault == "garbage":
            # The query's id and no response behind it, so the frame is the
            # query's and cannot be taken for a late answer to another.
            body = struct.pack("!HB", query.id, 0) + os.urandom(random.randint(0, 61))
            frame = struct.pack("!H", len(body)) + body
        else:
            if fault == "wrongid":
                r = plain_answer(query)
                r.id = query.id ^ 0x5A5A
            elif fault == "wrongq":
                other = dns.message.make_query("elsewhere.example.", "A")
                other.id = query.id
                r = plain_answer(other)
            else:
                r = plain_answer(query, 300 if fault == "huge" else 1)
            body = r.to_wire(max_size=65535)
            if fault == "liarshort":
                frame = struct.pack("!H", 5) + body
            elif fault == "liarlong":
                frame = struct.pack("!H", len(body) + 200) + body
            else:
                frame = struct.pack("!H", len(body)) + body
        try:
            with send_lock:
                conn.sendall(frame)
        except OSError:
            pass
