"""Code mails by SMTP: the service upgrades to TLS with STARTTLS before it logs in or names
an address, or does not mail at all. A small SMTP server on loopback plays the mail server,
with a throw-away CA the service is told to trust (--smtp-ca-file).
"""

import base64
import email
import email.policy
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

from service_harness import Service, ServiceTest

SMTP_PASSWORD = "smtp-secret-5e2d"


def make_certificate(folder):
    """A CA and a server certificate for 127.0.0.1 signed by it: (ca.pem, cert.pem, key.pem)."""
    folder = Path(folder)
    run = lambda *args: subprocess.run(args, check=True, capture_output=True, cwd=folder)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "key.pem",
        "-out", "server.csr")
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "san.ext", "-out", "cert.pem")
    return folder / "ca.pem", folder / "cert.pem", folder / "key.pem"


class SmtpServer:
    """One connection at a time; records every command line, and whether it came over TLS."""

    def __init__(self, cert=None, key=None):
        self.context = None
        if cert is not None:
            self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self.context.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.heard = []  # (over_tls, line)
        self.messages = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            try:
                self.serve(conn)
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()

    def serve(self, conn):
        tls = False
        stream = conn.makefile("rwb")

        def say(line):
            stream.write(line.encode() + b"\r\n")
            stream.flush()

        say("220 mail.test ESMTP")
        while True:
            raw = stream.readline()
            if not raw:
                return
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.heard.append((tls, line))
            verb = line.split(" ", 1)[0].upper()
            if verb == "EHLO":
                extensions = ["AUTH PLAIN"] + ([] if tls or self.context is None else ["STARTTLS"])
                for extension in extensions[:-1]:
                    say(f"250-{extension}")
                say(f"250 {extensions[-1]}" if extensions else "250 mail.test")
            elif verb == "STARTTLS" and self.context is not None:
                say("220 go ahead")
                stream.close()
                conn = self.context.wrap_socket(conn, server_side=True)
                stream = conn.makefile("rwb")
                tls = True
            elif verb == "AUTH":
                parts = line.split()
                if len(parts) == 2:  # the credentials follow on their own line
                    say("334 ")
                    answer = stream.readline().decode("utf-8", "replace").rstrip("\r\n")
                    self.heard.append((tls, "AUTH-RESPONSE " + answer))
                say("235 accepted")
            elif verb == "DATA":
                say("354 end with a dot")
                data = b""
                while (chunk := stream.readline()) not in (b".\r\n", b""):
                    data += chunk[1:] if chunk.startswith(b"..") else chunk
                self.messages.append(data)
                say("250 queued")
            elif verb == "QUIT":
                say("221 bye")
                return
            else:
                say("250 ok")

    def close(self):
        self.listener.close()


class SmtpMail(ServiceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed")
        cls.certs = tempfile.mkdtemp(prefix="hoshipal-smtp-ca-")
        cls.ca, cls.cert, cls.key = make_certificate(cls.certs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)
        super().tearDownClass()

    def start_mailing(self, server):
        os.environ["TEST_SMTP_PASSWORD"] = SMTP_PASSWORD
        try:
            service = Service(self.folder, None, ("--smtp-url", f"smtp://127.0.0.1:{server.port}", "--smtp-user",
                                                  "mailer", "--smtp-password-env", "TEST_SMTP_PASSWORD",
                                                  "--smtp-ca-file", str(self.ca), "--mail-from",
                                                  "HoshiPal <no-reply@hoshipal.test>"), mail_outbox=False)
        finally:
            del os.environ["TEST_SMTP_PASSWORD"]
        self.services.append(service)
        return service

    def test_the_code_goes_out_after_starttls_and_works(self):
        server = SmtpServer(self.cert, self.key)
        self.addCleanup(server.close)
        service = self.start_mailing(server)
        status, _, body = service.post("/auth/request", {"email": "aki@example.com"})
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        self.assertEqual(len(server.messages), 1)
        commands = [line.split(" ", 1)[0].upper() for _, line in server.heard]
        self.assertEqual(commands[:2], ["EHLO", "STARTTLS"])
        for over_tls, line in server.heard[2:]:
            self.assertTrue(over_tls, f"{line!r} was sent in the clear")
        self.assertIn("MAIL FROM:<no-reply@hoshipal.test>", [line for _, line in server.heard])
        self.assertIn("RCPT TO:<aki@example.com>", [line for _, line in server.heard])
        auth = [line for _, line in server.heard if line.upper().startswith("AUTH")]
        credentials = base64.b64decode(auth[-1].split()[-1]).split(b"\0")
        self.assertEqual(credentials[1:], [b"mailer", SMTP_PASSWORD.encode()])

        message = email.message_from_bytes(server.messages[0], policy=email.policy.default)
        self.assertEqual(message["To"], "aki@example.com")
        code = message.get_content().split("verification code is ")[1][:6]
        status, _, body = service.post("/auth/verify", {"code": code, "email": "aki@example.com",
                                                        "password": "correct horse"})
        self.assertTrue(json.loads(body)["ok"])
        service.wait_log(lambda line: "POST /auth/verify 200" in line)
        self.assertNotIn(code, "\n".join(service.log()), "codes are not logged outside outbox mode")
        self.assertNotIn(SMTP_PASSWORD, "\n".join(service.log()))

    def test_a_mail_server_without_starttls_gets_nothing_and_the_request_fails(self):
        server = SmtpServer()
        self.addCleanup(server.close)
        service = self.start_mailing(server)
        status, _, body = service.post("/auth/request", {"email": "aki@example.com"})
        self.assertEqual((status, body.decode()), (502, "The code could not be mailed. Please try again later."))
        said = " ".join(line for _, line in server.heard)
        for secret in ("AUTH", "MAIL FROM", "aki@example.com", "mailer"):
            self.assertNotIn(secret, said)
        self.assertEqual(service.rows("SELECT count(*) FROM codes"), [(0,)], "no code stored for an unsent mail")
        service.wait_log(lambda line: "POST /auth/request 502" in line and "note=\"smtp: " in line)


if __name__ == "__main__":
    unittest.main()
