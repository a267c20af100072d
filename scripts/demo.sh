#!/usr/bin/env bash
# The main job, end to end: builds the library, the braxnotify command and the
# stand-ins, lays out a fresh demo root with mail, a webhook and the desktop
# switched on, starts a local SMTP server and a local HTTP endpoint on
# 127.0.0.1, sends DiskStatusWarning through the dispatcher and shows what
# arrived: the mail as the SMTP server received it, the webhook request, the
# desktop row and the summary line. Everything it starts is stopped and the
# demo root removed at the end.
#
#   bash scripts/demo.sh                         the delivery
#   bash scripts/demo.sh render TAG [ARGS...]    any other braxnotify command on the demo root
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=build/demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAX_BUILD_TESTS=OFF \
  -DBRAX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

root=$(mktemp -d "${PWD}/$build/root.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT
bash scripts/make-root.sh "$root" "$build"
braxnotify() { BRAX_ROOT="$root" "$build/tools/braxnotify" "$@"; }

if [ $# -gt 0 ]; then
  braxnotify "$@"
  exit
fi

demo=$root/demo
mkdir -p "$demo/mail"

# Waits (at most 10 s) for a server to write its port into the file.
wait_port() {
  for _ in $(seq 100); do
    [ -s "$1" ] && { cat "$1"; return 0; }
    sleep 0.1
  done
  echo "demo: a local server did not start" >&2
  return 1
}

# SMTP server: every message it accepts is written to a file as received.
/usr/bin/python3 - "$demo/mail" "$demo/smtp.port" <<'PY' &
import asyncio, os, socket, sys
from aiosmtpd.controller import Controller

out_dir, port_file = sys.argv[1], sys.argv[2]

class Keep:
    count = 0
    async def handle_DATA(self, server, session, envelope):
        Keep.count += 1
        with open(os.path.join(out_dir, "%03d.eml" % Keep.count), "wb") as f:
            f.write(b"MAIL FROM: " + envelope.mail_from.encode() + b"\n")
            f.write(b"RCPT TO: " + ", ".join(envelope.rcpt_tos).encode() + b"\n\n")
            f.write(envelope.original_content or envelope.content)
        return "250 OK"

s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
controller = Controller(Keep(), hostname="127.0.0.1", port=port)
controller.start()
with open(port_file, "w") as f:
    f.write(str(port))
try:
    asyncio.get_event_loop().run_forever()
except KeyboardInterrupt:
    pass
PY
pids+=($!)

# HTTP endpoint: records each request (request line, headers, body) and
# answers 200 with {"success":true}.
/usr/bin/python3 - "$demo/http.log" "$demo/http.port" <<'PY' &
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

log, port_file = sys.argv[1], sys.argv[2]

class Record(BaseHTTPRequestHandler):
    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(log, "ab") as f:
            f.write(self.requestline.encode() + b"\n" + bytes(self.headers) + body + b"\n\n")
        reply = b'{"success":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    do_GET = do_POST = handle_one
    def log_message(self, *args):
        pass

server = HTTPServer(("127.0.0.1", 0), Record)
with open(port_file, "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
pids+=($!)

smtp_port=$(wait_port "$demo/smtp.port")
http_port=$(wait_port "$demo/http.port")

# Mail to one recipient at the local SMTP server, a webhook at the local
# endpoint, and DiskStatusWarning going to mail and mobile (push and webhooks).
cat >"$root/usr/brax/etc/braxsmtp.conf" <<EOF
eventsmtp="127.0.0.1"
eventport="$smtp_port"
eventauth="no"
eventuser=""
eventusessl="no"
eventmails="admin@example.com"
eventsubjectprefix="[NAS]"
smtp_from_name=""
smtp_from_mail="nas@example.com"
EOF
printf 'smtp_mail_enabled="yes"\nmaillang="enu"\n' >>"$root/etc/braxinfo.conf"
cat >"$root/usr/brax/etc/braxwebhook.conf" <<EOF
{"demo": {"needssl": false, "port": $http_port, "req_header": "",
  "req_method": "post", "template": "http://127.0.0.1:$http_port/hook", "type": "custom",
  "url": "http://127.0.0.1:$http_port/", "req_param": "{\"text\":\"@@FULLTEXT@@\"}",
  "prefix": "%COMPANY_NAME%:", "sepchar": " "}}
EOF
mkdir -p "$root/usr/brax/etc/notification"
printf 'DiskStatusWarning="mail,mobile"\n' >"$root/usr/brax/etc/notification/notification_filter.settings"

echo "== braxnotify send DiskStatusWarning '%DISKNAME%=Disk 3' --blocking"
braxnotify send DiskStatusWarning '%DISKNAME%=Disk 3' --blocking

echo
echo "== the mail as the SMTP server received it"
shopt -s nullglob
mails=("$demo"/mail/*.eml)
if [ ${#mails[@]} -eq 0 ]; then
  echo "(no mail arrived)"
else
  cat "${mails[@]}"
  /usr/bin/python3 -c 'import email, email.header, sys
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read().split(b"\n\n", 1)[1])
    print("(Subject decoded: %s)" % str(email.header.make_header(email.header.decode_header(msg["Subject"] or ""))))' \
    "${mails[@]}"
fi

echo
echo "== the webhook request"
if [ -s "$demo/http.log" ]; then cat "$demo/http.log"; else echo "(no request arrived)"; echo; fi

echo "== the desktop row (entry id, user id, message)"
braxnotify desktop list
