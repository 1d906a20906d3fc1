#!/usr/bin/python3
"""A local HTTPS server for the uv download tests.

Usage: https_server.py CERT_DIR FILE. Makes a self-signed certificate for 127.0.0.1 in CERT_DIR
(cert.pem, key.pem) with openssl, listens on a free port of 127.0.0.1 and prints the port.

  /file            FILE's bytes
  /redirect/N      a 302 to /redirect/N-1; /redirect/0 is FILE
  /missing         404
  /stall           a promise of 1000 bytes, 10 of them, then silence
  /big/N           N bytes of a repeating pattern, streamed
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time


def make_certificate(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_bytes(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path == "/file":
            with open(self.server.file, "rb") as f:
                self.send_bytes(f.read())
        elif path.startswith("/redirect/"):
            n = int(path.rsplit("/", 1)[1])
            if n == 0:
                with open(self.server.file, "rb") as f:
                    self.send_bytes(f.read())
                return
            self.send_response(302)
            self.send_header("Location", f"/redirect/{n - 1}")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(60)
        elif path.startswith("/big/"):
            total = int(path.rsplit("/", 1)[1])
            self.send_response(200)
            self.send_header("Content-Length", str(total))
            self.end_headers()
            chunk = bytes(range(256)) * 4096
            sent = 0
            try:
                while sent < total:
                    piece = chunk[: min(len(chunk), total - sent)]
                    self.wfile.write(piece)
                    sent += len(piece)
            except OSError:
                pass
        else:
            body = b"not here"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


def main():
    cert, key = make_certificate(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.file = sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
