"""The app: the local-only HTTP server of a family (/health, /install, /generate)."""

import argparse
import json

from .downloads import install_lines
from .family import torch_device
from .requests import Rejection, describe, parse_body

MAX_BODY_BYTES = 16 * 1024 * 1024


class LocalOnly:
    """Refuses requests that a web page could have sent: any Origin header, or a Host other than
    the address we listen on (DNS rebinding)."""

    def __init__(self, app, port):
        self.app = app
        self.host = f"127.0.0.1:{port}".encode("ascii")

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http":
            headers = scope.get("headers", [])
            hosts = [value for key, value in headers if key == b"host"]
            detail = None
            if any(key == b"origin" for key, _ in headers):
                detail = "Requests from web pages are refused."
            elif hosts != [self.host]:
                detail = f"Only requests addressed to {self.host.decode()} are served."
            if detail is not None:
                body = json.dumps({"detail": detail}).encode("utf-8")
                await send({"type": "http.response.start", "status": 403,
                            "headers": [(b"content-type", b"application/json"),
                                        (b"content-length", str(len(body)).encode("ascii"))]})
                await send({"type": "http.response.body", "body": body})
                return
        await self.app(scope, receive, send)


async def _read_body(request):
    chunks, size = [], 0
    async for chunk in request.stream():
        size += len(chunk)
        if size > MAX_BODY_BYTES:
            raise Rejection(413, "The request body is larger than 16 MB.")
        chunks.append(chunk)
    return b"".join(chunks)


def build_app(family, port):
    from fastapi import FastAPI, Request
    from fastapi.concurrency import run_in_threadpool
    from fastapi.responses import JSONResponse, StreamingResponse

    app = FastAPI(docs_url=None, redoc_url=None, openapi_url=None)

    def rejected(rejection):
        return JSONResponse(status_code=rejection.status, content={"detail": rejection.detail})

    @app.get("/health")
    def health():
        return {"status": "ok", "bridge": family.id, "models": sorted(family.models)}

    @app.post("/install")
    async def install(request: Request):
        try:
            args = parse_body(await _read_body(request), with_text=False)
            family.model(args.model_id)
        except Rejection as rejection:
            return rejected(rejection)
        return StreamingResponse(install_lines(family, args), media_type="application/x-ndjson")

    @app.post("/generate")
    async def generate(request: Request):
        try:
            args = parse_body(await _read_body(request), with_text=True)
            return await run_in_threadpool(family.generate, args)
        except Rejection as rejection:
            return rejected(rejection)
        except Exception as error:
            return rejected(Rejection(500, describe(error)))

    return LocalOnly(app, port)


def serve(family):
    parser = argparse.ArgumentParser(description=f"Vossel {family.id} bridge server")
    parser.add_argument("--port", type=int, required=True)
    options = parser.parse_args()
    if not 0 < options.port < 65536:
        parser.error("--port must be between 1 and 65535")
    import uvicorn

    print(f"{family.id} bridge on 127.0.0.1:{options.port}, device {torch_device()}", flush=True)
    uvicorn.run(build_app(family, options.port), host="127.0.0.1", port=options.port, log_level="info")
