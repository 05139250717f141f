"""Storage faults: the database locked, deleted or read-only, a full disk (a file-size
limit on the process), a corrupt configuration file and a configuration directory
that is a file. Each must end in a clear error text, write nothing partial and lose
nothing stored before.
"""

import json
import os
import resource
import shutil
import signal
import sqlite3
import subprocess
import threading
import time
import unittest
from pathlib import Path

from reliability import (CLI, DEFAULT_CONFIG, Home, RawPeer, Serve, config, error, integrity, message_rows, ok, reply,
                         require_cli, require_session)

CHAT_REPLY = json.dumps({"choices": [{"message": {"role": "assistant", "content": "はい"}}]}).encode()
NOBODY = 65534
# What SQLite says when it cannot create its journal files or write the file.
READ_ONLY = r"sqlite error: (unable to open database file|attempt to write a readonly database)"


def chat_peer():
    peer = RawPeer()
    peer.script("/v1/chat/completions", reply(200, CHAT_REPLY), sticky=True)
    return peer


class StorageFaults(unittest.TestCase):
    def setUp(self):
        require_cli(self)
        self.home = Home()
        self.peer = chat_peer()
        self.home.write_config(config(proxy=self.peer.url))
        self.serves = []

    def tearDown(self):
        for serve in self.serves:
            serve.kill()
        self.peer.close()
        self.home.cleanup()

    def serve(self, **kwargs):
        serve = Serve(self.home, **kwargs)
        self.serves.append(serve)
        return serve

    def chat(self, serve, text):
        # A chat turn reads the account from the keychain.
        require_session()
        return serve.call("send_text_message", {"text": text})

    def test_a_database_locked_beyond_the_busy_time_out_fails_the_write_and_loses_nothing(self):
        serve = self.serve()
        self.assertEqual(ok(self.chat(serve, "first")), {"assistant_text": "はい"})
        before = message_rows(self.home.db_file)

        # Another process takes the write lock and keeps it.
        holder = sqlite3.connect(self.home.db_file, timeout=1, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            started = time.monotonic()
            pending = serve.send("send_text_message", {"text": "while locked"})
            # The store waits on its own; the command loop does not.
            self.assertIn("openai", ok(serve.call("get_config")))
            text = error(serve.answer(pending))
            waited = time.monotonic() - started
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(text, "sqlite error: database is locked")
        self.assertGreaterEqual(waited, 4.5, "the store gives up only after its busy time-out")
        self.assertEqual(self.peer.requests("/v1/chat/completions").__len__(), 1, "nothing was sent")
        self.assertEqual(message_rows(self.home.db_file), before)

        # Once the other process lets go, the next message is stored normally.
        self.assertEqual(ok(self.chat(serve, "after")), {"assistant_text": "はい"})
        self.assertEqual(len(message_rows(self.home.db_file)), len(before) + 2)
        self.assertEqual(integrity(self.home.db_file), "ok")

    def test_a_database_file_deleted_while_running_gives_an_error_and_the_next_start_rebuilds_it(self):
        serve = self.serve()
        ok(self.chat(serve, "first"))
        for suffix in ("", "-wal", "-shm"):
            Path(str(self.home.db_file) + suffix).unlink(missing_ok=True)

        text = error(self.chat(serve, "into the void"))
        self.assertRegex(text, r"^sqlite error: no such table: messages$")
        self.assertEqual(len(self.peer.requests("/v1/chat/completions")), 1, "nothing was sent")
        self.assertIn("openai", ok(serve.call("get_config")))
        self.assertEqual(serve.close(), 0)

        # A new start builds the schema again and works.
        again = self.serve()
        self.assertEqual(ok(self.chat(again, "again")), {"assistant_text": "はい"})
        self.assertEqual([r[1:] for r in message_rows(self.home.db_file)], [("user", "again"), ("assistant", "はい")])
        self.assertEqual(integrity(self.home.db_file), "ok")

    def test_a_configuration_directory_that_is_a_file_fails_the_start_and_save_without_touching_anything(self):
        # At start.
        self.home.config_file.unlink()
        self.home.config_dir.rmdir()
        self.home.config_dir.write_bytes(b"just a file")
        status, out, err = self.home.invoke("get_config")
        self.assertEqual((status, out), (1, ""))
        self.assertRegex(err, r"^io error: (Not a directory|File exists)\n$")
        self.assertEqual(self.home.config_dir.read_bytes(), b"just a file")
        self.assertFalse(self.home.db_file.exists(), "the store is not opened after a failed configuration")

        # While running: the file goes away under a running program, save_config fails
        # and the record in memory stays the one the program had.
        self.home.config_dir.unlink()
        self.home.write_config(config(proxy=self.peer.url))
        serve = self.serve()
        self.assertIn("openai", ok(serve.call("get_config")))  # started
        shutil.rmtree(self.home.config_dir)
        self.home.config_dir.write_bytes(b"just a file")
        text = error(serve.call("save_config", {"cfg": config(proxy="http://127.0.0.1:1")}))
        self.assertRegex(text, r"^io error: (Not a directory|File exists)$")
        self.assertEqual(ok(serve.call("get_config"))["openai"]["base_url"], self.peer.url)
        self.assertEqual(self.home.config_dir.read_bytes(), b"just a file")

    def test_a_corrupt_configuration_file_fails_the_start_and_stays_as_it_was(self):
        cases = {
            "truncated": json.dumps(DEFAULT_CONFIG, indent=2)[:150].encode(),
            "wrong type": json.dumps(config(memory={"enabled": "yes", "max_recent_turns": 12})).encode(),
            "missing section": json.dumps({k: v for k, v in DEFAULT_CONFIG.items() if k != "memory"}).encode(),
            "not an object": b"[]",
            "empty": b"",
            "nul bytes": b"\0\0\0\0",
        }
        for name, content in cases.items():
            with self.subTest(name):
                home = Home()
                try:
                    home.config_dir.mkdir(parents=True)
                    home.config_file.write_bytes(content)
                    status, out, err = home.invoke("get_config")
                    self.assertEqual((status, out), (1, ""))
                    self.assertRegex(err, r"^json error: \S.*\bline \d+, column \d+\b.*\n$")
                    self.assertEqual(home.config_file.read_bytes(), content, "the file is left as it was")
                    self.assertFalse(home.db_file.exists())
                finally:
                    home.cleanup()

    def test_a_configuration_file_that_is_not_utf8_is_moved_aside_before_the_defaults_are_written(self):
        # One Latin-1 byte typed by hand: the user's settings must survive the start.
        mine = config(proxy="https://my.proxy.example", grok={"api_key": "my-key"})
        content = json.dumps(mine, indent=2).replace("my-key", "my-k\u00e9y").encode("latin-1")
        self.home.config_file.write_bytes(content)
        os.chmod(self.home.config_file, 0o644)
        status, out, err = self.home.invoke("get_config")
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out), DEFAULT_CONFIG)
        aside = [p for p in self.home.config_dir.iterdir() if p.name.startswith("config.json.unreadable-")]
        self.assertEqual(len(aside), 1, list(self.home.config_dir.iterdir()))
        self.assertEqual(aside[0].read_bytes(), content)
        self.assertEqual(os.stat(aside[0]).st_mode & 0o777, 0o600)
        self.assertIn(str(aside[0]), err)
        self.assertEqual(json.loads(self.home.config_file.read_text()), DEFAULT_CONFIG)
        # A second start finds a good file and moves nothing.
        status, _, err = self.home.invoke("get_config")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(len([p for p in self.home.config_dir.iterdir() if "unreadable" in p.name]), 1)

    def test_the_history_survives_rows_deleted_and_the_file_vacuumed_while_running(self):
        # Older sessions' rows, then a run during which another tool deletes them and
        # vacuums the file, so SQLite numbers the new rows from the start again.
        self.home.write_config(config(provider="grok", grok={"base_url": self.peer.url, "api_key": "xai-test"}))
        first = self.serve()
        for text in ("old one", "old two", "old three"):
            ok(self.chat(first, text))
        self.assertEqual(first.close(), 0)
        serve = self.serve()
        ok(serve.call("get_config"))  # the session has begun
        db = sqlite3.connect(self.home.db_file)
        db.execute("DELETE FROM messages")
        db.commit()
        db.execute("VACUUM")
        db.close()
        ok(self.chat(serve, "new one"))
        ok(self.chat(serve, "new two"))
        sent = [json.loads(r["body"])["messages"] for r in self.peer.requests("/v1/chat/completions")]
        self.assertEqual([(m["role"], m["content"]) for m in sent[-1][1:]],
                         [("user", "new one"), ("assistant", "はい"), ("user", "new two")])

    # --- A full disk: a file-size limit on the process ----------------------------------

    def limited(self, limit):
        def apply():
            # Over the limit a write fails with EFBIG instead of the process being killed.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return apply

    def test_a_full_disk_fails_the_write_and_keeps_the_file_and_the_rows_written_before(self):
        serve = self.serve()
        ok(serve.call("save_config", {"cfg": config(proxy=self.peer.url, grok={"api_key": "key-before"})}))
        ok(self.chat(serve, "before the disk filled"))
        self.assertEqual(serve.close(), 0)
        config_before = self.home.config_file.read_bytes()
        rows_before = message_rows(self.home.db_file)

        # 64 KiB is enough to start (config, schema, session row) but not for 200 KB.
        full = self.serve(preexec_fn=self.limited(64 * 1024))
        big = "x" * 200_000
        text = error(full.call("save_config", {"cfg": config(proxy=self.peer.url, grok={"api_key": big})}))
        self.assertEqual(text, "io error: File too large")
        self.assertEqual(self.home.config_file.read_bytes(), config_before, "the old file is whole")
        self.assertEqual(ok(full.call("get_config"))["grok"]["api_key"], "key-before", "memory is unchanged")
        self.assertEqual([p.name for p in self.home.config_dir.iterdir()], ["config.json"], "no temporary file left")

        text = error(self.chat(full, big))
        # SQLite names a failed write "disk I/O error" unless the system said ENOSPC.
        self.assertRegex(text, r"^sqlite error: (database or disk is full|disk I/O error)$")
        self.assertEqual(len(self.peer.requests("/v1/chat/completions")), 1, "nothing was sent")

        # Small writes still fit: the process goes on.
        ok(full.call("save_config", {"cfg": config(proxy=self.peer.url, grok={"api_key": "key-after"})}))
        self.assertEqual(ok(self.chat(full, "small")), {"assistant_text": "はい"})
        self.assertEqual(full.close(), 0)

        rows = message_rows(self.home.db_file)
        self.assertEqual(rows[: len(rows_before)], rows_before)
        self.assertEqual([r[1:] for r in rows[len(rows_before):]], [("user", "small"), ("assistant", "はい")])
        self.assertEqual(integrity(self.home.db_file), "ok")
        self.assertEqual(json.loads(self.home.config_file.read_text())["grok"]["api_key"], "key-after")

    # --- A read-only data directory -------------------------------------------------------

    def unprivileged(self):
        """Runs hoshipal-cli as a user the directory permissions apply to."""
        if os.geteuid() != 0:
            return self.home, CLI, None
        # root ignores permissions: hand the home and a copy of the program to "nobody".
        program = self.home.root / "hoshipal-cli"
        shutil.copy2(CLI, program)
        os.chmod(self.home.root, 0o755)
        for path, dirs, files in os.walk(self.home.root):
            for name in dirs + files:
                os.chown(os.path.join(path, name), NOBODY, NOBODY)
        os.chown(self.home.root, NOBODY, NOBODY)

        def drop():
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        return self.home, str(program), drop

    def test_a_read_only_data_directory_fails_the_store_and_keeps_its_rows(self):
        serve = self.serve()
        ok(self.chat(serve, "stored before"))
        self.assertEqual(serve.close(), 0)
        rows_before = message_rows(self.home.db_file)

        home, program, drop = self.unprivileged()
        os.chmod(home.data_dir, 0o555)
        try:
            # At start: opening the store fails, with the store's own text.
            r = subprocess.run([program, "invoke", "get_config"], env=home.env(), capture_output=True, timeout=60,
                               preexec_fn=drop)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertRegex(r.stderr.decode(), "^" + READ_ONLY + "\n$")
        finally:
            os.chmod(home.data_dir, 0o755)

        # While running: the directory turns read-only under a running program.
        serve = Serve(home, preexec_fn=drop, program=program)
        self.serves.append(serve)
        self.assertIn("openai", ok(serve.call("get_config")))
        os.chmod(home.data_dir, 0o555)
        try:
            text = error(self.chat(serve, "not stored"))
            self.assertRegex(text, "^" + READ_ONLY + "$")
            self.assertTrue(serve.alive())
            self.assertIn("openai", ok(serve.call("get_config")))
        finally:
            os.chmod(home.data_dir, 0o755)
        self.assertEqual(serve.close(), 0)

        rows = message_rows(home.db_file)
        self.assertEqual(rows, rows_before)
        self.assertEqual(integrity(home.db_file), "ok")


if __name__ == "__main__":
    unittest.main()
