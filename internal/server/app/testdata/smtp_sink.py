# A local SMTP server for the alert tests: writes each message it receives,
# decoded, to a numbered JSON file in the output directory and prints its
# port on the first line. With a delay it waits that long before answering
# each DATA command, like a slow mail server.
import asyncio
import email
import email.policy
import json
import os
import sys

from aiosmtpd.smtp import SMTP

out_dir = sys.argv[1]
delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
count = 0


class Sink:
    async def handle_DATA(self, server, session, envelope):
        global count
        if delay:
            await asyncio.sleep(delay)
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        count += 1
        record = {
            "to": envelope.rcpt_tos,
            "subject": str(msg["Subject"]),
            # SMTP carries lines with CR LF; the test compares the text.
            "body": msg.get_content().replace("\r\n", "\n"),
        }
        path = os.path.join(out_dir, "mail-%03d.json" % count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Sink(), hostname="localhost"), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
