"""Verifies the DKIM signature of a message against one published key.

Usage: dkim_verify.py MESSAGE_FILE TXT_RECORD_VALUE
Exit status 0 when the signature verifies.
"""
import sys

import dkim

with open(sys.argv[1], "rb") as f:
    msg = f.read()
record = sys.argv[2].encode()
ok = dkim.verify(msg, dnsfunc=lambda name, timeout=5: record)
print("verified" if ok else "not verified")
sys.exit(0 if ok else 1)
