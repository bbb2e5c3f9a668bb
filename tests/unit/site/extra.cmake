# Channel mode is tested against the stand-in root-action endpoint.
target_link_libraries(test_site PRIVATE tarv_rootaction_server)
