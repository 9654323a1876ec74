#!/usr/bin/python3
"""Stateful stand-in for the live API and the OAuth token endpoint, on loopback.

HTTPS (API and token endpoint) with a certificate made at test time, and a
plain HTTP port for control and for nginx's on_publish callback. When both
listen it writes {"https": P, "http": Q} to <state-dir>/ports.json.

Broadcasts: created -> ready (bind) -> testing -> liveStarting -> live.
A stream is "active" only after nginx reported a publisher for its name.
Stream replies carry --ingest as the ingestion address and, when given,
--rtmps-ingest as the RTMPS one.
Control (HTTP, JSON bodies):
  GET  /ctl/state                 everything, with every request seen
  POST /ctl/reset                 back to the start (only the first access token valid)
  POST /ctl/expire                every access token issued so far is rejected
  POST /ctl/fault {"match": "POST /youtube/v3/liveBroadcasts/bind", "kind": K, "count": N}
       K: "status:CODE" (API error reply with that code), "chunked", "delay:SECONDS",
          "oversize", "malformed", "empty_items"
  POST /ctl/oauth {"fail": true|false, "rotate": true|false}
       fail: the token endpoint answers invalid_grant; rotate: each refresh
       reply carries a new refresh token, and only the newest one is accepted
       (without rotate a reply carries none, as token endpoints usually answer)
  POST /ctl/broadcast {"id", "status", "stream_id", "stream_name"}  a broadcast from an earlier run
  POST /ctl/live_reply {"status": S}     what the "live" transition answers (default liveStarting)
  POST /on_publish (form name=...)       nginx: 2xx lets a known stream key publish
"""
import argparse
import json
import os
import secrets
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {
    "requests": [],
    "broadcasts": {},
    "streams": {},
    "tokens": [],
    "refreshes": [],
    "faults": [],
    "oauth_fail": False,
    "oauth_rotate": False,
    "refresh_token": None,
    "live_reply": "liveStarting",
}
ARGS = None


def ingestion_info(name, backup=False):
    info = {"streamName": name, "ingestionAddress": ARGS.ingest}
    if backup:
        info["backupIngestionAddress"] = ARGS.ingest + "?backup=1"
    if ARGS.rtmps_ingest:
        info["rtmpsIngestionAddress"] = ARGS.rtmps_ingest
    return info


def error_body(code, message):
    return {"error": {"code": code, "message": message, "errors": [{"reason": message}]}}


class Base(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def send_json(self, code, obj, fault=None):
        text = obj if isinstance(obj, str) else json.dumps(obj)
        data = text.encode()
        if fault == "chunked":
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(data), 9):
                piece = data[i:i + 9]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(0.01)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()


class Api(Base):
    def take_fault(self, key):
        with LOCK:
            for f in STATE["faults"]:
                if f["count"] > 0 and key.startswith(f["match"]):
                    f["count"] -= 1
                    return f["kind"]
        return None

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        body = self.body()
        auth = self.headers.get("Authorization", "")
        key = method + " " + url.path
        with LOCK:
            STATE["requests"].append({"method": method, "path": self.path, "body": body, "auth": auth,
                                      "content_type": self.headers.get("Content-Type", "")})
        fault = self.take_fault(key)
        if fault and fault.startswith("delay:"):
            time.sleep(float(fault[6:]))
            fault = None
        if fault and fault.startswith("status:"):
            code = int(fault[7:])
            return self.send_json(code, error_body(code, "injected"))
        if fault == "malformed":
            return self.send_json(200, '{"id": "x", "status": oops')
        if fault == "oversize":
            return self.send_json(200, {"id": "big", "pad": "p" * 12000,
                                        "status": {"lifeCycleStatus": "created", "streamStatus": "ready"}})
        if url.path == "/o/oauth2/token" and method == "POST":
            return self.token(body, fault)
        if not url.path.startswith("/youtube/v3/"):
            return self.send_json(404, error_body(404, "notFound"))
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with LOCK:
            valid = any(t["token"] == token and t["valid"] for t in STATE["tokens"])
        if not valid:
            return self.send_json(401, error_body(401, "authError"), fault)
        code, reply = self.api(method, url.path, query, body, fault)
        self.send_json(code, reply, fault)

    def token(self, body, fault):
        form = urllib.parse.parse_qs(body, keep_blank_values=True)
        one = lambda k: (form.get(k) or [""])[0]
        with LOCK:
            STATE["refreshes"].append(body)
            ok = (not STATE["oauth_fail"] and one("grant_type") == "refresh_token"
                  and one("client_id") == ARGS.client_id and one("client_secret") == ARGS.client_secret
                  and one("refresh_token") == STATE["refresh_token"])
            if not ok:
                reply = {"error": "invalid_grant", "error_description": "Bad Request"}
                code = 400
            else:
                tok = "ya29.mock-%d-%s" % (len(STATE["tokens"]), secrets.token_hex(6))
                STATE["tokens"].append({"token": tok, "valid": True})
                reply = {"access_token": tok, "expires_in": 3599, "token_type": "Bearer",
                         "scope": "https://example.invalid/auth/youtube"}
                if STATE["oauth_rotate"]:
                    STATE["refresh_token"] = "1//RT-rotated-%d-%s" % (len(STATE["refreshes"]), secrets.token_hex(6))
                    reply["refresh_token"] = STATE["refresh_token"]
                code = 200
        self.send_json(code, reply, fault)

    def api(self, method, path, query, body, fault):
        ids = (query.get("id") or [""])[0]
        with LOCK:
            bcs, sts = STATE["broadcasts"], STATE["streams"]
            if path == "/youtube/v3/liveBroadcasts" and method == "POST":
                tmpl = json.loads(body)
                bid = "bc-%d" % (len(bcs) + 1)
                bcs[bid] = {"status": "created", "stream_id": None, "insert_body": tmpl}
                return 200, {"kind": "youtube#liveBroadcast", "id": bid, "snippet": tmpl.get("snippet", {}),
                             "status": {"lifeCycleStatus": "created", "privacyStatus": "private"}}
            if path == "/youtube/v3/liveStreams" and method == "POST":
                req = json.loads(body)
                sid = "st-%d" % (len(sts) + 1)
                name = "ytkey-%s" % secrets.token_hex(8)
                sts[sid] = {"name": name, "active": False}
                ingest = ARGS.ingest
                return 200, {"kind": "youtube#liveStream", "id": sid, "snippet": req.get("snippet", {}),
                             "cdn": {"format": req["cdn"]["format"], "ingestionType": "rtmp",
                                     "ingestionInfo": ingestion_info(name, backup=True)},
                             "status": {"streamStatus": "ready"}}
            if path == "/youtube/v3/liveBroadcasts/bind" and method == "POST":
                form = urllib.parse.parse_qs(body)
                bid, sid = form.get("id", [""])[0], form.get("streamId", [""])[0]
                if bid not in bcs or sid not in sts:
                    return 404, error_body(404, "liveBroadcastNotFound")
                bcs[bid].update(status="ready", stream_id=sid)
                return 200, {"id": bid, "status": {"lifeCycleStatus": "ready"}}
            if path == "/youtube/v3/liveStreams" and method == "GET":
                if fault == "empty_items" or ids not in sts:
                    return 200, {"items": []}
                s = sts[ids]
                return 200, {"items": [{"id": ids, "cdn": {"ingestionInfo": ingestion_info(s["name"])},
                    "status": {"streamStatus": "active" if s["active"] else "ready"}}]}
            if path == "/youtube/v3/liveBroadcasts/transition" and method == "POST":
                form = urllib.parse.parse_qs(body)
                bid, want = form.get("id", [""])[0], form.get("broadcastStatus", [""])[0]
                b = bcs.get(bid)
                if not b:
                    return 404, error_body(404, "liveBroadcastNotFound")
                active = b["stream_id"] and sts[b["stream_id"]]["active"]
                if want == "testing" and b["status"] == "ready" and active:
                    b["status"] = "testing"
                elif want == "live" and b["status"] in ("testing", "liveStarting") and active:
                    b["status"] = STATE["live_reply"]
                    reply = {"id": bid, "status": {"lifeCycleStatus": b["status"]}}
                    if b["status"] == "liveStarting":
                        b["status"] = "live"  # a later look finds it live
                    return 200, reply
                else:
                    return 403, error_body(403, "invalidTransition")
                return 200, {"id": bid, "status": {"lifeCycleStatus": b["status"]}}
            if path == "/youtube/v3/liveBroadcasts" and method == "GET":
                if ids not in bcs:
                    return 200, {"items": []}
                return 200, {"items": [{"id": ids, "status": {"lifeCycleStatus": bcs[ids]["status"]}}]}
            if path == "/youtube/v3/liveBroadcasts" and method == "PUT":
                tmpl = json.loads(body)
                b = bcs.get(tmpl.get("id"))
                if not b:
                    return 404, error_body(404, "liveBroadcastNotFound")
                b["update_body"] = tmpl
                return 200, dict(tmpl, status={"lifeCycleStatus": b["status"]})
        return 404, error_body(404, "notFound")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")


class Control(Base):
    def do_GET(self):
        if self.path == "/ctl/state":
            with LOCK:
                return self.send_json(200, STATE)
        self.send_json(404, {})

    def do_POST(self):
        body = self.body()
        path = urllib.parse.urlsplit(self.path).path
        if path in ("/on_publish", "/on_publish_done"):
            form = urllib.parse.parse_qs(body)
            name = form.get("name", [""])[0]
            with LOCK:
                known = [s for s in STATE["streams"].values() if s["name"] == name]
                for s in known:
                    s["active"] = path == "/on_publish"
            return self.send_json(200 if known else 403, {})
        if path == "/refuse":  # an on_publish target that lets nothing publish
            return self.send_json(403, {})
        req = json.loads(body or "{}")
        with LOCK:
            if path == "/ctl/reset":
                STATE.update(requests=[], broadcasts={}, streams={}, refreshes=[], faults=[], oauth_fail=False,
                             oauth_rotate=False, refresh_token=ARGS.refresh_token,
                             live_reply="liveStarting", tokens=[{"token": ARGS.access_token, "valid": True}])
            elif path == "/ctl/expire":
                for t in STATE["tokens"]:
                    t["valid"] = False
            elif path == "/ctl/fault":
                STATE["faults"].append({"match": req["match"], "kind": req["kind"], "count": req.get("count", 1)})
            elif path == "/ctl/oauth":
                STATE["oauth_fail"] = bool(req.get("fail"))
                STATE["oauth_rotate"] = bool(req.get("rotate"))
            elif path == "/ctl/live_reply":
                STATE["live_reply"] = req["status"]
            elif path == "/ctl/broadcast":
                sid = req.get("stream_id")
                if sid:
                    STATE["streams"][sid] = {"name": req.get("stream_name", ""), "active": False}
                STATE["broadcasts"][req["id"]] = {"status": req["status"], "stream_id": sid}
            else:
                return self.send_json(404, {})
        self.send_json(200, {})


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--state-dir", required=True)
    p.add_argument("--ingest", default="rtmp://127.0.0.1:1935/live")
    p.add_argument("--rtmps-ingest", default="")
    p.add_argument("--client-id", required=True)
    p.add_argument("--client-secret", required=True)
    p.add_argument("--refresh-token", required=True)
    p.add_argument("--access-token", required=True)
    ARGS = p.parse_args()
    STATE["tokens"].append({"token": ARGS.access_token, "valid": True})
    STATE["refresh_token"] = ARGS.refresh_token

    api = ThreadingHTTPServer(("127.0.0.1", 0), Api)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    api.socket = ctx.wrap_socket(api.socket, server_side=True)
    ctl = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    for srv in (api, ctl):
        srv.daemon_threads = True
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    tmp = os.path.join(ARGS.state_dir, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump({"https": api.server_address[1], "http": ctl.server_address[1]}, f)
    os.rename(tmp, os.path.join(ARGS.state_dir, "ports.json"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
