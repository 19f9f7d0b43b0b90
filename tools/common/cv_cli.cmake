# The command-line kit on its own, for a main that needs nothing else; also
# included by the viewer, which is built without the tools for the bundles.
if(NOT TARGET cv_cli)
  add_library(cv_cli STATIC ${CMAKE_CURRENT_LIST_DIR}/cv_cli.cpp)
  target_include_directories(cv_cli PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(cv_cli PRIVATE cv_version)
endif()
