"""Independent implementation of the FRVN encrypted-file format for tests.

Usage:
  frvn_oracle.py encrypt PASSWORD IN OUT
  frvn_oracle.py decrypt PASSWORD IN OUT
  frvn_oracle.py hash PASSWORD          (prints a PHC string)
  frvn_oracle.py verify PASSWORD HASH   (exit 0 on match, 1 otherwise)
"""
import os
import struct
import sys

from argon2 import PasswordHasher
from argon2.exceptions import InvalidHash, VerificationError
from argon2.low_level import Type, hash_secret_raw
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SINGLE_LIMIT = 52428800
CHUNK = 1048576


def key_for(password, salt):
    return hash_secret_raw(password.encode(), salt, time_cost=3, memory_cost=65536,
                           parallelism=1, hash_len=32, type=Type.ID, version=19)


def nonce_at(base, i):
    n = (int.from_bytes(base, "little") + i) % (1 << 96)
    return n.to_bytes(12, "little")


def encrypt(password, src, dst):
    data = open(src, "rb").read()
    salt, base = os.urandom(16), os.urandom(12)
    aead = AESGCM(key_for(password, salt))
    out = bytearray(b"FRVN" + bytes([1]) + salt + base)
    if len(data) <= SINGLE_LIMIT:
        out += aead.encrypt(base, data, None)
    else:
        for i, off in enumerate(range(0, len(data), CHUNK)):
            sealed = aead.encrypt(nonce_at(base, i), data[off:off + CHUNK], None)
            out += struct.pack("<I", len(sealed)) + sealed
    open(dst, "wb").write(out)


def decrypt(password, src, dst):
    data = open(src, "rb").read()
    assert data[:4] == b"FRVN" and data[4] == 1
    salt, base, body = data[5:21], data[21:33], data[33:]
    aead = AESGCM(key_for(password, salt))
    try:
        plain = aead.decrypt(base, body, None)
    except InvalidTag:
        plain, off, i = bytearray(), 0, 0
        while off < len(body):
            (length,) = struct.unpack("<I", body[off:off + 4])
            plain += aead.decrypt(nonce_at(base, i), body[off + 4:off + 4 + length], None)
            off += 4 + length
            i += 1
    open(dst, "wb").write(plain)


def main():
    cmd = sys.argv[1]
    if cmd == "encrypt":
        encrypt(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "decrypt":
        decrypt(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "hash":
        ph = PasswordHasher(time_cost=3, memory_cost=65536, parallelism=1, hash_len=32,
                            salt_len=16, type=Type.ID)
        print(ph.hash(sys.argv[2]))
    elif cmd == "verify":
        try:
            PasswordHasher().verify(sys.argv[3], sys.argv[2])
        except (VerificationError, InvalidHash):
            sys.exit(1)
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
