"""A real click on the viewer page's video, as the viewer's mouse makes it."""


def click_at(page, fx, fy):
    """Clicks at fractions of the picture (letterboxing allowed for)."""
    # A decoded frame in the receiver's statistics can come before the video
    # element has its size; without it the picture's place is not a number.
    page.wait_for("document.getElementById('screen').videoWidth > 0", timeout=15)
    x, y = page.evaluate(
        f"""(() => {{
            const s = document.getElementById('screen'), r = s.getBoundingClientRect();
            const k = Math.min(r.width / s.videoWidth, r.height / s.videoHeight);
            const w = s.videoWidth * k, h = s.videoHeight * k;
            return [r.left + (r.width - w) / 2 + {fx} * w, r.top + (r.height - h) / 2 + {fy} * h];
        }})()"""
    )
    for kind in ("mouseMoved", "mousePressed", "mouseReleased"):
        page.cdp.call(
            "Input.dispatchMouseEvent",
            {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1},
            session=page.session,
        )
