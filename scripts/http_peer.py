#!/usr/bin/env python3
"""A loopback HTTP peer for the demo and the README walk-through: a webhook
endpoint, an SMS gateway or a push service.

Listens on 127.0.0.1 on a free port (HTTPS with --cert/--key) and writes the
port to DIR/port once it accepts. Every request is appended to DIR/requests
as it arrived: the request line, the headers, the body (form fields decoded
one per line as "field NAME: VALUE"), then an empty line; the Nth request
alone is in DIR/request-N, and DIR/count holds the number of requests. Every request is answered 200 with
{"success":true,...}: a push service's token request gets a token, its
event request a sending interval of 0; a chat bot's sendMessage gets
{"ok":true,...}.
"""
import argparse
import email.parser
import email.policy
import os
import ssl
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = None


def form_fields(content_type, body):
    if content_type.startswith("application/x-www-form-urlencoded"):
        return urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
    if content_type.startswith("multipart/form-data"):
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
        fields = []
        for part in msg.iter_parts():
            name = part.get_param("name", header="content-disposition") or ""
            fields.append((name, part.get_payload(decode=True).decode("utf-8", "replace")))
        return fields
    return None


class Record(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        fields = form_fields(self.headers.get("Content-Type", ""), body)
        text = self.requestline + "\n" + str(self.headers)
        if fields is None:
            text += body.decode("utf-8", "replace") + ("\n" if body else "")
        else:
            text += "".join("field %s: %s\n" % f for f in fields)
        with open(os.path.join(args.dir, "requests"), "a") as f:
            f.write(text + "\n")
        count_file = os.path.join(args.dir, "count")
        count = int(open(count_file).read()) if os.path.exists(count_file) else 0
        with open(os.path.join(args.dir, "request-%d" % (count + 1)), "w") as f:
            f.write(text)
        with open(count_file + ".part", "w") as f:
            f.write("%d\n" % (count + 1))
        os.rename(count_file + ".part", count_file)
        values = dict(fields or [])
        if values.get("action") == "update_hx_token":
            reply = b'{"success":true,"hx_token":"demo-token-0001"}'
        elif "/sendMessage" in self.path:
            reply = b'{"ok":true,"result":{"message_id":1}}'
        elif self.path.startswith("/event.php"):
            reply = b'{"success":true,"interval":0}'
        else:
            reply = b'{"success":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = do_PUT = handle_one

    def log_message(self, *unused):
        pass


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Record)
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(args.dir, "port.part"), "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(os.path.join(args.dir, "port.part"), os.path.join(args.dir, "port"))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
