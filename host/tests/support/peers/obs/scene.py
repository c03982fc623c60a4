#!/usr/bin/python3
"""Adds a scene to a real OBS over obs-websocket 5, for the real-OBS test,
or renames one.

    scene.py --password PW --name NAME [--rename NEW] [--url ws://127.0.0.1:4455]

Run it inside OBS's network namespace (nsenter -t "$OBS_PID" -n ...). Exit
status 0 once OBS answered CreateScene (SetSceneName) with success.
"""
import argparse
import asyncio
import base64
import hashlib
import json
import sys

import websockets


def auth_string(password, salt, challenge):
    secret = base64.b64encode(hashlib.sha256((password + salt).encode()).digest()).decode()
    return base64.b64encode(hashlib.sha256((secret + challenge).encode()).digest()).decode()


async def main(args):
    async with websockets.connect(args.url, subprotocols=["obswebsocket.json"]) as ws:
        hello = json.loads(await ws.recv())["d"]
        identify = {"rpcVersion": 1, "eventSubscriptions": 0}
        if "authentication" in hello:
            a = hello["authentication"]
            identify["authentication"] = auth_string(args.password, a["salt"], a["challenge"])
        await ws.send(json.dumps({"op": 1, "d": identify}))
        if json.loads(await ws.recv()).get("op") != 2:
            return 1
        if args.rename:
            request = {"requestType": "SetSceneName", "requestId": "make",
                       "requestData": {"sceneName": args.name, "newSceneName": args.rename}}
        else:
            request = {"requestType": "CreateScene", "requestId": "make", "requestData": {"sceneName": args.name}}
        await ws.send(json.dumps({"op": 6, "d": request}))
        while True:
            msg = json.loads(await ws.recv())
            if msg.get("op") == 7 and msg["d"].get("requestId") == "make":
                return 0 if msg["d"]["requestStatus"]["result"] else 1


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--url", default="ws://127.0.0.1:4455")
    p.add_argument("--password", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--rename")
    sys.exit(asyncio.run(asyncio.wait_for(main(p.parse_args()), 10)))
