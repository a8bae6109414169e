#!/usr/bin/env python3
"""A small fake of the Proxmox VE API's three read routes, for the demo and bench/vm.sh.

    fake_pve.py ROOT NODE TOKEN CERT KEY

Serves HTTPS on 127.0.0.1 with a port the system chooses and prints "listening on <url>". Every
machine is on NODE; the machines and their configurations are read from ROOT/etc/pve/qemu-server/
<vmid>.conf at each request (the lines before the first snapshot section). The Authorization header
must carry the API token TOKEN ('<id>=<secret>'), else 401. The tests have their own fake
(tests/vm/fake_pve.cpp), with answers they can script.
"""
import http.server
import json
import os
import re
import ssl
import sys

root, node, token, cert, key = sys.argv[1:6]
conf_dir = os.path.join(root, "etc", "pve", "qemu-server")


def machines():
    out = []
    for name in sorted(os.listdir(conf_dir)):
        m = re.fullmatch(r"(\d+)\.conf", name)
        if not m:
            continue
        config = {}
        with open(os.path.join(conf_dir, name), encoding="utf-8") as f:
            for line in f:
                if line.startswith("["):
                    break
                k, sep, v = line.partition(":")
                if sep and not k.startswith("#"):
                    config[k.strip()] = v.strip()
        out.append((int(m.group(1)), config))
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.headers.get("Authorization") != "PVEAPIToken=" + token:
            return self.answer(401, None)
        base = "/api2/json/nodes"
        if self.path == base:
            return self.answer(200, [{"node": node, "status": "online"}])
        if self.path == f"{base}/{node}/qemu":
            return self.answer(200, [{"vmid": v, "name": c.get("name", ""), "status": "unknown"} for v, c in machines()])
        m = re.fullmatch(rf"{base}/{re.escape(node)}/qemu/(\d+)/config", self.path)
        if m:
            for vmid, config in machines():
                if vmid == int(m.group(1)):
                    return self.answer(200, config)
        return self.answer(500, None)

    def answer(self, status, data):
        body = json.dumps({"data": data}).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(f"listening on https://127.0.0.1:{server.server_address[1]}", flush=True)
server.serve_forever()
