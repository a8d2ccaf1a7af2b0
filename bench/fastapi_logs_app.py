"""FastAPI peer for bench/http_logs.py: answers GET /logs the way rigd does.

Every request is recorded by an HTTP middleware before it is passed on, so the
GET /logs being answered is already in the log it returns, as with rigd.

Run: uvicorn fastapi_logs_app:app --app-dir bench
"""

from collections import deque

from fastapi import FastAPI, Request

app = FastAPI()
_recent = deque(maxlen=10)


@app.middleware("http")
async def record_request(request: Request, call_next):
    body = await request.body()
    headers = {}
    for name, value in request.headers.items():  # names arrive lower-cased
        headers.setdefault(name, value)  # first value wins
    _recent.append(
        {
            "method": request.method,
            "url": str(request.url),
            "headers": headers,
            "body": body.decode("utf-8", errors="replace"),
        }
    )
    return await call_next(request)


@app.get("/logs")
async def logs():
    return list(_recent)
