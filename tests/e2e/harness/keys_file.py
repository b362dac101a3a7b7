"""A PC's trusted viewer keys written before the agent starts, so a page's
device key is already listed (as one paired on that PC earlier)."""

import json
import os
import time


def write_viewer_keys(appdata, card, person, role="owner"):
    """`card`: the page's key card (spki, kind, platform, rpk); `person`:
    {telegram_user_id, first_name, username}. Writes
    {appdata}/Halvern/viewer_keys.json; the key id is the page's."""
    folder = os.path.join(appdata, "Halvern")
    os.makedirs(folder, exist_ok=True)
    now = int(time.time() * 1000)
    key = {
        "key_id": card["key_id"],
        "spki": card["spki"],
        "person": {k: person[k] for k in ("telegram_user_id", "first_name", "username") if person.get(k)},
        "role": role,
        "kind": card["kind"],
        "platform": card["platform"],
        "source": {"kind": "pair"},
        "unconfirmed": False,
        "added_at": now,
    }
    if card.get("rpk"):
        key["rpk"] = card["rpk"]
    doc = {
        "version": 4,
        "switches": {"trusted_devices_mode": True},
        "keys": [key],
        "tombstones": [],
        "spent": {"endorse_ids": [], "grant_ids": [], "invite_ids": []},
        "last_bindings": [{"telegram_user_id": person["telegram_user_id"], "role": role}],
        "parties": [],
    }
    path = os.path.join(folder, "viewer_keys.json")
    with open(path, "w") as f:
        json.dump(doc, f, indent=2)
    return path
