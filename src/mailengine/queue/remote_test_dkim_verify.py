# Verifies the DKIM signature of a message file against the TXT records of
# the test DNS server: remote_test_dkim_verify.py MESSAGE DNS_PORT; prints "ok" or "fail".
import sys
import dkim, dns.resolver

msg_path, port = sys.argv[1], int(sys.argv[2])
r = dns.resolver.Resolver(configure=False)
r.nameservers = ["127.0.0.1"]
r.port = port

def dnsfunc(name, timeout=5):
    name = name.decode() if isinstance(name, bytes) else name
    try:
        ans = r.resolve(name.rstrip("."), "TXT", lifetime=timeout)
    except Exception:
        return None
    for rr in ans:
        return b"".join(rr.strings)
    return None

print("ok" if dkim.verify(open(msg_path, "rb").read(), dnsfunc=dnsfunc) else "fail")
