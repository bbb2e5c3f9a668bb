# The root-action client and the channel mode are tested against the stand-in endpoint.
target_link_libraries(test_nginx PRIVATE tarv_rootaction_server)
