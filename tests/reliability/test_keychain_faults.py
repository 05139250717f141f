"""The keychain as other programs leave it: a locked collection that cannot be unlocked,
and a second item with the account's service and account written by another tool.
Both run against a real gnome-keyring: the locked one in a private bus of its own
(locking the shared one could not be undone without a prompt), the other in the
Secret Service of scripts/test-env.sh.
"""

import base64
import json
import os
import time
import unittest

from reliability import (Home, PrivateSecretService, RawPeer, Serve, clear_keychain_item, config, error,
                         keychain_items, ok, reply, require_cli, require_secret_service, store_foreign_item)

RECORD = {"account_id": "stored-account", "password": "stored-secret"}
AUDIO = base64.b64encode(b"\x1aE\xdf\xa3 recorded audio").decode()


def record_text(account_id, password):
    return json.dumps({"account_id": account_id, "password": password}, separators=(",", ":"))


class LockedKeyring(unittest.TestCase):
    def setUp(self):
        require_cli(self)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        require_secret_service(self.home)  # the tools and a session to start one from
        self.service = PrivateSecretService(self.home)
        self.addCleanup(self.service.close)
        self.peer = RawPeer(default=reply(200, json.dumps({"ok": True, "accountId": "stored-account"})))
        self.addCleanup(self.peer.close)
        self.home.write_config(config(proxy=self.peer.url))

    def test_a_locked_item_is_a_keychain_failure_for_every_reader_and_for_the_delete(self):
        env = dict(self.service.env)
        if "ASAN_OPTIONS" in os.environ:
            # libsecret leaks a few bytes inside GIO when an unlock is refused (tests/lsan.supp);
            # the full unwinder lets the suppression see the libsecret frame beneath GLib's.
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":fast_unwind_on_malloc=0"
        serve = Serve(self.home, env=env)
        try:
            self.assertIsNone(ok(serve.call("proxy_set_credentials",
                                            {"accountId": RECORD["account_id"], "password": RECORD["password"]})))
            self.service.lock_login_collection()
            calls = {
                "proxy_get_account_status": {},
                "proxy_validate_stored": {},
                "send_text_message": {"text": "hello"},
                "transcribe_audio": {"req": {"audio_base64": AUDIO, "mime_type": "audio/webm"}},
                "proxy_clear_credentials": {},
            }
            for command, args in calls.items():
                with self.subTest(command=command):
                    text = error(serve.call(command, args))
                    self.assertTrue(text.startswith("shell path error: Secret Service: "), text)
            self.assertTrue(serve.alive())
        finally:
            self.assertEqual(serve.close(), 0)
        # Nothing went out without the account, and the item is still there.
        self.assertEqual(self.peer.requests(), [])
        self.assertEqual(len(keychain_items(self.service.env)), 1)


class ItemWrittenByAnotherTool(unittest.TestCase):
    def setUp(self):
        require_cli(self)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        require_secret_service(self.home)
        clear_keychain_item()
        self.addCleanup(clear_keychain_item)

    def status(self):
        status, out, err = self.home.invoke("proxy_get_account_status")
        self.assertEqual(status, 0, err)
        return json.loads(out)

    def set_credentials(self, account_id, password):
        status, out, err = self.home.invoke("proxy_set_credentials", {"accountId": account_id, "password": password})
        self.assertEqual((status, out.strip()), (0, "null"), err)

    def test_a_write_replaces_every_copy_and_leaves_exactly_one_item_with_the_new_record(self):
        store_foreign_item(record_text("old-account", "old-secret"))
        self.set_credentials("new-account", "new-secret")
        items = keychain_items()
        self.assertEqual([secret for secret, _ in items], [record_text("new-account", "new-secret")], items)
        self.assertEqual(self.status(), {"has_credentials": True, "account_id": "new-account"})

    def test_with_two_copies_the_newest_is_read_every_time_and_clearing_removes_both(self):
        self.set_credentials("first-account", "first-secret")
        time.sleep(1.1)  # the Secret Service keeps whole seconds
        # An attribute of its own keeps the service from taking it for a replacement.
        store_foreign_item(record_text("later-account", "later-secret"), "written_by", "other-tool")
        self.assertEqual(len(keychain_items()), 2)
        for _ in range(3):
            self.assertEqual(self.status(), {"has_credentials": True, "account_id": "later-account"})
        status, out, err = self.home.invoke("proxy_clear_credentials")
        self.assertEqual((status, out.strip()), (0, "null"), err)
        self.assertEqual(keychain_items(), [])
        self.assertEqual(self.status(), {"has_credentials": False, "account_id": None})


if __name__ == "__main__":
    unittest.main()
