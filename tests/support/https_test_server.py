#!/usr/bin/env python3
"""Loopback HTTPS server for download tests.

Usage: https_test_server.py CERT KEY. Binds 127.0.0.1 on a free port, prints
the port on the first line of standard output, and serves until killed:
  /file?size=N            N bytes with content-length
  /nolength?size=N        N bytes, no content-length (ends by closing)
  /cut?size=N&send=M      declares N bytes, sends M, then drops the connection
  /stall?send=M           sends M bytes of a larger body, then waits
  /slowhead               waits before answering at all
  /redirect?to=URL        302 to URL
  /missing                404
  /static/NAME            the file NAME of the folder holding CERT
  /api/pages/PAGE/files/PATH
                          the file pages/PAGE/files/PATH of that folder; with
                          PATH.cut beside it, half the body and a dropped
                          connection; every request is appended to pages.log
  /api/v4/projects/kicad%2Fcode%2Fkicad/repository/tags
                          the file tags.json of that folder (404 without it)
  /kicad/windows/explore/stable/download/NAME
                          the file installer-NAME of that folder; HEAD answers
                          without a length, "Range: bytes=0-0" with 206 and
                          the total; every request is appended to requests.log
The body byte at offset i is i % 251, so clients can check any range.
"""
import http.server
import os
import socket
import ssl
import sys
import time
import urllib.parse


def body(n, start=0):
    pattern = bytes(i % 251 for i in range(251))
    out = bytearray()
    i = start
    while len(out) < n:
        off = i % 251
        take = min(251 - off, n - len(out))
        out += pattern[off:off + take]
        i += take
    return bytes(out)


SERVED = "."


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_chunks(self, n):
        sent = 0
        while sent < n:
            take = min(1 << 20, n - sent)
            self.wfile.write(body(take, sent))
            sent += take

    def send_whole_or_cut(self, data, cut):
        """Declares all of data; when cut, sends half of it and drops the connection."""
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2] if cut else data)
        if cut:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True

    def installer(self, head_only):
        with open(os.path.join(SERVED, "requests.log"), "a") as log:
            ranged = " range" if self.headers.get("Range") else ""
            log.write(self.command + " " + self.path + ranged + "\n")
        name = os.path.basename(self.path.split("?")[0])
        try:
            with open(os.path.join(SERVED, "installer-" + name), "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404)
            return
        if head_only:
            # A server that does not tell the size on HEAD.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return
        if self.headers.get("Range") == "bytes=0-0":
            self.send_response(206)
            self.send_header("Content-Range", "bytes 0-0/%d" % len(data))
            self.send_header("Content-Length", "1")
            self.end_headers()
            self.wfile.write(data[:1])
            return
        self.send_whole_or_cut(data, os.path.exists(os.path.join(SERVED, "cut-" + name)))

    def page_file(self):
        with open(os.path.join(SERVED, "pages.log"), "a") as log:
            log.write(self.path + " " + self.headers.get("User-Agent", "") + "\n")
        rel = urllib.parse.unquote(self.path.split("?")[0][len("/api/"):])
        root = os.path.join(SERVED, "pages")
        path = os.path.normpath(os.path.join(SERVED, rel))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_whole_or_cut(data, os.path.exists(path + ".cut"))

    def do_HEAD(self):
        if self.path.startswith("/kicad/windows/explore/stable/download/"):
            self.installer(True)
        else:
            self.send_error(404)

    def do_GET(self):
        if self.path.startswith("/kicad/windows/explore/stable/download/"):
            self.installer(False)
            return
        if self.path.startswith("/api/pages/"):
            self.page_file()
            return
        if self.path.startswith("/api/v4/projects/kicad%2Fcode%2Fkicad/repository/tags"):
            try:
                with open(os.path.join(SERVED, "tags.json"), "rb") as f:
                    data = f.read()
            except OSError:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        url = urllib.parse.urlparse(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        size = int(q.get("size", "0"))
        if url.path == "/file":
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.send_chunks(size)
        elif url.path == "/nolength":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.send_chunks(size)
            self.close_connection = True
        elif url.path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.send_chunks(int(q["send"]))
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif url.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100000000")
            self.end_headers()
            self.send_chunks(int(q.get("send", "1000")))
            self.wfile.flush()
            time.sleep(30)
        elif url.path == "/slowhead":
            time.sleep(30)
        elif url.path.startswith("/static/"):
            name = os.path.basename(url.path[len("/static/"):])
            try:
                with open(os.path.join(SERVED, name), "rb") as f:
                    data = f.read()
            except OSError:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", q["to"])
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_error(404)


def main():
    global SERVED
    cert, key = sys.argv[1], sys.argv[2]
    SERVED = os.path.dirname(os.path.abspath(cert))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
