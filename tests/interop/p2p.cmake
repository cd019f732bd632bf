# The point-to-point bus adapter between two processes, directly and through a lossy proxy.
# Included from tests/interop/CMakeLists.txt.
add_executable(interop_p2p_peer ${CMAKE_CURRENT_LIST_DIR}/p2p_peer.cpp)
target_link_libraries(interop_p2p_peer PRIVATE vyxc_bus_backend_p2p vyx_warnings)
# The core's precompiled header: the peer parses much of Asio, and `make build` compiles it.
vyx_reuse_pch(interop_p2p_peer)
add_test(NAME interop_p2p
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/p2p_interop.py $<TARGET_FILE:interop_p2p_peer>)
set_tests_properties(interop_p2p PROPERTIES LABELS "interop;bus_backend_p2p;p2p" TIMEOUT 300
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
