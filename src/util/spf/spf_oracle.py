#!/usr/bin/python3
"""Reference SPF results for the C++ evaluator's comparison test.

Usage: spf_oracle.py PORT < cases.json
cases.json holds [{"ip": ..., "sender": ..., "helo": ...}, ...]; the output is
one JSON array of [result, explanation] in case order, the explanation empty
unless the result is fail.
"""
import json
import sys
import warnings

import dns.resolver
import spf


def main():
    port = int(sys.argv[1])
    resolver = dns.resolver.Resolver(configure=False)
    resolver.nameservers = ["127.0.0.1"]
    resolver.port = port
    resolver.lifetime = 2.0
    dns.resolver.default_resolver = resolver
    warnings.simplefilter("ignore")

    out = []
    for case in json.load(sys.stdin):
        try:
            result, _code, explanation = spf.query(i=case["ip"], s=case["sender"], h=case["helo"]).check()
        except Exception as e:  # reported as a mismatch by the caller
            result, explanation = "exception", repr(e)
        out.append([result, explanation if result in ("fail", "exception") else ""])
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
