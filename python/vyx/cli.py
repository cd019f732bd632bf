"""The `vyx` command line: `vyx mcp pin ...`, the operator's verbs over the machine-shared
consent pin store that gateways and agent hosts read (`PinStore`).

    vyx mcp pin list                 every record, "<cap_id>  <state>"
    vyx mcp pin pending              the capabilities waiting for approval
    vyx mcp pin show CAP_ID          the record's state, or "none"
    vyx mcp pin approve CAP_ID...    approve (a gateway's "approve_command" names this)
    vyx mcp pin reject CAP_ID...     remove the record, pending or approved

`--store PATH` names another store file; by default it is the per-user store of
`default_pin_store_path()`. Exit status: 0 done, 1 the store failed (the reason on standard
error; each id is its own change, so a write that fails part way through several ids, on a full
disk say, leaves those already printed as done changed and the rest not), 2 a usage error."""

import argparse
import sys


def _store_path(given):
    import vyx

    if given:
        return given
    path = vyx.default_pin_store_path()
    if path is None:
        raise SystemExit("vyx: no default pin store: no home directory resolves (pass --store PATH)")
    return path


def _pin(args, out):
    import vyx

    # Every id is read before the store is touched, so a bad one changes nothing.
    ids = [vyx.CapabilityId.parse(c) for c in getattr(args, "cap_id", [])]
    store = vyx.PinStore(_store_path(args.store))
    if args.verb == "list":
        for cap_id, state in store.list():
            print(f"{cap_id}\t{state}", file=out)
    elif args.verb == "pending":
        for cap_id in store.pending():
            print(cap_id, file=out)
    elif args.verb == "show":
        print(store.state(ids[0]) or "none", file=out)
    elif args.verb == "approve":
        for cap_id in ids:
            changed = store.approve(cap_id)
            print(f"approved {cap_id}" if changed else f"{cap_id} was already approved", file=out)
    elif args.verb == "reject":
        for cap_id in ids:
            removed = store.reject(cap_id)
            print(f"rejected {cap_id}" if removed else f"{cap_id} had no record", file=out)


def _parser():
    parser = argparse.ArgumentParser(prog="vyx", description="The vyx command line.")
    areas = parser.add_subparsers(dest="area", required=True, metavar="AREA")
    mcp = areas.add_parser("mcp", help="the MCP adapter's local state")
    what = mcp.add_subparsers(dest="what", required=True, metavar="WHAT")
    pin = what.add_parser("pin", help="consent pins: approve or reject capabilities for this machine's user")
    pin.add_argument("--store", metavar="PATH", help="the pin store file (default: the per-user store)")
    verbs = pin.add_subparsers(dest="verb", required=True, metavar="VERB")
    verbs.add_parser("list", help="every record and its state")
    verbs.add_parser("pending", help="the capabilities waiting for approval")
    show = verbs.add_parser("show", help="one capability's state")
    show.add_argument("cap_id", nargs=1, metavar="CAP_ID", help='"provider/capability", e.g. 31/echo')
    for verb, text in (("approve", "approve capabilities"), ("reject", "remove capabilities' records")):
        p = verbs.add_parser(verb, help=text)
        p.add_argument("cap_id", nargs="+", metavar="CAP_ID", help='"provider/capability", e.g. 31/echo')
    return parser


def main(argv=None):
    args = _parser().parse_args(argv)
    import vyx

    try:
        _pin(args, sys.stdout)
    except (vyx.PinsError, ValueError) as e:
        print(f"vyx: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
