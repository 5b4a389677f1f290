"""A real SMTP server for tests: accepts every message on 127.0.0.1 and writes each one,
decoded by Python's own mail parser, as a folder of small files (one per field, UTF-8) into
the folder given on the command line. Prints "PORT <n>" once it listens; runs until its
standard input closes."""

import email
import email.header
import email.policy
import os
import socket
import sys

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        message = email.message_from_bytes(raw, policy=email.policy.compat32)
        body = message.get_payload(decode=True) or b""
        charset = message.get_content_charset() or "ascii"
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": "\n".join(envelope.rcpt_tos),
            "raw": raw.decode("latin-1"),
            "subject": str(email.header.make_header(email.header.decode_header(message["Subject"] or ""))),
            "from": str(email.header.make_header(email.header.decode_header(message["From"] or ""))),
            "to": str(email.header.make_header(email.header.decode_header(message["To"] or ""))),
            "content_type": message.get_content_type(),
            "charset": charset,
            "body": body.decode(charset, errors="replace"),
            "headers": "\n".join(message.keys()),
        }
        self.count += 1
        name = os.path.join(self.folder, f"{self.count:04d}")
        os.mkdir(name + ".tmp")
        for field, text in record.items():
            with open(os.path.join(name + ".tmp", field), "w", encoding="utf-8", newline="") as out:
                out.write(text)
        os.rename(name + ".tmp", name)  # readers never see half a message
        return "250 OK"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    controller = Controller(Sink(sys.argv[1]), hostname="127.0.0.1", port=free_port())
    controller.start()
    print(f"PORT {controller.port}", flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
