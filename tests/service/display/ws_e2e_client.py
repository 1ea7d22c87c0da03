"""Real websocket clients against the display server, one scenario per call.

Usage: ws_e2e_client.py SCENARIO PORT. Prints what it saw; exits 0 when the scenario held.
"""
import asyncio
import json
import sys

import websockets

HOST = "127.0.0.1"
NOTIFICATION = '{"cmd":"notification(modified)","result":{"code":205}}'


def connect(port, source="127.0.0.1", path="/"):
    return websockets.connect("ws://%s:%d%s" % (HOST, port, path), local_addr=(source, 0),
                              open_timeout=10, close_timeout=2, max_size=2 ** 22)


async def call(ws, text):
    await ws.send(text)
    return json.loads(await asyncio.wait_for(ws.recv(), 10))


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    return condition


async def identity(port):
    async with connect(port, "127.0.0.2") as by_address, \
            connect(port, "127.0.0.4", "/display?key=Room12Key&x=1") as by_key:
        a = await call(by_address, "getStationData()")
        k = await call(by_key, "getStationData()")
        ok = check(a["result"].get("stat_id") == 7, "address 127.0.0.2 is station 7: %s" % a)
        ok &= check(k["result"].get("stat_id") == 9, "key Room12Key is station 9: %s" % k)
        ok &= check(k["cmd"] == "getStationData()", "the answer names the command")
    # A key that names another display's address gets no station, and the address stays usable.
    async with connect(port, "127.0.0.5", "/?key=127.0.0.2") as impostor:
        i = await call(impostor, "getStationData()")
        ok &= check(i["result"] == {"code": 500, "error": "You have no access rights"},
                    "an address as key is refused: %s" % i)
    async with connect(port, "127.0.0.2") as again:
        a = await call(again, "getStationData()")
        ok &= check(a["result"].get("stat_id") == 7, "127.0.0.2 is still served")
    return ok


async def blacklist(port):
    async with connect(port, "127.0.0.9") as stranger:
        s = await call(stranger, "getTime()")
        ok = check(s["result"] == {"code": 500, "error": "You have no access rights"},
                   "unknown display denied: %s" % s)
        try:
            await asyncio.wait_for(stranger.recv(), 10)
            ok &= check(False, "closed after the denial")
        except websockets.ConnectionClosed:
            ok &= check(True, "closed after the denial")
    try:
        async with connect(port, "127.0.0.9") as again:
            await call(again, "getTime()")
        ok &= check(False, "blacklisted address refused")
    except (websockets.InvalidHandshake, websockets.ConnectionClosed, OSError, EOFError,
            asyncio.TimeoutError):
        ok &= check(True, "blacklisted address refused")
    return ok


async def notify(port):
    async with connect(port, "127.0.0.2") as booker, \
            connect(port, "127.0.0.4", "/?key=Room12Key") as watcher, \
            connect(port, "127.0.0.3") as bystander:
        ok = check((await call(booker, "subscribe()"))["result"] == {"code": 200}, "subscribed")
        ok &= check((await call(watcher, "subscribe(7)"))["result"] == {"code": 200},
                    "watcher subscribed to 7")
        ok &= check((await call(bystander, "subscribe()"))["result"] == {"code": 200},
                    "bystander subscribed to its own station")
        b = await call(booker,
                       'createAppointment(-1, 2030-01-07T13:00:00, 2030-01-07T14:00:00, "Talk")')
        ok &= check(b["result"].get("status") == "Complete", "booked: %s" % b)
        n = await asyncio.wait_for(watcher.recv(), 10)
        ok &= check(n == NOTIFICATION, "the other subscriber is told: %s" % n)
        nb = await call(booker, "getNow()")
        ok &= check(nb["cmd"] == "getNow", "the booker gets no notification: %s" % nb)
        ns = await call(bystander, "getNow()")
        ok &= check(ns["cmd"] == "getNow", "a subscriber of another station gets none: %s" % ns)
    return ok


async def crowd(port):
    async def one(i):
        async with connect(port, "127.0.1.%d" % i) as ws:
            answer = await call(ws, "getAppointments(7, 1)")
            return answer["result"].get("rows")

    results = await asyncio.gather(*(one(i) for i in range(1, 201)), return_exceptions=True)
    failures = [r for r in results if not isinstance(r, list) or len(r) != 1]
    return check(not failures, "200 displays answered with the room's booking (%d failed: %s)" %
                 (len(failures), failures[:3]))


SCENARIOS = {"identity": identity, "blacklist": blacklist, "notify": notify, "crowd": crowd}

if __name__ == "__main__":
    sys.exit(0 if asyncio.run(SCENARIOS[sys.argv[1]](int(sys.argv[2]))) else 1)
