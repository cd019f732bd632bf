"""Helpers over the compute bindings' error messages."""

_PREFIX = "daemon: migration: "


def migration_error_kind(error):
    """The kind word of a migration failure ("not-ready", "state-failed", ...), or None.

    `error` is a caught exception (usually `MigrationError`) or its message. Messages have the
    form "daemon: migration: <kind>[: <detail>]"; anything else gives None.
    """
    text = error if isinstance(error, str) else (error.args[0] if getattr(error, "args", None) else str(error))
    if not isinstance(text, str) or not text.startswith(_PREFIX):
        return None
    kind = text[len(_PREFIX):].split(":", 1)[0]
    return kind if kind and " " not in kind else None
