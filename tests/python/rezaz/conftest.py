def pytest_configure(config):
    config.addinivalue_line("markers", "slow: stops a node process for most of a minute; a CTest entry of its own, labelled slow")
