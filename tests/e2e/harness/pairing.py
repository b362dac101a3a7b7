"""The owner pairs a viewer page with the PC as a person would: the code
asked for in the agent's window (its command), entered on the page, the
request allowed in the agent's window."""

import json
import re


def pair_page(agent, backend, page, role="owner", second_step=False):
    """The page's key becomes the PC's; the page's "paired" message. A
    person's second device is allowed with the window's second step."""
    agent.call("request_pairing")
    code = backend.wait_line(
        lambda l: (m := re.search(r"a pairing code for the PC.* code=(\d+)", l)) and m[1], 15, "a pairing code"
    )
    page.evaluate(f"(viewer.state.pairing = viewer.pair({json.dumps(code)}), true)")
    request = backend.wait_line(
        lambda l: (m := re.search(r"a code entered; the PC is asked .*request_id=(\S+)", l)) and m[1], 15,
        "the pairing request"
    )
    agent.wait_line(lambda l: "awaiting confirmation" in l, 15, "the pairing prompt")
    agent.call("respond_pair", requestId=request, accept=True, role=role, **({"secondStep": True} if second_step else {}))
    return page.evaluate("viewer.state.pairing")
