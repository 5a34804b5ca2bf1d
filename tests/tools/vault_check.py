#!/usr/bin/env python3
"""Opens the vault of an inventory database on its own, without the program: Argon2id through
libargon2 (version 0x13, 64 MiB, 3 passes, 1 lane, 32-byte key) and AES-256-GCM from
python3-cryptography (nonce stored beside each ciphertext, 16-byte tag at its end).

usage: vault_check.py DATABASE PASSPHRASE
prints one JSON object: {"verifier": <text the verifier opens to>, "secrets": {ref: text}}"""
import ctypes
import ctypes.util
import json
import sqlite3
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def argon2id(passphrase: bytes, salt: bytes) -> bytes:
    lib = ctypes.CDLL(ctypes.util.find_library("argon2") or "libargon2.so.1")
    fn = lib.argon2id_hash_raw
    fn.argtypes = [ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t,
                   ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
    fn.restype = ctypes.c_int
    out = ctypes.create_string_buffer(32)
    rc = fn(3, 65536, 1, passphrase, len(passphrase), salt, len(salt), out, 32)
    if rc != 0:
        raise SystemExit(f"argon2id_hash_raw failed: {rc}")
    return out.raw


def main() -> None:
    db = sqlite3.connect(sys.argv[1])
    salt, verifier, verifier_iv = db.execute("SELECT salt, verifier, verifier_iv FROM vault_meta WHERE id = 1").fetchone()
    aes = AESGCM(argon2id(sys.argv[2].encode(), salt))
    result = {"verifier": aes.decrypt(verifier_iv, verifier, None).decode("ascii"), "secrets": {}}
    for ref, nonce, ciphertext in db.execute("SELECT secret_ref, nonce, ciphertext FROM vault_secret"):
        result["secrets"][ref] = aes.decrypt(nonce, ciphertext, None).decode("utf-8")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
