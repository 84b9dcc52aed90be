# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Signing EFI images for Secure Boot with the user's own key, through
Debian's sbsigntool and openssl: the pair is checked before anything is
signed (readable, a certificate, the key that goes with it), every signed
image is checked with sbverify, and the certificate goes on a stick in DER,
the form firmware menus and MokManager read. The private key is only ever
handed to sbsign by its path."""

import os
import subprocess
import tempfile
from typing import Optional

from quarnel import inputs
from quarnel.errors import SetupError

TIMEOUT = 60


def _run(command: list, what: str, data: Optional[bytes] = None, quote: bool = False) -> bytes:
    """command's standard output; SetupError naming what when it fails,
    with the command's last words after it when quote is set."""
    try:
        result = subprocess.run(command, input=data, capture_output=True, timeout=TIMEOUT)
    except FileNotFoundError as error:
        package = "sbsigntool" if command[0].startswith("sb") else command[0]
        raise SetupError(f"{command[0]} not found; install Debian's '{package}' package") \
            from error
    if result.returncode != 0:
        said = result.stderr.decode(errors="replace").strip().splitlines()
        raise SetupError(what + (f": {said[-1]}" if said and quote else ""))
    return result.stdout


def _readable(path: str, what: str) -> str:
    """path made absolute (a name that starts with '-' is no option then),
    once it is a readable regular file."""
    if path == "":
        raise SetupError(f"the {what} path is empty")
    inputs.check_readable_file(path, what)
    return os.path.abspath(path)


def new_pair(folder: str, name: str = "quarnel") -> tuple:
    """(key, certificate) paths of a fresh RSA key and its self-signed
    certificate (PEM) in folder, made as the README tells users to make
    theirs; the key file is the owner's alone."""
    key, cert = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.crt")
    old = os.umask(0o077)
    try:
        _run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
              "-days", "3650", "-subj", f"/CN=Quarnel stick key {name}/", "-keyout", key,
              "-out", cert], "openssl could not make a key pair", quote=True)
    finally:
        os.umask(old)
    return key, cert


class Signer:
    """The user's key and certificate, checked as a pair, and what is made
    with them. The certificate may be PEM or DER; the key an unencrypted
    PEM key, as sbsign takes it without asking for a passphrase."""

    def __init__(self, key: str, cert: str):
        self.key_path = _readable(key, "signing key")
        self.cert_path = _readable(cert, "certificate")
        self._given_cert = cert
        self.der = self._certificate_der()
        key_public = _run(["openssl", "pkey", "-in", self.key_path, "-pubout", "-passin",
                           "pass:"],
                          f"{key} is not a private key that sbsign can read without a "
                          "passphrase (an unencrypted PEM key)")
        cert_public = _run(["openssl", "x509", "-inform", "DER", "-noout", "-pubkey"],
                           f"cannot read the public key of certificate {cert}", self.der)
        if key_public != cert_public:
            raise SetupError(f"the key {key} does not go with the certificate {cert}: "
                             "they hold different public keys")

    def _certificate_der(self) -> bytes:
        with open(self.cert_path, "rb") as file:
            data = file.read()
        form = "PEM" if b"-----BEGIN" in data else "DER"
        return _run(["openssl", "x509", "-inform", form, "-outform", "DER"],
                    f"{self._given_cert} is not an X.509 certificate", data)

    def pem(self) -> bytes:
        return _run(["openssl", "x509", "-inform", "DER", "-outform", "PEM"],
                    "cannot convert the certificate to PEM", self.der)

    def sign(self, image: bytes, what: str) -> bytes:
        """image signed, and the signature checked against the certificate."""
        with tempfile.TemporaryDirectory(prefix="quarnel-sign-") as folder:
            unsigned, signed, cert = (os.path.join(folder, name) for name in
                                      ("unsigned.efi", "signed.efi", "cert.pem"))
            with open(unsigned, "wb") as file:
                file.write(image)
            with open(cert, "wb") as file:
                file.write(self.pem())
            _run(["sbsign", "--key", self.key_path, "--cert", cert, "--output", signed, unsigned],
                 f"sbsign could not sign {what}", quote=True)
            _run(["sbverify", "--cert", cert, signed],
                 f"sbverify does not find {what} signed by {self._given_cert}", quote=True)
            with open(signed, "rb") as file:
                return file.read()
