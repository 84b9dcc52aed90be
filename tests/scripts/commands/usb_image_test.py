#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""scripts/usb-image's answers to bad input, each with its exact message and
status and nothing written; and the stick image written whole or not at all."""

import os
import shlex
import subprocess
import sys
import unittest
from unittest import mock

# The tests' shared helpers (support/) and the tools, on the import path.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "support"),
                os.path.join(HERE, "..", "..", "..", "scripts")]
from folder import ROOT, FolderTest, called  # noqa: E402
from images import application, launcher, not_applications  # noqa: E402
from quarnel import version  # noqa: E402
from quarnel.commands import usb_image  # noqa: E402
from quarnel.images import disk, signing  # noqa: E402
from quarnel.stick import usb_stick  # noqa: E402
from quarnel.errors import DiskError  # noqa: E402


USAGE = ("usage: scripts/usb-image [-h] [--image FILE] [--launcher FILE] [--sign-key KEY "
         "--sign-cert CERT [--shim]] [OUTPUT]\n")


def no_build(names):
    raise AssertionError(f"{names} built")


class UsbCommand(FolderTest):
    PREFIX = "usb-test-"

    def setUp(self):
        super().setUp()
        # Real EFI applications: the stick takes nothing else.
        self.efi = self.path("app.efi", application())
        self.boot = self.path("boot.efi", launcher())

    def main(self, argv, build=no_build):
        """usb_image.main, with build standing in for the build: (status,
        standard output, standard error)."""
        with mock.patch.object(usb_image, "build_images", build):
            return called(usb_image.main, argv)

    def listing(self):
        return sorted(os.listdir(self.folder))


class UsbImage(UsbCommand):

    def test_bad_input_writes_nothing(self):
        folder, out = self.folder, self.path("out.img")
        text_file = self.path("text.txt", b"text")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        usage = USAGE
        cases = [
            (["--bogus"], 100, usage + "scripts/usb-image: error: unrecognized arguments: "
                                       "--bogus\n"),
            (["-x", out], 100, usage + "scripts/usb-image: error: unrecognized arguments: -x\n"),
            ([out, out + "2"], 100, usage + "scripts/usb-image: error: one output path only, "
                                            f"not 2: {out} {out}2\n"),
            ([""], 100, usage + "scripts/usb-image: error: the output path is empty\n"),
            (["--image"], 100, usage + "scripts/usb-image: error: argument --image: expected "
                                       "one argument\n"),
            ([folder], 1, f"usb-image: {folder} is a directory; name the file to write, e.g. "
                          f"{folder}/quarnel-usb.img\n"),
            ([f"{folder}/missing/x.img"], 1,
             f"usb-image: cannot write {folder}/missing/x.img: {folder}/missing does not exist\n"),
            ([f"{text_file}/x.img"], 1,
             f"usb-image: cannot write {text_file}/x.img: {text_file} is not a folder\n"),
            (["/dev/null"], 1, "usb-image: /dev/null exists and is not a regular file; write "
                               "the image to a file and copy that to the stick with dd\n"),
            ([fifo], 1, f"usb-image: {fifo} exists and is not a regular file; write the image "
                        "to a file and copy that to the stick with dd\n"),
            (["--image", folder, out], 1,
             f"usb-image: image {folder} is a directory, not an EFI image\n"),
            (["--image", self.path("none.efi"), out], 1,
             f"usb-image: image {folder}/none.efi does not exist\n"),
            (["--launcher", folder, out], 1,
             f"usb-image: launcher {folder} is a directory, not an EFI image\n"),
        ]
        # The same check and words as the run command's, for either image.
        for name, data, why in not_applications(application()):
            image = self.path(f"{name}.efi", data)
            cases.append((["--image", image, "--launcher", self.boot, out], 1,
                          f"usb-image: image {image} is not a PE32+ x86-64 EFI application: "
                          f"{why}\n"))
        cases.append((["--launcher", self.path("empty.efi"), out], 1,
                      f"usb-image: launcher {self.path('empty.efi')} is not a PE32+ x86-64 EFI "
                      "application: no MZ header\n"))
        before = self.listing()
        for argv, status, message in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.main(argv), (status, "", message))
                self.assertEqual(self.listing(), before)

    def test_help_writes_nothing(self):
        before = self.listing()
        for flag in ("-h", "--help"):
            with self.subTest(flag=flag):
                status, out, error = self.main([flag, self.path("out.img")])
                self.assertEqual((status, error), (0, ""))
                self.assertTrue(out.startswith(USAGE), out)
                self.assertEqual(self.listing(), before)

    def test_written_whole(self):
        out = self.path("out.img", b"old")
        target = self.path("target.img")
        link = self.path("link.img")
        os.symlink(target, link)
        for given, written in ((out, out), (link, target), ("--", None)):
            with self.subTest(output=given):
                if written is None:  # after --, a name that looks like an option
                    os.chdir(self.folder)
                    self.addCleanup(os.chdir, ROOT)
                    argv = ["--image", self.efi, "--launcher", self.boot, "--", "-h"]
                    written = self.path("-h")
                else:
                    argv = ["--image", self.efi, "--launcher", self.boot, given]
                status, out_text, error = self.main(argv)
                self.assertEqual((status, error), (0, ""))
                self.assertTrue(out_text.startswith(f"wrote {argv[-1]}\n"))
                self.assertEqual(os.path.getsize(written), usb_stick.DISK_MIB * disk.MIB)
                self.assertEqual(disk.read_fat_file(written, "Quarnel.efi", disk.MIB),
                                 application())
                self.assertEqual(disk.read_fat_file(written, "EFI/BOOT/BOOTX64.EFI", disk.MIB),
                                 launcher())
        self.assertTrue(os.path.islink(link))
        self.assertEqual([n for n in self.listing() if n.endswith(".partial")], [])

    def test_readme_on_the_stick(self):
        out = self.path("out.img")
        self.assertEqual(self.main(["--image", self.efi, "--launcher", self.boot, out])[0], 0)
        readme = disk.read_fat_file(out, "README.txt", disk.MIB)
        self.assertIsNotNone(readme, "no README.txt at the root of the stick's partition")
        lines = readme.decode("ascii").split("\r\n")
        self.assertEqual(lines[-1], "", "not ended by CR LF")
        self.assertFalse(any("\n" in line for line in lines), "a line end other than CR LF")
        self.assertEqual(lines[0], f"Quarnel {version.version()}: a diagnostic for x86-64 UEFI "
                                   "machines")
        text = " ".join(lines)
        # Every file it names is where it says.
        for named in ("Quarnel.efi", "EFI/BOOT/BOOTX64.EFI"):
            self.assertIn("\\" + named.replace("/", "\\"), text)
            self.assertIsNotNone(disk.read_fat_file(out, named, disk.MIB), named)
        self.assertIn("saved on this stick as \\quarnel.txt", text)
        for case in ("Secure Boot off", "keys of your own in the firmware's db",
                     "the stock (Microsoft) keys"):
            self.assertIn(case, text)

    def test_paths_that_mtools_or_a_shell_would_misread(self):
        # mtools reads "@@" in a name as the start of an offset; the dd line
        # is pasted into a shell.
        folder = self.path("sticks @@2048")
        os.mkdir(folder)
        for name in ("a@@b.img", "@@1048576", "two words.img", "new\nline.img", "it's $HOME.img",
                     "-dash.img"):
            with self.subTest(name=name):
                out = os.path.join(folder, name)
                status, out_text, error = self.main(
                    ["--image", self.efi, "--launcher", self.boot, out])
                self.assertEqual((status, error), (0, ""))
                self.assertEqual(disk.read_fat_file(out, "Quarnel.efi", disk.MIB), application())
                dd = out_text[out_text.index("sudo dd "):]  # the last line, however long
                self.assertEqual(shlex.split(dd)[:4], ["sudo", "dd", f"if={out}", "of=/dev/sdX"])
        self.assertEqual(sorted(os.listdir(self.folder)),
                         ["app.efi", "boot.efi", "sticks @@2048"])

    def test_what_is_built(self):
        """The images not given are built, and only they."""
        out = self.path("out.img")
        for given, built in (([], ["Quarnel.efi", "QuarnelBoot.efi"]),
                             (["--image", self.efi], ["QuarnelBoot.efi"]),
                             (["--launcher", self.boot], ["Quarnel.efi"])):
            with self.subTest(given=given):
                paths = {"Quarnel.efi": self.efi, "QuarnelBoot.efi": self.boot}
                builds = []

                def build(names):
                    builds.append(names)
                    return [paths[name] for name in names]
                status, _, error = self.main(given + [out], build)
                self.assertEqual((status, error), (0, ""))
                self.assertEqual(builds, [built])
                self.assertEqual(disk.read_fat_file(out, "EFI/BOOT/BOOTX64.EFI", disk.MIB),
                                 launcher())

    def test_a_failed_or_interrupted_build_leaves_the_old_file(self):
        out = self.path("out.img", b"old")
        for failure in (DiskError("mcopy failed: disk full"), KeyboardInterrupt(),
                        SystemExit(143)):
            with self.subTest(failure=repr(failure)):
                def fail(*_):
                    raise failure
                with mock.patch.object(disk, "make_fat_partition", fail):
                    try:
                        status = self.main(["--image", self.efi, "--launcher", self.boot, out])
                    except BaseException as raised:
                        status = raised
                expected = {DiskError: (1, "", "usb-image: mcopy failed: disk full\n"),
                            KeyboardInterrupt: failure,  # as a signal's exit unwinds
                            SystemExit: (143, "", "")}[type(failure)]
                self.assertEqual(status, expected)
                with open(out, "rb") as file:
                    self.assertEqual(file.read(), b"old")
                self.assertEqual(sorted(n for n in self.listing() if n.startswith("out")),
                                 ["out.img"])


class SignedStick(UsbCommand):
    PREFIX = "usb-signed-test-"

    def setUp(self):
        super().setUp()
        self.key, self.cert = signing.new_pair(self.folder)

    def der(self, cert):
        return subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                              capture_output=True, timeout=60).stdout

    def test_refused_pairs_write_nothing(self):
        out, key, cert, folder = self.path("out.img"), self.key, self.cert, self.folder
        other_key, other_cert = signing.new_pair(self.folder, "other")
        text = self.path("text.pem", b"-----BEGIN CERTIFICATE-----\nnot base64\n")
        encrypted = self.path("encrypted.key")
        subprocess.run(["openssl", "pkey", "-in", key, "-aes256", "-passout", "pass:secret",
                        "-out", encrypted], check=True, timeout=60)
        with open(key, "rb") as file:
            odd = self.path("-odd name's.key", file.read())
        efi = ["--image", self.efi, "--launcher", self.boot]
        usage = USAGE + "scripts/usb-image: error: "
        pair = "the key and its certificate go together\n"
        cases = [
            (["--sign-key", key, out], 100, usage + f"--sign-key needs --sign-cert: {pair}"),
            (["--sign-cert", cert, out], 100, usage + f"--sign-cert needs --sign-key: {pair}"),
            (["--shim", out], 100, usage + "--shim needs --sign-key and --sign-cert: shim "
                                           "starts only images signed by a key it trusts (make "
                                           "a key pair as the README says)\n"),
            (["--sign-key", "", "--sign-cert", cert, out], 1,
             "usb-image: the signing key path is empty\n"),
            (["--sign-key", f"{folder}/none.key", "--sign-cert", cert, out], 1,
             f"usb-image: signing key {folder}/none.key does not exist\n"),
            (["--sign-key", key, "--sign-cert", folder, out], 1,
             f"usb-image: certificate {folder} is a directory, not a file\n"),
            (["--sign-key", "/dev/null", "--sign-cert", cert, out], 1,
             "usb-image: signing key /dev/null is not a regular file\n"),
            (["--sign-key", key, "--sign-cert", text, out], 1,
             f"usb-image: {text} is not an X.509 certificate\n"),
            (["--sign-key", key, "--sign-cert", key, out], 1,
             f"usb-image: {key} is not an X.509 certificate\n"),
            (["--sign-key", cert, "--sign-cert", cert, out], 1,
             f"usb-image: {cert} is not a private key that sbsign can read without a "
             "passphrase (an unencrypted PEM key)\n"),
            (["--sign-key", encrypted, "--sign-cert", cert, out], 1,
             f"usb-image: {encrypted} is not a private key that sbsign can read without a "
             "passphrase (an unencrypted PEM key)\n"),
            (["--sign-key", other_key, "--sign-cert", cert, out], 1,
             f"usb-image: the key {other_key} does not go with the certificate {cert}: they "
             "hold different public keys\n"),
            (["--sign-key", odd, "--sign-cert", other_cert, out], 1,
             f"usb-image: the key {odd} does not go with the certificate {other_cert}: they "
             "hold different public keys\n"),
        ]
        before = self.listing()
        for argv, status, message in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.main(efi + argv), (status, "", message))
                self.assertEqual(self.listing(), before)

    def signed(self, name, *flags):
        out = self.path(name)
        status, _, error = self.main(["--image", self.efi, "--launcher", self.boot,
                                      "--sign-key", self.key, "--sign-cert", self.cert, *flags,
                                      out])
        self.assertEqual((status, error), (0, ""))
        with open(out, "rb") as file:
            return out, file.read()

    def verify(self, data, what):
        path = self.path("check.efi", data)
        result = subprocess.run(["sbverify", "--cert", self.cert, path], capture_output=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, f"{what}: {result.stderr!r}")

    def test_signed_sticks_and_the_shim_layout(self):
        with open(usb_stick.SHIM, "rb") as file:
            shim = file.read()
        with open(usb_stick.MOK_MANAGER, "rb") as file:
            mok_manager = file.read()
        with open(self.key, "rb") as file:
            key_pem = file.read()
        key_der = subprocess.run(["openssl", "pkey", "-in", self.key, "-outform", "DER"],
                                 check=True, capture_output=True, timeout=60).stdout
        for flags in ((), ("--shim",)):
            with self.subTest(flags=flags):
                out, whole = self.signed("out.img", *flags)

                def read(name):
                    return disk.read_fat_file(out, name, disk.MIB)
                self.verify(read("Quarnel.efi"), "Quarnel.efi")
                self.assertEqual(read(usb_stick.CERT_PATH), self.der(self.cert))
                # No trace of the private key in either form, anywhere on the image.
                self.assertNotIn(key_der, whole)
                for line in key_pem.splitlines()[1:-1]:
                    self.assertNotIn(line, whole)
                readme = read(usb_stick.README_NAME).decode()
                self.assertIn("\\" + usb_stick.CERT_PATH, readme)
                if flags:
                    self.assertEqual(read(usb_stick.LAUNCHER_PATH), shim)
                    self.assertEqual(read(usb_stick.MOK_MANAGER_PATH), mok_manager)
                    self.verify(read(usb_stick.SHIM_SECOND_STAGE_PATH), "grubx64.efi")
                    self.assertIsNone(read("EFI/BOOT/fbx64.efi"))
                    self.assertIn('"Enroll key from disk", this stick, \\quarnel-key.cer', readme)
                else:
                    self.verify(read(usb_stick.LAUNCHER_PATH), "BOOTX64.EFI")
                    self.assertIsNone(read(usb_stick.SHIM_SECOND_STAGE_PATH))
                    self.assertIn("scripts/usb-image --shim", readme)

    def test_cert_in_der_is_taken(self):
        der = self.path("cert.cer", self.der(self.cert))
        out = self.path("out.img")
        status, _, error = self.main(["--image", self.efi, "--launcher", self.boot,
                                      "--sign-key", self.key, "--sign-cert", der, out])
        self.assertEqual((status, error), (0, ""))
        self.assertEqual(disk.read_fat_file(out, usb_stick.CERT_PATH, disk.MIB),
                         self.der(self.cert))


if __name__ == "__main__":
    unittest.main()
