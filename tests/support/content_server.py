#!/usr/bin/env python3
"""Serves content pack files to the tests over HTTP (or HTTPS) on 127.0.0.1.

    content_server.py DIRECTORY REQUEST_LOG [CERT KEY]

Prints the port on the first line of standard output, then serves until killed. Every request's
path is appended to REQUEST_LOG. The first path element chooses the behaviour for the file named
by the rest:
    /ok/NAME        200 with the file
    /missing/NAME   404
    /short/NAME     200 with the file minus its last byte
    /long/NAME      200 with the file followed by 1 MiB of zeros
    /slow/NAME      200 with the file in 4 KiB pieces, 50 ms apart
    /redirect/NAME  302 to /ok/NAME
    /ftp/NAME       302 to an ftp:// URL
    /silent/NAME    reads the request and never answers
    /stall/NAME     200 with the first half of the file, then nothing more (the connection stays open)
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

directory, request_log = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


def hold_forever():
    """Keeps the connection open without sending anything until the server is killed."""
    threading.Event().wait()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, pieces=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if pieces is None:
            self.wfile.write(body)
            return
        for start in range(0, len(body), pieces):
            self.wfile.write(body[start:start + pieces])
            self.wfile.flush()
            time.sleep(0.05)

    def do_GET(self):
        with log_lock, open(request_log, "a") as log:
            log.write(self.path + "\n")
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        parts = path.lstrip("/").split("/", 1)
        mode, name = parts[0], parts[1] if len(parts) > 1 else ""
        if mode == "silent":
            hold_forever()
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/ok/" + urllib.parse.quote(name))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "ftp":
            self.send_response(302)
            self.send_header("Location", "ftp://127.0.0.1/" + urllib.parse.quote(name))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        file = os.path.join(directory, os.path.basename(name))
        if mode == "missing" or not os.path.isfile(file):
            self.send_body(404, b"not found\n")
            return
        with open(file, "rb") as f:
            data = f.read()
        try:
            if mode == "ok":
                self.send_body(200, data)
            elif mode == "short":
                self.send_body(200, data[:-1])
            elif mode == "long":
                self.send_body(200, data + bytes(1 << 20))
            elif mode == "slow":
                self.send_body(200, data, pieces=4096)
            elif mode == "stall":
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                hold_forever()
            else:
                self.send_body(404, b"unknown mode\n")
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that stop reading (cancelled or cut-off downloads) are expected


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
