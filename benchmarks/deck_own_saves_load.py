#!/usr/bin/python3
"""What the host's own saves of the deck do to a user's editing, measured
from outside with the real binary and a real OBS Studio.

    deck_own_saves_load.py --bin build/release/morvik-surface [--saves 12 28] [--starts 12]

1. An editing session of N saves that keeps the revision of its last answer
   (a conflict's answer included), one save every 0.6 s, each adding one
   tile; its deck has a tile for each of the scenes "R<N> S1" ... "R<N> S7", which OBS makes
   0.3 s after every fourth save; 0.3 s after each save between two of
   those, a scene is made and renamed "r<N> s<k>" (sharing the slug of the
   newest tile's scene, and made after it). Printed: the conflicts, the
   tiles that did not show their scene at the end of a save's 0.6 s (summed
   over the saves, and the most after one), whether every edit and every
   scene's key record is in the open deck and its file, and how many of the
   kept backups are versions the user's saves wrote (the others are the
   host's).
2. A deck shared by two PCs (two data folders whose deck file is a link to
   one file), each remembering other names as holding the deck's 9 slugs:
   12 starts, one PC then the other. Printed: the starts at which the shared
   file was rewritten, and the backups made.

Needs root (OBS runs in a network namespace of its own; the host and this
script join it) and the packages of scripts/setup.
"""
import argparse
import asyncio
import ctypes
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "host", "tests", "support", "peers", "obs")
PASSWORD = "obs-test-password"
CLONE_NEWNET = 0x40000000


def join_netns(pid):
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)


def obs_started(scratch):
    """Starts OBS in a network namespace of its own and joins it; gives the
    home folder its stop needs."""
    home = os.path.join(scratch, "obs-home")
    started = subprocess.run(["/usr/bin/env", "OBS_NO_INSTALL=1", f"OBS_WS_PASSWORD={PASSWORD}",
                              "OBS_VIDEO=640x360@10", os.path.join(PEER, "start.sh"), home],
                             capture_output=True, text=True)
    if started.returncode != 0:
        sys.exit("OBS did not start: " + started.stderr)
    join_netns(started.stdout.split()[0])
    return home


def obs_stopped(home):
    subprocess.run([os.path.join(PEER, "start.sh"), "--stop", home])


def name_tag(name):
    """The eight-character tag the host makes of a whole name."""
    v = int.from_bytes(hashlib.sha256(name.encode()).digest()[:8], "big")
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    out = ""
    for _ in range(8):
        out = digits[v % 36] + out
        v //= 36
    return out


class Host:
    def __init__(self, binary, folder):
        self.folder = folder
        os.makedirs(os.path.join(folder, "data"), exist_ok=True)
        args = [binary, "run", "--engine", "ws://127.0.0.1:9", "--listen", "127.0.0.1:0", "--window",
                "127.0.0.1:0", "--no-mdns", "--data-dir", os.path.join(folder, "data"), "--window-dir",
                os.path.join(folder, "window")]
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(folder, "state"))
        self.log = open(os.path.join(folder, "host.log"), "w+")
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=self.log)
        self.port = None
        for _ in range(200):
            m = re.search(r"listening on ws://127\.0\.0\.1:([0-9]+)", self.text())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.05)
        if not self.port:
            raise RuntimeError("the host did not listen:\n" + self.text())

    def text(self):
        with open(self.log.name) as f:
            return f.read()

    def wait_for(self, part, limit=15):
        end = time.time() + limit
        while time.time() < end:
            if part in self.text():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(20)


async def ask(port, request):
    async with websockets.connect(f"ws://127.0.0.1:{port}", max_size=None) as ws:
        await ws.recv()  # hello
        request = dict(request, qid=1)
        await ws.send(json.dumps(request))
        while True:
            reply = json.loads(await ws.recv())
            if isinstance(reply, dict) and reply.get("re") == 1:
                return reply


def edited_deck(edits, run):
    tiles = [{"id": f"s{s}", "cells": {"up": [s - 1, 0, 1, 1]}, "kind": "button",
              "label": "{obs.scene.%s_s%d.name}" % (run, s)} for s in range(1, 8)]
    for e in range(1, edits + 1):
        tiles.append({"id": f"e{e}", "cells": {"up": [(e - 1) % 8, 1 + (e - 1) // 8, 1, 1]}, "kind": "button",
                      "label": f"edit {e}"})
    return {"schema": 2, "deck_id": "d1", "name": "Show",
            "pages": [{"page_id": "main", "name": "Main", "kind": "custom", "tiles": tiles}]}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tiles_and_records(doc):
    labels = {t.get("id"): t.get("label") for t in doc["pages"][0]["tiles"]}
    records = {r[1] for r in doc.get("key_holders", []) if isinstance(r, list) and len(r) == 3}
    return labels, records


def session(binary, saves, scratch, run=None):
    folder = tempfile.mkdtemp(dir=scratch)
    os.makedirs(os.path.join(folder, "data"))
    with open(os.path.join(folder, "data", "obs.json"), "w") as f:
        json.dump({"url": "ws://127.0.0.1:4455", "password": PASSWORD}, f)
    host = Host(binary, folder)
    if not host.wait_for("[obs] Connected to OBS."):
        raise RuntimeError("OBS never connected:\n" + host.text())
    deck_file = os.path.join(folder, "data", "decks", "d1.json")
    run = run or f"r{saves}"  # one OBS serves every session: each makes scenes of its own
    rev = None
    conflicts = 0
    user_files = set()
    made = []
    wrong_total = 0
    wrong_most = 0
    looked = 0
    for edit in range(1, saves + 1):
        put = {"t": "deck_put", "deck": edited_deck(edit, run)}
        if rev is not None:
            put["base_rev"] = rev
        reply = asyncio.run(ask(host.port, put))
        if reply.get("t") == "deck_saved":
            user_files.add(read(deck_file))
        elif reply.get("t") == "deck_conflict":
            conflicts += 1
        else:
            raise RuntimeError(f"edit {edit}: {reply}")
        rev = reply.get("rev")
        started = time.time()
        if edit % 4 == 0 and edit // 4 <= 7:
            time.sleep(0.3)
            name = f"{run.upper()} S{edit // 4}"
            subprocess.run(["/usr/bin/python3", os.path.join(PEER, "scene.py"), "--password", PASSWORD,
                            "--name", name], check=True)
            made.append(f"{run}_s{edit // 4}")
        elif edit % 4 == 2 and 1 <= edit // 4 <= 7:
            time.sleep(0.3)
            k = edit // 4
            for more in (["--name", f"{run.upper()} S{k} new"],
                         ["--name", f"{run.upper()} S{k} new", "--rename", f"{run} s{k}"]):
                subprocess.run(["/usr/bin/python3", os.path.join(PEER, "scene.py"), "--password", PASSWORD] + more,
                               check=True)
        time.sleep(max(0.0, 0.6 - (time.time() - started)))
        # The tiles of the scenes made before this save show their scenes.
        shown_made = made if edit % 4 != 0 else made[:-1]
        doc = asyncio.run(ask(host.port, {"t": "deck_get"}))["deck"]
        state = asyncio.run(ask(host.port, {"t": "state_get", "prefix": "obs.scene."}))["v"]
        labels, _ = tiles_and_records(doc)
        wrong = 0
        for slug in shown_made:
            k = int(slug.rsplit("_s", 1)[1])
            key = (labels.get(f"s{k}") or "")[1:-1]
            wrong += state.get(key) != f"{run.upper()} S{k}"
        wrong_total += wrong
        looked += len(shown_made)
        wrong_most = max(wrong_most, wrong)
    time.sleep(1.0)  # the last scene's record carried
    opened = asyncio.run(ask(host.port, {"t": "deck_get"}))
    host.stop()
    saved = json.loads(read(deck_file))
    every = True
    for doc in (opened["deck"], saved):
        labels, records = tiles_and_records(doc)
        every &= all(labels.get(f"e{e}") == f"edit {e}" for e in range(1, saves + 1))
        every &= all(s in records for s in made)
    kept = sorted(glob.glob(os.path.join(folder, "data", "backups", "*", "d1.json")))
    users = sum(1 for k in kept if read(k) in user_files)
    shutil.rmtree(folder, ignore_errors=True)
    return conflicts, every, users, len(kept), wrong_total, wrong_most, looked


def shared_starts(binary, starts, scratch):
    folder = tempfile.mkdtemp(dir=scratch)
    shared = os.path.join(folder, "synced", "d1.json")
    os.makedirs(os.path.dirname(shared))
    names = [f"Cam {n}" for n in range(1, 10)]
    tiles = [{"id": f"t{i}", "cells": {"up": [i, 0, 1, 1]}, "kind": "button",
              "label": "{obs.scene.cam_%d.name}" % (i + 1)} for i in range(9)]
    deck = {"schema": 2, "deck_id": "d1", "name": "Show",
            "pages": [{"page_id": "main", "name": "Main", "kind": "custom", "tiles": tiles}],
            "key_holders": [["obs.scene", f"cam_{i + 1}", name_tag(n)] for i, n in enumerate(names)]}
    with open(shared, "w") as f:
        f.write(json.dumps(deck, indent=2) + "\n")
    pcs = []
    for pc, holder in (("a", lambda n: n), ("b", lambda n: n.replace(" ", "-"))):
        data = os.path.join(folder, pc, "data")
        os.makedirs(os.path.join(data, "decks"))
        os.symlink(shared, os.path.join(data, "decks", "d1.json"))
        with open(os.path.join(data, "decks", "current"), "w") as f:
            f.write("d1")
        with open(os.path.join(data, "keys.json"), "w") as f:
            f.write('{"held": [\n' + ",\n".join(
                json.dumps(["obs.scene", f"cam_{i + 1}", name_tag(holder(n))]) for i, n in enumerate(names))
                    + "\n]}\n")
        pcs.append(os.path.join(folder, pc))
    rewritten = []
    for n in range(starts):
        before = read(shared)
        host = Host(binary, pcs[n % 2])
        asyncio.run(ask(host.port, {"t": "deck_get"}))
        host.stop()
        if read(shared) != before:
            rewritten.append(n + 1)
    backups = sum(len(glob.glob(os.path.join(pc, "data", "backups", "*", "d1.json"))) for pc in pcs)
    shutil.rmtree(folder, ignore_errors=True)
    return rewritten, backups


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", action="append", required=True, help="given more than once: each in turn, same run")
    p.add_argument("--saves", type=int, nargs="*", default=[12, 28])
    p.add_argument("--starts", type=int, default=12)
    p.add_argument("--no-shared", action="store_true", help="only the editing sessions")
    args = p.parse_args()
    scratch = tempfile.mkdtemp(prefix="deck-own-saves-")
    home = obs_started(scratch)
    try:
        for n, binary in enumerate(args.bin):
            binary = os.path.abspath(binary)
            print(f"== {binary}")
            for i, saves in enumerate(args.saves):
                # Each session makes scenes of its own in the one OBS.
                conflicts, every, users, kept, wrong_total, wrong_most, looked = session(binary, saves, scratch,
                                                                                 f"r{saves}" + "abcdefgh"[n] + str(i))
                print(f"editing session of {saves} saves: {conflicts} conflicts; tiles not showing their scene "
                      f"after a save: {wrong_total} of {looked} looked at, at most {wrong_most} after one; every edit and record "
                      f"in the open deck and its file: {'yes' if every else 'no'}; kept backups that are the "
                      f"user's versions: {users} of {kept} (the host's: {kept - users})")
            if args.no_shared:
                continue
            rewritten, backups = shared_starts(binary, args.starts, scratch)
            print(f"shared deck: rewritten at {len(rewritten)} of {args.starts} starts {rewritten}; "
                  f"backups made: {backups}")
    finally:
        obs_stopped(home)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
