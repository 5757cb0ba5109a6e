#!/usr/bin/python3
"""SMTP peers of the mail client tests.

--mode aiosmtpd: an aiosmtpd server on 127.0.0.1:--port (with --cert/--key
  it speaks TLS from the first byte) that accepts AUTH LOGIN for --user and
  --password. Every received mail is parsed with the email package and
  written to stdout as one line "MAIL <json>".

Scripted modes (plain TCP, TLS with --cert/--key), one connection:
  split-greeting  the 220 greeting in two writes 200 ms apart
  multiline-ehlo  a three-line EHLO reply whose last lines come 200 ms later
  reject-auth     answers the AUTH password with a 535 reply in GBK
  non-numeric     answers EHLO with a line that has no reply code
  no-greeting     accepts and never writes
Any other command is answered "250 ok" (DATA "354 go", the mail "250 queued");
each received line is written to stdout as "C <line>".

Every mode writes "READY <port>" once it listens.
"""

import argparse
import asyncio
import base64
import json
import socket
import ssl
import sys
import threading
import time


def summarize(envelope, session):
    import email
    from email import policy
    from email.header import decode_header, make_header

    message = email.message_from_bytes(envelope.original_content, policy=policy.default)
    parts = []
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "content_type": part.get_content_type(),
            "filename": part.get_filename(),
            "payload_b64": base64.b64encode(payload).decode(),
            "raw_lines_max": max((len(l) for l in part.get_payload().splitlines()), default=0)
            if isinstance(part.get_payload(), str) else 0,
        })
    raw_subject = message.get("Subject", "")
    return {
        "mail_from": envelope.mail_from,
        "rcpt_tos": envelope.rcpt_tos,
        "to": message.get("To"),
        "cc": message.get("Cc"),
        "bcc": message.get("Bcc"),
        "subject": str(make_header(decode_header(str(raw_subject)))),
        "multipart": message.is_multipart(),
        "boundary": message.get_boundary(),
        "defects": [type(d).__name__ for d in message.defects],
        "parts": parts,
        "auth": bool(session.authenticated),
        "login": session.auth_data.login.decode() if getattr(session.auth_data, "login", None) else None,
    }


def run_aiosmtpd(args):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult, LoginPassword

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            print("MAIL " + json.dumps(summarize(envelope, session)), flush=True)
            return "250 queued"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        return AuthResult(success=ok)

    kwargs = {"authenticator": authenticator, "auth_require_tls": False}
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        kwargs["ssl_context"] = context
    controller = Controller(Handler(), hostname="127.0.0.1", port=args.port, **kwargs)
    controller.start()
    print("READY %d" % args.port, flush=True)
    time.sleep(args.lifetime)
    controller.stop()


def scripted(args):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(4)
    print("READY %d" % server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        conn = context.wrap_socket(conn, server_side=True)
    if args.mode == "no-greeting":
        time.sleep(args.lifetime)
        return
    if args.mode == "split-greeting":
        conn.sendall(b"220 mail.test")
        time.sleep(0.2)
        conn.sendall(b" ready\r\n")
    else:
        conn.sendall(b"220 mail.test ready\r\n")
    buffer = b""
    in_data = False
    auth_step = 0
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return
        buffer += chunk
        if in_data:
            if b"\r\n.\r\n" not in buffer:
                continue
            body, buffer = buffer.split(b"\r\n.\r\n", 1)
            print("DATA %d" % len(body), flush=True)
            conn.sendall(b"250 queued\r\n")
            in_data = False
            continue
        while b"\r\n" in buffer and not in_data:
            line, buffer = buffer.split(b"\r\n", 1)
            text = line.decode("latin-1")
            print("C " + text, flush=True)
            upper = text.upper()
            if upper.startswith("EHLO"):
                if args.mode == "multiline-ehlo":
                    conn.sendall(b"250-mail.test\r\n")
                    time.sleep(0.2)
                    conn.sendall(b"250-SIZE 1000\r\n250 AUTH LOGIN\r\n")
                elif args.mode == "non-numeric":
                    conn.sendall(b"hello there\r\n")
                else:
                    conn.sendall(b"250 mail.test\r\n")
            elif upper.startswith("AUTH LOGIN"):
                auth_step = 1
                conn.sendall(b"334 VXNlcm5hbWU6\r\n")
            elif auth_step == 1:
                auth_step = 2
                conn.sendall(b"334 UGFzc3dvcmQ6\r\n")
            elif auth_step == 2:
                auth_step = 0
                if args.mode == "reject-auth":
                    conn.sendall("535 认证失败\r\n".encode("gbk"))
                else:
                    conn.sendall(b"235 ok\r\n")
            elif upper.startswith("DATA"):
                in_data = True
                conn.sendall(b"354 go\r\n")
            else:
                conn.sendall(b"250 ok\r\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="aiosmtpd")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="kel")
    p.add_argument("--password", default="")
    p.add_argument("--lifetime", type=float, default=120)
    args = p.parse_args()
    if args.mode == "aiosmtpd":
        run_aiosmtpd(args)
    else:
        scripted(args)


if __name__ == "__main__":
    main()
