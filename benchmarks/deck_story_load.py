#!/usr/bin/python3
"""The saved deck as a new user meets it, measured from outside with the real
binary (one or several, side by side in the same run) and a real OBS Studio.

    deck_story_load.py --bin build/release/morvik-surface [--bin other/morvik-surface ...]

1. An older deck (no "key_holders") made where OBS had "Cam Left" (holding
   the plain key) and "cam left": a status tile showing and lighting by the
   plain key, a tile for "cam left" by its tagged key. Imported through the
   Bench on a PC whose OBS lists only "Cam Left" (live), before OBS is set up
   there and after (the control); the same with "Starting Soon" / "Starting
   soon". Printed: the status tile's text and light once OBS is set up and
   after a restart, and the record of the slug in keys.json and in the
   deck's key_holders.
2. A deck saved three times through the Bench, 1.5 s apart, its file then
   damaged by a hand edit (one comma too many): printed, at the first start,
   the time the note names, the backup folder's stamp and the time the
   opened version was saved.
3. The same deck started three times with no save between, and one saved
   once (so no backup): printed, at each start, whether the Bench's note is
   there and whether it names where the damaged file is kept.
4. The save time the note names, beside the true one (the deck file's time
   just after the save that wrote the opened version): the deck saved three
   times by each --older binary and then opened by this one, saved by this
   one itself, and saved by it in a data folder then copied with `cp -r` and
   with `cp -a` before the file is damaged. Printed: the version opened, when
   it was saved, the note's words about its backup and "start".
5. The note kept in a file the user moved into a sync folder and linked
   back, and as a plain file: three saves, the file damaged, a start (the
   note is written), the link made, a start with a Bench save, and a third
   start. Printed: at each start, the deck opened and whether the note is
   there; at the end, whether the link is still a link.

    deck_story_load.py --bin NEW --bin OLD --older MUCH_OLDER --only 4 5

runs items 4 and 5 alone, without OBS. Needs root for items 1 to 3 (OBS runs
in a network namespace of its own; the script joins it) and the packages of
scripts/setup.
"""
import argparse
import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from deck_own_saves_load import PEER, Host, PASSWORD, ask, name_tag, obs_started, obs_stopped, read  # noqa: E402

sys.path.insert(0, PEER)
from scene import auth_string  # noqa: E402

OBS_URL = "ws://127.0.0.1:4455"


async def obs_requests(requests):
    """Sends each (type, data) to OBS in turn; gives each answer's data."""
    out = []
    async with websockets.connect(OBS_URL, subprotocols=["obswebsocket.json"]) as ws:
        hello = json.loads(await ws.recv())["d"]
        identify = {"rpcVersion": 1, "eventSubscriptions": 0}
        if "authentication" in hello:
            a = hello["authentication"]
            identify["authentication"] = auth_string(PASSWORD, a["salt"], a["challenge"])
        await ws.send(json.dumps({"op": 1, "d": identify}))
        await ws.recv()
        for n, (kind, data) in enumerate(requests):
            await ws.send(json.dumps({"op": 6, "d": {"requestType": kind, "requestId": str(n), "requestData": data}}))
            while True:
                msg = json.loads(await ws.recv())
                if msg.get("op") == 7 and msg["d"].get("requestId") == str(n):
                    out.append(msg["d"].get("responseData", {}))
                    break
    return out


def obs_only(names, live):
    """Leaves OBS listing exactly `names`, `live` the program scene."""
    have = [s["sceneName"] for s in asyncio.run(obs_requests([("GetSceneList", {})]))[0]["scenes"]]
    steps = [("CreateScene", {"sceneName": n}) for n in names if n not in have]
    steps.append(("SetCurrentProgramScene", {"sceneName": live}))
    steps += [("RemoveScene", {"sceneName": n}) for n in have if n not in names]
    asyncio.run(obs_requests(steps))


def shown(host, key):
    v = asyncio.run(ask(host.port, {"t": "state_get", "prefix": key}))["v"]
    return json.dumps(v[key]) if key in v and v[key] is not None else "--"


def older_deck(holder, other, slug):
    plain = "obs.scene." + slug
    other_key = "obs.scene.%s__%s" % (slug, name_tag(other))
    return {"schema": 2, "deck_id": "d1", "name": "Show",
            "pages": [{"page_id": "main", "name": "Main", "kind": "custom", "tiles": [
                {"id": "status", "cells": {"up": [0, 0, 1, 1]}, "kind": "button", "label": "{%s.name}" % plain,
                 "feedback": [{"when": plain + ".live", "set": {"icon": "x"}}]},
                {"id": "other", "cells": {"up": [1, 0, 1, 1]}, "kind": "button", "label": "{%s.name}" % other_key,
                 "triggers": {"down": [{"action": "obs.scene", "v": 1, "settings": {"scene": other}}]}}]}]}


def status_tile(host):
    doc = asyncio.run(ask(host.port, {"t": "deck_get"}))["deck"]
    tile = doc["pages"][0]["tiles"][0]
    text_key = tile["label"][1:-1]
    light_key = tile["feedback"][0]["when"]
    for _ in range(40):  # what OBS lists reaches the tree within moments
        text, light = shown(host, text_key), shown(host, light_key)
        if text != "--" and light == "true":
            break
        time.sleep(0.1)
    return text, light, doc.get("key_holders")


def keys_record(folder, slug):
    try:
        with open(os.path.join(folder, "data", "keys.json")) as f:
            held = json.load(f).get("held", [])
    except (OSError, ValueError):
        return None
    for r in held:
        if r[:2] == ["obs.scene", slug]:
            return r[2]
    return None


def older_import(binary, scratch, holder, other, slug, obs_first):
    obs_only([holder, "Main"], holder)
    folder = tempfile.mkdtemp(dir=scratch)
    os.makedirs(os.path.join(folder, "data"))
    if obs_first:
        with open(os.path.join(folder, "data", "obs.json"), "w") as f:
            json.dump({"url": OBS_URL, "password": PASSWORD}, f)
    host = Host(binary, folder)
    if obs_first and not host.wait_for("[obs] Connected to OBS."):
        raise RuntimeError(host.text())
    text = json.dumps(older_deck(holder, other, slug))
    read_reply = asyncio.run(ask(host.port, {"t": "deck_read", "text": text}))
    put = asyncio.run(ask(host.port, {"t": "deck_put", "deck": read_reply["deck"]}))
    assert put.get("t") == "deck_saved", put
    if not obs_first:
        asyncio.run(ask(host.port, {"t": "obs_set", "url": OBS_URL, "password": PASSWORD}))
        if not host.wait_for("[obs] Connected to OBS."):
            raise RuntimeError(host.text())
    rows = [("set up",) + status_tile(host)]
    time.sleep(0.5)
    host.stop()
    rows[0] += (keys_record(folder, slug),)
    host = Host(binary, folder)
    host.wait_for("[obs] Connected to OBS.")
    rows.append(("restart",) + status_tile(host))
    time.sleep(0.5)
    host.stop()
    rows[1] += (keys_record(folder, slug),)
    shutil.rmtree(folder, ignore_errors=True)
    return rows


def button_deck(name):
    return {"schema": 2, "deck_id": "dk_mine00000001", "name": name,
            "pages": [{"page_id": "main", "name": "Main", "kind": "custom", "tiles": [
                {"id": "b", "cells": {"up": [0, 0, 1, 1]}, "kind": "button", "label": name}]}]}


def utc(secs):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(secs))


def damaged_starts(binary, scratch, saves):
    """Saves `saves` times, damages the file, starts three times: the note
    at each start, and the save times of every version."""
    folder = tempfile.mkdtemp(dir=scratch)
    file = os.path.join(folder, "data", "decks", "dk_mine00000001.json")
    host = Host(binary, folder)
    rev = None
    saved_at = {}
    for n in range(1, saves + 1):
        put = {"t": "deck_put", "deck": button_deck(f"v{n}")}
        if rev:
            put["base_rev"] = rev
        rev = asyncio.run(ask(host.port, put))["rev"]
        saved_at[f"v{n}"] = utc(os.stat(file).st_mtime)
        if n < saves:
            time.sleep(1.5)
    host.stop()
    text = read(file).decode()
    last = text.rstrip().rstrip("}").rstrip()
    with open(file, "w") as f:
        f.write(last + ",\n}\n")
    notes = []
    for _ in range(3):
        host = Host(binary, folder)
        doc = asyncio.run(ask(host.port, {"t": "deck_get"}))
        host.stop()
        notes.append(doc)
    backups = sorted(os.listdir(os.path.join(folder, "data", "backups"))) if saves > 1 else []
    shutil.rmtree(folder, ignore_errors=True)
    return notes, saved_at, backups


def stamp_time(stamp):
    return "%s-%s-%s %s:%s:%s UTC" % (stamp[0:4], stamp[4:6], stamp[6:8], stamp[9:11], stamp[11:13], stamp[13:15])


def saved_three(binary, folder):
    """Three Bench saves 1.5 s apart; gives each version's save time."""
    file = os.path.join(folder, "data", "decks", "dk_mine00000001.json")
    host = Host(binary, folder)
    rev, saved_at = None, {}
    for n in range(1, 4):
        put = {"t": "deck_put", "deck": button_deck(f"v{n}")}
        if rev:
            put["base_rev"] = rev
        rev = asyncio.run(ask(host.port, put))["rev"]
        saved_at[f"v{n}"] = utc(os.stat(file).st_mtime)
        if n < 3:
            time.sleep(1.5)
    host.stop()
    return saved_at


def comma_added(folder):
    file = os.path.join(folder, "data", "decks", "dk_mine00000001.json")
    text = read(file).decode()
    with open(file, "w") as f:
        f.write(text.rstrip().rstrip("}").rstrip() + ",\n}\n")


def note_words(note):
    """The note's words about the backup it opened from, without paths."""
    m = re.search(r"opened from its newest backup that reads(.*?), so what was saved", note or "")
    return re.sub(r"\(/[^)]*\)", "(...)", m.group(1)) if m else (note or "none")[:120]


def save_times(binary, olders, scratch):
    ways = [(f"saved by {older}", older, None) for older in olders]
    ways += [("saved by this binary", binary, None), ("saved, then the folder copied with cp -r", binary, "-r"),
             ("saved, then the folder copied with cp -a", binary, "-a")]
    for how, maker, cp in ways:
        folder = tempfile.mkdtemp(dir=scratch)
        saved_at = saved_three(maker, folder)
        if cp:
            time.sleep(1.5)  # the copy's own time differs from every save's
            moved = tempfile.mkdtemp(dir=scratch)
            subprocess.run(["cp", cp, os.path.join(folder, "data"), os.path.join(moved, "data")], check=True)
            shutil.rmtree(folder, ignore_errors=True)
            folder = moved
        comma_added(folder)
        host = Host(binary, folder)
        doc = asyncio.run(ask(host.port, {"t": "deck_get"}))
        host.stop()
        shutil.rmtree(folder, ignore_errors=True)
        name = (doc.get("deck") or {}).get("name")
        start = doc.get("start") or {}
        print(f"item 4 | {how} | opened {name}, truly saved {saved_at.get(name)} | note: "
              f"\"...{note_words(doc.get('note'))}\"; start.saved {start.get('saved')}, "
              f"start.backup_made {start.get('backup_made')}")


def linked_note(binary, scratch, linked):
    folder = tempfile.mkdtemp(dir=scratch)
    saved_three(binary, folder)
    comma_added(folder)
    note = os.path.join(folder, "data", "deck-note.json")
    rows = []
    for n in range(1, 4):
        host = Host(binary, folder)
        doc = asyncio.run(ask(host.port, {"t": "deck_get"}))
        rows.append(f"start {n}: {doc['deck']['name']} opened, note {'yes' if doc.get('note') else 'none'}")
        if n == 2:
            put = {"t": "deck_put", "deck": button_deck("after"), "base_rev": doc["rev"]}
            rows[-1] += f", Bench save {asyncio.run(ask(host.port, put)).get('t')}"
        host.stop()
        if n == 1 and linked:
            sync = os.path.join(folder, "sync")
            os.makedirs(sync)
            shutil.move(note, os.path.join(sync, "deck-note.json"))
            os.symlink(os.path.join(sync, "deck-note.json"), note)
    kind = "a link" if os.path.islink(note) else "a file" if os.path.exists(note) else "nothing"
    shutil.rmtree(folder, ignore_errors=True)
    print(f"item 5 | {'through a link' if linked else 'a plain file'} | {'; '.join(rows)}; "
          f"deck-note.json at the end: {kind}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", action="append", required=True)
    p.add_argument("--older", action="append", default=[], help="a binary whose saves each --bin opens (item 4)")
    p.add_argument("--only", nargs="+", type=int, choices=range(1, 6), default=list(range(1, 6)))
    args = p.parse_args()
    scratch = tempfile.mkdtemp(prefix="deck-story-")
    home = obs_started(scratch) if {1, 2, 3} & set(args.only) else None
    olders = [os.path.abspath(b) for b in args.older]
    try:
        for binary in args.bin:
            binary = os.path.abspath(binary)
            print(f"== {binary}")
            if 4 in args.only:
                save_times(binary, olders, scratch)
            if 5 in args.only:
                for linked in (True, False):
                    linked_note(binary, scratch, linked)
            if not {1, 2, 3} & set(args.only):
                continue
            for holder, other, slug in (("Cam Left", "cam left", "cam_left"),
                                        ("Starting Soon", "Starting soon", "starting_soon")):
                for obs_first in (False, True):
                    when = "OBS set up before the import" if obs_first else "imported before OBS is set up"
                    for stage, text, light, held, record in older_import(binary, scratch, holder, other, slug,
                                                                           obs_first):
                        mark = {name_tag(holder): holder, name_tag(other): other, name_tag(slug): slug}
                        print(f"item 1 | {holder} | {when} | {stage}: tile text {text}, light {light}; "
                              f"keys.json {record} ({mark.get(record, '-')}); key_holders {json.dumps(held)}")
            notes, saved_at, backups = damaged_starts(binary, scratch, 3)
            start = notes[0].get("start", {})
            print(f"item 2 | opened {notes[0]['deck']['name']} (saved {saved_at.get(notes[0]['deck']['name'])}); "
                  f"backup folders {[stamp_time(b) for b in backups]}; the note's start.backup_made "
                  f"{start.get('backup_made')}, start.saved {start.get('saved')}; note: {notes[0].get('note')}")
            for saves, named in ((3, "three saves"), (1, "one save")):
                notes, _, _ = damaged_starts(binary, scratch, saves) if saves == 1 else (notes, None, None)
                for n, doc in enumerate(notes, 1):
                    note = doc.get("note")
                    kept = (doc.get("start") or {}).get("kept_as")
                    print(f"item 3 | {named} | start {n}: note {'yes' if note else 'none'}; names where the file "
                          f"is kept: {'yes' if note and kept and kept in note else 'no'}; "
                          f"{(note or '')[:160]}")
    finally:
        if home:
            obs_stopped(home)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
