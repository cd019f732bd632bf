"""Organisation errors, read from their messages, and the teardown order of org objects.

Every refusal of the org client and of org credentials is an `OrgError` whose message starts
"org:<domain>:<code>", followed by ": <detail>" except for admission denials. The module sets no
attributes on the exceptions; `classify_org_error` reads them from the message:

- `domain`: "credentials" or "discovery" (refused locally: nothing was sent),
  "admission_denied" (the provider's admission refused the call), "rpc" (the call failed; a
  call past its `deadline_ms` is "rpc:timeout", an `OrgTimeoutError`, which is also an
  `RpcTimeoutError`);
- `code`: the word after the domain ("duplicate_grant", "no_authorized_provider", "denied", ...);
- `is_local`: True exactly when nothing was sent (the credentials and discovery domains).

Teardown order: close every `OrgClient` (it holds audience leases on its node) and every
`OrgServeHandle`, then shut the `VyxMesh` down. A client left open keeps its node's grant
audiences installed for as long as it lives.
"""

import _vyx

_DOMAINS = {
    "credentials": (_vyx.OrgCredentialsError, True),
    "discovery": (_vyx.OrgDiscoveryError, True),
    "admission_denied": (_vyx.OrgAdmissionDeniedError, False),
    "rpc": (_vyx.OrgError, False),
}


def classify_org_error(error):
    """`error` (an OrgError, or an "org:" message) with `domain`, `code` and `is_local` set.

    An exception of the class its domain calls for is returned itself, its attributes set;
    anything else becomes a new exception of that class with the same message. A message this
    vocabulary cannot read (no "org:", an unknown domain, an empty code) gives an
    `OrgUnclassifiedError`, whose `domain` and `code` are None and `is_local` False: it
    describes a disagreement between versions, not an admission result."""
    message = error if isinstance(error, str) else str(error)
    parts = message.split(":", 3)
    domain = parts[1] if len(parts) >= 3 and parts[0] == "org" else None
    code = parts[2] if domain is not None else ""
    if domain in _DOMAINS and code and " " not in code:
        cls, is_local = _DOMAINS[domain]
        if domain == "rpc" and code == "timeout":
            cls = _vyx.OrgTimeoutError
    else:
        cls, is_local, domain, code = _vyx.OrgUnclassifiedError, False, None, None
    out = error if type(error) is cls else cls(message)
    out.domain, out.code, out.is_local = domain, code, is_local
    return out
