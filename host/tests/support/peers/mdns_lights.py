#!/usr/bin/python3
# Advertises an Elgato light, a Hue bridge (with "bridgeid") and a Nanoleaf
# controller over mDNS on 127.0.0.1, as the real devices do, until killed.
# Meant for a private network namespace only. Writes "ready" to stderr once
# every service is registered.
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
addr = [socket.inet_aton("127.0.0.1")]
services = [
    ServiceInfo("_elg._tcp.local.", "Key Light Air._elg._tcp.local.", addresses=addr, port=9123,
                properties={"mf": "Elgato"}, server="keylight.local."),
    ServiceInfo("_hue._tcp.local.", "Philips Hue - 123456._hue._tcp.local.", addresses=addr, port=443,
                properties={"bridgeid": "001788FFFE123456", "modelid": "BSB002"}, server="huebridge.local."),
    ServiceInfo("_nanoleafapi._tcp.local.", "Shapes 1A2B._nanoleafapi._tcp.local.", addresses=addr, port=16021,
                properties={"md": "NL42"}, server="shapes.local."),
]
for s in services:
    zc.register_service(s)
print("ready", file=sys.stderr, flush=True)
while True:
    time.sleep(1)
