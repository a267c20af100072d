#!/usr/bin/python3
"""A loopback SMTP server for the tests (aiosmtpd).

Listens on 127.0.0.1 on a free port and writes it to DIR/ready once it
accepts connections. Modes: plain (STARTTLS offered when --cert is given),
tls (implicit TLS: the socket is TLS from the first byte). AUTH offers the
mechanisms named by --mechanisms (LOGIN, PLAIN, XOAUTH2) for one fixed user.

Every message is recorded as DIR/msg-N.env (lines "from ADDR", "rcpt ADDR",
"auth LOGIN", "mechanism MECH", "tls 0|1") and DIR/msg-N.eml (the data as
received, after the dot-unstuffing); --refuse ADDR answers RCPT TO for
ADDR with 550 (or with the reply --refuse-reply gives); every connection adds a line to
DIR/connections, and DIR/peak holds the most connections that were open at
once (a connection counts from its accept until its QUIT or its end, whichever
comes first). With --gate FILE the reply to the end of the data waits
until FILE exists. Every EHLO, HELO, MAIL, RCPT, DATA and QUIT command
received adds a line to DIR/commands (EHLO and HELO with their argument).
With --stall STAGE the server never answers that command: ehlo, mail, rcpt,
data (the DATA command), eom (the end of the data) or quit.
"""
import argparse
import asyncio
import base64
import os
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

args = None
counter = 0
open_now = 0
peak = 0


def record_connection():
    with open(os.path.join(args.dir, "connections"), "a") as f:
        f.write("connection\n")


def record_open(delta):
    global open_now, peak
    open_now += delta
    if open_now > peak:
        peak = open_now
        path = os.path.join(args.dir, "peak")
        with open(path + ".part", "w") as f:
            f.write("%d\n" % peak)
        os.rename(path + ".part", path)


def record_command(line):
    with open(os.path.join(args.dir, "commands"), "a") as f:
        f.write(line + "\n")


async def stall(stage):
    if args.stall == stage:
        await asyncio.sleep(3600)


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in args.refuse:
            if args.refuse_reply:
                return args.refuse_reply
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        global counter
        await stall("eom")
        if args.gate:
            while not os.path.exists(args.gate):
                await asyncio.sleep(0.02)
        counter += 1
        base = os.path.join(args.dir, "msg-%d" % counter)
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        lines = ["from " + (envelope.mail_from or "")]
        lines += ["rcpt " + r for r in envelope.rcpt_tos]
        login = getattr(session, "login_data", None)
        if login:
            lines.append("auth " + (login.decode() if isinstance(login, bytes) else str(login)))
        mech = getattr(session, "brax_mechanism", "")
        if mech:
            lines.append("mechanism " + mech)
        lines.append("tls %d" % (1 if server._tls_protocol or args.mode == "tls" else 0))
        with open(base + ".env.part", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".eml.part", base + ".eml")
        os.rename(base + ".env.part", base + ".env")
        return "250 2.0.0 Ok: queued as BRAX%d" % counter

    async def auth_XOAUTH2(self, server, auth_args):
        if len(auth_args) == 2:
            blob = base64.b64decode(auth_args[1])
        else:
            blob = await server.challenge_auth("", encode_to_b64=False)
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=False)
        parts = dict(p.split("=", 1) for p in blob.decode().split("\x01") if "=" in p)
        user = parts.get("user", "")
        ok = user == args.user and parts.get("auth", "") == "Bearer " + args.token
        server.session.brax_mechanism = "XOAUTH2"
        return AuthResult(success=ok, handled=False,
                          auth_data=LoginPassword(user.encode(), b"") if ok else None)


def authenticator(server, session, envelope, mechanism, auth_data):
    session.brax_mechanism = mechanism
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login == args.user.encode()
          and auth_data.password == args.password.encode())
    # handled=False: the server itself answers 535 on a failure
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


class Server(SMTP):
    def connection_made(self, transport):
        if self._original_transport is None:
            record_connection()
            self.brax_open = True
            record_open(1)
        super().connection_made(transport)

    def brax_closed(self):
        if getattr(self, "brax_open", False):
            self.brax_open = False
            record_open(-1)

    def connection_lost(self, exc):
        self.brax_closed()
        super().connection_lost(exc)

    async def smtp_EHLO(self, hostname):
        record_command("EHLO " + hostname)
        await stall("ehlo")
        return await super().smtp_EHLO(hostname)

    async def smtp_HELO(self, hostname):
        record_command("HELO " + hostname)
        return await super().smtp_HELO(hostname)

    async def smtp_MAIL(self, arg):
        record_command("MAIL")
        await stall("mail")
        return await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        record_command("RCPT")
        await stall("rcpt")
        return await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        record_command("DATA")
        await stall("data")
        return await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        record_command("QUIT")
        self.brax_closed()
        await stall("quit")
        return await super().smtp_QUIT(arg)


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--mode", choices=["plain", "tls"], default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--mechanisms", default="")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--token", default="")
    p.add_argument("--gate")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--refuse-reply")
    p.add_argument("--stall", choices=["ehlo", "mail", "rcpt", "data", "eom", "quit"])
    args = p.parse_args()

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)
    offered = set(m for m in args.mechanisms.split(",") if m)
    exclude = [m for m in ("LOGIN", "PLAIN", "XOAUTH2") if m not in offered]

    def factory():
        kw = dict(hostname="brax-test-smtp", decode_data=False, auth_require_tls=False,
                  auth_exclude_mechanism=exclude, authenticator=authenticator)
        if args.mode == "plain" and tls:
            kw["tls_context"] = tls
        if not offered:
            # no AUTH line at all on a plain connection
            kw["authenticator"] = None
            kw["auth_require_tls"] = True
        return Server(Handler(), **kw)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=0, ssl=tls if args.mode == "tls" else None))
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(args.dir, "ready.part"), "w") as f:
        f.write("%d\n" % port)
    os.rename(os.path.join(args.dir, "ready.part"), os.path.join(args.dir, "ready"))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
