"""A bridge server for tests: keeps the bridge contract (started as `python -I -X utf8 SCRIPT
--port N`, plain HTTP on 127.0.0.1, GET /health, POST /install and /generate) and can misbehave
on request.

The start is steered by environment variables, since the command line is fixed:
  TEST_SERVER_RECORD        write argv, cwd, environment and standard streams there as JSON
  TEST_SERVER_MODE          "serve" (default), "exit" (print TEST_SERVER_SAY and end with
                            TEST_SERVER_EXIT_CODE, or TEST_SERVER_EXIT_SIGNAL), "never-answer"
                            (accept connections, say nothing), "slow-start" (wait
                            TEST_SERVER_START_DELAY seconds before listening)
  TEST_SERVER_HEALTH_STATUS the status of /health (default 200; its body is empty)

Each POST body steers its own reply:
  {"steps": [...]}          a streamed 200 reply: {"send": text}, {"send_hex": hex},
                            {"sleep": seconds}, {"wait_file": path}, {"die": exit code}
  {"status": N, "body": text, "repeat": k, "delay": seconds}
                            a whole reply: body repeated k times, after an optional silence
  anything else             /install: one "complete" line; /generate: a tiny WAV reply
"""

import argparse
import base64
import json
import os
import signal
import socket
import struct
import sys
import time


def record_start():
    path = os.environ.get("TEST_SERVER_RECORD")
    if not path:
        return
    streams = {}
    for fd in (0, 1, 2):
        try:
            streams[str(fd)] = os.readlink(f"/proc/self/fd/{fd}")
        except OSError as error:
            streams[str(fd)] = str(error)
    info = {"argv": sys.argv, "executable": sys.executable, "cwd": os.getcwd(),
            "env": dict(os.environ), "streams": streams, "pid": os.getpid(),
            "pgid": os.getpgid(0), "flags": {"isolated": sys.flags.isolated, "utf8": sys.flags.utf8_mode}}
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        json.dump(info, out)
    os.replace(path + ".tmp", path)


def never_answer(port):
    listener = socket.socket()
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def tiny_wav():
    samples = b"\x00\x00" * 8
    header = b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, 24000, 48000, 2, 16) + b"data" + struct.pack("<I", len(samples))
    return header + samples


def make_app():
    from fastapi import FastAPI, Request, Response
    from fastapi.responses import JSONResponse, StreamingResponse

    app = FastAPI()
    health_status = int(os.environ.get("TEST_SERVER_HEALTH_STATUS", "200"))

    def stream(steps):
        for step in steps:
            if "send" in step:
                yield step["send"].encode("utf-8")
            elif "send_hex" in step:
                yield bytes.fromhex(step["send_hex"])
            elif "sleep" in step:
                time.sleep(step["sleep"])
            elif "wait_file" in step:
                while not os.path.exists(step["wait_file"]):
                    time.sleep(0.01)
            elif "die" in step:
                time.sleep(0.2)  # lets the chunks already yielded reach the socket
                os._exit(step["die"])

    async def steered(request, default):
        raw = await request.body()
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        if isinstance(body, dict) and "steps" in body:
            return StreamingResponse(stream(body["steps"]), media_type="application/x-ndjson")
        if isinstance(body, dict) and "status" in body:
            time.sleep(body.get("delay", 0))
            content = body.get("body", "").encode("utf-8") * body.get("repeat", 1)
            return Response(content=content, status_code=body["status"], media_type="text/plain")
        return default(raw)

    @app.get("/health")
    async def health():
        return Response(status_code=health_status)

    @app.post("/install")
    async def install(request: Request):
        return await steered(request, lambda raw: Response(
            content=b'{"status":"complete","percent":100,"message":"done"}\n', media_type="application/x-ndjson"))

    @app.post("/generate")
    async def generate(request: Request):
        return await steered(request, lambda raw: JSONResponse(
            {"audioBase64": base64.b64encode(tiny_wav()).decode("ascii"), "sampleRate": 24000}))

    @app.post("/echo")
    async def echo(request: Request):
        raw = await request.body()
        return JSONResponse({"body": raw.decode("utf-8"), "headers": dict(request.headers)})

    return app


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    port = parser.parse_args().port
    record_start()
    mode = os.environ.get("TEST_SERVER_MODE", "serve")
    if mode == "exit":
        print(os.environ.get("TEST_SERVER_SAY", ""), flush=True)
        print("test server: exiting at start", file=sys.stderr, flush=True)
        if "TEST_SERVER_EXIT_SIGNAL" in os.environ:
            os.kill(os.getpid(), int(os.environ["TEST_SERVER_EXIT_SIGNAL"]))
        sys.exit(int(os.environ.get("TEST_SERVER_EXIT_CODE", "1")))
    if mode == "never-answer":
        never_answer(port)
    if mode == "slow-start":
        time.sleep(float(os.environ.get("TEST_SERVER_START_DELAY", "1")))
    import uvicorn
    print(f"test server: listening on 127.0.0.1:{port}", flush=True)
    uvicorn.run(make_app(), host="127.0.0.1", port=port, log_level="warning")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    main()
