"""A bridge server for the command tests, standard library only, started by Vossel as
`python -I -X utf8 SCRIPT --port N` like a shipped bridge.

Each request is steered by a JSON file whose path is the request's "repoID" (the manifest that a
test writes names it), so one running server serves many cases:
  {"install": REPLY, "generate": REPLY}
where REPLY is either
  {"steps": [...]}   a streamed 200 reply: {"send": text}, {"send_hex": hex}, {"sleep": seconds},
                     {"send_now": text} (text with %NOW% replaced by the wall clock in seconds),
                     {"wait_file": path} (until it exists), {"touch": path}, {"cut": true} (drops the connection mid-reply)
  {"status": N, "body": text}
                     a whole reply
A missing file or key gives the contract's plain answer: /install one "complete" line, /generate a
short WAV. Every request body is appended as one line to the file named by "record" in the steering
file, when present.
"""

import argparse
import base64
import json
import os
import socket
import struct
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def tiny_wav():
    samples = struct.pack("<8h", 0, 1000, 2000, 1000, 0, -1000, -2000, -1000) * 300
    header = b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 24000, 48000, 2, 16) + b"data" + struct.pack("<I", len(samples))
    return header + samples


def steering(body):
    try:
        with open(body.get("repoID", ""), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError, TypeError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200 if self.path == "/health" else 404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = json.loads(raw)
        steer = steering(body)
        if "record" in steer:
            with open(steer["record"], "a", encoding="utf-8") as f:
                f.write(raw.decode("utf-8") + "\n")
        kind = self.path.strip("/")
        reply = steer.get(kind)
        if reply is None:
            if kind == "install":
                reply = {"status": 200, "body": '{"status":"complete","percent":100,"message":"done"}\n'}
            else:
                audio = base64.b64encode(tiny_wav()).decode("ascii")
                reply = {"status": 200, "body": json.dumps({"audioBase64": audio, "sampleRate": 24000})}
        if "steps" in reply:
            return self.stream(reply["steps"])
        data = reply["body"].encode("utf-8")
        self.send_response(reply["status"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def chunk(self, data):
        if data:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

    def stream(self, steps):
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        for step in steps:
            if "send" in step:
                self.chunk(step["send"].encode("utf-8"))
            elif "send_now" in step:
                self.chunk(step["send_now"].replace("%NOW%", repr(time.time())).encode("utf-8"))
            elif "send_hex" in step:
                self.chunk(bytes.fromhex(step["send_hex"]))
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif "wait_file" in step:
                while not os.path.exists(step["wait_file"]):
                    time.sleep(0.01)
            elif "touch" in step:
                open(step["touch"], "w").close()
            elif "cut" in step:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    port = parser.parse_args().port
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print(f"scripted bridge: listening on 127.0.0.1:{port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
