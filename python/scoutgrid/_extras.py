"""The message for a missing optional dependency: which of the package's extras brings it."""


def missing_extra(error: ImportError, extra: str, needed_by: str) -> ModuleNotFoundError:
    """The error to raise in place of ``error`` when ``needed_by`` cannot import its extra."""
    return ModuleNotFoundError(
        f"{needed_by} needs {error.name!r}, which the optional extra {extra!r} installs: "
        f"pip install 'scoutgrid[{extra}]'",
        name=error.name,
    )
