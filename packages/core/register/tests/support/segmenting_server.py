#!/usr/bin/python3
"""A foreign TLS 1.3 server for tests (OpenSSL through Python's ssl module)
that terminates TLS in front of bv_register_test_server and chooses how its
records fall into TCP segments.

  segmenting_server.py --cert PEM --key PEM --upstream PORT --tickets N
                       --layout LAYOUT [--close | --cut] [--gzip] [--tls12]

Listens on 127.0.0.1, port chosen by the system, and prints "port <port>".
Each request is passed on to the test server at 127.0.0.1:PORT and its
reply sent back as LAYOUT says; the N session tickets the handshake made are
held back until then. LAYOUT:
  tickets-then-reply  the tickets in one segment, the reply 50 ms later
  with-reply          the tickets and the reply in one segment
  head-body           the tickets, then the reply's head and body as two
                      records in one segment
  chunked             the tickets, then the head and the body as two chunks,
                      three records in one segment
--close closes the TCP connection after the reply without close_notify;
--cut does so after half of the body. Otherwise the connection stays open
for the next request. --gzip compresses every reply body although nobody
asked for it; --tls12 offers TLS 1.2 only. An upgrade (the line) is relayed both ways after its
answer, which goes out as LAYOUT says with the tickets.
"""

import argparse
import gzip
import select
import socket
import ssl
import struct
import sys
import threading
import time

CHUNK = 65536


def records(data):
    """The TLS records of `data`, each as bytes."""
    out, pos = [], 0
    while pos + 5 <= len(data):
        (length,) = struct.unpack("!H", data[pos + 3:pos + 5])
        out.append(data[pos:pos + 5 + length])
        pos += 5 + length
    if pos != len(data):
        raise RuntimeError("partial record held")
    return out


class Tls:
    """One server-side TLS connection over a socket, driven through memory
    buffers so that nothing leaves before the layout says so."""

    def __init__(self, context, sock):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.obj = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.plain = b""

    def feed(self):
        data = self.sock.recv(CHUNK)
        if not data:
            self.incoming.write_eof()
            return False
        self.incoming.write(data)
        return True

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                return
            except ssl.SSLWantReadError:
                self.sock.sendall(self.outgoing.read())
                if not self.feed():
                    raise EOFError
            except ssl.SSLError:
                self.sock.sendall(self.outgoing.read())  # the alert that says why
                raise
            # What the last step wrote (the session tickets) stays held.

    def pending(self):
        return self.outgoing.read()

    def encrypt(self, plaintext):
        self.obj.write(plaintext)
        return self.outgoing.read()

    def read_available(self):
        """Decrypts what has arrived; False once the peer has gone."""
        while True:
            try:
                self.plain += self.obj.read(CHUNK)
            except ssl.SSLWantReadError:
                return True
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return False

    def complete_request(self):
        end = self.plain.find(b"\r\n\r\n")
        if end < 0:
            return None
        head = self.plain[:end + 4]
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        if len(self.plain) < end + 4 + length:
            return None
        request = self.plain[:end + 4 + length]
        self.plain = self.plain[end + 4 + length:]
        return request

    def read_request(self):
        """The next request's bytes (head and Content-Length body), or None."""
        while True:
            alive = self.read_available()
            request = self.complete_request()
            if request is not None:
                return request
            if not alive or not self.feed():
                return None


def upstream_reply(upstream, request):
    """The test server's whole reply to `request` as (head, body)."""
    data = b""
    upstream.sendall(request)
    while b"\r\n\r\n" not in data:
        more = upstream.recv(CHUNK)
        if not more:
            raise EOFError
        data += more
    end = data.find(b"\r\n\r\n") + 4
    head, body = data[:end], data[end:]
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if head.startswith(b"HTTP/1.1 101"):
        return head, body  # the line: what followed the answer is relayed as it is
    while length is not None and len(body) < length:
        more = upstream.recv(CHUNK)
        if not more:
            break
        body += more
    return head, body


def with_fields(head, drop, add):
    """`head` without the fields named in `drop`, with the lines `add`."""
    lines = [l for l in head[:-4].split(b"\r\n") if l.split(b":")[0].strip().lower() not in drop]
    return b"\r\n".join(lines + add) + b"\r\n\r\n"


def gzipped(head, body):
    body = gzip.compress(body)
    return with_fields(head, [b"content-length"],
                       [b"Content-Encoding: gzip", b"Content-Length: %d" % len(body)]), body


def chunked(head, body):
    new_head = with_fields(head, [b"content-length"], [b"Transfer-Encoding: chunked"])
    half = len(body) // 2
    first = b"%x\r\n" % half + body[:half] + b"\r\n"
    second = b"%x\r\n" % (len(body) - half) + body[half:] + b"\r\n0\r\n\r\n"
    return new_head, first, second


def send_reply(tls, options, tickets, head, body):
    """The reply laid out in segments; False when the connection ends here."""
    sock = tls.sock
    if options.gzip:
        head, body = gzipped(head, body)
    if options.cut:
        body = body[:len(body) // 2]
    if options.layout == "tickets-then-reply":
        sock.sendall(tickets)
        time.sleep(0.05)
        sock.sendall(tls.encrypt(head + body))
    elif options.layout == "with-reply":
        sock.sendall(tickets + tls.encrypt(head + body))
    elif options.layout == "head-body":
        sock.sendall(tickets)
        sock.sendall(tls.encrypt(head) + (tls.encrypt(body) if body else b""))
    elif options.layout == "chunked":
        new_head, first, second = chunked(head, body)
        sock.sendall(tickets)
        sock.sendall(tls.encrypt(new_head) + tls.encrypt(first) + tls.encrypt(second))
    return not (options.close or options.cut)


def relay(tls, upstream):
    """Bytes both ways until either side goes, one record per read."""
    while True:
        ready, _, _ = select.select([tls.sock, upstream], [], [])
        if upstream in ready:
            data = upstream.recv(CHUNK)
            if not data:
                return
            tls.sock.sendall(tls.encrypt(data))
        if tls.sock in ready:
            if not tls.feed():
                return
            alive = tls.read_available()
            if tls.plain:
                upstream.sendall(tls.plain)
                tls.plain = b""
            if not alive:
                return


def serve(sock, context, upstream_context, options):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tls = Tls(context, sock)
    try:
        tls.handshake()
        held = tls.pending()
        if len(records(held)) != options.tickets:
            raise RuntimeError("%d records held, not %d tickets" % (len(records(held)), options.tickets))
        raw = socket.create_connection(("127.0.0.1", options.upstream))
        with upstream_context.wrap_socket(raw, server_hostname="localhost") as upstream:
            while True:
                request = tls.read_request()
                if request is None:
                    return
                head, body = upstream_reply(upstream, request)
                if head.startswith(b"HTTP/1.1 101"):
                    sock.sendall(held + tls.encrypt(head + body))
                    relay(tls, upstream)
                    return
                if not send_reply(tls, options, held, head, body):
                    return
                held = b""
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        sock.close()  # never a close_notify: the layouts above decide what the client sees


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--tickets", type=int, default=2)
    parser.add_argument("--layout", default="with-reply",
                        choices=["tickets-then-reply", "with-reply", "head-body", "chunked"])
    parser.add_argument("--close", action="store_true")
    parser.add_argument("--cut", action="store_true")
    parser.add_argument("--gzip", action="store_true")
    parser.add_argument("--tls12", action="store_true")
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if options.tls12:
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(options.cert, options.key)
    context.set_alpn_protocols(["http/1.1"])
    context.num_tickets = options.tickets
    # The upstream is the suite's own test server on loopback, with a
    # certificate made for this run: nothing to check it against here.
    upstream_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    upstream_context.check_hostname = False
    upstream_context.verify_mode = ssl.CERT_NONE
    upstream_context.minimum_version = ssl.TLSVersion.TLSv1_3

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock, context, upstream_context, options), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
