import vyx


def test_module_reports_its_version():
    major, minor, patch = vyx.__version__.split(".")
    assert all(part.isdigit() for part in (major, minor, patch))
