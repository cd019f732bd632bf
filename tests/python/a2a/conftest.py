def pytest_configure(config):
    config.addinivalue_line("markers", "slow: kills and restarts node processes; a CTest entry of its own, labelled slow")
