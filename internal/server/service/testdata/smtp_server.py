"""A recording SMTP server for the mail tests (Debian's python3-aiosmtpd).

Listens on 127.0.0.1 on a free port and prints one JSON object per line on
standard output: {"event": "ready", "port": N} first, then one line for
every EHLO, AUTH, MAIL, RCPT and DATA it sees. Modes:
  --starttls CERT KEY   offer STARTTLS and require it for AUTH
  --implicit CERT KEY   speak TLS from the first byte
  --plain-auth          offer AUTH on a plain connection
  --no-auth             offer no AUTH at all
  --data-delay SECONDS  wait that long before answering each DATA, like a
                        slow mail server
"""
import argparse
import asyncio
import base64
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def over_tls(server, session):
    if session.ssl is not None or getattr(server, "_tls_protocol", None) is not None:
        return True
    transport = getattr(server, "transport", None)
    return transport is not None and transport.get_extra_info("sslcontext") is not None


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


DATA_DELAY = 0.0


class Recorder:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        emit(event="ehlo", hostname=hostname, tls=over_tls(server, session))
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        emit(event="mail", address=address, options=mail_options)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        emit(event="rcpt", address=address)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if DATA_DELAY:
            await asyncio.sleep(DATA_DELAY)
        emit(event="data", content=base64.b64encode(envelope.original_content).decode())
        return "250 Message accepted for delivery"


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode() if auth_data.login else ""
    password = auth_data.password.decode() if auth_data.password else ""
    emit(event="auth", mechanism=mechanism, login=login, password=password,
         tls=over_tls(server, session))
    return AuthResult(success=(login == "mailer" and password == "s3cret"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--starttls", nargs=2)
    p.add_argument("--implicit", nargs=2)
    p.add_argument("--plain-auth", action="store_true")
    p.add_argument("--no-auth", action="store_true")
    p.add_argument("--data-delay", type=float, default=0.0)
    a = p.parse_args()
    global DATA_DELAY
    DATA_DELAY = a.data_delay

    tls = None
    certs = a.starttls or a.implicit
    if certs:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(certs[0], certs[1])

    def factory():
        kwargs = dict(hostname="mail.test", auth_exclude_mechanism=["LOGIN"])
        if a.no_auth:
            # Without mechanisms the server announces no AUTH at all.
            kwargs["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]
        else:
            kwargs["authenticator"] = authenticator
        if a.starttls:
            kwargs["tls_context"] = tls
            kwargs["auth_require_tls"] = True
        else:
            kwargs["auth_require_tls"] = False
        return SMTP(Recorder(), **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(factory, "127.0.0.1", 0, ssl=tls if a.implicit else None))
    emit(event="ready", port=server.sockets[0].getsockname()[1])
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
