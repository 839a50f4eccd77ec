#!/usr/bin/python3
"""Local stand-ins for the program's remote services, reached through HTTPS like the real ones.

Starts, on 127.0.0.1:
  - a CONNECT proxy (give the program HTTPS_PROXY=http://127.0.0.1:<port>), which tunnels every
    CONNECT to the TLS server below and writes one line "<unix time> <host>:<port>" per CONNECT to
    connects.log;
  - a TLS server that presents, for whatever host name the client asks for (SNI), a certificate
    for that name signed by a test authority made at start (give the program SSL_CERT_FILE=<dir>/ca.pem).
The authority and every key are made in <dir> at run time and live only there.

Replies come from <dir>/routes.json, read anew for every request, so a test can change them while
the program runs. Keys are paths ("/version.json") or "METHOD path"; values are one of
  {"status": 200, "body": "...", "content_type": "application/json"}
  {"chat": {"hello world": "Hello, World!"}}   chat completions: the user message, trimmed and
                                               lower-cased, picks the reply's content
  {"file": "/path/of/a/file"}                  the file's bytes as they are when the request comes,
                                               application/octet-stream
  {"chat_of_size": 40000000}                   a chat completion of exactly that many bytes (its
                                               content padded), with its Content-Length, sent piece
                                               by piece as the client reads it
A path without a route answers 404. Every request is appended to <dir>/requests.log as one JSON
object per line: host, method, path, headers, body.

When both listen, <dir>/env holds the lines HTTPS_PROXY=... and SSL_CERT_FILE=... (written
atomically), so a test waits for that file. Stops on SIGTERM.

Usage: online_stub.py <dir>
"""
import json
import os
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
LOCK = threading.Lock()


def path(name):
    return os.path.join(DIR, name)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_authority():
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Mirelo Test Authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")


CONTEXTS = {}


def context_for(host):
    """A server context with a certificate for `host`, made on first use."""
    with LOCK:
        if host in CONTEXTS:
            return CONTEXTS[host]
        safe = "".join(c if c.isalnum() or c in ".-" else "_" for c in host)
        key, csr, cert, ext = (path(f"{safe}.{s}") for s in ("key", "csr", "pem", "ext"))
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                "-out", csr, "-subj", f"/CN={host}")
        openssl("x509", "-req", "-in", csr, "-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-CAcreateserial",
                "-out", cert, "-days", "2", "-extfile", ext)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        CONTEXTS[host] = context
        return context


def route(method, request_path):
    try:
        with open(path("routes.json")) as f:
            routes = json.load(f)
    except (OSError, ValueError):
        routes = {}
    bare = request_path.split("?", 1)[0]
    return routes.get(f"{method} {bare}") or routes.get(bare)


def chat_reply(table, body):
    try:
        messages = json.loads(body)["messages"]
        said = next(m["content"] for m in messages if m.get("role") == "user")
    except (ValueError, KeyError, StopIteration, TypeError):
        return 400, json.dumps({"error": {"message": "bad request"}})
    content = table.get(said.strip().lower())
    if content is None:
        return 200, json.dumps({"error": {"message": f"no reply for {said!r}"}})
    return 200, json.dumps({"id": "gen-stub", "choices": [
        {"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": content}}]})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with LOCK, open(path("requests.log"), "a") as log:
            log.write(json.dumps({"host": self.headers.get("Host", ""), "method": self.command, "path": self.path,
                                  "headers": dict(self.headers.items()), "body": body}) + "\n")
        spec = route(self.command, self.path)
        content_type = "application/json"
        if spec is not None and "chat_of_size" in spec:
            self.send_sized_chat(spec["chat_of_size"])
            return
        if spec is None:
            status, reply = 404, "not found"
        elif "chat" in spec:
            status, reply = chat_reply(spec["chat"], body)
        elif "file" in spec:
            with open(spec["file"], "rb") as f:
                status, reply = 200, f.read()
            content_type = "application/octet-stream"
        else:
            status, reply = spec.get("status", 200), spec.get("body", "")
            content_type = spec.get("content_type", content_type)
        data = reply if isinstance(reply, bytes) else reply.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_sized_chat(self, size):
        head = b'{"choices":[{"finish_reason":"stop","message":{"content":"'
        tail = b'"}}]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        piece = b"w" * (1 << 20)
        left = size - len(head) - len(tail)
        try:
            self.wfile.write(head)
            while left > 0:
                self.wfile.write(piece[:left])
                left -= min(left, len(piece))
            self.wfile.write(tail)
        except (OSError, ssl.SSLError):
            # The client gave the reply up; so does the connection.
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, address = super().get_request()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)

        def pick(connection, name, _context):
            connection.context = context_for(name or "localhost")

        context.sni_callback = pick
        context.load_cert_chain(*self.default_chain)
        return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            piece = client.recv(4096)
            if not piece:
                return
            head += piece
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split()
        if len(parts) < 2 or parts[0] != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        with LOCK, open(path("connects.log"), "a") as log:
            log.write(f"{time.time():.3f} {parts[1]}\n")
        upstream = socket.create_connection(("127.0.0.1", TLS_PORT))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)
        sockets = [client, upstream]
        try:
            while True:
                ready, _, _ = select.select(sockets, [], [], 60)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        finally:
            upstream.close()


def main():
    os.makedirs(DIR, exist_ok=True)
    make_authority()
    context_for("localhost")
    tls = TlsServer(("127.0.0.1", 0), Handler)
    tls.default_chain = (path("localhost.pem"), path("localhost.key"))
    global TLS_PORT
    TLS_PORT = tls.server_address[1]
    proxy = Proxy(("127.0.0.1", 0), ProxyHandler)
    for server in (tls, proxy):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(path("env.tmp"), "w") as f:
        f.write(f"HTTPS_PROXY=http://127.0.0.1:{proxy.server_address[1]}\nSSL_CERT_FILE={path('ca.pem')}\n")
    os.replace(path("env.tmp"), path("env"))
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass


if __name__ == "__main__":
    main()
