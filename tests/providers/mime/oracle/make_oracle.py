#!/usr/bin/env python3
"""Builds the oracle corpus for the MIME parser test.

Writes OUT/NN.eml (messages made with Python's standard email package, some then broken on
purpose) and OUT/expected.json: what Python's own parser (BytesParser, policy=default) reads
from each file: subject, From/To/Cc, the first plain and HTML body, and the attachments with
their names and bytes. Standard library only; the same run gives the same files.
"""
import base64
import json
import os
import random
import sys
from email import policy
from email.header import Header
from email.message import EmailMessage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.parser import BytesParser
from email.utils import formataddr

SUBJECTS = [
    ("utf-8", "Caf\u00e9 cr\u00e8me br\u00fbl\u00e9e \u2014 tonight?"),
    ("iso-8859-1", "R\u00e9sum\u00e9 f\u00fcr M\u00fcller"),
    ("koi8-r", "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440"),
    ("windows-1251", "\u0412\u0441\u0442\u0440\u0435\u0447\u0430 \u0432 \u043f\u044f\u0442\u043d\u0438\u0446\u0443"),
    ("shift_jis", "\u4f1a\u8b70\u306e\u304a\u77e5\u3089\u305b"),
    ("iso-2022-jp", "\u30d7\u30ed\u30b8\u30a7\u30af\u30c8\u306e\u5831\u544a"),
    ("gb2312", "\u5317\u4eac\u62a5\u544a"),
    ("big5", "\u6703\u8b70\u901a\u77e5"),
    ("euc-kr", "\ud68c\uc758 \uc548\ub0b4"),
    ("iso-8859-7", "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1"),
    ("iso-8859-2", "Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105 ja\u017a\u0144"),
    ("utf-8", "Emoji \U0001F642 and a very long subject line that has to be folded over more than one line"),
]
NAMES = ["Ann Lee", "Ren\u00e9e Dubois", "J\u00fcrgen M\u00fcller", "\u674e\u96f7", "O'Brien, Se\u00e1n",
         "Zo\u00eb \"Z\" Smith", "Bj\u00f6rn"]
BODIES = ["Hello,\n\nthe meeting moved to 3 pm.\n\nCheers\n",
          "Caf\u00e9 au lait, cr\u00e8me br\u00fbl\u00e9e, na\u00efve fa\u00e7ade.\n" * 3,
          "Line with = sign and trailing space \nand a very long line " + "x" * 120 + "\n.\nend\n",
          "\u041f\u0440\u0438\u0432\u0435\u0442! \u042d\u0442\u043e \u0442\u0435\u0441\u0442.\n"]
FILENAMES = ["report.pdf", "r\u00e9sum\u00e9.docx", "\u6570\u636e.xlsx", "a b  c.txt",
             "very-long-file-name-" + "\u00e9" * 40 + ".bin", "plain.txt"]


def person(rng, i):
    name = NAMES[i % len(NAMES)]
    return formataddr((name, "user%d@example.org" % i), charset="utf-8")


def headers(m, rng, i):
    m["From"] = person(rng, i)
    m["To"] = ", ".join(person(rng, i + k + 1) for k in range(1 + i % 3))
    if i % 4 == 1:
        m["Cc"] = "Team: %s, %s;" % (person(rng, i + 7), person(rng, i + 8))
    m["Date"] = "Tue, 02 Jan 2024 09:%02d:00 +0100" % (i % 60)
    m["Message-ID"] = "<oracle-%d@example.org>" % i


def binary(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def build(rng, i):
    kind = i % 8
    body = BODIES[i % len(BODIES)]
    cte = ["quoted-printable", "base64", "8bit", "7bit"][i % 4]
    if cte == "7bit" and not body.isascii():
        cte = "quoted-printable"
    m = EmailMessage()
    headers(m, rng, i)
    if kind == 0:
        m.set_content(body, cte=cte)
    elif kind == 1:
        m.set_content(body, charset="utf-8" if i % 2 else "iso-8859-1"
                      if all(ord(c) < 256 for c in body) else "utf-8", cte=cte)
        m.add_alternative("<p>%s</p>" % body.replace("\n", "<br>"), subtype="html")
    elif kind == 2:
        m.set_content(body, cte=cte)
        for k in range(1 + i % 3):
            data = binary(rng, rng.randint(0, 3000))
            m.add_attachment(data, maintype="application", subtype="octet-stream",
                             filename=FILENAMES[(i + k) % len(FILENAMES)])
    elif kind == 3:
        m.set_content(body, cte=cte)
        m.add_alternative("<html><body><p>%s</p><img src=\"cid:img%d@x\"></body></html>"
                          % (body, i), subtype="html")
        m.get_payload()[1].add_related(binary(rng, 500), maintype="image", subtype="png",
                                       cid="<img%d@x>" % i)
        m.add_attachment("notes\n".encode(), maintype="text", subtype="plain", filename="notes.txt")
    elif kind == 4:
        m.set_content("<html><body><h1>Only HTML</h1><p>%s</p><ul><li>one</li></ul></body></html>"
                      % body, subtype="html", cte=cte)
    elif kind == 5:
        # A digest of two messages.
        outer = MIMEMultipart("digest")
        headers(outer, rng, i)
        for k in range(2):
            inner = EmailMessage()
            inner["Subject"] = "Digest item %d" % k
            inner["From"] = person(rng, k)
            inner.set_content("Item %d body\n" % k)
            outer.attach(MIMEMessage(inner))
        return outer
    elif kind == 6:
        # A forwarded message and a calendar file in a mixed message, names in RFC 2231.
        m.set_content(body, cte=cte)
        fwd = EmailMessage()
        fwd["Subject"] = "Forwarded \u00e9t\u00e9"
        fwd["From"] = person(rng, 99)
        fwd.set_content("original text\n")
        m.add_attachment(fwd)
        m.add_attachment(b"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", maintype="text",
                         subtype="calendar", filename=FILENAMES[(i + 1) % len(FILENAMES)])
    else:
        # Nested: mixed > alternative > (plain, related > (html, image)), plus a PDF.
        m.set_content(body, cte=cte)
        m.add_alternative("<div>%s<img src=\"cid:g%d@x\"></div>" % (body, i), subtype="html")
        m.get_payload()[1].add_related(binary(rng, 64), maintype="image", subtype="gif",
                                       cid="<g%d@x>" % i)
        m.add_attachment(binary(rng, 2000), maintype="application", subtype="pdf",
                         filename=FILENAMES[i % len(FILENAMES)])
    return m


def breakage(raw, i):
    """Broken or odd structure that parsers must survive."""
    k = i % 5
    text = raw
    if k == 1:
        # Cut off before the closing delimiter: the last part runs to the end.
        cut = text.rfind(b"\r\n--==")
        if cut > 0 and text.count(b"Content-Type: multipart/") == 1:
            text = text[:cut] + b"\r\n"
    elif k == 2:
        # Trailing white space after delimiters, a preamble and an epilogue.
        text = text.replace(b"\r\n\r\n--=", b"\r\n\r\nThis is a preamble.\r\n--=", 1)
        lines = text.split(b"\r\n")
        lines = [l + b" \t" if l.startswith(b"--==") else l for l in lines]
        text = b"\r\n".join(lines) + b"epilogue\r\n"
    elif k == 3:
        # Bare LF line ends.
        text = text.replace(b"\r\n", b"\n")
    return text


def collect(msg):
    out = {"subject": str(msg["subject"] or ""), "from": [], "to": [], "cc": [],
           "text": None, "html": None, "attachments": []}
    for key in ("from", "to", "cc"):
        h = msg[key]
        if h is not None:
            out[key] = [{"name": a.display_name, "email": a.addr_spec.lower()}
                        for a in h.addresses]
    walk(msg, out, False)
    return out


def walk(part, out, in_related):
    ctype = part.get_content_type()
    if part.is_multipart() and ctype.startswith("multipart/"):
        for child in part.get_payload():
            walk(child, out, in_related or ctype == "multipart/related")
        return
    disp = part.get_content_disposition()
    name = part.get_filename()
    if ctype in ("text/plain", "text/html") and disp != "attachment" and not name:
        text = part.get_content()
        key = "text" if ctype == "text/plain" else "html"
        if out[key] is None:
            out[key] = text
        return
    if in_related and part["Content-ID"] is not None and disp != "attachment":
        return
    if ctype == "message/rfc822":
        inner = part.get_payload(0)
        out["attachments"].append({"filename": name or "message.eml", "type": ctype,
                                   "subject": str(inner["subject"] or "")})
        return
    data = part.get_payload(decode=True) or b""
    out["attachments"].append({"filename": name or "attachment", "type": ctype,
                               "data": base64.b64encode(data).decode()})


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    rng = random.Random(20261213)
    random.seed(20261213)  # the generator's boundaries
    expected = {}
    for i in range(48):
        m = build(rng, i)
        raw = m.as_bytes(policy=policy.SMTP)
        # The subject goes in as written, so its words keep their own charsets.
        charset, text = SUBJECTS[i % len(SUBJECTS)]
        subject = Header(text, charset).encode(linesep="\r\n")
        # Python writes two charsets by its codec names; mailers use the registered ones.
        subject = subject.replace("eucgb2312_cn", "gb2312").replace("big5_tw", "big5")
        raw = b"Subject: " + subject.encode("ascii") + b"\r\n" + raw
        raw = breakage(raw, i)
        name = "%02d.eml" % i
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(raw)
        parsed = BytesParser(policy=policy.default).parsebytes(raw)
        expected[name] = collect(parsed)
    with open(os.path.join(outdir, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
